/*
 * Turns a URL into a socket address, opens non-blocking sockets to it and exchanges HTTP requests
 * over a kept connection. BlockingClient blocks only in WaitFor: Send tries send() and recv()
 * first, and when the socket is not ready, WaitFor polls until it is, the deadline passes or a
 * stop is requested. Received bytes go to reader_, which passes head and body back through OnHead
 * and OnBody into answer_. An fd_ of -1 means there is no connection, and Send then opens one. The
 * stop flag is shared by the whole process.
 */
#include "quorvload/run/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "quorvload/core/mix.h"

namespace quorvload {

std::string SystemError(std::string_view call, std::string_view object, int err)
{
    return fmt::format("{}() to {} failed ({}: {})", call, object, err, std::strerror(err));
}

Target ResolveUrl(std::string_view url)
{
    constexpr std::string_view scheme = "http://";
    if (url.substr(0, scheme.size()) != scheme)
        throw std::invalid_argument(fmt::format("URL \"{}\" does not begin with http://", url));
    std::string_view rest = url.substr(scheme.size());
    size_t slash = rest.find('/');
    // Without a slash, find() gave npos and substr takes all of the rest.
    std::string_view authority = rest.substr(0, slash);
    if (slash != std::string_view::npos && rest.substr(slash) != "/")
        throw std::invalid_argument(fmt::format(
            "URL \"{}\" has a path: give the server only (the paths are the file set's and "
            "--script-name's)",
            url));
    std::string host;
    std::string_view port = "80";
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos)
            throw std::invalid_argument(fmt::format("URL \"{}\" has no closing ]", url));
        // The brackets are dropped for getaddrinfo(), but stay in authority for the Host header:
        // "[::1]:8080" gives host "::1" and port "8080".
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':')
                throw std::invalid_argument(fmt::format("URL \"{}\" is malformed", url));
            port = after.substr(1);
        }
    } else {
        size_t colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos)
            port = authority.substr(colon + 1);
    }
    int port_number = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), port_number);
    // The check on `end` refuses trailing characters, as in "80x"; an empty port, as in "host:",
    // fails through ec.
    if (host.empty() || ec != std::errc() || end != port.data() + port.size() || port_number < 1 ||
        port_number > 65535)
        throw std::invalid_argument(
            fmt::format("URL \"{}\" needs a host and a port from 1 to "
                        "65535",
                        url));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string port_text(port);
    int rc = getaddrinfo(host.c_str(), port_text.c_str(), &hints, &found);
    if (rc != 0)
        throw std::invalid_argument(
            fmt::format("getaddrinfo() of \"{}\" failed ({})", host, gai_strerror(rc)));
    // Only the first address found is used. It is copied out before freeaddrinfo() releases the
    // list.
    Target t;
    std::memcpy(&t.addr, found->ai_addr, found->ai_addrlen);
    t.addr_len = found->ai_addrlen;
    freeaddrinfo(found);
    t.host_header = std::string(authority);
    t.origin = fmt::format("http://{}", authority);
    return t;
}

int StartConnect(const Target& target)
{
    int fd = socket(target.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&target.addr), target.addr_len) != 0 &&
        errno != EINPROGRESS) {
        // close() may change errno, which the caller reads to learn why connect() failed.
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

std::string LocalAddress(int fd)
{
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return {};
    // Starts zeroed, so that a family other than IPv4 and IPv6 gives an empty string.
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&a)->sin_addr, text, sizeof text);
    else if (a.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&a)->sin6_addr, text, sizeof text);
    return text;
}

BlockingClient::BlockingClient(const Target& target, std::chrono::milliseconds timeout)
    : target_(target), timeout_(timeout), reader_(this)
{
}

BlockingClient::~BlockingClient()
{
    Close();
}

void BlockingClient::Close()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

namespace {
// Relaxed order is enough for this flag, as no other data is published through it.
std::atomic<bool> g_stop_requested{false};
}  // namespace

void RequestStop()
{
    g_stop_requested.store(true, std::memory_order_relaxed);
}

bool StopRequested()
{
    return g_stop_requested.load(std::memory_order_relaxed);
}

void ClearStop()
{
    g_stop_requested.store(false, std::memory_order_relaxed);
}

