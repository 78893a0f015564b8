// The driver's own model of the ad rotation, on small hand-made tables whose answers are worked
// out by hand from the rotation's rules.
#include "quorvload/check/ad_matcher.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvload {
namespace {

// An ad that matches nobody (its minimum can never be reached) unless changed.
Ad Never()
{
    return Ad{0, {0, 0, 0, 0, 0}, 0, 1000};
}

AdTable AllNever()
{
    AdTable t;
    t.fill(Never());
    return t;
}

TEST(ParseUserProfiles, ReadsIndexAndHexMask)
{
    std::vector<uint32_t> users;
    // Lines padded so that the file holds 15 bytes a line at least, as the server needs.
    std::string text = "0 1f          \n1 0x40000000  \n2 FFFFFFFF    \n";
    ASSERT_FALSE(ParseUserProfiles(text, users));
    EXPECT_EQ(users, (std::vector<uint32_t>{0x1F, 0x40000000, 0xFFFFFFFF}));
}

TEST(ParseUserProfiles, RefusesWhatTheServerCannotLoad)
{
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"first index 1", "1 1f          \n"},
        {"empty last line", "0 1f          \n\n"},
        {"no number", "x 1f          \n"},
        // 3 lines in 30 bytes: the server's table holds 30 / 15 = 2 users.
        {"more lines than size/15", "0 1         \n1 2\n2 3         \n"},
    };
    for (const auto& c : cases) {
        std::vector<uint32_t> users;
        EXPECT_TRUE(ParseUserProfiles(c.text, users)) << c.name;
    }
}

TEST(ParseUserProfiles, TakesALongLineInPiecesOf63Characters)
{
    // Line 0 has 70 characters before its newline: its last 7 arrive as line 1, which must then
    // carry the index 1.
    std::string line0 = "0 1f" + std::string(59, ' ') + "1 2    \n";
    ASSERT_EQ(line0.size(), 71u);
    std::string text = line0 + "2 4" + std::string(20, ' ') + "\n";
    std::vector<uint32_t> users;
    ASSERT_FALSE(ParseUserProfiles(text, users));
    EXPECT_EQ(users, (std::vector<uint32_t>{0x1F, 0x2, 0x4}));

    std::string out_of_step = "0 1f" + std::string(59, ' ') + "5 2    \n" + std::string(30, ' ');
    EXPECT_TRUE(ParseUserProfiles(out_of_step, users));
}

TEST(ParseAds, SplitsTheWeightNibblesAndSwapsMinimumAndExpiry)
{
    AdTable ads;
    ASSERT_FALSE(ParseAds("0 40000000 12345 7 100\n1 ff 1fffff -3 -5\n", ads));
    EXPECT_EQ(ads[0].demographics, 0x40000000u);
    EXPECT_EQ(ads[0].weights, (std::array<int, 5>{1, 2, 3, 4, 5}));
    EXPECT_EQ(ads[0].min_match, 7);
    EXPECT_EQ(ads[0].expires, 100);
    // Bit 20 and above of the weightings are ignored.
    EXPECT_EQ(ads[1].weights, (std::array<int, 5>{15, 15, 15, 15, 15}));
    EXPECT_EQ(ads[1].min_match, -3);
    EXPECT_EQ(ads[1].expires, -5);
    // Entries no line reached stay all zero.
    EXPECT_EQ(ads[2].min_match, 0);
    EXPECT_EQ(ads[359].expires, 0);
}

TEST(ParseAds, MissingFieldsAreZeroAndSequenceAndCapacityAreChecked)
{
    AdTable ads;
    ASSERT_FALSE(ParseAds("0 ff\n", ads));
    EXPECT_EQ(ads[0].demographics, 0xFFu);
    EXPECT_EQ(ads[0].min_match, 0);
    std::string lines;
    for (int i = 0; i <= 360; ++i)
        lines += std::to_string(i) + " 1 1 1 1\n";
    EXPECT_TRUE(ParseAds(lines, ads));
    EXPECT_TRUE(ParseAds("0 1 1 1 1\n2 1 1 1 1\n", ads));
}

TEST(MatchWeight, CountsEachGroupThatSharesABit)
{
    Ad ad{0xFFFFFFFF, {1, 2, 4, 8, 16}, 0, 0};
    struct Case {
        uint32_t user;
        int weight;
    } cases[] = {
        {0x00000400, 8 + 16},  // bit 10 is in groups 3 and 4
        {0x00000300, 0},       // bits 8 and 9 count in no group
        {0x41000000, 1 + 2},   // bits 30 and 24
        {0xB0000000, 0},       // bits 28, 29 and 31 count in none
        {0x00100001, 4 + 16}, {0x0000F000, 8},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MatchWeight(c.user, ad), c.weight) << std::hex << c.user;
    // Only bits that both masks hold count.
    Ad narrow{0x00000001, {9, 9, 9, 9, 9}, 0, 0};
    EXPECT_EQ(MatchWeight(0x00000002, narrow), 0);
}

