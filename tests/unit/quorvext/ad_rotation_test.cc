// Choosing the ad: reloading the data files, reading the cookie, the scan, the group weights,
// the expiry flag, the touch after a Reset and the error texts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fake_host.h"
#include "quorvext/quorvext.h"
#include "temp_dir.h"
#include "test_context.h"

namespace {

using quorvtest::TempDir;
using quorvtest::TestContext;

// An ad that never qualifies (weight 0 against a minimum of 1) and has not expired.
const char kNever[] = "0 0 1 4102444800";
// For a user with bit 30: weight 1 reaches the minimum 1.
const char kQualifies[] = "40000000 10000 1 4102444800";
// For a user with bit 30: weight 3 stays below the minimum 10.
const char kNearMiss[] = "40000000 30000 10 4102444800";
// Always qualifies (minimum 0), whatever the user.
const char kAnyone[] = "0 0 0 4102444800";

// Blanks and a ";" in the document root: the touch must get the path as one argument.
std::string RootIn(const TempDir& dir)
{
    std::string root = dir.path() + "/root with blank;x";
    std::filesystem::create_directories(root);
    return root;
}

class AdRotation : public ::testing::Test {
public:
    std::string UserPath() const { return root_ + "/User.Personality"; }
    std::string AdPath() const { return root_ + "/Custom.Ads"; }

protected:
    void SetUp() override { REREAD = 0; }
    void TearDown() override { REREAD = 0; }

    static void WriteFile(const std::string& path, const std::string& content)
    {
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }

    // One line per mask, each padded to 15 bytes so that the table holds exactly these users.
    void WriteUsers(const std::vector<uint32_t>& masks)
    {
        std::string content;
        for (size_t i = 0; i < masks.size(); i++) {
            char line[32];
            std::snprintf(line, sizeof line, "%zu %x", i, masks[i]);
            content += std::string(line) + std::string(14 - std::strlen(line), ' ') + "\n";
        }
        WriteFile(UserPath(), content);
    }

    // 360 ads: the given fields for the ads named, kNever for the others.
    void WriteAds(const std::map<int, std::string>& ads, int count = kAdCount)
    {
        std::string content;
        for (int i = 0; i < count; i++) {
            auto it = ads.find(i);
            content += std::to_string(i) + " " + (it == ads.end() ? kNever : it->second) + "\n";
        }
        WriteFile(AdPath(), content);
    }

