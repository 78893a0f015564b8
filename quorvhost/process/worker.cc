#include "quorvhost/process/worker.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "isapi/bridge.h"
#include "quorvhost/core/event_loop.h"
#include "quorvhost/core/log.h"
#include "quorvhost/core/ops.h"
#include "quorvhost/process/module.h"

namespace quorvhost::process {

namespace {

int g_signal_pipe[2] = {-1, -1};
// What a byte in the signal pipe asks for.
constexpr char kStopByte = 1;
constexpr char kReopenByte = 2;

// The module's entry and this worker's slot: a worker inside a module call shows as busy, so
// that the others leave its stale count out of their average.
PFN_HTTPEXTENSIONPROC g_module_proc = nullptr;
WorkerShare* g_share = nullptr;

DWORD CallModuleMarkedBusy(EXTENSION_CONTROL_BLOCK* ecb)
{
    WorkerState before = g_share->state.exchange(WorkerState::kBusy, std::memory_order_relaxed);
    DWORD status = g_module_proc(ecb);
    g_share->state.store(before, std::memory_order_relaxed);
    return status;
}

void OnSignal(int signo)
{
    int saved = errno;
    char byte = signo == SIGUSR1 ? kReopenByte : kStopByte;
    ssize_t ignored = write(g_signal_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

// A handler rather than SIG_IGN: an ignored signal would stay ignored in the programs the
// module starts, a handler is reset by exec.
void DoNothing(int) {}

bool InstallSignals()
{
    if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction stop {};
    stop.sa_handler = OnSignal;
    stop.sa_flags = SA_RESTART;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGUSR1, &stop, nullptr);  // the master's word to reopen the access log
    // Ctrl-C (SIGINT), Ctrl-\ (SIGQUIT) and a hang-up (SIGHUP) reach every process of the
    // terminal's group; the master alone decides, and stops the workers with SIGTERM (or
    // SIGKILL), so that one keystroke is one stop and a hang-up ends no request in flight.
    struct sigaction nothing {};
    nothing.sa_handler = DoNothing;
    nothing.sa_flags = SA_RESTART;
    sigemptyset(&nothing.sa_mask);
    // A hang-up the server was started to ignore (nohup) stays ignored, in the programs the
    // module starts too.
    struct sigaction hup {};
    sigaction(SIGHUP, nullptr, &hup);
    for (int signo : {SIGINT, SIGQUIT, SIGHUP, SIGPIPE})
        if (signo != SIGHUP || hup.sa_handler != SIG_IGN)
            sigaction(signo, &nothing, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &dfl, nullptr);
    return true;
}

class Worker;

class SignalHandler final : public core::EventHandler {
public:
    explicit SignalHandler(Worker& worker) : worker_(worker) {}
    void OnEvents(uint32_t) override;

private:
    Worker& worker_;
};

// One listener and the protocol its connections speak: start hands an accepted socket to it.
class Acceptor final : public core::EventHandler {
public:
    using Start = std::function<void(int fd, const sockaddr_storage& peer)>;
    Acceptor(Worker& worker, int fd, Start start)
        : worker_(worker), fd_(fd), start_(std::move(start))
    {
    }
    void OnEvents(uint32_t) override;
    int fd() const { return fd_; }
    void Close()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

private:
    Worker& worker_;
    int fd_;
    Start start_;
};

class Worker {
public:
    Worker(const http::Settings& http_settings, const fastcgi::Settings& fastcgi_settings,
           isapi::Bridge& bridge, Listeners listeners, ConnectionShares shares, uint64_t max_spool)
        : shares_(shares),
          http_{loop_, http_settings, bridge, false, &open_files_},
          fastcgi_{loop_, fastcgi_settings, bridge},
          signals_(*this)
    {
        loop_.spool_budget().limit = max_spool;
        if (listeners.http >= 0)
            acceptors_.push_back(std::make_unique<Acceptor>(
                *this, listeners.http, [this](int fd, const sockaddr_storage& peer) {
                    http::StartConnection(http_, fd, peer);
                }));
        if (listeners.fastcgi >= 0)
            acceptors_.push_back(std::make_unique<Acceptor>(
                *this, listeners.fastcgi, [this](int fd, const sockaddr_storage& peer) {
                    fastcgi::StartConnection(fastcgi_, fd, peer);
                }));
    }

    bool Start()
    {
        if (!loop_.ok())
            return false;
        if (!UpdateListening() || !loop_.Add(g_signal_pipe[0], EPOLLIN, &signals_)) {
            core::log::Error("{}", core::log::SystemFailure("epoll_ctl", "", errno));
            return false;
        }
        return true;
    }

    void Run()
    {
        while (!(stopping_ && loop_.connection_count() == 0)) {
            loop_.RunOnce(core::ops::TickWithin(accept_paused_ || over_share_ ? 100 : -1));
            open_files_.Clear();
            core::ops::Tick(loop_);
            if (accept_paused_ && core::Clock::now() >= accept_resume_)
                accept_paused_ = false;
            Balance();
            UpdateListening();
        }
    }

    // Out of descriptors: the pending connection stays in the backlog, and the listeners, which
    // would report it again at once, are left alone for a while.
    void PauseAccepting()
    {
        if (accept_paused_)
            return;
        core::log::Warn("{}; not accepting for 1 s",
                        core::log::SystemFailure("accept4", "", errno));
        accept_paused_ = true;
        accept_resume_ = core::Clock::now() + std::chrono::seconds(1);
        UpdateListening();
    }

    void Stop()
    {
        if (stopping_)
            return;
        stopping_ = true;
        http_.stopping = true;
        fastcgi_.stopping = true;
        UpdateListening();
        for (auto& a : acceptors_)
            a->Close();
        loop_.StopConnections();
    }

private:
    // Every worker that watches the listeners is woken for a new connection and they race for
    // it; a worker inside a module call is not waiting, so it takes none. The listeners are
    // watched unless the worker stops, is out of descriptors or holds well over its share of
    // the connections (Balance).
    bool UpdateListening()
    {
        bool want = !stopping_ && !accept_paused_ && !over_share_;
        if (shares_.shares)
            shares_.shares[shares_.mine].state.store(
                stopping_ || accept_paused_ ? WorkerState::kNotAccepting : WorkerState::kAccepting,
                std::memory_order_relaxed);
        if (want == listening_)
            return true;
        listening_ = want;
        for (auto& a : acceptors_) {
            if (!want)
                loop_.Remove(a->fd());
            else if (!loop_.Add(a->fd(), EPOLLIN, a.get()))
                return false;
        }
        return true;
    }

    // Publishes this worker's count and takes no new connections while it holds well over its
    // share (see balance.h).
    void Balance()
    {
        if (!shares_.shares || shares_.slots < 2)
            return;
        auto mine = static_cast<uint32_t>(loop_.connection_count());
        shares_.shares[shares_.mine].connections.store(mine, std::memory_order_relaxed);
        views_.resize(shares_.slots);
        for (unsigned i = 0; i < shares_.slots; i++)
            views_[i] = {shares_.shares[i].connections.load(std::memory_order_relaxed),
                         shares_.shares[i].state.load(std::memory_order_relaxed)};
        over_share_ = OverShare(views_, shares_.mine);
    }

    ConnectionShares shares_;
    std::vector<ShareView> views_;
    core::EventLoop loop_;
    http::OpenFiles open_files_;
    http::Server http_;
    fastcgi::Server fastcgi_;
    std::vector<std::unique_ptr<Acceptor>> acceptors_;
    SignalHandler signals_;
    bool stopping_ = false;
    bool listening_ = false;
    bool accept_paused_ = false;
    bool over_share_ = false;
    core::Clock::time_point accept_resume_;
};

void SignalHandler::OnEvents(uint32_t)
{
    char bytes[16];
    bool stop = false;
    ssize_t n;
    while ((n = read(g_signal_pipe[0], bytes, sizeof bytes)) > 0)
        for (ssize_t i = 0; i < n; i++) {
            if (bytes[i] == kReopenByte)
                core::ops::Reopen();
            else
                stop = true;
        }
    if (stop)
        worker_.Stop();
}

void Acceptor::OnEvents(uint32_t)
{
    // One connection a wakeup, so that a burst of connections is spread over the waiting
    // workers.
    while (fd_ >= 0) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        int fd =
            accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            int one = 1;
            if (peer.ss_family != AF_UNIX)
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            core::ops::NoteAccepted();
            start_(fd, peer);
            return;
        }
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            worker_.PauseAccepting();
        else if (errno != EAGAIN)
            core::log::Warn("{}", core::log::SystemFailure("accept4", "", errno));
        return;
    }
}

}  // namespace

