/*
 * Runs an HTTP server on a loopback port inside the test process; it serves a generated file set
 * and imitates the module at /quorvext, with faults chosen through FakeFaults. An acceptor thread
 * starts one thread per connection, and each loops in Serve: read a request, let Handle pick the
 * answer, reframe it if it is the module's, send it. Files, users and ads are built before the
 * acceptor starts and only read afterwards, so they need no lock; the post log has its own mutex
 * and the counters are atomic. The destructor shuts the sockets down to wake the threads, then
 * joins them.
 */
#include "fake_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "quorvload/check/ad_matcher.h"
#include "quorvload/check/file_model.h"
#include "quorvload/check/page_text.h"
#include "quorvload/core/mix.h"

namespace quorvtest {

using quorvload::AdPath;
using quorvload::kPlaceholder;

namespace {

constexpr const char* kSoftware = "FakeServer/1.0";
constexpr const char* kScript = "/quorvext";

struct Request {
    std::string method;
    std::string target;
    std::string cookie;  // the Cookie header's value
    std::string body;
};

// Reads one request; false when the client closed the connection or sent garbage.
bool ReadRequest(int fd, std::string& pending, Request& r)
{
    // `pending` belongs to the connection: bytes received beyond this request stay in it for the
    // next call, so requests sent back to back are not lost.
    size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        pending.append(buf, static_cast<size_t>(n));
    }
    std::string head = pending.substr(0, end);
    pending.erase(0, end + 4);
    size_t sp1 = head.find(' ');
    // Without a first space, npos + 1 wraps to 0 and this search finds nothing either, so the
    // check below covers both.
    size_t sp2 = head.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos)
        return false;
    r = Request{};
    r.method = head.substr(0, sp1);
    r.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t length = 0;
    // Starts at the first line break and so skips the request line. The head was cut before its
    // last line break, so the final field runs to the end of the string.
    for (size_t at = head.find("\r\n"); at != std::string::npos;) {
        size_t next = head.find("\r\n", at + 2);
        std::string line =
            head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            std::string value = line.substr(line.find_first_not_of(' ', colon + 1));
            // Field names are compared without regard to case, as HTTP requires.
            if (strcasecmp(name.c_str(), "content-length") == 0)
                length = std::stoul(value);
            else if (strcasecmp(name.c_str(), "cookie") == 0)
                r.cookie = value;
        }
        at = next;
    }
    while (pending.size() < length) {
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        pending.append(buf, static_cast<size_t>(n));
    }
    r.body = pending.substr(0, length);
    pending.erase(0, length);
    return true;
}

// Repeats send() until everything is out; false means the connection is gone. MSG_NOSIGNAL turns a
// write to a closed connection into an error instead of a SIGPIPE that would end the test process.
bool SendAll(int fd, const std::string& data)
{
    for (size_t sent = 0; sent < data.size();) {
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// A negative length announces the body's real size; any other value goes into the header
// unchecked, which is how a wrong Content-Length is produced.
std::string Answer(const std::string& body, const std::string& cookie = "", long length = -1,
                   int status = 200)
{
    std::string out = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/html\r\n"
        "Content-Length: {}\r\n",
        status, status == 200 ? "OK" : "Not Found",
        length < 0 ? static_cast<long>(body.size()) : length);
    if (!cookie.empty())
        out += "Set-Cookie: " + cookie + "\r\n";
    return out + "\r\n" + body;
}

// A file of the size the file set's rule gives it, with one placeholder, three from class 2 on.
std::string FileText(int dir, int cls, int num)
{
    size_t placeholders = cls >= 2 ? 3 : 1;
    // Leaves room for the placeholders, so that inserting them brings the file to exactly the size
    // FileSetSize gives.
    size_t size = quorvload::FileSetSize({dir, cls, num}) - placeholders * kPlaceholder.size();
    std::string text;
    // Every 50th character is a line break; the letters shift with the sum of the three numbers.
    // For directory 0, class 1, file 2 the text starts with 'd' (0 + 3), then 'k' (7 + 3).
    for (size_t i = 0; text.size() < size; ++i)
        text += (i % 50 == 49) ? '\n' : static_cast<char>('a' + (i * 7 + dir + cls + num) % 26);
    text.insert(text.size() / 2, kPlaceholder);
    // Two placeholders back to back, so that a search which resumes too far behind the first would
    // miss the second.
    if (cls >= 2)
        text.insert(10, std::string(kPlaceholder) + std::string(kPlaceholder));
    return text;
}

// The module's rewriting: every whole placeholder before the first NUL gets the ad's path.
std::string Rewrite(std::string text, const std::string& path)
{
    // Without a NUL this is npos, and every match lies below it. It is computed once and stays
    // right as long as the path is kSlotLength characters long, so that replacing moves nothing.
    size_t limit = text.find('\0');
    for (size_t at = text.find(kPlaceholder); at != std::string::npos && at < limit;
         at = text.find(kPlaceholder, at + kPlaceholder.size()))
        text.replace(at + quorvload::kSlotOffset, quorvload::kSlotLength, path);
    return text;
}

// Reads the number at `at` as the module does (no digits: 0); sets `end` behind it.
int NumberAt(const std::string& s, size_t at, size_t& end)
{
    if (at >= s.size()) {
        end = at;
        return 0;
    }
    // strtol leaves `stop` at the start when there is no number, so `end` then equals `at`.
    char* stop = nullptr;
    long v = std::strtol(s.c_str() + at, &stop, 10);
    end = static_cast<size_t>(stop - s.c_str());
    return static_cast<int>(v);
}

}  // namespace