    static void SetTime(const std::string& path, int64_t sec, long nsec)
    {
        timespec times[2] = {{static_cast<time_t>(sec), nsec}, {static_cast<time_t>(sec), nsec}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    }

    static timespec TimeOf(const std::string& path)
    {
        struct stat st {};
        stat(path.c_str(), &st);
        return st.st_mtim;
    }

    // Runs a rotation for the cookie text; returns the error text (empty on success).
    std::string Rotate(const std::string& cookie)
    {
        std::snprintf(ctx_->Cookie, sizeof ctx_->Cookie, "%s", cookie.c_str());
        char* out = ctx_->pBuffer + 100;
        out[0] = '\0';
        int n = CustomAdRotation(ctx_, out);
        EXPECT_EQ(static_cast<size_t>(n), std::strlen(out)) << "result and text disagree";
        return n == 0 ? std::string() : std::string(out, static_cast<size_t>(n));
    }

    // The ad cookie a successful rotation leaves, or the error text.
    std::string Outcome(const std::string& cookie)
    {
        std::string error = Rotate(cookie);
        return error.empty() ? std::string(ctx_->Cookie) : error;
    }

    TempDir dir_;
    std::string root_ = RootIn(dir_);
    TestContext context_{root_};
    RequestContext* ctx_ = context_.get();
};

std::string AdCookie(int id, int weight, int expired)
{
    return "found_cookie=Ad_id=" + std::to_string(id) + "&Ad_weight=" + std::to_string(weight) +
           "&Expired=" + std::to_string(expired);
}

TEST_F(AdRotation, ScansTheAdsAfterTheLastOneInCyclicOrder)
{
    struct Case {
        const char* name;
        std::string cookie;
        std::map<int, std::string> ads;
        std::string result;
        std::string adfile;
    };
    const char expired[] = "0 0 1 100";
    const std::vector<Case> cases = {
        {"user 10000, last ad 5: starts at 6",
         "user_id=10000&last_ad=5",
         {{5, kQualifies}, {6, kQualifies}, {7, kQualifies}},
         AdCookie(6, 1, 0),
         "/file_set/dir00000/class0_6"},
        {"wraps round past 359",
         "user_id=10000&last_ad=5",
         {{4, kQualifies}},
         AdCookie(4, 1, 0),
         "/file_set/dir00000/class0_4"},
        {"none qualifies: the last ad with the weight of the one before and its own expiry",
         "user_id=10000&last_ad=5",
         {{4, kNearMiss}, {5, expired}},
         AdCookie(5, 3, 1),
         "/file_set/dir00000/class0_5"},
        {"ad 37",
         "user_id=10000&last_ad=36",
         {{37, kQualifies}},
         AdCookie(37, 1, 0),
         "/file_set/dir00001/class0_1"},
        {"last ad 359 starts at 0",
         "user_id=10000&last_ad=359",
         {{0, kQualifies}},
         AdCookie(0, 1, 0),
         "/file_set/dir00000/class0_0"},
        {"last ad 359 never examines 359",
         "user_id=10000&last_ad=359",
         {{358, kNearMiss}, {359, kQualifies}},
         AdCookie(359, 3, 0),
         "/file_set/dir00009/class3_8"},
        {"last ad 0 never examines 0",
         "user_id=10000&last_ad=0",
         {{0, kQualifies}, {359, kNearMiss}},
         AdCookie(0, 3, 0),
         "/file_set/dir00000/class0_0"},
        {"last ad above 359 starts at 0",
         "user_id=10000&last_ad=400",
         {{0, kQualifies}},
         AdCookie(0, 1, 0),
         "/file_set/dir00000/class0_0"},
        {"last ad -1 starts at 0",
         "user_id=10000&last_ad=-1",
         {{0, kQualifies}},
         AdCookie(0, 1, 0),
         "/file_set/dir00000/class0_0"},
        {"last ad too large for 32 bits",
         "user_id=10000&last_ad=99999999999",
         {{2, kQualifies}},
         AdCookie(2, 1, 0),
         "/file_set/dir00000/class0_2"},
        // Past what a 64-bit conversion holds: out of range like any other, with no overflow
        // (the sanitizer build stops at the first signed overflow).
        {"last ad too large for 64 bits",
         "user_id=10000&last_ad=99999999999999999999",
         {{2, kQualifies}},
         AdCookie(2, 1, 0),
         "/file_set/dir00000/class0_2"},
        {"last ad too small for 64 bits, none qualifies: ad 0",
         "user_id=10000&last_ad=-99999999999999999999",
         {{359, kNearMiss}},
         AdCookie(0, 3, 0),
         "/file_set/dir00000/class0_0"},
        // Out of range and nothing qualifies: ad 0 stands in, weighed as the last ad examined.
        {"last ad 400, none qualifies: ad 0",
         "user_id=10000&last_ad=400",
         {{0, expired}, {359, kNearMiss}},
         AdCookie(0, 3, 1),
         "/file_set/dir00000/class0_0"},
        {"last ad -1, none qualifies: ad 0",
         "user_id=10000&last_ad=-1",
         {{359, kNearMiss}},
         AdCookie(0, 3, 0),
         "/file_set/dir00000/class0_0"},
        {"no last-ad number: 0",
         "user_id=10000",
         {{0, kQualifies}, {1, kQualifies}},
         AdCookie(1, 1, 0),
         "/file_set/dir00000/class0_1"},
        {"blanks and a sign before the user number",
         "user_id= +10000&last_ad=5",
         {{6, kQualifies}},
         AdCookie(6, 1, 0),
         "/file_set/dir00000/class0_6"},
    };
    WriteUsers({0x40000000});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteAds(c.ads);
        // A later time each round, so every case loads its own ads.
        ctx_->PersModTime = 0;
        EXPECT_EQ(Outcome(c.cookie), c.result);
        EXPECT_STREQ(ctx_->AdFile, c.adfile.c_str());
    }
}

TEST_F(AdRotation, UserOutsideTheTableIsMatchedWithMaskZero)
{
    // Ad 6 needs bit 30 of the user; ad 8 takes anyone.
    WriteUsers({0x40000000, 0x40000000});
    WriteAds({{6, kQualifies}, {8, kAnyone}});
    struct Case {
        const char* cookie;
        int ad;
    };
    const Case cases[] = {
        {"user_id=10000&last_ad=5", 6},
        {"user_id=10001&last_ad=5", 6},
        {"user_id=9999&last_ad=5", 8},
        {"user_id=10002&last_ad=5", 8},
        {"user_id=-10000&last_ad=5", 8},
        {"user_id=99999999999&last_ad=5", 8},
        {"user_id=nonumber&last_ad=5", 8},
        {"user", 8},
        {"user_id=-99999999999999999999&last_ad=5", 8},
        {"user_id=99999999999999999999&last_ad=5", 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cookie);
        std::string outcome = Outcome(c.cookie);
        std::string id = "found_cookie=Ad_id=" + std::to_string(c.ad) + "&";
        EXPECT_EQ(outcome.substr(0, id.size()), id) << outcome;
    }
}

TEST_F(AdRotation, GroupsAddTheirWeightWhenUserAndAdShareABit)
{
    struct Case {
        uint32_t mask;
        int weight;
    };
    // Weights 1 to 5 for groups 0 to 4.
    const Case cases[] = {
        {0x40000000, 1},     {0x01000000, 2},     {0x08000000, 2}, {0x00100000, 3},
        {0x00800000, 3},     {0x00000800, 4},     {0x00080000, 4}, {0x00000001, 5},
        {0x00000080, 5},     {0x00000400, 4 + 5},  // bit 10 counts in groups 3 and 4
        {0x00000300, 0},                           // bits 8 and 9 in none
        {0xB0000000, 0},                           // nor bits 28, 29 and 31
        {0x41000000, 1 + 2}, {0xFFFFFFFF, 15},
    };
    std::vector<uint32_t> masks;
    for (const Case& c : cases)
        masks.push_back(c.mask);
    masks.push_back(0xFFFFFFFF);
    WriteUsers(masks);
    // Ad 6 carries every bit but 30, which the last user lacks in the ad's mask test below.
    WriteAds({{6, "FFFFFFFF 12345 0 4102444800"}, {7, "BFFFFFFF 12345 0 4102444800"}});
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].mask);
        EXPECT_EQ(Outcome("user_id=" + std::to_string(10000 + i) + "&last_ad=5"),
                  AdCookie(6, cases[i].weight, 0));
    }
    // The ad's own mask counts too: without bit 30 that group adds nothing.
    EXPECT_EQ(Outcome("user_id=" + std::to_string(10000 + std::size(cases)) + "&last_ad=6"),
              AdCookie(7, 14, 0));
}