int RunWorker(const core::Options& options, const Credentials& credentials,
              const http::Settings& settings, const fastcgi::Settings& fastcgi_settings,
              Listeners listeners, ConnectionShares shares, int ready_fd, pid_t master,
              const sigset_t& signal_mask)
{
    // A worker whose master is gone (killed outright) stops on its own.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (!InstallSignals()) {
        core::log::Error("{}", core::log::SystemFailure("pipe2", "", errno));
        return 1;
    }
    sigprocmask(SIG_SETMASK, &signal_mask, nullptr);
    // The module runs as the workers' user from its first instruction on: GetExtensionVersion
    // included, and whatever its load runs.
    std::string failure;
    if (!TakeCredentials(credentials, failure)) {
        core::log::Error("{}", failure);
        return 1;
    }
    // A change of user clears the signal asked for at the master's death: ask again.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != master)
        return 0;
    if (setenv("QUORV_DOCROOT", settings.docroot.c_str(), 1) != 0) {
        core::log::Error("{}", core::log::SystemFailure("setenv", "QUORV_DOCROOT", errno));
        return 1;
    }
    LoadedModule module;
    std::string error;
    if (!LoadModule(options.module, module, error)) {
        core::log::Error("{}", error);
        return kExitModuleRefused;
    }
    if (!core::ops::StartWorker(shares.mine, failure)) {
        core::log::Error("{}", failure);
        return 1;
    }
    g_module_proc = module.proc;
    if (shares.shares)
        g_share = &shares.shares[shares.mine];
    isapi::Bridge bridge(g_share ? CallModuleMarkedBusy : module.proc);
    Worker worker(settings, fastcgi_settings, bridge, listeners, shares, options.max_spool);
    if (!worker.Start())
        return 1;
    int32_t pid = getpid();
    ssize_t ignored = write(ready_fd, &pid, sizeof pid);
    (void)ignored;
    close(ready_fd);
    worker.Run();
    core::ops::StopWorker();
    return 0;
}

}  // namespace quorvhost::process
