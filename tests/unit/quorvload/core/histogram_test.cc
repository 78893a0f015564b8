// The fixed bucket layout and what reports read from it.
#include "quorvload/core/histogram.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace quorvload {
namespace {

// Checks the histogram from the bottom up. BucketOf, LowestIn and HighestIn must agree on which
// values a bucket holds and leave no value out. On that layout Histogram records values, and
// ToSparse turns them into the form that is added up and asked for percentiles and the mean. The
// percentile bounds tested here follow from the bucket widths, so a change of layout touches both.
TEST(BucketOf, EveryValueLiesWithinItsBucketsBounds)
{
    // Around every power of two, where the bucket width doubles, and at the ends.
    std::vector<uint64_t> values = {0,    1,     127,   128,       255,
                                    256,  257,   511,   512,       513,
                                    1000, 65535, 65536, 1'000'000, kMaxTrackedValue};
    for (int bit = 8; bit < 40; ++bit) {
        uint64_t p = uint64_t{1} << bit;
        // The last value is 2^39 + 1, which must still be tracked: anything above kMaxTrackedValue
        // falls into the last bucket and would fail the HighestIn check.
        values.insert(values.end(), {p - 1, p, p + 1});
    }
    for (uint64_t v : values) {
        size_t b = BucketOf(v);
        ASSERT_LT(b, kBucketCount) << v;
        EXPECT_LE(LowestIn(b), v) << v;
        EXPECT_GE(HighestIn(b), v) << v;
    }
}

TEST(BucketOf, BucketsTileTheValuesWithoutGapsAndStayNarrow)
{
    // Stops one short of the last bucket because each is compared with its successor; the end of
    // the range is checked after the loop.
    for (size_t b = 0; b + 1 < kBucketCount; ++b) {
        ASSERT_EQ(HighestIn(b) + 1, LowestIn(b + 1)) << b;
        // No bucket is wider than 1/128 of its lowest value (values below 256 are exact).
        uint64_t width = HighestIn(b) - LowestIn(b) + 1;
        // Multiplying avoids the rounding of a division. A bucket starting at 256 may hold 2
        // values, one starting at 512 may hold 4.
        if (LowestIn(b) < 256)
            ASSERT_EQ(width, 1u) << b;
        else
            ASSERT_LE(width * 128, LowestIn(b)) << b;
    }
    EXPECT_EQ(HighestIn(kBucketCount - 1), kMaxTrackedValue);
    EXPECT_EQ(BucketOf(kMaxTrackedValue + 12345), kBucketCount - 1);
}

TEST(SparseHistogram, PercentilesAreExactBelow256AndBoundedAbove)
{
    Histogram h;
    for (uint64_t v = 1; v <= 100; ++v)
        h.Record(v);
    SparseHistogram s = h.ToSparse();
    EXPECT_EQ(s.Percentile(50), 50u);
    EXPECT_EQ(s.Percentile(99), 99u);
    // 99.9 percent of 100 values is 99.9, which rounds up to the hundredth value; percentile 0
    // gives the smallest one.
    EXPECT_EQ(s.Percentile(99.9), 100u);
    EXPECT_EQ(s.Percentile(100), 100u);
    EXPECT_EQ(s.Percentile(0), 1u);
    EXPECT_DOUBLE_EQ(s.Mean(), 50.5);

    Histogram big;
    big.Record(1'000'000);
    SparseHistogram one = big.ToSparse();
    // The highest value of the bucket, but never above the exact maximum.
    EXPECT_EQ(one.Percentile(50), 1'000'000u);
    Histogram two;
    two.Record(1'000'000);
    two.Record(2'000'000);
    uint64_t p50 = two.ToSparse().Percentile(50);
    // The median of two values is the first, known only to its bucket. The maximum of 2,000,000
    // does not cap it, so it may read up to 1,000,000 + 7,812.
    EXPECT_GE(p50, 1'000'000u);
    EXPECT_LE(p50, 1'000'000u + 1'000'000u / 128);
}

TEST(SparseHistogram, AddingEqualsRecordingEverythingInOne)
{
    Histogram a, b, both;
    // 300 occurs twice here and once in the other list, so adding has to merge counts within a
    // bucket as well as take over new buckets.
    for (uint64_t v : {3, 300, 3000, 30000, 300}) {
        a.Record(v);
        both.Record(v);
    }
    for (uint64_t v : {5, 300, 7'000'000}) {
        b.Record(v);
        both.Record(v);
    }
    SparseHistogram sum = a.ToSparse();
    sum.Add(b.ToSparse());
    EXPECT_EQ(sum, both.ToSparse());
    SparseHistogram empty;
    // An empty histogram on either side must change nothing, which fails if its unset minimum is
    // treated as a recorded 0.
    empty.Add(sum);
    EXPECT_EQ(empty, sum);
    sum.Add(SparseHistogram{});
    EXPECT_EQ(empty, sum);
}

TEST(Histogram, ClearStartsOver)
{
    Histogram h;
    h.Record(42);
    h.Clear();
    EXPECT_EQ(h.Count(), 0u);
    EXPECT_EQ(h.ToSparse(), SparseHistogram{});
    h.Record(7);
    // A minimum left at 0 by Clear would show here.
    EXPECT_EQ(h.ToSparse().min, 7u);
}

}  // namespace
}  // namespace quorvload