// Shared by the acceptor, the connection threads and the test's own thread. `mutex` guards conns
// and workers, `log_mutex` guards log and records, and no code holds both at once.
struct FakeServer::State {
    FakeFaults faults;
    int listen_fd = -1;
    int port = 0;
    std::thread acceptor;
    std::mutex mutex;
    // Sockets still open; Serve removes its own when it closes it.
    std::vector<int> conns;
    std::vector<std::thread> workers;
    std::atomic<bool> stopping{false};

    std::map<std::string, std::string> files;  // by path below the root
    std::vector<uint32_t> users;
    quorvload::AdTable ads{};
    std::string user_text;
    std::string ad_text;

    std::mutex log_mutex;
    // The first line is the record count, 10 characters wide, which each logged post overwrites in
    // place.
    std::string log = fmt::format("{:10d}\n", 0);
    uint64_t records = 0;

    std::atomic<int> cookie_answers{0};
    std::atomic<int> file_answers{0};
    std::atomic<int> static_answers{0};
    std::atomic<int> posts{0};
    // Counts the module's GETs for files; Reset and Fetch commands return before it is raised.
    std::atomic<int> module_gets{0};
    // A time on NowMs's clock before which no connection sends an answer.
    std::atomic<int64_t> stalled_until_ms{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> idle_closes{0};
    std::atomic<uint64_t> refused{0};

    void Serve(int fd);
    std::string Reframe(const std::string& answer) const;
    std::string Handle(const Request& r, const std::string& peer);
    std::string Module(const Request& r, const std::string& query, const std::string& peer);
};

// Uses the steady clock, so a change of the system time cannot stretch or cut a stall.
static int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

FakeServer::FakeServer(FakeFaults faults) : state_(std::make_unique<State>())
{
    State& s = *state_;
    s.faults = faults;
    // Four classes of nine files give 36 files in each directory.
    for (int d = 0; d < kDirs; ++d)
        for (int k = 0; k < 4; ++k)
            for (int j = 0; j < 9; ++j)
                s.files[quorvload::FilePath({d, k, j})] = FileText(d, k, j);
    // One byte short of the size the rule demands, while its Content-Length still matches what is
    // sent.
    if (faults.damaged_file)
        s.files[quorvload::FilePath({1, 1, 4})].pop_back();
    // A fixed seed gives the same users and ads in every run; the unsigned product wraps modulo
    // 2^32.
    uint32_t x = 12345;
    auto next = [&x] { return x = x * 1103515245u + 12345u; };
    for (int u = 0; u < 300; ++u) {
        // The mask clears bits 28, 29 and 31 of the user's number.
        s.users.push_back(next() & 0x4FFFFFFF);
        s.user_text += fmt::format("{} {:08x}    \n", u, s.users.back());
    }
    int64_t now = std::time(nullptr);
    for (int a = 0; a < quorvload::kAdCount; ++a) {
        uint32_t mask = next();
        uint32_t weights = next() & 0xFFFFF;
        int min_match = static_cast<int>(next() % 40);
        // Odd ads expire well in the future and even ones have expired already, so both values of
        // the Expired field can occur.
        int64_t expires = a % 2 ? now + 100000 : now - 100000;
        s.ad_text += fmt::format("{} {:x} {:x} {} {}\n", a, mask, weights, min_match, expires);
    }
    // The table is parsed from the very text served as /Custom.Ads, so a client that reads it
    // works with the same ads as this server.
    if (quorvload::ParseAds(s.ad_text, s.ads))
        throw std::runtime_error("fake ad table does not parse");

    s.listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(s.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the system picks a free one; getsockname reads it back for
    // url().
    if (bind(s.listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(s.listen_fd, 128) != 0)
        throw std::runtime_error("fake server cannot listen");
    socklen_t len = sizeof a;
    getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
    s.port = ntohs(a.sin_port);
    // Started last, when all the data it shares is ready. It refers to the State, which outlives
    // it because the destructor joins it first.
    s.acceptor = std::thread([&s] {
        while (!s.stopping) {
            int fd = accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (s.stopping)
                    return;
                continue;
            }
            // Held over both insertions, so a connection that ends at once cannot look for its
            // descriptor before it is listed.
            std::lock_guard lock(s.mutex);
            s.conns.push_back(fd);
            s.workers.emplace_back([&s, fd] { s.Serve(fd); });
        }
    });
}

// The order matters: shutting down the listening socket wakes accept4, and joining the acceptor
// guarantees that no connection is added while the rest are being shut down.
FakeServer::~FakeServer()
{
    State& s = *state_;
    s.stopping = true;
    shutdown(s.listen_fd, SHUT_RDWR);
    s.acceptor.join();
    close(s.listen_fd);
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(s.mutex);
        for (int fd : s.conns)
            shutdown(fd, SHUT_RDWR);
        // The threads are moved out and joined without the lock, since each takes it at the end of
        // Serve; joining while holding it would deadlock.
        workers.swap(s.workers);
    }
    for (auto& t : workers)
        t.join();
}

std::string FakeServer::url() const
{
    return fmt::format("http://127.0.0.1:{}", state_->port);
}

uint64_t FakeServer::dropped() const
{
    return state_->dropped.load();
}

uint64_t FakeServer::idle_closes() const
{
    return state_->idle_closes.load();
}

uint64_t FakeServer::refused() const
{
    return state_->refused.load();
}

uint64_t FakeServer::posts_logged() const
{
    std::lock_guard lock(state_->log_mutex);
    return state_->records;
}

// Answers requests on one connection until the client leaves, a fault ends it or the server stops.
// module_requests counts for this connection alone, so the refuse and drop faults start over on
// each new one.
void FakeServer::State::Serve(int fd)
{
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
    char addr[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
    std::string pending;
    Request r;
    int answers = 0;
    int module_requests = 0;
    while (!stopping) {
        // Applies between requests only: at least one answer has been sent and no byte of the next
        // request is waiting in the buffer.
        if (faults.idle_close_ms && answers > 0 && pending.empty()) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, faults.idle_close_ms) == 0) {
                ++idle_closes;
                break;
            }
        }
        if (faults.refuse_every && pending.empty()) {
            // Look at the next request without taking it; closing with it unread resets the
            // connection, as a server that closed just before the request came would.
            char head[64];
            ssize_t n = recv(fd, head, sizeof head, MSG_PEEK);
            std::string_view seen(head, n > 0 ? static_cast<size_t>(n) : 0);
            // Compares the first 13 bytes, 4 for the method and its space and 9 for the script's
            // path.
            bool module_get = seen.substr(0, 4 + std::string_view(kScript).size()) ==
                              std::string("GET ") + kScript;
            // The request seen is not counted yet, hence the + 1: with refuse_every = 3, two
            // module requests are answered and the third, if it is a GET, is refused.
            if (module_get && (module_requests + 1) % faults.refuse_every == 0) {
                ++refused;
                break;
            }
        }
        if (!ReadRequest(fd, pending, r))
            break;
        bool module = r.target.compare(0, std::string_view(kScript).size(), kScript) == 0;
        module_requests += module;
        // Unlike a refusal, the request has been read in full here before the connection closes
        // without an answer.
        if (module && faults.drop_every && module_requests % faults.drop_every == 0) {
            ++dropped;
            break;
        }
        std::string answer = Handle(r, addr);
        if (answer.empty())
            break;  // a hung command, ended by the server's stop
        // Only module answers are reframed; static files keep their plain Content-Length form.
        if (module)
            answer = Reframe(answer);
        // A stall set off by one connection holds back the answers of all of them, static files
        // included.
        int64_t wait = stalled_until_ms.load() - NowMs();
        if (wait > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        if (!SendAll(fd, answer))
            break;
        ++answers;
    }
    // Closing and removing under one lock keeps the destructor from shutting down a descriptor
    // number that has been closed and perhaps reused.
    std::lock_guard lock(mutex);
    close(fd);
    conns.erase(std::find(conns.begin(), conns.end(), fd));
}