TEST(ChooseAd, ScansForwardFromTheAdAfterTheLastOne)
{
    AdTable ads = AllNever();
    ads[3].min_match = 0;  // qualifies for anyone
    ads[6] = Ad{0x1, {0, 0, 0, 0, 4}, 0, 4};
    ads[9].min_match = -1;
    struct Case {
        uint32_t user;
        int last;
        AdChoice want;
    } cases[] = {
        {0x1, 5, {6, 4}},  // ad 6 reaches its minimum for this user
        {0x2, 5, {9, 0}},  // not for this one: ad 9 qualifies for anyone
        {0x1, 6, {9, 0}},  // the last ad itself is not examined first
        {0x1, 9, {3, 0}},  // wraps past 359 to 0
        {0x1, 359, {3, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ChooseAd(c.user, ads, c.last), c.want) << c.last;
}

TEST(ChooseAd, NoQualifyingAdReportsTheLastOneWithTheWeightOfTheAdBeforeIt)
{
    AdTable ads = AllNever();
    ads[4] = Ad{0x1, {0, 0, 0, 0, 7}, 0, 1000};
    ads[5] = Ad{0x1, {0, 0, 0, 0, 3}, 0, 1000};
    // Ad 5 itself is never examined; ad 4 is the last one examined.
    EXPECT_EQ(ChooseAd(0x1, ads, 5), (AdChoice{5, 7}));
    // With last ad 0 the scan ends at 359 and never looks at ad 0.
    ads[0].min_match = 0;
    ads[359] = Ad{0x1, {0, 0, 0, 0, 2}, 0, 1000};
    EXPECT_EQ(ChooseAd(0x1, ads, 0), (AdChoice{0, 2}));
    // A last-ad number that is no ad: every ad is examined from 0; none qualifying gives ad 0.
    AdTable none = AllNever();
    none[359] = Ad{0x1, {0, 0, 0, 0, 2}, 0, 1000};
    EXPECT_EQ(ChooseAd(0x1, none, 400), (AdChoice{0, 2}));
    EXPECT_EQ(ChooseAd(0x1, none, -1), (AdChoice{0, 2}));
    none[17].min_match = 0;
    EXPECT_EQ(ChooseAd(0x1, none, 400), (AdChoice{17, 0}));
}

TEST(ChooseAd, AnEntryNoLineFilledQualifiesAndHasExpired)
{
    AdTable ads{};
    EXPECT_EQ(ChooseAd(0xFFFFFFFF, ads, 10), (AdChoice{11, 0}));
    EXPECT_TRUE(IsExpired(ads[11], 1));
    Ad ad{0, {}, 100, 0};
    EXPECT_FALSE(IsExpired(ad, 100));
    EXPECT_TRUE(IsExpired(ad, 101));
}

TEST(ExpiryFlagPossible, AllowsEitherFlagOnlyAroundTheExpirySecond)
{
    Ad ad{0, {}, 1000, 0};
    struct Case {
        int64_t sent, answered;
        int flag;
        bool possible;
    } cases[] = {
        {900, 900, 0, true},    {900, 900, 1, false},    // long before: current
        {1100, 1100, 1, true},  {1100, 1100, 0, false},  // long after: expired
        {1000, 1000, 0, true},  {1000, 1000, 1, true},   // the expiry second itself
        {999, 1002, 0, true},   {999, 1002, 1, true},    // an answer across it
        {1002, 1003, 0, false}, {998, 998, 1, false},    // past the second of slack
        {900, 900, 2, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ExpiryFlagPossible(ad, c.sent, c.answered, c.flag), c.possible)
            << c.sent << ".." << c.answered << " flag " << c.flag;
}

TEST(AdPath, NamesDirectoryClassAndFileOfTheAd)
{
    EXPECT_EQ(AdPath(0), "/file_set/dir00000/class0_0");
    EXPECT_EQ(AdPath(37), "/file_set/dir00001/class0_1");
    EXPECT_EQ(AdPath(359), "/file_set/dir00009/class3_8");
    EXPECT_EQ(AdPath(359).size(), 27u);
}

TEST(ParseAdCookie, AcceptsOnlyTheExactForm)
{
    auto c = ParseAdCookie("found_cookie=Ad_id=41&Ad_weight=12&Expired=1");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->ad, 41);
    EXPECT_EQ(c->weight, 12);
    EXPECT_EQ(c->expired, 1);
    for (const char* bad : {"", "my_cookie=10001", "found_cookie=Ad_id=41&Ad_weight=12",
                            "found_cookie=Ad_id=&Ad_weight=12&Expired=0",
                            "found_cookie=Ad_id=41&Ad_weight=12&Expired=0; Path=/",
                            "Found_cookie=Ad_id=41&Ad_weight=12&Expired=0"})
        EXPECT_FALSE(ParseAdCookie(bad)) << bad;
}

}  // namespace
}  // namespace quorvload
