#include "kit/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "kit/tool.h"

namespace kit {
namespace {

constexpr size_t kWriteChunk = 1 << 20;

mode_t CurrentUmask()
{
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

}  // namespace

AtomicFile::AtomicFile(std::filesystem::path target, mode_t mode)
    : target_(std::move(target)), mode_(mode & ~CurrentUmask())
{
    std::filesystem::path pattern =
        target_.parent_path() / ("." + target_.filename().string() + ".XXXXXX");
    std::string text = pattern.string();
    std::vector<char> name(text.begin(), text.end());
    name.push_back('\0');
    fd_ = mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) ThrowSystemError("mkostemp", text);
    temp_ = name.data();
    buffer_.reserve(kWriteChunk);
}

AtomicFile::~AtomicFile()
{
    if (fd_ >= 0) {
        close(fd_);
        unlink(temp_.c_str());
    }
}

void AtomicFile::Write(std::string_view bytes)
{
    buffer_.append(bytes);
    if (buffer_.size() >= kWriteChunk) Flush();
}

void AtomicFile::Flush()
{
    std::string_view rest = buffer_;
    while (!rest.empty()) {
        ssize_t n = write(fd_, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ThrowSystemError("write", temp_);
        rest.remove_prefix(static_cast<size_t>(n));
    }
    buffer_.clear();
}

void AtomicFile::Commit(Durability durability)
{
    Flush();
    if (fchmod(fd_, mode_) != 0) ThrowSystemError("fchmod", temp_);
    if (durability == Durability::kSynced && fsync(fd_) != 0) ThrowSystemError("fsync", temp_);
    int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) {
        int err = errno;
        unlink(temp_.c_str());
        errno = err;
        ThrowSystemError("close", temp_);
    }
    if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
        int err = errno;
        unlink(temp_.c_str());
        errno = err;
        ThrowSystemError("rename", target_.string());
    }
}

void WriteFileAtomically(const std::filesystem::path& target, std::string_view content, mode_t mode,
                         Durability durability)
{
    AtomicFile file(target, mode);
    file.Write(content);
    file.Commit(durability);
}

}  // namespace kit
