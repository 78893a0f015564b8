// Child processes for tests: started from an argument vector with their output in files, waited
// for with a deadline, stopped by their pid (a signal, a wait, then SIGKILL), and servers found
// ready by what they themselves say or hold rather than by a port that anyone could answer on.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace quorvtest {

// One child process. Statuses: the exit code, 128 + N when signal N ended it, -1 when it had
// to be killed because the deadline passed (or there was no process).
class Process {
public:
    Process() = default;
    // A process still running is stopped (SIGTERM, 5 s, SIGKILL).
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Forks and execs argv (argv[0] the program's path) with stdout and stderr into the files
    // ("" : /dev/null), in a process group of its own when asked (its pid the group's id).
    // false when fork failed.
    bool Start(const std::vector<std::string>& argv, const std::string& out_path,
               const std::string& err_path, bool own_group = false);
    // Whether it has ended (then status() holds how), without waiting.
    bool Ended();
    // Waits up to the deadline; kills it when the deadline passes.
    int Wait(std::chrono::milliseconds deadline);
    // Sends the signal and waits (see Wait).
    int Stop(std::chrono::milliseconds deadline = std::chrono::seconds(10), int signo = SIGTERM);
    void Signal(int signo) const;

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }
    int status() const { return status_; }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// Runs argv to its end within the deadline, its output collected; its status (see Process).
int RunProgram(const std::vector<std::string>& argv, std::string& out, std::string& err,
               std::chrono::seconds deadline = std::chrono::seconds(60));

// A new empty file below $TMPDIR (or /tmp), named after stem; the caller removes it.
std::string TempFile(const char* stem);
std::string ReadFile(const std::string& path);

// The children of process pid (its main thread's), as /proc lists them.
std::vector<pid_t> Children(pid_t pid);

// A loopback port that was free a moment ago (bound to port 0 and released), for the servers
// that cannot pick their own. Wait for such a server with ListensOn, never by connecting: a
// server of another test that took the port meanwhile accepts connections too.
unsigned FreePort();

// Whether the process, or one of its descendants, holds a socket listening on TCP port `port`.
bool ListensOn(pid_t pid, unsigned port);

// The port of the first "ADDRESS:PORT" after `marker` in a log ("listening on 127.0.0.1:" say);
// 0 when the log does not hold it yet.
unsigned PortAfter(const std::string& log, const std::string& marker);

}  // namespace quorvtest
