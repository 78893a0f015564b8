/*
 * Makes a uniquely named folder with mkdtemp, writes and reads files by paths relative to it, and
 * removes the whole tree in the destructor.
 */
#include "temp_dir.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace quorvtest {

namespace {

std::string DefaultBase()
{
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    return base && *base ? base : "/tmp";
}

}  // namespace

std::string MemoryTempBase()
{
    std::error_code ec;
    // With the error_code, a failed lookup of /dev/shm gives false instead of throwing.
    return std::filesystem::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0
               ? "/dev/shm"
               : DefaultBase();
}

TempDir::TempDir() : TempDir(DefaultBase()) {}

TempDir::TempDir(const std::string& base)
{
    std::string pattern = base + "/quorvtest.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    // Going on would leave path_ naming a folder that was never created.
    if (!mkdtemp(buf.data()))
        std::abort();
    path_ = buf.data();
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The error_code keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& relative, const std::string& content) const
{
    std::filesystem::path full = std::filesystem::path(path_) / relative;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << content;
    return full.string();
}

std::string TempDir::Read(const std::string& relative) const
{
    // A file that cannot be opened reads as "".
    std::ifstream in(std::filesystem::path(path_) / relative, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace quorvtest