// Frames an answer as the faults ask, the same page in other valid HTTP.
std::string FakeServer::State::Reframe(const std::string& answer) const
{
    // The head keeps the line break of its last field, so that fields can be appended; the return
    // adds the empty line.
    size_t end = answer.find("\r\n\r\n");
    std::string head = answer.substr(0, end + 2);
    std::string body = answer.substr(end + 4);
    if (faults.chunked) {
        size_t at = head.find("Content-Length:");
        // Removes the whole Content-Length line, as a chunked message must not carry one.
        head.erase(at, head.find("\r\n", at) + 2 - at);
        head += "Transfer-Encoding: chunked\r\n";
        std::string chunks;
        // A body of 2500 bytes becomes chunks of 3e8, 3e8 and 1f4 bytes, followed by the zero
        // chunk and a trailer field.
        for (size_t i = 0; i < body.size(); i += 1000) {
            std::string piece = body.substr(i, 1000);
            chunks += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
        }
        body = chunks + "0\r\nX-Trailer: done\r\n\r\n";
    }
    if (faults.blanks) {
        // Every field line gets blanks behind its value; the status line stays as it is.
        std::string spaced;
        for (size_t at = 0, eol; (eol = head.find("\r\n", at)) != std::string::npos; at = eol + 2)
            spaced += head.substr(at, eol - at) + (at > 0 ? "  \r\n" : "\r\n");
        head = spaced;
    }
    // Put in front last, so that the blanks above do not touch it; the client has to skip this
    // interim answer and read on for the real one.
    if (faults.interim)
        head = "HTTP/1.1 100 Continue\r\n\r\n" + head;
    return head + "\r\n" + body;
}

