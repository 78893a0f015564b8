#include "quorvhost/core/spool.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "quorvhost/core/log.h"

namespace quorvhost::core {

namespace {

// The largest piece handed to one sendfile() call, so that one fast client cannot hold the
// worker for long.
constexpr size_t kSendfileChunk = 1024 * 1024;
// The largest file that is copied into the answer instead of sent with sendfile().

bool WriteAll(int fd, off_t at, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = pwrite(fd, data, size, at);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
        at += n;
    }
    return true;
}

}  // namespace

// The files go to $TMPDIR when it names an absolute folder, else /tmp: a folder every user may
// write (the workers may run as a user of their own), that the system cleans, and that is not
// the document root, which the host only reads. O_TMPFILE gives a file that never has a name;
// where the file system lacks it, a named file is made with mkstemp and unlinked at once.
int OpenTemporaryFile()
{
    const char* dir = getenv("TMPDIR");
    if (!dir || dir[0] != '/')
        dir = "/tmp";
    int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return fd;
    std::string path = std::string(dir) + "/quorvhost-XXXXXX";
    fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd >= 0)
        unlink(path.c_str());
    return fd;
}

// --- BodyStore

BodyStore::~BodyStore()
{
    Clear();
}

void BodyStore::Start(uint64_t length, size_t head)
{
    Clear();
    length_ = length;
    // Nothing is reserved ahead: a body that arrives slowly holds only what has come of it.
    head_size_ = static_cast<size_t>(std::min<uint64_t>(length, head));
}

void BodyStore::StartOpen(uint64_t limit, size_t head)
{
    Start(limit, head);
    open_ = true;
}

ssize_t BodyStore::Append(const char* data, size_t size)
{
    size = static_cast<size_t>(std::min<uint64_t>(size, remaining()));
    size_t taken = 0;
    if (head_.size() < head_size_) {
        size_t n = std::min(size, head_size_ - head_.size());
        head_.insert(head_.end(), data, data + n);
        taken = n;
    }
    if (taken < size) {
        const char* rest = data + taken;
        size_t n = size - taken;
        // A body of known length goes to the file from its first byte when it is long; one of
        // open length stays in memory until it outgrows kBodyMemory, then moves there.
        bool in_memory = fd_ < 0 && (open_ ? rest_size_ + n <= kBodyMemory
                                           : length_ - head_size_ <= kBodyMemory);
        if (in_memory) {
            rest_.insert(rest_.end(), rest, rest + n);
        } else {
            if (fd_ < 0) {
                if ((fd_ = OpenTemporaryFile()) < 0 ||
                    !WriteAll(fd_, 0, reinterpret_cast<const char*>(rest_.data()), rest_.size()))
                    return -1;
                std::vector<unsigned char>().swap(rest_);
            }
            if (!WriteAll(fd_, static_cast<off_t>(rest_size_), rest, n))
                return -1;
        }
        rest_size_ += n;
    }
    received_ += size;
    return static_cast<ssize_t>(size);
}

ssize_t BodyStore::Read(std::span<unsigned char> out)
{
    size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), rest_size_ - read_at_));
    if (n == 0)
        return 0;
    if (fd_ < 0) {
        memcpy(out.data(), rest_.data() + read_at_, n);
    } else {
        ssize_t got;
        do
            got = pread(fd_, out.data(), n, static_cast<off_t>(read_at_));
        while (got < 0 && errno == EINTR);
        if (got <= 0) {
            if (got == 0)
                errno = EIO;  // the file is shorter than what was written to it
            log::Error("{}", log::Failure("reading a request body from its temporary file", errno));
            return -1;
        }
        n = static_cast<size_t>(got);
    }
    read_at_ += n;
    return static_cast<ssize_t>(n);
}

void BodyStore::Clear()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    length_ = received_ = rest_size_ = read_at_ = 0;
    head_size_ = 0;
    open_ = false;
    // Nothing is kept for the next request: a kept connection that waits holds no body memory.
    std::vector<unsigned char>().swap(head_);
    std::vector<unsigned char>().swap(rest_);
}

// --- OutputSpool

OutputSpool::~OutputSpool()
{
    CloseFile();
}

void OutputSpool::CloseFile()
{
    if (file_fd_ >= 0)
        close(file_fd_);
    file_fd_ = -1;
    spooling_ = false;
    file_at_ = file_end_ = 0;
    if (budget_)
        budget_->held -= budgeted_;
    budgeted_ = 0;
}

void OutputSpool::Clear()
{
    CloseFile();
    memory_.clear();
    memory_at_ = 0;
}

