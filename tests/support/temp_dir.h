// A temporary folder for a test, removed with everything in it at the end.
#pragma once

#include <string>

namespace quorvtest {

class TempDir {
public:
    TempDir();
    // The folder below base instead of $TMPDIR.
    explicit TempDir(const std::string& base);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // Writes a file below the folder (creating its folders); returns its full path.
    std::string Write(const std::string& relative, const std::string& content) const;
    std::string Read(const std::string& relative) const;

private:
    std::string path_;
};

// A base for a TempDir whose files live in memory (/dev/shm when it is there, else $TMPDIR or
// /tmp): a test that reads gigabytes of a sparse file then takes a fraction of a second, where
// some disk file systems hand out holes at a few hundred MB/s.
std::string MemoryTempBase();

}  // namespace quorvtest