std::string FakeServer::State::Handle(const Request& r, const std::string& peer)
{
    const std::string& t = r.target;
    std::string script = std::string(kScript);
    // Only the bare script path or one followed by '?' reaches the module; a longer name such as
    // /quorvextra is looked up as a file and gets a 404.
    if (t.compare(0, script.size(), script) == 0 &&
        (t.size() == script.size() || t[script.size()] == '?'))
        return Module(r, t.size() > script.size() ? t.substr(script.size() + 1) : "", peer);
    if (t == "/User.Personality")
        return Answer(user_text);
    if (t == "/Custom.Ads")
        return Answer(ad_text);
    auto it = files.find(t);
    if (it == files.end())
        return Answer("not found", "", -1, 404);
    // The driver learns the file set with one static fetch of each file before the load; the
    // fault starts once the load is on.
    int n = ++static_answers - kDirs * quorvload::kFilesPerDir;
    // The body is sent whole but announced one byte short, so its last byte is left over on the
    // connection.
    if (faults.short_length_every && n > 0 && n % faults.short_length_every == 0)
        return Answer(it->second, "", static_cast<long>(it->second.size()) - 1);
    return Answer(it->second);
}

std::string FakeServer::State::Module(const Request& r, const std::string& query,
                                      const std::string& peer)
{
    std::string head;
    quorvload::BuildPageHead(head, kSoftware, peer, kScript, r.method == "POST" ? "" : query);
    std::string trailer(quorvload::kTrailer);
    // The module takes the cookie value 10 characters into the Cookie header's value.
    std::string cookie = r.cookie.size() > 10 ? r.cookie.substr(10) : "";
    // The cookie is read by position, and the names in it are not checked. From
    // "my_cookie=user_id=10001&last_ad=20" the first 10 characters are gone; offset 8 then gives
    // user 10001 and sets `end` to 13.
    size_t end = 0;
    int user = NumberAt(cookie, 8, end);
    // Counts file answers to GET and POST alike and flips one bit a third of the way in, so 'k'
    // becomes 'K' and the length stays right.
    auto bad_body = [this](std::string& text) {
        int n = ++file_answers;
        if (faults.wrong_body_every && n % faults.wrong_body_every == 0)
            text[text.size() / 3] ^= 0x20;
    };
    if (r.method == "POST") {
        std::map<std::string, std::string> form;
        // Splits at '&' and '=' without decoding escapes. A field that is missing later reads as
        // an empty string, which atoi turns into 0.
        for (size_t at = 0; at <= r.body.size();) {
            size_t amp = r.body.find('&', at);
            std::string field = r.body.substr(at, amp == std::string::npos ? amp : amp - at);
            size_t eq = field.find('=');
            if (eq != std::string::npos)
                form[field.substr(0, eq)] = field.substr(eq + 1);
            if (amp == std::string::npos)
                break;
            at = amp + 1;
        }
        quorvload::FileRef f{std::atoi(form["dir"].c_str()), std::atoi(form["class"].c_str()),
                             std::atoi(form["num"].c_str())};
        std::string path = quorvload::FilePath(f);
        int n = ++posts;
        // The chosen post is answered as usual but leaves no record. Posts count from 1, so 0
        // drops none, and a Reset does not restart the count.
        if (faults.drop_post != n) {
            std::lock_guard lock(log_mutex);
            ++records;
            std::string count = fmt::format("{:10d}", records);
            log.replace(0, 10, count);
            // Fixed widths, with the path cut or padded to 60, make each record 138 characters and
            // a line break as long as the numbers fit their columns.
            log += fmt::format(
                "{:10d} {:10d} {:10d} {:5d} {:2d} {:2d} {:10d} {:<60.60} {:10d} "
                "{:10d}\n",
                records, std::time(nullptr), 777, f.dir, f.cls, f.num,
                std::atoi(form["client"].c_str()), "/fake" + path, 777, user);
        }
        std::string text = files.count(path) ? files[path] : "Error opening file";
        bad_body(text);
        return Answer(head + text + trailer, fmt::format("my_cookie={}", user));
    }
    bool reset = query.compare(0, 13, "command/Reset") == 0;
    bool fetch = query.compare(0, 13, "command/Fetch") == 0;
    if ((reset && faults.hang_reset) || (fetch && faults.hang_fetch)) {
        // Holds the command until the server stops; the empty answer then tells Serve to close
        // without sending.
        while (!stopping)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return "";
    }
    if (reset) {
        {
            std::lock_guard lock(log_mutex);
            log = fmt::format("{:10d}\n", 0);
            records = 0;
        }
        return Answer(head + "UrlRoot saved as /fake/file_set/\n" + trailer);
    }
    if (query.compare(0, 13, "command/Fetch") == 0) {
        std::lock_guard lock(log_mutex);
        return Answer(head + log + trailer);
    }
    // The count passes stall_after once, so the stall happens a single time; 0 turns it off.
    if (++module_gets == faults.stall_after && faults.stall_after)
        stalled_until_ms = NowMs() + faults.stall_ms;
    auto it = files.find(query);
    std::string text = it == files.end() ? "Error opening file '" + query + "'" : it->second;
    // Without a cookie or a known file the text goes out with its placeholders untouched and no
    // cookie is set.
    if (cookie.empty() || it == files.end()) {
        bad_body(text);
        return Answer(head + text + trailer);
    }
    // Continues behind the user's number: in the example above, 13 + 9 = 22 is where "20" begins.
    int last = NumberAt(cookie, end + 9, end);
    // A user number below the first one wraps to a huge index, so the next line tests the number
    // itself before using it; an unknown user gets the mask 0.
    size_t index = static_cast<size_t>(user - quorvload::kFirstUserNumber);
    uint32_t mask = user >= quorvload::kFirstUserNumber && index < users.size() ? users[index] : 0;
    quorvload::AdChoice c = quorvload::ChooseAd(mask, ads, last);
    int n = ++cookie_answers;
    // Moves on to the next ad, the last wrapping to 0. Both the path in the page and the cookie
    // name the wrong ad, while the weight stays that of the right one.
    if (faults.wrong_ad_every && n % faults.wrong_ad_every == 0)
        c.ad = (c.ad + 1) % quorvload::kAdCount;
    int expired = std::time(nullptr) > ads[static_cast<size_t>(c.ad)].expires;
    text = Rewrite(text, AdPath(c.ad));
    // Comes after the rewriting, so the damaged byte is one the client really receives.
    bad_body(text);
    return Answer(
        head + text + trailer,
        fmt::format("found_cookie=Ad_id={}&Ad_weight={}&Expired={}", c.ad, c.weight, expired));
}

}  // namespace quorvtest
