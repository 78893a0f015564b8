#include "quorvhost/core/access_log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "quorvhost/core/log.h"

namespace quorvhost::core {

namespace {

// The buffer is written once it holds this much.
constexpr size_t kFlushAt = 64 * 1024;
// And at the latest this long after its first line came.
constexpr std::chrono::seconds kFlushEvery{1};

// A field inside quotes: the quote, the backslash and bytes that are not printable ASCII as
// \xHH, so that a client cannot forge a field or a line; "-" for an empty one.
void AppendQuoted(std::string& out, std::string_view text)
{
    out += '"';
    if (text.empty())
        out += '-';
    for (unsigned char c : text) {
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\')
            fmt::format_to(std::back_inserter(out), "\\x{:02X}", c);
        else
            out += static_cast<char>(c);
    }
    out += '"';
}

// Seconds to the microsecond: the module's calls take well under a millisecond.
void AppendSeconds(std::string& out, int64_t ns)
{
    if (ns < 0)
        ns = 0;
    fmt::format_to(std::back_inserter(out), "{}.{:06}", ns / 1000000000, ns / 1000 % 1000000);
}

}  // namespace

void AppendRequestLine(std::string& out, const RequestRecord& r)
{
    if (r.method.empty())
        return AppendQuoted(out, {});
    std::string line;
    line.reserve(r.method.size() + r.target.size() + r.protocol.size() + 2);
    line.append(r.method).append(" ").append(r.target);
    if (!r.protocol.empty())
        line.append(" ").append(r.protocol);
    AppendQuoted(out, line);
}

void FormatAccessLine(std::string& out, const RequestRecord& r, std::string_view stamp,
                      Clock::time_point now)
{
    out += r.client.empty() ? std::string_view("-") : r.client;
    out += " - - ";
    out += stamp;
    out += ' ';
    AppendRequestLine(out, r);
    fmt::format_to(std::back_inserter(out), " {} {} ", r.status, r.body_bytes);
    AppendQuoted(out, r.referer);
    out += ' ';
    AppendQuoted(out, r.user_agent);
    out += ' ';
    AppendSeconds(out,
                  std::chrono::duration_cast<std::chrono::nanoseconds>(now - r.started).count());
    out += ' ';
    if (r.module_ns < 0)
        out += '-';
    else
        AppendSeconds(out, r.module_ns);
    out += '\n';
}

AccessLog::~AccessLog()
{
    Flush();
    if (own_fd_)
        close(fd_);
}

bool AccessLog::Open(const std::string& path, std::string& error)
{
    path_ = path;
    if (path == "-") {
        fd_ = STDERR_FILENO;
        own_fd_ = false;
        // Every worker writes to the same stderr, a pipe or socket under a service manager,
        // where only writes of at most PIPE_BUF bytes are kept whole: the buffer goes out in
        // pieces of whole lines no longer than that, so that lines of two workers never mix.
        struct stat st;
        if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))
            piece_ = PIPE_BUF;
        return true;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = log::SystemFailure("open", path, errno);
        return false;
    }
    fd_ = fd;
    own_fd_ = true;
    return true;
}

void AccessLog::Append(const RequestRecord& record)
{
    if (fd_ < 0)
        return;
    time_t now = time(nullptr);
    if (now != stamp_at_) {
        struct tm local;
        localtime_r(&now, &local);
        strftime(stamp_, sizeof stamp_, "[%d/%b/%Y:%H:%M:%S %z]", &local);
        stamp_at_ = now;
    }
    Clock::time_point at = Clock::now();
    if (buffer_.empty()) {
        buffer_.reserve(kFlushAt + 4096);
        first_at_ = at;
    }
    FormatAccessLine(buffer_, record, stamp_, at);
    if (buffer_.size() >= kFlushAt)
        Flush();
}

int AccessLog::FlushDueInMs(Clock::time_point now) const
{
    if (buffer_.empty())
        return -1;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(first_at_ + kFlushEvery - now);
    return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

void AccessLog::FlushWhenDue(Clock::time_point now)
{
    if (!buffer_.empty() && now >= first_at_ + kFlushEvery)
        Flush();
}

void AccessLog::Flush()
{
    if (buffer_.empty() || fd_ < 0)
        return;
    size_t done = 0;
    while (done < buffer_.size()) {
        size_t size = buffer_.size() - done;
        if (size > piece_) {
            size_t end = buffer_.rfind('\n', done + piece_ - 1);
            size = end != std::string::npos && end >= done ? end + 1 - done : piece_;
        }
        ssize_t n = write(fd_, buffer_.data() + done, size);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A full disk or a lost file: the lines are dropped rather than held without bound.
        if (!failing_)
            log::Error("{}", log::SystemFailure("write", path_, errno));
        failing_ = true;
        buffer_.clear();
        return;
    }
    failing_ = false;
    buffer_.clear();
}

void AccessLog::Reopen()
{
    Flush();
    if (!own_fd_)
        return;
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        log::Error("{}; still writing to the old file", log::SystemFailure("open", path_, errno));
        return;
    }
    close(fd_);
    fd_ = fd;
}

}  // namespace quorvhost::core
