// spotmake: writes the ad file Custom.Ads that the module's ad rotation reads.
//
// 360 lines "%d %08x %05x %d %lld": the ad index, the ad's demographic target mask, five 4-bit
// weights, the minimum match and the expiry time. Ad n expires at the present time plus an offset
// spread evenly from EXP1 (ad 0) to EXP2 (ad 359) seconds.
//
// How many ads qualify for a user. A profile holds one draw bit of each group (demographics.h),
// and profmake draws them evenly, so the possible profiles (4 x 4 x 9 x 8 = 1,152 of them) are
// equally likely. A target holds about half of the draw bits of groups 1 to 4 and bit 30 or not;
// for each of the 16 patterns of groups 1 to 4 that can match, the number of profiles that give
// it and its weight sum follow from the target. An ad's minimum match is the weight sum that the
// share r/16 of all profiles reaches, as near as the sums allow, with r drawn from 1 to 9: an ad
// qualifies for a random user with a probability from about 1/16 to 9/16, 5/16 (31 %) on
// average. Ads are drawn independently, so a user's count of qualifying ads is a sum of 360
// independent trials with mean about 112 and a standard deviation below 9.5 (sqrt(360 / 4)):
// 10 % (36 ads) and 50 % (180 ads) lie more than 7 standard deviations away.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <string>

#include "kit/atomic_file.h"
#include "kit/demographics.h"
#include "kit/random.h"
#include "kit/tool.h"

