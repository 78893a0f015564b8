// spotmake: the ad file the module's ad rotation reads, and how its ads match profmake's users.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "fake_host.h"
#include "kit_support.h"
#include "temp_dir.h"

namespace kittest {
namespace {

// Runs the built spotmake in a temporary folder and judges it by its exit status, its two output
// streams and the Custom.Ads it leaves there. The checks go from the expiry times, to the share of
// ads that suit a profmake user, to repeatability by seed, to rejected arguments. RunTool yields
// the status and texts and ReadAds the parsed ads; the tests share no state, since every run gets
// a folder of its own.
TEST(Spotmake, SpreadsTheExpiryOffsetsEvenlyFromTheFirstToTheLastAd)
{
    struct Case {
        long long exp1, exp2;
        int expired;
    };
    // For -30..600 the offsets of ads 0 to 17 are negative (ad 17: -30 + 630 * 17 / 359 = -1).
    const Case cases[] = {{-30, 600, 18},
                          {600, -30, 17},
                          {0, 0, 0},
                          {-100, -10, 360},
                          {-2147483648LL, 2147483647LL, 180}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.exp1) + " " + std::to_string(c.exp2));
        quorvtest::TempDir dir;
        const long long before = std::time(nullptr);
        // EXP1 and EXP2 follow the options as plain arguments, so a value such as -30 also shows
        // that a leading minus sign is not taken for an option.
        ToolRun run = RunTool(SPOTMAKE_PATH, {"-C", dir.path(), "-e", "60", "-t", "4",
                                              std::to_string(c.exp1), std::to_string(c.exp2)});
        const long long after = std::time(nullptr);
        ASSERT_EQ(run.status, 0) << run.err;
        // No --seed is given here, so the text after the last space is copied from the output
        // itself: the line must match up to the seed, whose value is left open.
        EXPECT_EQ(run.out, "spotmake: wrote 360 ads to " + dir.path() +
                               "/Custom.Ads; pttime 60 s, maxthread 4, expiry offsets " +
                               std::to_string(c.exp1) + " s to " + std::to_string(c.exp2) + " s (" +
                               std::to_string(c.expired) + " ads already expired), seed " +
                               run.out.substr(run.out.rfind(' ') + 1));

        // The module's reader takes 62 characters and a line feed as one line and would read the
        // rest of a longer one as a further line, breaking the index sequence.
        for (const std::string& line : ReadLines(dir.path() + "/Custom.Ads"))
            ASSERT_LE(line.size(), 62u) << line;
        std::vector<AdLine> ads = ReadAds(dir.path() + "/Custom.Ads");
        ASSERT_EQ(ads.size(), 360u);
        // Ad 0 has exactly the offset EXP1, so subtracting it gives back the clock value the tool
        // used, which must lie between the two readings taken around the run.
        const long long now = ads[0].expires - c.exp1;
        EXPECT_GE(now, before);
        EXPECT_LE(now, after);
        EXPECT_EQ(ads[359].expires - now, c.exp2);
        const long long span = c.exp2 - c.exp1;
        int expired = 0;
        for (int n = 1; n < 360; ++n) {
            // For -30 to 600 the span is 630 and 630 / 359 is about 1.75, so steps of 1 and 2 are
            // right: 1 * 359 - 630 = -271 and 2 * 359 - 630 = 88, both within 359.
            long long step = ads[n].expires - ads[n - 1].expires;
            // Every step is the span / 359, rounded one way or the other.
            EXPECT_LE(std::llabs(step * 359 - span), 359) << "ad " << n;
        }
        // An ad that expires exactly now does not count. That is why 600 to -30 gives 17 and not
        // 18: ad 342 has 600 - 630 * 342 / 359, where the quotient 600.17 is cut to 600 and leaves
        // 0.
        for (const AdLine& ad : ads)
            expired += ad.expires < now;
        EXPECT_EQ(expired, c.expired);
    }
}

