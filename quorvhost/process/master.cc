/*
 * Runs the server's parent process. RunMaster opens or adopts the listening sockets, completes the
 * settings and hands them to a Master, whose Run forks one worker per slot, waits until all have
 * reported ready and then loops until a stop is complete. Events come in through Wait: signals
 * arrive on a signalfd and ready reports on a pipe, so reaping, stopping and restarting run one
 * after another in plain code and share the slots and flags without locks. What a worker's death
 * leads to depends on whether the master is starting, serving or stopping.
 */
#include "quorvhost/process/master.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "quorvhost/core/event_loop.h"
#include "quorvhost/core/log.h"
#include "quorvhost/process/restart_pause.h"
#include "quorvhost/process/worker.h"

namespace quorvhost::process {

namespace {

// How long the workers have to load the module and report ready at start.
constexpr std::chrono::seconds kStartTime{30};
// A stop signal this soon after the first is the same request to stop, not a second one.
constexpr std::chrono::seconds kRepeatGap{1};

// One worker's place, kept across replacements together with its index into the shared counts. A
// pid of 0 means that no worker runs there, and restart_at then says when the next may be forked.
// ready and started describe the latest worker, even after its death, until Spawn sets them again.
struct Slot {
    pid_t pid = 0;
    bool ready = false;
    core::Clock::time_point started;
    core::Clock::time_point restart_at;
    RestartPause pause;
};

std::string DescribeExit(int status)
{
    if (WIFSIGNALED(status))
        return fmt::format("on signal {} ({})", WTERMSIG(status), strsignal(WTERMSIG(status)));
    return fmt::format("with code {}", WEXITSTATUS(status));
}

// Holds the options, credentials and settings by reference, so they must outlive it; RunMaster
// keeps its completed copies in locals declared before the object.
class Master {
public:
    Master(const core::Options& options, const Credentials& credentials,
           const http::Settings& settings, const fastcgi::Settings& fastcgi_settings,
           Listeners listeners, std::string addresses)
        : options_(options),
          credentials_(credentials),
          settings_(settings),
          fastcgi_settings_(fastcgi_settings),
          listeners_(listeners),
          addresses_(std::move(addresses)),
          slots_(options.workers)
    {
    }

