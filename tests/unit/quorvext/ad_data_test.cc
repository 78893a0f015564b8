// Reading the user-profile and ad data files: line sequence, pieces of long lines, capacity and
// the fields each line stores.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fake_host.h"
#include "quorvext/quorvext.h"
#include "temp_dir.h"

// Found by argument lookup from the assertions, so they stand beside AdRecord.
static bool operator==(const AdRecord& a, const AdRecord& b)
{
    // Compares field by field, so possible padding bytes in the record have no say.
    for (int k = 0; k < 5; k++)
        if (a.Weight[k] != b.Weight[k])
            return false;
    return a.Demographics == b.Demographics && a.Expires == b.Expires && a.MinMatch == b.MinMatch;
}

// GoogleTest calls this to show a record in a failed assertion. The mask is printed in hex like in
// the file, and the stream is set back to decimal for the rest.
static void PrintTo(const AdRecord& a, std::ostream* os)
{
    *os << "{" << std::hex << a.Demographics << std::dec << " [" << a.Weight[0] << " "
        << a.Weight[1] << " " << a.Weight[2] << " " << a.Weight[3] << " " << a.Weight[4]
        << "] expires " << a.Expires << " min " << a.MinMatch << "}";
}

namespace {

using quorvtest::TempDir;

// Fills the targets beforehand; none of the test lines store this value, so finding it later means
// that the entry was not written.
constexpr int32_t kUntouched = 0x5A5A5A5A;

int OpenDescriptors()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    // Counts "." and ".." and the descriptor of the listing itself too, so a result is useful only
    // in comparison with another call's.
    while (d && readdir(d))
        n++;
    if (d)
        closedir(d);
    return n;
}

std::string Pad(const std::string& text, size_t width)
{
    // text must not be longer than width: the unsigned difference would wrap to a huge count and
    // the string constructor would throw.
    return text + std::string(width - text.size(), ' ');
}

struct UserCase {
    const char* name;
    std::string content;
    int32_t capacity;
    int result;
    int error;  // errno expected with -1
    // Entry number to value; an entry not listed must still hold kUntouched. Cases that fail list
    // the lines stored before the error, which stay in place.
    std::map<int, int32_t> stored;
};

TEST(ReadCustomData, UserFileFollowsTheSequenceAndCapacityRules)
{
    // Lines are read in pieces of up to 63 characters, line feed included. So 62 characters and a
    // line feed fit, while of 70 the last 7 are read as a line of their own, which needs the next
    // index. 4294967296 is 2^32 and would pass for index 0 if it were cut to 32 bits.
    const std::vector<UserCase> cases = {
        {"empty file", "", 4, 0, 0, {}},
        {"first index 1", "1 1f\n0 2\n", 4, -1, EINVAL, {}},
        {"fourth line fills entry 3",
         "0 a\n1 b\n2 c\n3 1f\n",
         4,
         0,
         0,
         {{0, 0xa}, {1, 0xb}, {2, 0xc}, {3, 0x1f}}},
        {"last line without line feed", "0 a\n1 b", 4, 0, 0, {{0, 0xa}, {1, 0xb}}},
        {"empty last line", "0 a\n1 b\n\n", 4, -1, EINVAL, {{0, 0xa}, {1, 0xb}}},
        {"index out of sequence", "0 1\n2 2\n", 4, -1, EINVAL, {{0, 1}}},
        {"line without a number", "0 1\nx 2\n", 4, -1, EINVAL, {{0, 1}}},
        {"index too large for an int", "4294967296 5\n", 4, -1, EINVAL, {}},
        {"blanks, tabs and trailing text", "0\t \t7 more words\n", 4, 0, 0, {{0, 7}}},
        {"all 32 bits of the mask", "0 ffffffff\n", 4, 0, 0, {{0, -1}}},
        {"missing mask stores 0", "0\n1 5\n", 4, 0, 0, {{0, 0}, {1, 5}}},
        {"62 characters are one line", Pad("0 a", 62) + "\n1 b\n", 4, 0, 0, {{0, 0xa}, {1, 0xb}}},
        {"70 characters: the rest is the next line",
         Pad(Pad("0 a", 63) + "1 b", 70) + "\n2 c\n",
         4,
         0,
         0,
         {{0, 0xa}, {1, 0xb}, {2, 0xc}}},
        {"70 characters: a rest without index",
         Pad("0 a", 70) + "\n1 b\n",
         4,
         -1,
         EINVAL,
         {{0, 0xa}}},
        {"line at the capacity", "0 1\n1 2\n2 3\n", 2, -1, EFBIG, {{0, 1}, {1, 2}}},
        {"no capacity", "0 1\n", 0, -1, EFBIG, {}},
    };
    TempDir dir;
    for (const UserCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.Write("User.Personality", c.content);
        // Two entries past the capacity show that nothing is written beyond it.
        std::vector<int32_t> users(static_cast<size_t>(c.capacity) + 2, kUntouched);
        int fds = OpenDescriptors();
        // Cleared so that a value left by an earlier call cannot pass for the expected error; it
        // is checked only after a failure, as a successful call may leave errno changed.
        errno = 0;
        // Mode 1 reads user profiles, so the ad table may be null; mode 0, used further down,
        // fills ads and takes no user table.
        EXPECT_EQ(ReadCustomData(path.c_str(), nullptr, users.data(), 1, c.capacity), c.result);
        if (c.result != 0) {
            EXPECT_EQ(errno, c.error);
        }
        EXPECT_EQ(OpenDescriptors(), fds) << "the file was left open";
        for (size_t i = 0; i < users.size(); i++) {
            auto it = c.stored.find(static_cast<int>(i));
            EXPECT_EQ(users[i], it == c.stored.end() ? kUntouched : it->second) << "entry " << i;
        }
    }
}