// The present second by the clock the rotation reads (time() may lag it by a tick).
int64_t Now()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}

TEST_F(AdRotation, ExpiredOnlyAfterTheExpirySecond)
{
    WriteUsers({0});
    for (int attempt = 0; attempt < 5; attempt++) {
        int64_t now = Now();
        WriteAds({{6, "0 0 0 " + std::to_string(now)}, {7, "0 0 0 " + std::to_string(now - 1)}}, 8);
        ctx_->PersModTime = 0;
        std::string at = Outcome("user_id=10000&last_ad=5");
        std::string before = Outcome("user_id=10000&last_ad=6");
        if (Now() != now)
            continue;  // the second changed under the test; try again
        EXPECT_EQ(at, AdCookie(6, 0, 0));
        EXPECT_EQ(before, AdCookie(7, 0, 1));
        // Entries the file did not fill hold 0: they qualify and have expired.
        EXPECT_EQ(Outcome("user_id=10000&last_ad=7"), AdCookie(8, 0, 1));
        return;
    }
    ADD_FAILURE() << "the second never held still";
}

TEST_F(AdRotation, ReloadsOnlyWhenTheUserFileIsLaterToTheNanosecond)
{
    WriteUsers({0x40000000});
    WriteAds({{6, kQualifies}});
    const int64_t t = 1700000000;
    SetTime(UserPath(), t, 500);
    EXPECT_EQ(Outcome("user_id=10000&last_ad=5"), AdCookie(6, 1, 0));
    EXPECT_EQ(ctx_->PersModTime, t);
    EXPECT_EQ(ctx_->PersModTimeNsec, 500);

    struct Step {
        const char* name;
        int64_t sec;
        long nsec;
        bool reloads;
    };
    const Step steps[] = {
        {"equal time", t, 500, false},
        {"earlier nanosecond", t, 499, false},
        {"earlier second, later nanosecond", t - 1, 999, false},
        {"one nanosecond later", t, 501, true},
        {"later second, smaller nanosecond", t + 1, 0, true},
    };
    int next = 10;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        int64_t loaded = ctx_->PersModTime, loadedNsec = ctx_->PersModTimeNsec;
        // Both files change; only the user file's time decides whether either is read again.
        WriteAds({{next, kQualifies}});
        SetTime(UserPath(), s.sec, s.nsec);
        std::string outcome = Outcome("user_id=10000&last_ad=5");
        if (s.reloads) {
            EXPECT_EQ(outcome, AdCookie(next, 1, 0));
            EXPECT_EQ(ctx_->PersModTime, s.sec);
            EXPECT_EQ(ctx_->PersModTimeNsec, s.nsec);
        } else {
            EXPECT_NE(outcome, AdCookie(next, 1, 0));
            EXPECT_EQ(ctx_->PersModTime, loaded);
            EXPECT_EQ(ctx_->PersModTimeNsec, loadedNsec);
        }
        next++;
    }
}

