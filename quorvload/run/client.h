// The server the driver talks to, and a plain blocking HTTP client for the requests around a run
// (the Reset, the data files, learning the file set, the Fetch).
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quorvload/check/response.h"

namespace quorvload {

struct Target {
    sockaddr_storage addr{};
    socklen_t addr_len = 0;
    std::string host_header;  // host[:port] as the URL gave it
    std::string origin;       // http://host[:port]
};

// Reads "http://HOST[:PORT][/]" and resolves HOST; throws std::invalid_argument with a message
// for the user on a URL it cannot use.
Target ResolveUrl(std::string_view url);

// A connected, non-blocking TCP socket with TCP_NODELAY, or -1 with errno set. The connection
// may still be in progress (EINPROGRESS is not an error here).
int StartConnect(const Target& target);

// The local address of a connected socket as text ("127.0.0.1", "::1").
std::string LocalAddress(int fd);

// "connect() to 127.0.0.1:8080 failed (111: Connection refused)"
std::string SystemError(std::string_view call, std::string_view object, int err);

// A wait of a blocking client ended because the user asked the driver to stop (SIGINT,
// SIGTERM). Not a runtime_error: no caller should take it for a server's fault.
class Interrupted : public std::exception {
public:
    explicit Interrupted(std::string what) : what_(std::move(what)) {}
    const char* what() const noexcept override { return what_.c_str(); }

private:
    std::string what_;
};

// The stop flag that every blocking wait looks at: RequestStop is safe in a signal handler.
void RequestStop();
bool StopRequested();
void ClearStop();

struct Answer {
    ResponseHead head;
    std::string body;
};

class BlockingClient : private BodySink {
public:
    BlockingClient(const Target& target, std::chrono::milliseconds timeout);
    ~BlockingClient() override;
    BlockingClient(const BlockingClient&) = delete;
    BlockingClient& operator=(const BlockingClient&) = delete;

    // Sends the request text and waits for the whole answer; reuses the connection while the
    // server keeps it. Throws std::runtime_error on a network or protocol failure.
    Answer Send(const std::string& request, std::string_view what);
    Answer Get(std::string_view path);
    // The local address of the current connection (connects when there is none).
    std::string local_address();

private:
    void OnHead(const ResponseHead& head) override;
    void OnBody(const char* data, size_t n) override;
    void Connect();
    void Close();
    void WaitFor(short events, std::chrono::steady_clock::time_point deadline,
                 std::string_view what);

    Target target_;
    std::chrono::milliseconds timeout_;
    int fd_ = -1;
    ResponseReader reader_;
    Answer answer_;
};

}  // namespace quorvload
