// Running the kit's programs in a test and reading the data files they write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kittest {

struct ToolRun {
    int status = -1;  // exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
};

struct RunLimits {
    // When set, the largest file the program may write (RLIMIT_FSIZE), with SIGXFSZ ignored so a
    // write past it fails with EFBIG.
    uint64_t max_file_size = 0;
};

// Runs `program` with `args` (argv[0] is the program), waits for it, and returns its status and
// what it wrote on stdout and stderr.
ToolRun RunTool(const std::string& program, const std::vector<std::string>& args,
                const RunLimits& limits = {});

// The bytes of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// The lines of a file, each without its line feed; a last line without one counts too.
std::vector<std::string> ReadLines(const std::string& path);

// The names in a folder, sorted.
std::vector<std::string> ListFolder(const std::string& path);

// The module's rule: the weight of an ad for a user is the sum of Weight[k] over the groups whose
// mask shares a bit with user & target; the ad qualifies when the weight reaches MinMatch.
struct AdLine {
    int index = -1;
    uint32_t target = 0;
    int weight[5] = {};
    int min_match = 0;
    long long expires = 0;
};
constexpr uint32_t kGroupMasks[5] = {0x40000000, 0x0F000000, 0x00F00000, 0x000FFC00, 0x000004FF};
int MatchWeight(uint32_t user, const AdLine& ad);

// Parses the data files as the module does ("%d %x" and "%d %x %x %d %d" with a wide expiry);
// fails the test on a line it cannot parse in full.
std::vector<uint32_t> ReadProfiles(const std::string& path);
std::vector<AdLine> ReadAds(const std::string& path);

}  // namespace kittest
