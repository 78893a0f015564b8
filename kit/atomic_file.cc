#include "kit/atomic_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

#include "kit/tool.h"

namespace kit {
namespace {

constexpr size_t kWriteChunk = 1 << 20;

// The temporary files in the making, for the signal handler to remove. A slot is filled with
// the signals blocked and marked used last, so the handler never reads half a name.
struct PendingFile {
    volatile sig_atomic_t used;
    char path[PATH_MAX];
};
PendingFile g_pending[8];
const int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

void RemovePendingAndExit(int signal)
{
    for (PendingFile& p : g_pending)
        if (p.used)
            unlink(p.path);
    _exit(128 + signal);
}

sigset_t CleanupSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kCleanupSignals)
        sigaddset(&set, signal);
    return set;
}

// Marks the file for removal on a signal; the slot's index, or -1 when the name does not fit or
// every slot is taken (the file is then left behind by a signal, as before).
int AddPending(const std::string& path)
{
    if (path.size() >= PATH_MAX)
        return -1;
    for (int i = 0; i < int(std::size(g_pending)); ++i) {
        if (g_pending[i].used)
            continue;
        std::memcpy(g_pending[i].path, path.c_str(), path.size() + 1);
        g_pending[i].used = 1;
        return i;
    }
    return -1;
}

void DropPending(int slot)
{
    if (slot >= 0)
        g_pending[slot].used = 0;
}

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
    // The file is made and marked with the signals held back, so none can leave it unmarked.
    sigset_t cleanup = CleanupSignals(), old;
    sigprocmask(SIG_BLOCK, &cleanup, &old);
    fd_ = mkostemp(name.data(), O_CLOEXEC);
    int err = errno;
    if (fd_ >= 0) {
        temp_ = name.data();
        pending_ = AddPending(temp_);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    if (fd_ < 0)
        ThrowSystemError("mkostemp", text);
    buffer_.reserve(kWriteChunk);
}

AtomicFile::~AtomicFile()
{
    if (fd_ >= 0) {
        close(fd_);
        unlink(temp_.c_str());
    }
    DropPending(pending_);
}

void AtomicFile::Write(std::string_view bytes)
{
    buffer_.append(bytes);
    if (buffer_.size() >= kWriteChunk)
        Flush();
}

void AtomicFile::Flush()
{
    std::string_view rest = buffer_;
    while (!rest.empty()) {
        ssize_t n = write(fd_, rest.data(), rest.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ThrowSystemError("write", temp_);
        rest.remove_prefix(static_cast<size_t>(n));
    }
    buffer_.clear();
}

void AtomicFile::Commit(Durability durability)
{
    Flush();
    if (fchmod(fd_, mode_) != 0)
        ThrowSystemError("fchmod", temp_);
    if (durability == Durability::kSynced && fsync(fd_) != 0)
        ThrowSystemError("fsync", temp_);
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
    // Renamed: a signal now finds nothing under the temporary name to remove.
    DropPending(pending_);
    pending_ = -1;
}

void RemoveTemporaryFilesOnSignals()
{
    struct sigaction action {};
    action.sa_handler = RemovePendingAndExit;
    sigfillset(&action.sa_mask);
    for (int signal : kCleanupSignals) {
        struct sigaction old {};
        // A signal the caller chose to ignore (nohup, say) stays ignored.
        if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        sigaction(signal, &action, nullptr);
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