namespace spotmake {
namespace {

constexpr int kAdCount = 360;
constexpr int64_t kMaxPositive = INT32_MAX;
constexpr int kPatternCount = 16;
// The largest share of the profiles that an ad is drawn to reach, in sixteenths.
constexpr int kMostSixteenths = 9;

// Each group's draw bits count in that group alone, so the groups match independently.
static_assert([] {
    for (int k = 0; k < kit::kGroupCount; ++k)
        for (int j = 0; j < kit::kGroupCount; ++j)
            if ((kit::kDrawBits[k] & kit::kGroupMasks[j]) != (j == k ? kit::kDrawBits[k] : 0))
                return false;
    return true;
}());

struct Ad {
    uint32_t target = 0;
    std::array<int, kit::kGroupCount> weight{};
    int min_match = 0;
};

// The number of possible profiles: the product of the draw bits per group.
constexpr int64_t ProfileCount()
{
    int64_t count = 1;
    for (uint32_t bits : kit::kDrawBits)
        count *= std::popcount(bits);
    return count;
}

// The weight sum that qualifies the ad for the number of profiles nearest to `wanted`: the
// candidates are the sums the 16 patterns give, each reaching the profiles whose pattern sums
// to at least as much. Of two equally near, the higher sum is taken.
int MinMatchFor(const Ad& ad, int64_t wanted)
{
    struct Outcome {
        int sum;
        int64_t profiles;
    };
    std::array<Outcome, kPatternCount> outcomes{};
    for (int pattern = 0; pattern < kPatternCount; ++pattern) {
        Outcome& o = outcomes[pattern];
        o.sum = (ad.target & kit::kGroupMasks[0]) ? ad.weight[0] : 0;
        o.profiles = 1;
        for (int k = 1; k < kit::kGroupCount; ++k) {
            const int bits = std::popcount(kit::kDrawBits[k]);
            const int held = std::popcount(ad.target & kit::kDrawBits[k]);
            const bool matched = pattern & (1 << (k - 1));
            o.sum += matched ? ad.weight[k] : 0;
            o.profiles *= matched ? held : bits - held;
        }
    }
    int best = 0;
    int64_t best_gap = INT64_MAX;
    for (const Outcome& candidate : outcomes) {
        int64_t reached = 0;
        for (const Outcome& o : outcomes)
            reached += o.sum >= candidate.sum ? o.profiles : 0;
        const int64_t gap = reached > wanted ? reached - wanted : wanted - reached;
        if (gap < best_gap || (gap == best_gap && candidate.sum > best)) {
            best = candidate.sum;
            best_gap = gap;
        }
    }
    return best;
}

Ad DrawAd(kit::Random& random)
{
    Ad ad;
    ad.target = random.Below(2) ? kit::kDrawBits[0] : 0;
    for (int k = 1; k < kit::kGroupCount; ++k) {
        const int bits = std::popcount(kit::kDrawBits[k]);
        const int held = bits / 2 + (bits % 2 ? int(random.Below(2)) : 0);
        ad.target |= random.PickBits(kit::kDrawBits[k], held);
    }
    for (int& w : ad.weight)
        w = random.Between(1, 15);
    const int sixteenths = random.Between(1, kMostSixteenths);
    ad.min_match = MinMatchFor(ad, ProfileCount() * sixteenths / 16);
    return ad;
}

// Ad n's offset from the present: EXP1 for ad 0, EXP2 for ad 359, evenly spread between.
int64_t ExpiryOffset(int n, int64_t exp1, int64_t exp2)
{
    return exp1 + (exp2 - exp1) * n / (kAdCount - 1);
}

void Generate(const std::filesystem::path& dir, int64_t pttime, int64_t maxthread, int64_t exp1,
              int64_t exp2, uint64_t seed)
{
    const std::filesystem::path target = dir / "Custom.Ads";
    const int64_t now = std::time(nullptr);
    kit::Random random(seed);
    std::string text;
    int expired = 0;
    for (int n = 0; n < kAdCount; ++n) {
        Ad ad = DrawAd(random);
        unsigned weights = 0;
        for (int w : ad.weight)
            weights = (weights << 4) | unsigned(w);
        const int64_t offset = ExpiryOffset(n, exp1, exp2);
        expired += offset < 0;
        char line[96];
        int len = std::snprintf(line, sizeof line, "%d %08x %05x %d %lld\n", n, ad.target, weights,
                                ad.min_match, static_cast<long long>(now + offset));
        text.append(line, size_t(len));
    }
    kit::WriteFileAtomically(target, text, 0666, kit::Durability::kSynced);
    std::cout << "spotmake: wrote " << kAdCount << " ads to " << target.string() << "; pttime "
              << pttime << " s, maxthread " << maxthread << ", expiry offsets " << exp1 << " s to "
              << exp2 << " s (" << expired << " ads already expired), seed " << seed << "\n";
}

int Main(int argc, char** argv)
{
    CLI::App app{"Writes DIR/Custom.Ads, the 360 ads of the module's ad rotation.", "spotmake"};
    kit::GeneratorArgs args;
    std::string pttime;
    std::string exp1;
    std::string exp2;
    kit::AddDirectoryOption(app, args);
    app.add_option("-e,--pttime", pttime,
                   "Planned length of the run in seconds (at least 1); checked and reported, "
                   "it changes nothing in the file")
        ->type_name("PTTIME")
        ->required();
    kit::AddThreadAndSeedOptions(app, args,
                                 "Seed of the random ads; the same seed gives the same "
                                 "ads (the expiry times follow the clock)");
    app.add_option("EXP1", exp1, "Expiry offset of ad 0 in seconds (may be negative)")
        ->type_name("SECONDS")
        ->required();
    app.add_option("EXP2", exp2, "Expiry offset of ad 359 in seconds (may be negative)")
        ->type_name("SECONDS")
        ->required();
    app.footer(
        "Line n is ad n: its index, a demographic target mask, five 4-bit weights, a minimum\n"
        "match and an expiry time. Weights and minimum matches are drawn so that 10 to 50 % of\n"
        "the ads qualify for a random user of profmake's profiles. Ad n expires at the present\n"
        "time plus an offset spread evenly from EXP1 (ad 0) to EXP2 (ad 359) seconds; a\n"
        "negative offset gives an ad that has expired already. The file is written under a\n"
        "temporary name in DIR and renamed into place, so a server never reads half of it. A\n"
        "one-line summary goes to standard output.\n\n"
        "Exit status: 0 when the file was written, 1 on failure, 2 for bad usage.");
    return kit::RunTool("spotmake", app, argc, argv, [&] {
        int64_t run_time = kit::ParseWholeNumber("-e", pttime, 1, kMaxPositive);
        int64_t threads = kit::ParseWholeNumber("-t", args.maxthread, 1, kMaxPositive);
        int64_t first = kit::ParseWholeNumber("EXP1", exp1, INT32_MIN, INT32_MAX);
        int64_t last = kit::ParseWholeNumber("EXP2", exp2, INT32_MIN, INT32_MAX);
        uint64_t s = args.Seed();
        kit::RequireFolder("-C", args.dir);
        Generate(args.dir, run_time, threads, first, last, s);
    });
}

}  // namespace
}  // namespace spotmake

int main(int argc, char** argv)
{
    return spotmake::Main(argc, argv);
}
