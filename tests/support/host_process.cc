/*
 * Starts server programs for tests and talks to them over loopback sockets. ServerProcess sends a
 * program's output to a temporary log and polls a readiness test until it passes, the program
 * exits or time runs out. HostProcess builds the quorvhost command line and takes the
 * kernel-chosen ports from the log. On the client side, Fill moves received bytes into pending_,
 * and HttpClient::Read cuts one response off its front, leaving any surplus for the next call on
 * that connection. Fetch, Get, Post and PostFormsConcurrently build on these.
 */
#include "host_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#ifndef QUORVHOST_PATH
#error "QUORVHOST_PATH names the built quorvhost"
#endif

namespace quorvtest {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// Returns a connected descriptor that the caller must close, or -1 when nothing accepts on the
// port. SOCK_CLOEXEC keeps it from passing to programs executed later.
int ConnectLoopback(unsigned port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The process is stopped before its log is unlinked. The log goes away with the object, so a test
// that wants its text must call Log() earlier.
ServerProcess::~ServerProcess()
{
    if (process_.running())
        Stop();
    if (!log_path_.empty())
        unlink(log_path_.c_str());
}

// Each start gets a new log file and removes the previous one, so ready cannot match a line left
// by an earlier run. On timeout the process is left alone here; the destructor stops it if it is
// still running.
bool ServerProcess::Start(const std::vector<std::string>& argv, const std::function<bool()>& ready)
{
    if (!log_path_.empty())
        unlink(log_path_.c_str());
    log_path_ = TempFile("quorvtest-log");
    if (!process_.Start(argv, "", log_path_, own_group_)) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        return false;
    }
    auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
        // Checked before ready, so a program that printed its ready line and then died is reported
        // as an early exit, with its log.
        if (process_.Ended()) {
            ADD_FAILURE() << argv[0] << " exited at start (status " << process_.status() << "):\n"
                          << Log();
            return false;
        }
        if (ready())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << argv[0] << " did not start within 10 s:\n" << Log();
    return false;
}

int ServerProcess::Stop(std::chrono::seconds deadline, int signo)
{
    return process_.Stop(deadline, signo);
}

std::string ServerProcess::Log() const
{
    return log_path_.empty() ? std::string() : ReadFile(log_path_);
}

namespace {

// Run as root, quorvhost wants to be told whom its workers run as; the tests' temporary
// folders are root's, so root it is unless the test names a user.
void AddUser(std::vector<std::string>& argv)
{
    if (geteuid() == 0 && std::find(argv.begin(), argv.end(), "--user") == argv.end())
        argv.insert(argv.end(), {"--user", "root"});
}

}  // namespace

std::string HostProcess::Path()
{
    return QUORVHOST_PATH;
}

// With http set, port 0 lets the kernel pick a free port, so tests running side by side do not
// collide. Both port fields are reset first, so a failed start leaves no port from an earlier run.
bool HostProcess::Start(const std::vector<std::string>& args, bool http)
{
    std::vector<std::string> argv = {QUORVHOST_PATH};
    process_.set_own_group(own_group_);
    port_ = 0;
    if (http)
        argv.insert(argv.end(), {"--listen", "127.0.0.1:0"});
    argv.insert(argv.end(), args.begin(), args.end());
    AddUser(argv);
    // The master's line comes once every worker runs, and names the port the kernel chose.
    fastcgi_port_ = 0;
    return process_.Start(argv, [&] {
        std::string log = process_.Log();
        size_t line = log.find("listening on ");
        // The newline must be there too: the log may be read while the line is half written, and a
        // port cut short would still parse as a number.
        if (line == std::string::npos || log.find('\n', line) == std::string::npos)
            return false;
        std::string text = log.substr(line, log.find('\n', line) - line);
        // "listening on 127.0.0.1:P1 (HTTP) and 127.0.0.1:P2 (FastCGI) with ..."
        size_t fastcgi = text.find(" (FastCGI)");
        if (fastcgi != std::string::npos) {
            size_t colon = text.rfind(':', fastcgi);
            if (colon != std::string::npos && colon > text.rfind(' ', fastcgi - 1) &&
                isdigit(static_cast<unsigned char>(text[colon + 1])))
                fastcgi_port_ = static_cast<unsigned>(std::stoul(text.substr(colon + 1)));
        }
        // The line was cut before its newline, so one is put back for PortAfter.
        if (http)
            port_ = PortAfter(text + "\n", "listening on ");
        return !http || port_ != 0;
    });
}

// Unlike Start it adds no --listen, so apart from the user option the program sees exactly the
// caller's arguments.
int HostProcess::RunToEnd(const std::vector<std::string>& args, std::string& out, std::string& err,
                          std::chrono::seconds deadline)
{
    std::vector<std::string> argv = {QUORVHOST_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    AddUser(argv);
    return RunProgram(argv, out, err, deadline);
}

int HostProcess::Stop(std::chrono::seconds deadline, int signo)
{
    return process_.Stop(deadline, signo);
}

std::vector<pid_t> HostProcess::Workers() const
{
    return Children(process_.pid());
}

// Compares names without regard to case and returns the first match. An absent header and an empty
// one both give "", which HasHeader can tell apart.
std::string HttpResponse::Header(const std::string& name) const
{
    for (const auto& [n, v] : headers)
        if (strcasecmp(n.c_str(), name.c_str()) == 0)
            return v;
    return "";
}

bool HttpResponse::HasHeader(const std::string& name) const
{
    for (const auto& [n, v] : headers)
        if (strcasecmp(n.c_str(), name.c_str()) == 0)
            return true;
    return false;
}

StreamClient::~StreamClient()
{
    Close();
}

// Resetting fd_ to -1 makes a second call do nothing, so the destructor may follow an explicit
// Close, and it makes later Fill calls return false.
void StreamClient::Close()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
// connection into a false return instead of a SIGPIPE that would end the test program.
bool StreamClient::Send(std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Makes one poll and one recv, and returns true only when bytes were added to pending_. On false,
// eof_ tells a finished connection from a timeout. Taking a point in time rather than a duration
// lets repeated calls share one time budget.
bool StreamClient::Fill(Clock::time_point until)
{
    if (eof_ || fd_ < 0)
        return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0)
        return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return false;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
        // A receive error is treated like an orderly close, and the flag stays set, so later calls
        // return at once.
        eof_ = true;
        return false;
    }
    pending_.append(buf, static_cast<size_t>(n));
    return true;
}

// Returns true only for a complete response; on false, r may hold the head and part of the body.
// The timeout covers the whole response, not each receive.
bool HttpClient::Read(HttpResponse& r, bool head_request, std::chrono::milliseconds timeout)
{
    r = HttpResponse();
    auto until = Clock::now() + timeout;
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
        if (!Fill(until))
            return false;
    std::string head = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    r.status_line = line;
    // In "HTTP/1.1 200 OK" the code sits at offset 9, so 12 characters are needed; a shorter line
    // leaves the status as HttpResponse initialises it.
    if (line.size() >= 12)
        r.status = std::atoi(line.substr(9, 3).c_str());
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        r.headers.emplace_back(line.substr(0, colon), value);
    }
    // These responses have no body whatever their headers say, so waiting for Content-Length bytes
    // would only run into the timeout. After a 100, another Read fetches the final response.
    if (head_request || r.status == 100 || r.status == 204 || r.status == 304)
        return true;
    if (r.HasHeader("Content-Length")) {
        size_t length = std::stoul(r.Header("Content-Length"));
        while (pending_.size() < length)
            if (!Fill(until)) {
                r.body = pending_;
                pending_.clear();
                return false;
            }
        r.body = pending_.substr(0, length);
        pending_.erase(0, length);
        return true;
    }
    if (r.Header("Transfer-Encoding") == "chunked") {
        // Chunks (size lines without extensions are all a test needs), then the trailer.
        for (;;) {
            size_t line_end;
            while ((line_end = pending_.find("\r\n")) == std::string::npos)
                if (!Fill(until))
                    return false;
            size_t size = std::stoul(pending_.substr(0, line_end), nullptr, 16);
            // For "5\r\nhello\r\n" line_end is 1 and size is 5, so 10 bytes are needed: the size
            // line with its break, the data and the closing break. The data starts at offset 3,
            // and all 10 bytes are then removed.
            while (pending_.size() < line_end + 2 + size + 2)
                if (!Fill(until))
                    return false;
            if (size == 0) {
                // The last chunk: skip trailer lines up to the empty one.
                while ((line_end = pending_.find("\r\n\r\n")) == std::string::npos)
                    if (!Fill(until))
                        return false;
                pending_.erase(0, line_end + 4);
                return true;
            }
            r.body += pending_.substr(line_end + 2, size);
            pending_.erase(0, line_end + 2 + size + 2);
        }
    }
    // With neither length nor chunks, the body runs until the server closes. Fill also returns
    // false on timeout, so the result is eof_ and a connection still open counts as incomplete.
    while (Fill(until)) {
    }
    r.body = pending_;
    pending_.clear();
    return eof_;
}

