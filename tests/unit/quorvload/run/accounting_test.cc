// What a load thread counts: each outcome in the second it completed in, warm-up included; the
// totals by kind only from the measured part; nothing from its end on.
#include "quorvload/run/accounting.h"

#include <gtest/gtest.h>

namespace quorvload {
namespace {

constexpr int64_t kMs = 1'000'000;

TEST(Accounting, CountsEachOutcomeInItsSecondAndTheMeasuredPartByKind)
{
    const int64_t start = 10'000 * kMs;  // measuring starts here
    const int64_t end = start + 3'000 * kMs;
    Accounting a;
    a.Begin(start);
    a.Error(start - 1'500 * kMs, end, Kind::kStatic);                 // warm-up: second -2
    a.Answer(start - 500 * kMs, end, Kind::kStatic, 1 * kMs, false);  // warm-up: second -1
    a.Answer(start + 200 * kMs, end, Kind::kStatic, 1'499, false);    // 1 µs, rounded
    a.Answer(start + 700 * kMs, end, Kind::kDynamic, 2'500 * kMs / 1000, true);
    a.Error(start + 1'100 * kMs, end, Kind::kCookie);
    a.Error(start + 1'200 * kMs, end, std::nullopt);                   // no request in hand
    a.Answer(start + 1'500 * kMs, end, Kind::kCookie, -5'000, false);  // counts as 0 µs
    a.Roll(start + 2'500 * kMs);                                       // closes second 1
    a.Answer(end, end, Kind::kStatic, kMs, false);                     // from the end on
    a.Error(start + 2'600 * kMs, start + 2'500 * kMs, std::nullopt);   // after a stop
    a.Unanswered(Kind::kPost);
    a.Finish();

    struct Row {
        int64_t second;
        uint64_t count, errors, failures, min_us, max_us;
    } want[] = {{-2, 0, 1, 0, 0, 0},
                {-1, 1, 0, 0, 1'000, 1'000},
                {0, 2, 0, 1, 1, 2'500},
                {1, 1, 2, 0, 0, 0}};
    ASSERT_EQ(a.timeline().size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        const Bin& b = a.timeline()[i];
        EXPECT_EQ(b.second, want[i].second);
        EXPECT_EQ(b.count, want[i].count) << b.second;
        EXPECT_EQ(b.errors, want[i].errors) << b.second;
        EXPECT_EQ(b.failures, want[i].failures) << b.second;
        EXPECT_EQ(b.latency.count, b.count) << b.second;
        EXPECT_EQ(b.latency.min, want[i].min_us) << b.second;
        EXPECT_EQ(b.latency.max, want[i].max_us) << b.second;
    }

    struct Totals {
        Kind kind;
        uint64_t count, errors, failures, max_us;
    } totals[] = {{Kind::kStatic, 1, 0, 0, 1},
                  {Kind::kDynamic, 1, 0, 1, 2'500},
                  {Kind::kCookie, 1, 1, 0, 0},
                  {Kind::kPost, 0, 1, 0, 0}};
    for (const auto& t : totals) {
        const KindStats& k = a.kinds()[static_cast<size_t>(t.kind)];
        const auto name = kKindNames[static_cast<size_t>(t.kind)];
        EXPECT_EQ(k.count, t.count) << name;
        EXPECT_EQ(k.errors, t.errors) << name;
        EXPECT_EQ(k.failures, t.failures) << name;
        EXPECT_EQ(k.latency.count, t.count) << name;
        EXPECT_EQ(k.latency.max, t.max_us) << name;
    }
    EXPECT_EQ(a.connection_errors(), 1u);

    Bin second_zero;
    a.AddSecond(0, second_zero);
    EXPECT_EQ(second_zero.count, 2u);
    EXPECT_EQ(second_zero.failures, 1u);
}

}  // namespace
}  // namespace quorvload
