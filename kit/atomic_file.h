// Files replaced whole: written under a temporary name beside the final one and renamed into
// place when complete, so a reader (a server process loading the data files) sees either the old
// file or the new one, never a half-written one.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace kit {

// Whether Commit flushes the data to the disk before the rename. The data files and the post log
// ask for it, so that a crash cannot leave an empty file under the final name; the file set,
// rebuilt by running the tool again, does not.
enum class Durability { kSynced, kUnsynced };

class AtomicFile {
public:
    // Creates the temporary file in the folder of `target`. `mode` is the permission the file
    // gets, less the process's file-creation mask. Throws a Failure.
    AtomicFile(std::filesystem::path target, mode_t mode);
    // Unless committed, closes and removes the temporary file.
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Appends bytes; they are buffered and written in large pieces. Throws a Failure.
    void Write(std::string_view bytes);
    // Writes what is buffered, sets the permission, closes and renames the file over the target.
    // Throws a Failure, and the temporary file is removed.
    void Commit(Durability durability);

private:
    void Flush();

    std::filesystem::path target_;
    std::string temp_;
    mode_t mode_;
    int fd_ = -1;
    int pending_ = -1;  // its slot among the files a signal removes
    std::string buffer_;
};

// Has SIGINT, SIGTERM and SIGHUP remove every temporary file still in the making and end the
// program with status 128 + the signal. A signal the program found ignored stays ignored.
void RemoveTemporaryFilesOnSignals();

// Replaces `target` with `content` through an AtomicFile.
void WriteFileAtomically(const std::filesystem::path& target, std::string_view content, mode_t mode,
                         Durability durability);

}  // namespace kit