bool OutputSpool::Append(std::string_view bytes)
{
    if (bytes.empty())
        return true;
    if (file_fd_ < 0 && memory_.size() - memory_at_ + bytes.size() <= kAnswerMemory) {
        // The sent part goes once it is half of what the memory holds, so that the memory stays
        // under twice its bound while a client that keeps pace takes part after part.
        if (memory_at_ > 0 && memory_at_ >= memory_.size() / 2) {
            memory_.erase(0, memory_at_);
            memory_at_ = 0;
        }
        memory_.append(bytes);
        return true;
    }
    if (file_fd_ < 0) {
        if ((file_fd_ = OpenTemporaryFile()) < 0)
            return false;
        spooling_ = true;
    } else if (!spooling_) {
        errno = EINVAL;  // nothing goes after a static file
        return false;
    }
    if (budget_ && budget_->held + bytes.size() > budget_->limit) {
        log::Error(
            "an answer was cut: the worker's answers waiting for their clients would "
            "hold more than --max-spool, {} bytes, of temporary files ({} for this one)",
            budget_->limit, budgeted_);
        errno = EFBIG;
        return false;
    }
    if (!WriteAll(file_fd_, file_end_, bytes.data(), bytes.size()))
        return false;
    file_end_ += static_cast<off_t>(bytes.size());
    budgeted_ += bytes.size();
    if (budget_)
        budget_->held += bytes.size();
    return true;
}

bool OutputSpool::AppendFile(int fd, off_t offset, uint64_t size, bool borrowed)
{
    CloseFile();
    // A small file is read behind the bytes already queued, so that head and body leave in one
    // send: for a few kilobytes one copy costs less than sendfile's pipe. What the read does
    // not give is left to sendfile, which tells a file that came short.
    bool copy = size <= kCopiedFileSize && memory_.size() - memory_at_ <= kAnswerMemory;
    size_t queued = memory_.size();
    off_t at = offset;
    if (copy) {
        memory_.resize(queued + static_cast<size_t>(size));
        ssize_t n;
        do
            n = pread(fd, memory_.data() + queued, static_cast<size_t>(size), offset);
        while (n < 0 && errno == EINTR);
        memory_.resize(queued + static_cast<size_t>(std::max<ssize_t>(n, 0)));
        at += std::max<ssize_t>(n, 0);
    }
    off_t end = offset + static_cast<off_t>(size);
    if (at == end) {
        if (!borrowed)
            close(fd);
        return true;
    }
    if (borrowed && (fd = fcntl(fd, F_DUPFD_CLOEXEC, 0)) < 0) {
        memory_.resize(queued);
        return false;
    }
    file_fd_ = fd;
    file_at_ = at;
    file_end_ = end;
    return true;
}

OutputSpool::Sent OutputSpool::SendOrQueue(int socket, std::span<const iovec> parts)
{
    size_t skip = 0;  // bytes of the parts that went out at once
    // What waits goes first; when the client has taken it meanwhile (during a long answer
    // the client reads while the module writes), the new parts go straight out instead of
    // being copied behind it.
    if (!empty()) {
        bool progress;
        if (SendTo(socket, progress) == Sent::kFailed)
            return Sent::kFailed;
    }
    if (empty()) {
        msghdr message{};
        message.msg_iov = const_cast<iovec*>(parts.data());
        message.msg_iovlen = parts.size();
        ssize_t n;
        do
            n = sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        if (n < 0 && errno != EAGAIN)
            return Sent::kFailed;
        skip = n > 0 ? static_cast<size_t>(n) : 0;
    }
    for (const iovec& part : parts) {
        size_t used = std::min(skip, part.iov_len);
        skip -= used;
        if (!Append({static_cast<const char*>(part.iov_base) + used, part.iov_len - used}))
            return Sent::kFailed;
    }
    return empty() ? Sent::kAll : Sent::kBlocked;
}

OutputSpool::Sent OutputSpool::SendTo(int socket, bool& progress)
{
    progress = false;
    while (memory_at_ < memory_.size()) {
        int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (file_at_ < file_end_ ? MSG_MORE : 0);
        ssize_t n = send(socket, memory_.data() + memory_at_, memory_.size() - memory_at_, flags);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN ? Sent::kBlocked : Sent::kFailed;
        }
        memory_at_ += static_cast<size_t>(n);
        progress = true;
    }
    memory_.clear();
    memory_at_ = 0;
    while (file_at_ < file_end_) {
        size_t chunk = static_cast<size_t>(std::min<off_t>(file_end_ - file_at_, kSendfileChunk));
        ssize_t n = sendfile(socket, file_fd_, &file_at_, chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN ? Sent::kBlocked : Sent::kFailed;
        }
        if (n == 0) {
            // The file shrank under us: the announced length cannot be kept.
            errno = EIO;
            return Sent::kFailed;
        }
        progress = true;
    }
    CloseFile();
    return Sent::kAll;
}

}  // namespace quorvhost::core