TEST_F(AdRotation, UserTableFollowsTheFileSizeAndKeepsOrZeroesEntries)
{
    WriteAds({});
    WriteUsers({1, 2});
    ASSERT_EQ(Rotate("user_id=10000&last_ad=5"), "");
    ASSERT_EQ(ctx_->UDemogCount, 2);

    // 60 bytes make room for 4 users; the one line fills entry 0, entry 1 keeps its value, and
    // the new entries 2 and 3 hold 0, not whatever the memory held.
    WriteFile(UserPath(), "0 5" + std::string(56, ' ') + "\n");
    SetTime(UserPath(), 1800000000, 0);
    ASSERT_EQ(Rotate("user_id=10000&last_ad=5"), "");
    ASSERT_EQ(ctx_->UDemogCount, 4);
    EXPECT_EQ(std::vector<int32_t>(ctx_->UDemog, ctx_->UDemog + 4),
              (std::vector<int32_t>{5, 2, 0, 0}));

    // A file shorter than one line's 15 bytes leaves no user in the table.
    WriteFile(UserPath(), "");
    SetTime(UserPath(), 1800000001, 0);
    WriteAds({{6, kQualifies}, {8, kAnyone}});
    EXPECT_EQ(Outcome("user_id=10000&last_ad=5"), AdCookie(8, 0, 0));
    EXPECT_EQ(ctx_->UDemogCount, 0);
}

TEST_F(AdRotation, FailedResizeKeepsTheOldTable)
{
    WriteUsers({0x40000000});
    WriteAds({{6, kQualifies}});
    ASSERT_EQ(Outcome("user_id=10000&last_ad=5"), AdCookie(6, 1, 0));
    int32_t* table = ctx_->UDemog;

    // A sparse file of 1 TiB asks for more entries than the table can have.
    std::filesystem::resize_file(UserPath(), uint64_t{1} << 40);
    SetTime(UserPath(), 1800000000, 7);
    EXPECT_EQ(Rotate("user_id=10000&last_ad=5"),
              "Error re-allocing UDemog: Cannot allocate memory");
    EXPECT_EQ(ctx_->UDemog, table);
    EXPECT_EQ(ctx_->UDemogCount, 1);
    EXPECT_EQ(ctx_->PersModTime, 1800000000);
    EXPECT_EQ(ctx_->PersModTimeNsec, 7);
    // Until the file moves on, rotations go on with the old table.
    EXPECT_EQ(Outcome("user_id=10000&last_ad=5"), AdCookie(6, 1, 0));
}