// Returns once poll() reports anything on the socket, an error or a hang-up included; the caller's
// next call on the socket then finds out which. Throws runtime_error at the deadline and
// Interrupted on a stop.
void BlockingClient::WaitFor(short events, std::chrono::steady_clock::time_point deadline,
                             std::string_view what)
{
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The cast cuts off fractions, so less than a whole millisecond left already counts as
        // expired.
        if (left.count() <= 0)
            throw std::runtime_error(
                fmt::format("{}: no answer within {} ms", what, timeout_.count()));
        if (StopRequested())
            throw Interrupted(fmt::format("interrupted while waiting for {}", what));
        // Short slices, so that a stop asked by a signal (which may reach another thread) ends
        // the wait within a tenth of a second.
        pollfd p{fd_, events, 0};
        // With 250 ms left, the waits are at most 100, 100 and 50 ms. A slice that runs out, or
        // EINTR, goes round the loop to check the deadline and the stop flag again.
        int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
        if (n > 0)
            return;
        if (n < 0 && errno != EINTR)
            throw std::runtime_error(
                fmt::format("{}: poll() failed ({})", what, std::strerror(errno)));
    }
}

void BlockingClient::Connect()
{
    fd_ = StartConnect(target_);
    if (fd_ < 0)
        throw std::runtime_error(SystemError("connect", target_.host_header, errno));
    WaitFor(POLLOUT, std::chrono::steady_clock::now() + timeout_, "connect");
    // Being writable only says that the attempt has ended; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
        Close();
        throw std::runtime_error(SystemError("connect", target_.host_header, err));
    }
    // A new connection must not inherit the parser's state from the one before.
    reader_.Reset();
}

std::string BlockingClient::local_address()
{
    if (fd_ < 0)
        Connect();
    return LocalAddress(fd_);
}

void BlockingClient::OnHead(const ResponseHead& head)
{
    answer_.head = head;
}

void BlockingClient::OnBody(const char* data, size_t n)
{
    answer_.body.append(data, n);
}

// Makes at most two attempts: the second only if a reused connection failed before a byte of the
// answer arrived. Network and protocol errors are thrown inside the try block, so that one handler
// closes the socket and puts `what` before the message.
Answer BlockingClient::Send(const std::string& request, std::string_view what)
{
    for (int attempt = 0;; ++attempt) {
        bool reused = fd_ >= 0;
        if (!reused)
            Connect();
        // One deadline covers sending and receiving together, so a server that trickles its answer
        // cannot extend it. Connecting has had its own timeout before this.
        auto deadline = std::chrono::steady_clock::now() + timeout_;
        // Clears what a failed attempt may have left, since OnBody appends.
        answer_ = Answer{};
        size_t sent = 0;
        bool got_any = false;
        try {
            while (sent < request.size()) {
                ssize_t n = send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
                if (n > 0) {
                    // send() may take only part of the request; the next round goes on from there.
                    sent += static_cast<size_t>(n);
                } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                    WaitFor(POLLOUT, deadline, what);
                } else {
                    throw std::runtime_error(SystemError("send", target_.host_header, errno));
                }
            }
            char buf[65536];
            while (true) {
                ssize_t n = recv(fd_, buf, sizeof buf, 0);
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                    WaitFor(POLLIN, deadline, what);
                    continue;
                }
                if (n < 0)
                    throw std::runtime_error(SystemError("recv", target_.host_header, errno));
                ResponseReader::Result r;
                size_t used = 0;
                if (n == 0) {
                    // A close can be the proper end of a body that has no stated length, so the
                    // reader decides; kMore means the answer was still unfinished.
                    r = reader_.Eof();
                    if (r == ResponseReader::Result::kMore)
                        throw std::runtime_error(
                            "the server closed the connection without answering");
                } else {
                    got_any = true;
                    r = reader_.Feed(buf, static_cast<size_t>(n), used);
                }
                if (r == ResponseReader::Result::kError)
                    throw std::runtime_error(reader_.error());
                if (r == ResponseReader::Result::kComplete) {
                    // Bytes behind the answer mean its Content-Length is wrong: what was read
                    // is not the whole body.
                    if (n > 0 && used != static_cast<size_t>(n))
                        throw std::runtime_error("the server sent more bytes than its answer held");
                    // After a close by the server, or an answer that rules out reuse, the socket
                    // is dropped here so that the next Send connects afresh.
                    if (n == 0 || !reader_.keep_alive())
                        Close();
                    return std::move(answer_);
                }
            }
        } catch (const std::runtime_error& e) {
            // Closing sets fd_ to -1, which makes the second attempt connect anew and count as not
            // reused.
            Close();
            // A kept connection that the server closed meanwhile: one fresh try.
            if (reused && !got_any && attempt == 0)
                continue;
            throw std::runtime_error(fmt::format("{}: {}", what, e.what()));
        }
    }
}

Answer BlockingClient::Get(std::string_view path)
{
    std::string request;
    AppendGet(request, path, target_.host_header);
    return Send(request, fmt::format("GET {}", path));
}

}  // namespace quorvload