    int Run()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGUSR1})
            sigaddset(&set, s);
        // Blocked signals stay pending for the signalfd to read. Blocking comes before the first
        // fork so that no early death is missed; the old mask is kept for the workers, which
        // inherit the blocked one.
        sigprocmask(SIG_BLOCK, &set, &old_mask_);
        signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
        if (signal_fd_ < 0 || pipe2(ready_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
            fmt::print(stderr, "quorvhost: {}\n", core::log::SystemFailure("signalfd", "", errno));
            return 1;
        }
        // The workers' connection counts and states (see balance.h); without them a worker
        // still serves, only unbalanced.
        void* shares = mmap(nullptr, sizeof(WorkerShare) * slots_.size(), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        // Mapped before the first fork, so the master and all workers, replacements too, see the
        // same memory. The constructors run once, here, and set each slot to kDead with 0
        // connections.
        if (shares != MAP_FAILED)
            shares_ = new (shares) WorkerShare[slots_.size()]();
        for (Slot& slot : slots_)
            Spawn(slot);
        if (!AwaitStart())
            return StopAfterFailedStart();
        core::log::Notice("listening on {} with {} worker{}{}, document root \"{}\", module \"{}\"",
                          addresses_, slots_.size(), slots_.size() == 1 ? "" : "s",
                          credentials_.change ? " as " + credentials_.Describe() : std::string(),
                          settings_.docroot, options_.module);
        // A stop is complete only when the last worker is reaped. stopping_ also keeps
        // StartDueWorkers from forking, so the number of live workers can then only fall.
        while (!(stopping_ && LiveWorkers() == 0))
            Wait(NextRestartIn());
        if (killed_) {
            core::log::Notice("stopped at once");
            return kExitStoppedAtOnce;
        }
        core::log::Notice("stopped");
        return kExitStopped;
    }

private:
    void Spawn(Slot& slot)
    {
        // Output left in the stdio buffers would be copied into the child and could appear twice.
        fflush(nullptr);
        pid_t master = getpid();
        pid_t pid = fork();
        if (pid < 0) {
            core::log::Error("{}", core::log::SystemFailure("fork", "worker process", errno));
            // The delay keeps the main loop from retrying without a break while the system cannot
            // fork.
            slot.restart_at = core::Clock::now() + std::chrono::seconds(1);
            return;
        }
        if (pid == 0) {
            // The stop signals stay blocked until the worker has its own handlers.
            close(signal_fd_);
            close(ready_pipe_[0]);
            // The worker's index follows from the slot's place in the vector, which is sized once
            // and must not change.
            ConnectionShares shares{shares_, static_cast<unsigned>(slots_.size()),
                                    static_cast<unsigned>(&slot - slots_.data())};
            // The child has to end here: returning into Run, it would go on as a second master.
            _exit(RunWorker(options_, credentials_, settings_, fastcgi_settings_, listeners_,
                            shares, ready_pipe_[1], master, old_mask_));
        }
        slot.pid = pid;
        slot.ready = false;
        slot.started = core::Clock::now();
    }

    size_t LiveWorkers() const
    {
        return static_cast<size_t>(
            std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.pid > 0; }));
    }

    bool AllReady() const
    {
        return std::all_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.ready; });
    }

    // Works out the time left anew in each round, since any event ends a Wait early: after 12 s of
    // the 30, the next Wait gets 18,000 ms. starting_ is cleared only on success, and from then on
    // dead workers are replaced.
    bool AwaitStart()
    {
        auto until = core::Clock::now() + kStartTime;
        while (!AllReady()) {
            if (start_failed_ || stopping_)
                return false;
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - core::Clock::now());
            if (left.count() <= 0) {
                fmt::print(stderr, "quorvhost: the workers did not start within {} s\n",
                           kStartTime.count());
                return false;
            }
            Wait(static_cast<int>(left.count()));
        }
        starting_ = false;
        return true;
    }

    // Kills all workers before waiting for any, so they end side by side. Slots with pid 0 must be
    // skipped, as kill(0, ...) would signal the master's own process group. A stop signal during
    // the start also leads here and gives a stop status, not a failure.
    int StopAfterFailedStart()
    {
        for (Slot& slot : slots_)
            if (slot.pid > 0)
                kill(slot.pid, SIGKILL);
        for (Slot& slot : slots_)
            if (slot.pid > 0)
                waitpid(slot.pid, nullptr, 0);
        if (stopping_)
            return killed_ ? kExitStoppedAtOnce : kExitStopped;
        fmt::print(stderr, "quorvhost: not started: a worker could not start (see above)\n");
        return kExitNotStarted;
    }

    // Gives the poll timeout until the first replacement is due, or -1 to wait for events alone.
    // Empty slots due in 300 ms and 120 ms give 120. A time already past becomes 0, because a
    // negative timeout would wait without limit.
    int NextRestartIn() const
    {
        if (stopping_)
            return -1;
        int wait = -1;
        auto now = core::Clock::now();
        for (const Slot& slot : slots_) {
            if (slot.pid > 0)
                continue;
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(slot.restart_at - now);
            int left = static_cast<int>(std::max<int64_t>(ms.count(), 0));
            if (wait < 0 || left < wait)
                wait = left;
        }
        return wait;
    }

    void Wait(int timeout_ms)
    {
        struct pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {ready_pipe_[0], POLLIN, 0}};
        int n = poll(fds, 2, timeout_ms);
        if (n < 0 && errno != EINTR)
            core::log::Error("{}", core::log::SystemFailure("poll", "", errno));
        TakeReadyReports();
        signalfd_siginfo info;
        // Reads until the nonblocking descriptor is empty. Pending signals of one kind merge, so
        // one SIGCHLD can stand for several deaths, which is why Reap loops over waitpid.
        while (read(signal_fd_, &info, sizeof info) == sizeof info) {
            switch (info.ssi_signo) {
                case SIGCHLD:
                    Reap();
                    break;
                case SIGTERM:
                case SIGINT:
                case SIGQUIT:
                    Stop(static_cast<int>(info.ssi_signo));
                    break;
                case SIGHUP:
                    // The log is stderr, which the master cannot reopen; a terminal that hangs
                    // up is no reason to stop serving.
                    core::log::Notice("SIGHUP: ignored");
                    break;
                case SIGUSR1:
                    // A log rotation: each worker reopens its access log.
                    for (const Slot& slot : slots_)
                        if (slot.pid > 0)
                            kill(slot.pid, SIGUSR1);
                    break;
                default:
                    break;
            }
        }
        StartDueWorkers();
    }

    void TakeReadyReports()
    {
        int32_t pid;
        // Each report is read as one pid. Matching it against the slots means that a late report
        // from a worker already reaped marks nothing, least of all its replacement.
        while (read(ready_pipe_[0], &pid, sizeof pid) == sizeof pid)
            for (Slot& slot : slots_)
                if (slot.pid == pid)
                    slot.ready = true;
    }

    void Reap()
    {
        TakeReadyReports();  // a report sent just before a death still counts
        int status;
        pid_t pid;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
            auto slot = std::find_if(slots_.begin(), slots_.end(),
                                     [pid](const Slot& s) { return s.pid == pid; });
            if (slot == slots_.end())
                continue;
            slot->pid = 0;
            // A dead worker cannot clear its own entry; left as it was, its connections could
            // still count in the others' average.
            if (shares_) {
                WorkerShare& share = shares_[slot - slots_.begin()];
                share.state.store(WorkerState::kDead, std::memory_order_relaxed);
                share.connections.store(0, std::memory_order_relaxed);
            }
            if (stopping_) {
                // During a stop only the unexpected is logged: exit code 0 is normal, and so is
                // death by SIGKILL once KillWorkers has run.
                if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0) &&
                    !(killed_ && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL))
                    core::log::Warn("worker process {} exited {}", pid, DescribeExit(status));
                continue;
            }
            // A death without a report makes AwaitStart give up. A worker that had reported takes
            // the restart path below instead, and its replacement waits until starting_ is
            // cleared.
            if (starting_ && !slot->ready) {
                core::log::Error("worker process {} exited {} before it was ready", pid,
                                 DescribeExit(status));
                start_failed_ = true;
                continue;
            }
            // slot->ready and slot->started still belong to the dead worker here, so they give its
            // state and its lifetime.
            auto pause =
                NextRestartPause(slot->pause, slot->ready, core::Clock::now() - slot->started);
            slot->restart_at = core::Clock::now() + pause;
            core::log::Error(
                "worker process {} exited {}{}; starting a new one{}", pid, DescribeExit(status),
                slot->ready ? "" : " before it was ready",
                pause.count() > 0 ? fmt::format(" in {} ms", pause.count()) : std::string());
        }
    }

    void StartDueWorkers()
    {
        if (stopping_ || starting_)
            return;
        auto now = core::Clock::now();
        for (Slot& slot : slots_) {
            if (slot.pid == 0 && slot.restart_at <= now) {
                Spawn(slot);
                if (slot.pid > 0)
                    core::log::Notice("started worker process {}", slot.pid);
            }
        }
    }

    // SIGTERM and SIGINT stop gracefully: the listeners close and every worker finishes the
    // requests it holds. Another one at least kRepeatGap later, or SIGQUIT, stops at once. A
    // terminal's Ctrl-C reaches the whole process group, and a wrapper script may forward it as
    // SIGTERM as well: what comes within kRepeatGap of the first is the same request to stop.
    void Stop(int signo)
    {
        auto now = core::Clock::now();
        // The gap is measured from the first request, whose time repeats do not move. After
        // SIGTERM at 0 s, a SIGINT at 0.4 s changes nothing, while one at 1.5 s kills the workers.
        if (stopping_ && signo != SIGQUIT) {
            if (now - stop_requested_ < kRepeatGap) {
                core::log::Notice("{} within {} s of the first: still stopping gracefully",
                                  strsignal(signo), kRepeatGap.count());
                return;
            }
        }
        if (stopping_ || signo == SIGQUIT) {
            KillWorkers(signo);
            return;
        }
        stopping_ = true;
        stop_requested_ = now;
        core::log::Notice("{}: stopping; requests in flight are finished first", strsignal(signo));
        CloseListeners();
        for (Slot& slot : slots_)
            if (slot.pid > 0)
                kill(slot.pid, SIGTERM);
    }

    // Works as a first stop or on top of a graceful one; a repeat does nothing. The workers are
    // still reaped by Run's loop afterwards.
    void KillWorkers(int signo)
    {
        if (killed_)
            return;
        core::log::Notice("{}: stopping at once; requests in flight are cut off", strsignal(signo));
        stopping_ = true;
        killed_ = true;
        CloseListeners();
        for (Slot& slot : slots_)
            if (slot.pid > 0)
                kill(slot.pid, SIGKILL);
    }

    // Closes only the master's copies; a socket stays open while a worker holds its own. The -1
    // lets KillWorkers call this after Stop without closing a number that may have been reused.
    void CloseListeners()
    {
        for (int* fd : {&listeners_.http, &listeners_.fastcgi})
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
    }

    const core::Options& options_;
    const Credentials& credentials_;
    const http::Settings& settings_;
    const fastcgi::Settings& fastcgi_settings_;
    Listeners listeners_;
    std::string addresses_;  // what the notice at start names
    std::vector<Slot> slots_;
    sigset_t old_mask_;
    WorkerShare* shares_ = nullptr;
    int signal_fd_ = -1;
    // The master keeps the write end open too: replacements inherit it, and poll would otherwise
    // report a hang-up whenever no worker held one.
    int ready_pipe_[2] = {-1, -1};
    bool starting_ = true;
    bool start_failed_ = false;
    bool stopping_ = false;
    bool killed_ = false;  // the workers were stopped at once
    core::Clock::time_point stop_requested_;
};

