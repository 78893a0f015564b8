// Starting servers for a test (quorvhost, or another program such as a web server in front of
// it) and talking HTTP to them over real loopback sockets.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "process.h"

namespace quorvtest {

// One server process of any program, with its stderr in a temporary file. The destructor stops
// it: SIGTERM, a wait, then SIGKILL.
class ServerProcess {
public:
    ServerProcess() = default;
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Forks and execs argv (argv[0] the program's path), then polls ready() every 20 ms for up
    // to 10 s. true once it holds; false, with a test failure that shows the log, when the
    // process exits first or the time runs out.
    bool Start(const std::vector<std::string>& argv, const std::function<bool()>& ready);
    // Sends the signal (SIGTERM unless another is given) and waits up to the deadline; returns
    // the exit status (-1: it had to be killed, or was not running).
    int Stop(std::chrono::seconds deadline = std::chrono::seconds(10), int signo = SIGTERM);

    // The next Start puts the process into a process group of its own (its pid the group's id),
    // so that a test can signal the whole group as a terminal does.
    void set_own_group(bool own) { own_group_ = own; }

    pid_t pid() const { return process_.pid(); }
    bool running() const { return process_.running(); }
    // Everything the process wrote on stderr so far.
    std::string Log() const;

private:
    Process process_;
    bool own_group_ = false;
    std::string log_path_;
};

// One quorvhost process. Start() forks and execs the built binary with --listen 127.0.0.1:0 and
// the given arguments (and --user root when the test runs as root and names no user), and waits
// until the master's log line says that every worker runs and names the port it got (10 s at
// most; fails at once when the process exits). The destructor stops it: SIGTERM, a wait, then
// SIGKILL.
class HostProcess {
public:
    HostProcess() = default;
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    // true once the server accepts connections; false (with the reason in the log) otherwise.
    // Without http, no --listen is added and only the master's line is waited for (the
    // arguments then name the listener, e.g. --fastcgi).
    bool Start(const std::vector<std::string>& args, bool http = true);
    // Runs quorvhost with the arguments to its end (no listener wanted); returns its exit
    // status, or -1 when it had to be killed after the deadline.
    static int RunToEnd(const std::vector<std::string>& args, std::string& out, std::string& err,
                        std::chrono::seconds deadline = std::chrono::seconds(10));
    // The built quorvhost, for a test that runs it without the arguments added above.
    static std::string Path();
    // The next Start puts the server into a process group of its own (the master's pid its id).
    void set_own_group(bool own) { own_group_ = own; }

    // Sends the signal (SIGTERM unless another is given; 0 sends none and only waits) and waits
    // up to the deadline; returns the exit status (-1: it had to be killed).
    int Stop(std::chrono::seconds deadline = std::chrono::seconds(10), int signo = SIGTERM);

    unsigned port() const { return port_; }
    // The FastCGI port when the arguments asked for a TCP one (port 0 lets the kernel choose;
    // this is the one the master's line names); 0 otherwise.
    unsigned fastcgi_port() const { return fastcgi_port_; }
    pid_t pid() const { return process_.pid(); }
    // The worker processes now running (the children of the master).
    std::vector<pid_t> Workers() const;
    // Everything the process wrote on stderr so far.
    std::string Log() const { return process_.Log(); }

private:
    ServerProcess process_;
    unsigned port_ = 0;
    unsigned fastcgi_port_ = 0;
    bool own_group_ = false;
};

struct HttpResponse {
    int status = 0;
    std::string status_line;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The first value of a header (names compared without case), or "" when absent.
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
};

// How long a request may take while a slow client holds a connection to the same worker: well
// under a second (with room for a loaded machine and the sanitizer build), and far from the
// seconds that a worker held by the client would take.
constexpr std::chrono::milliseconds kPromptAnswer{900};

// A connected socket, or -1: to 127.0.0.1:port.
int ConnectLoopback(unsigned port);

// A client connection with bounded waits, of any protocol: the bytes received and not yet
// taken, and whether the server has ended the stream. It owns the socket it is given.
class StreamClient {
public:
    explicit StreamClient(int fd) : fd_(fd) {}
    ~StreamClient();
    StreamClient(const StreamClient&) = delete;
    StreamClient& operator=(const StreamClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool Send(std::string_view bytes);
    // Whether the server closes the connection (end of stream or reset) within the timeout,
    // with no further bytes before it.
    bool ClosedByServer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    void Close();

protected:
    // Receives once more into pending_, waiting until the deadline at most; false on a timeout
    // or the end of the stream.
    bool Fill(std::chrono::steady_clock::time_point until);
    int fd_ = -1;
    std::string pending_;
    bool eof_ = false;
};

// An HTTP client connection to 127.0.0.1:port.
class HttpClient : public StreamClient {
public:
    explicit HttpClient(unsigned port) : StreamClient(ConnectLoopback(port)) {}
    // Reads one response (its body by Content-Length, by chunks when it is chunked, or to the
    // end of the connection when it has neither; none at all for a HEAD request). false on a
    // timeout or a connection that ends first (the body then holds what came).
    bool Read(HttpResponse& response, bool head_request = false,
              std::chrono::milliseconds timeout = std::chrono::seconds(10));
};

// Sends a request on a new connection and reads its response; status 0 when none came.
HttpResponse Fetch(unsigned port, const std::string& request, bool head_request = false);

// "GET target HTTP/1.1" with a Host header and the extra header lines given.
std::string Get(const std::string& target, const std::string& extra = "");
std::string Post(const std::string& target, const std::string& body, const std::string& extra = "");

// Sends posts_each POSTs of the benchmark's form on each of `clients` kept connections at once
// (client t posts as client t, over dir t % 2 and files 0 to 8, with the user cookie), and
// returns how many were answered 200 with the user's my_cookie and no error text.
int PostFormsConcurrently(unsigned port, int clients, int posts_each);

}  // namespace quorvtest