// For every user of profmake's profiles, 10 % to 50 % of the ads qualify under the module's rule.
TEST(Spotmake, TenToFiftyPercentOfTheAdsQualifyForEveryUser)
{
    for (const char* seed : {"1", "2", "3", "42", "20240601", "18446744073709551615"}) {
        SCOPED_TRACE(std::string("seed ") + seed);
        quorvtest::TempDir dir;
        ASSERT_EQ(RunTool(PROFMAKE_PATH, {"-C", dir.path(), "-n", "10", "-t", "1", "--seed", seed})
                      .status,
                  0);
        ASSERT_EQ(RunTool(SPOTMAKE_PATH,
                          {"-C", dir.path(), "-e", "1", "-t", "1", "--seed", seed, "-30", "600"})
                      .status,
                  0);
        std::vector<uint32_t> users = ReadProfiles(dir.path() + "/User.Personality");
        std::vector<AdLine> ads = ReadAds(dir.path() + "/Custom.Ads");
        ASSERT_EQ(users.size(), 1000u);
        ASSERT_EQ(ads.size(), 360u);
        // Both start at the opposite extreme, so the first user sets them; checking the two
        // extremes afterwards covers all 1000 users with two assertions.
        int fewest = 360, most = 0;
        for (uint32_t user : users) {
            int qualifying = 0;
            for (const AdLine& ad : ads)
                qualifying += MatchWeight(user, ad) >= ad.min_match;
            fewest = std::min(fewest, qualifying);
            most = std::max(most, qualifying);
        }
        // 36 and 180 are 10 % and 50 % of the 360 ads.
        EXPECT_GE(fewest, 36);
        EXPECT_LE(most, 180);
    }
}

TEST(Spotmake, SameSeedGivesTheSameAds)
{
    auto ads = [](const char* seed) {
        quorvtest::TempDir dir;
        EXPECT_EQ(RunTool(SPOTMAKE_PATH,
                          {"-C", dir.path(), "-e", "9", "-t", "9", "--seed", seed, "0", "0"})
                      .status,
                  0);
        std::string text;
        // The expiry is left out because it follows the clock and may differ between two runs.
        // Weights are single hex digits, so 16 * weight[4] keeps the two apart: 3 and 5 give 83.
        for (const AdLine& ad : ReadAds(dir.path() + "/Custom.Ads"))
            text += std::to_string(ad.target) + " " + std::to_string(ad.min_match) + " " +
                    std::to_string(ad.weight[0] + 16 * ad.weight[4]) + "\n";
        return text;
    };
    EXPECT_EQ(ads("7"), ads("7"));
    // Also guards the comparison above, which two empty texts would pass.
    EXPECT_NE(ads("7"), ads("8"));
}

TEST(Spotmake, BadArgumentsAreUsageErrorsAndWriteNothing)
{
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // 2147483648 and -2147483649 lie one past either end of the 32-bit range. A message is a
    // fragment looked for anywhere in the error text.
    const std::vector<Case> cases = {
        {{"-e", "60", "-t", "4", "-30"}, "EXP2 is required"},
        {{"-e", "60", "-t", "4"}, "EXP1 is required"},
        // A Reset whose "exp=" stands in its last token passes an empty second value.
        {{"-e", "60", "-t", "4", "-30", ""},
         "EXP2: '' is not a whole number from -2147483648 to 2147483647"},
        {{"-e", "60", "-t", "4", "abc", "600"}, "EXP1: 'abc'"},
        {{"-e", "60", "-t", "4", "-30", "1e3"}, "EXP2: '1e3'"},
        {{"-e", "60", "-t", "4", "-30", "2147483648"}, "EXP2: '2147483648'"},
        {{"-e", "60", "-t", "4", "-2147483649", "0"}, "EXP1: '-2147483649'"},
        {{"-e", "60", "-t", "4", "1", "2", "3"}, "3"},
        {{"-t", "4", "-30", "600"}, "--pttime is required"},
        {{"-e", "0", "-t", "4", "-30", "600"}, "-e: '0' is not a whole number from 1"},
        {{"-e", "1 0", "-t", "4", "-30", "600"}, "-e: '1 0'"},
        {{"-e", "60", "-t", "-4", "-30", "600"}, "-t: '-4'"},
        {{"-e", "60", "-30", "600"}, "--maxthread is required"},
        {{"-e", "60", "-t", "4", "-n", "5", "-30", "600"}, "-n"},
        {{"-e", "60", "-t", "4", "--seed", "", "-30", "600"}, "--seed: ''"},
    };
    for (const Case& c : cases) {
        quorvtest::TempDir dir;
        // The folder is passed first, so the tool knows where to write and an empty folder
        // afterwards shows that it stopped before creating a file.
        std::vector<std::string> args = {"-C", dir.path()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolRun run = RunTool(SPOTMAKE_PATH, args);
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err.rfind("spotmake: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(ListFolder(dir.path()).empty());
    }
}

}  // namespace
}  // namespace kittest