// What GET_VALUES tells a web server: one request at a time in each worker, and as many
// connections as the workers' descriptors allow.
fastcgi::ValuesAnswer ValuesFor(unsigned workers)
{
    // 1024 is used when the limit cannot be read or is infinite. With 1024 descriptors and 4
    // workers the answer is 4096 connections and 4 requests; the cap makes the product fit an
    // unsigned.
    uint64_t per_worker = 1024;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        per_worker = limit.rlim_cur;
    uint64_t conns = std::min<uint64_t>(per_worker * workers, UINT_MAX);
    return {static_cast<unsigned>(conns), workers};
}

}  // namespace

int RunMaster(const core::Options& options, const Credentials& credentials,
              const core::ListenAddress* http_address, const core::ListenAddress* fastcgi_address,
              const http::Settings& http_settings, const fastcgi::Settings& given_fastcgi_settings,
              int inherited_fastcgi)
{
    std::string error;
    core::Listener http, fastcgi;
    std::vector<std::string> shown;
    if (http_address) {
        http = core::OpenListener(*http_address, error);
        if (http.fd < 0) {
            fmt::print(stderr, "quorvhost: {}\n", error);
            return 1;
        }
        shown.push_back(http.Describe() + (fastcgi_address ? " (HTTP)" : ""));
    }
    if (fastcgi_address) {
        fastcgi = core::OpenListener(*fastcgi_address, error);
        if (fastcgi.fd < 0) {
            fmt::print(stderr, "quorvhost: {}\n", error);
            if (http.fd >= 0)
                close(http.fd);
            return 1;
        }
        shown.push_back(fastcgi.Describe() + " (FastCGI)");
    } else if (inherited_fastcgi >= 0) {
        fastcgi = core::AdoptListener(inherited_fastcgi, error);
        if (fastcgi.fd < 0) {
            fmt::print(stderr, "quorvhost: {}\n", error);
            return 1;
        }
        shown.push_back(fastcgi.Describe() + " (FastCGI, descriptor " +
                        std::to_string(inherited_fastcgi) + ")");
    }
    http::Settings settings = http_settings;
    settings.server_name = http.host;
    settings.server_port = std::to_string(http.port);
    fastcgi::Settings fastcgi_settings = given_fastcgi_settings;
    fastcgi_settings.values = ValuesFor(options.workers);
    Master master(options, credentials, settings, fastcgi_settings, Listeners{http.fd, fastcgi.fd},
                  fmt::format("{}", fmt::join(shown, " and ")));
    int status = master.Run();
    // Only the master gets here, since a forked worker leaves by _exit inside Run. The removal
    // follows a failed start as well as a normal stop.
    core::RemoveSocketFile(fastcgi);
    return status;
}

}  // namespace quorvhost::process