AdRecord Untouched()
{
    return AdRecord{kUntouched,
                    {kUntouched, kUntouched, kUntouched, kUntouched, kUntouched},
                    kUntouched,
                    kUntouched};
}

TEST(ReadCustomData, AdLineFillsEveryFieldOfItsRecord)
{
    TempDir dir;
    std::string path = dir.Write("Custom.Ads",
                                 "0 40000000 12345 7 100\n"
                                 "1 ff 1fffff -3 -5\n"
                                 "2 1 0 0 4102444800\n"
                                 "3 f0\n");
    // The third column packs five weights, one hex digit each with the highest first: 12345
    // becomes {1, 2, 3, 4, 5}.
    std::vector<AdRecord> ads(kAdCount, Untouched());
    ASSERT_EQ(ReadCustomData(path.c_str(), ads.data(), nullptr, 0, kAdCount), 0);
    // The file gives the minimum match before the expiry time; bit 20 of the weightings is
    // ignored; an expiry past 2038 keeps its value; fields a line lacks become 0.
    EXPECT_EQ(ads[0], (AdRecord{0x40000000, {1, 2, 3, 4, 5}, 100, 7}));
    EXPECT_EQ(ads[1], (AdRecord{0xff, {15, 15, 15, 15, 15}, -5, -3}));
    EXPECT_EQ(ads[2], (AdRecord{1, {0, 0, 0, 0, 0}, 4102444800LL, 0}));
    EXPECT_EQ(ads[3], (AdRecord{0xf0, {0, 0, 0, 0, 0}, 0, 0}));
    // The entry after the last line shows that a short file leaves the rest of the table as it
    // was.
    EXPECT_EQ(ads[4], Untouched());
}

TEST(ReadCustomData, AdFileStopsAtItsErrorsKeepingTheLinesBefore)
{
    struct Case {
        const char* name;
        int lines;  // well-formed lines first
        std::string tail;
        int error;
    };
    const std::vector<Case> cases = {
        {"a line past the 360 ads", kAdCount, std::to_string(kAdCount) + " 1 1 1 1\n", EFBIG},
        {"index out of sequence", 2, "5 1 1 1 1\n", EINVAL},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string content;
        for (int i = 0; i < c.lines; i++)
            content += std::to_string(i) + " 3 12345 2 9\n";
        std::string path = dir.Write("Custom.Ads", content + c.tail);
        std::vector<AdRecord> ads(kAdCount + 1, Untouched());
        EXPECT_EQ(ReadCustomData(path.c_str(), ads.data(), nullptr, 0, kAdCount), -1);
        EXPECT_EQ(errno, c.error);
        // The last good line and the entry behind it mark the border: 359 and 360 in the first
        // case, 1 and 2 in the second.
        EXPECT_EQ(ads[c.lines - 1], (AdRecord{3, {1, 2, 3, 4, 5}, 9, 2}));
        EXPECT_EQ(ads[c.lines], Untouched());
    }
}

TEST(ReadCustomData, OtherModesReadTheWholeFileAndStoreNothing)
{
    TempDir dir;
    // Out of sequence for both formats: it is never parsed.
    std::string path = dir.Write("data", "7 1\n\nnot a record\n");
    for (int mode : {2, -1}) {
        SCOPED_TRACE(mode);
        // Null tables and a capacity of 0 are fine here, because these modes store nothing.
        EXPECT_EQ(ReadCustomData(path.c_str(), nullptr, nullptr, mode, 0), 0);
    }
}

TEST(ReadCustomData, FileThatCannotBeReadFailsWithItsSystemError)
{
    TempDir dir;
    // Written only so that the folder "sub" exists to be opened as a file.
    dir.Write("sub/x", "");
    int32_t users[2] = {kUntouched, kUntouched};
    struct Case {
        std::string path;
        int error;
    };
    // A directory opens but fails at its first read; that is a failure, not an empty file.
    const Case cases[] = {{dir.path() + "/missing", ENOENT}, {dir.path() + "/sub", EISDIR}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        int fds = OpenDescriptors();
        errno = 0;
        EXPECT_EQ(ReadCustomData(c.path.c_str(), nullptr, users, 1, 2), -1);
        EXPECT_EQ(errno, c.error);
        // Matters most for the directory, which was opened before its read failed and has to be
        // closed on that path too.
        EXPECT_EQ(OpenDescriptors(), fds);
    }
    EXPECT_EQ(users[0], kUntouched);
}

}  // namespace