// True only if the connection ends with nothing unread. Bytes left over from an earlier Read make
// it false as well, as does a timeout.
bool StreamClient::ClosedByServer(std::chrono::milliseconds timeout)
{
    auto until = Clock::now() + timeout;
    while (!eof_) {
        size_t before = pending_.size();
        if (!Fill(until))
            break;
        if (pending_.size() != before)
            return false;
    }
    return eof_ && pending_.empty();
}

// Uses a new connection per call. Status 0 marks a failed exchange, even when a head with a real
// status arrived before the body broke off.
HttpResponse Fetch(unsigned port, const std::string& request, bool head_request)
{
    HttpClient client(port);
    HttpResponse r;
    if (!client.Send(request) || !client.Read(r, head_request))
        r.status = 0;
    return r;
}

// extra must consist of whole header lines, each ending in "\r\n", because the empty line that
// closes the head follows it directly. The same holds for Post.
std::string Get(const std::string& target, const std::string& extra)
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

std::string Post(const std::string& target, const std::string& body, const std::string& extra)
{
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " +
           "application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + extra + "\r\n" + body;
}

// Returns how many posts got the expected answer, so full success equals clients times posts_each.
// Each thread keeps one connection for all its posts; client 3 at i = 10 sends dir=1, num=1 and
// client=3.
int PostFormsConcurrently(unsigned port, int clients, int posts_each)
{
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; t++)
        threads.emplace_back([&, t] {
            HttpClient client(port);
            for (int i = 0; i < posts_each; i++) {
                std::string form = "urlroot=/file_set/&dir=" + std::to_string(t % 2) +
                                   "&class=0&num=" + std::to_string(i % 9) +
                                   "&client=" + std::to_string(t);
                HttpResponse r;
                // A failed exchange ends this client's run, so its remaining posts are missing
                // from the count too.
                if (!client.Send(Post("/quorvext", form, "Cookie: my_cookie=user_id=10003\r\n")) ||
                    !client.Read(r))
                    return;
                if (r.status == 200 && r.Header("Set-Cookie") == "my_cookie=10003" &&
                    r.body.find("Error") == std::string::npos)
                    answered++;
            }
        });
    // The threads use answered and port by reference, so they must all be joined before this
    // function returns.
    for (std::thread& t : threads)
        t.join();
    return answered.load();
}

}  // namespace quorvtest