TEST_F(AdRotation, FailuresWriteTheirTextAndKeepCookieAndAdFile)
{
    struct Case {
        const char* name;
        std::function<void(AdRotation&)> setup;
        std::string text;
    };
    std::string tooMany;
    for (int i = 0; i <= kAdCount; i++)
        tooMany += std::to_string(i) + " 0 0 0 0\n";
    const std::vector<Case> cases = {
        {"no user file", [](AdRotation& t) { std::remove(t.UserPath().c_str()); },
         "Error stating " + UserPath() + ": No such file or directory"},
        {"user line out of sequence",
         [](AdRotation& t) { WriteFile(t.UserPath(), "0 1           \n2 1           \n"); },
         "Error reading user pers. data: Invalid argument"},
        {"user file is a directory",
         [](AdRotation& t) {
             std::remove(t.UserPath().c_str());
             std::filesystem::create_directory(t.UserPath());
         },
         "Error reading user pers. data: Is a directory"},
        {"no ad file", [](AdRotation& t) { std::remove(t.AdPath().c_str()); },
         "Error in ReadCustomAds: No such file or directory"},
        {"ad file longer than the table",
         [&tooMany](AdRotation& t) { WriteFile(t.AdPath(), tooMany); },
         "Error in ReadCustomAds: File too large"},
        {"ad line out of sequence", [](AdRotation& t) { WriteFile(t.AdPath(), "1 0 0 0 0\n"); },
         "Error in ReadCustomAds: Invalid argument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(UserPath());
        WriteUsers({0x40000000});
        WriteAds({{6, kQualifies}});
        ctx_->PersModTime = 0;
        c.setup(*this);
        std::snprintf(ctx_->AdFile, sizeof ctx_->AdFile, "/file_set/dir00000/class0_9");
        EXPECT_EQ(Rotate("user_id=10000&last_ad=5"), c.text);
        EXPECT_STREQ(ctx_->Cookie, "user_id=10000&last_ad=5");
        EXPECT_STREQ(ctx_->AdFile, "/file_set/dir00000/class0_9");
    }
}

TEST_F(AdRotation, FailedReadIsNotRetriedUntilTheFileMovesOn)
{
    WriteUsers({0x40000000});
    WriteAds({{6, kQualifies}});
    // Line 0 is read before line 2 stops the read; the ad file is not read at all.
    WriteFile(UserPath(), "0 40000000\n2 1\n");
    SetTime(UserPath(), 1700000000, 0);
    EXPECT_EQ(Rotate("user_id=10000&last_ad=5"), "Error reading user pers. data: Invalid argument");
    EXPECT_EQ(ctx_->PersModTime, 1700000000);
    // The tables as the read left them: user 0 loaded, every ad still 0 (qualifies, expired).
    EXPECT_EQ(Outcome("user_id=10000&last_ad=5"), AdCookie(6, 0, 1));
    EXPECT_EQ(ctx_->UDemog[0], 0x40000000);
}

TEST_F(AdRotation, ResetFlagTouchesTheUserFileOnceAndTheSameCallReloads)
{
    WriteUsers({0x40000000});
    WriteAds({{6, kQualifies}});
    SetTime(UserPath(), 1000000000, 0);
    ASSERT_EQ(Outcome("user_id=10000&last_ad=5"), AdCookie(6, 1, 0));

    // New data with the old time: only the touch makes it count.
    WriteAds({{7, kQualifies}});
    SetTime(UserPath(), 1000000000, 0);
    int64_t before = std::time(nullptr);
    REREAD = 1;
    EXPECT_EQ(Outcome("user_id=10000&last_ad=5"), AdCookie(7, 1, 0));
    EXPECT_EQ(REREAD, 0);
    timespec touched = TimeOf(UserPath());
    EXPECT_GE(static_cast<int64_t>(touched.tv_sec), before);
    EXPECT_EQ(ctx_->PersModTime, static_cast<int64_t>(touched.tv_sec));
    EXPECT_EQ(ctx_->PersModTimeNsec, static_cast<int64_t>(touched.tv_nsec));

    // With the flag clear the file is left alone.
    SetTime(UserPath(), 1500000000, 0);
    Rotate("user_id=10000&last_ad=5");
    EXPECT_EQ(TimeOf(UserPath()).tv_sec, 1500000000);
}

void NoteChild(int) {}

TEST_F(AdRotation, TouchIsWaitedForWhateverTheHostDoesWithSigchld)
{
    WriteUsers({0x40000000});
    WriteAds({{6, kQualifies}});
    struct sigaction saved {};
    sigaction(SIGCHLD, nullptr, &saved);
    for (void (*disposition)(int) : {SIG_IGN, NoteChild}) {
        SCOPED_TRACE(disposition == SIG_IGN ? "ignored" : "handled");
        struct sigaction host {};
        host.sa_handler = disposition;
        sigaction(SIGCHLD, &host, nullptr);
        SetTime(UserPath(), 1000000000, 0);
        ctx_->PersModTime = 1000000000;
        ctx_->PersModTimeNsec = 0;
        REREAD = 1;
        EXPECT_EQ(Outcome("user_id=10000&last_ad=5"), AdCookie(6, 1, 0));
        // The touch had ended before the status was taken, so the same call reloaded.
        EXPECT_GT(ctx_->PersModTime, 1000000000);
        struct sigaction after {};
        sigaction(SIGCHLD, nullptr, &after);
        EXPECT_EQ(after.sa_handler, disposition);
    }
    sigaction(SIGCHLD, &saved, nullptr);
}

}  // namespace
