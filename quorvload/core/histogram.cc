/*
 * Maps values to bucket numbers and back, counts them in a dense table and condenses that table
 * into the sparse form. ToSparse emits buckets in ascending order, and both the merge in Add and
 * the walk in Percentile depend on that order. LowestIn and HighestIn must stay exact inverses of
 * BucketOf, or percentiles would name values the bucket never held.
 */
#include "quorvload/core/histogram.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace quorvload {

size_t BucketOf(uint64_t value)
{
    value = std::min(value, kMaxTrackedValue);
    // The | 1 makes zero count as having its top bit at position 0, since a word of all zeros has
    // none.
    int msb = 63 - std::countl_zero(value | 1);
    int shift = std::max(0, msb - kSubBucketBits);
    // For 1000 the top bit is 9 and the shift 2, giving (2 << 7) + 250 = bucket 506. Once shift is
    // above 0, value >> shift lies in 128 to 255.
    return (static_cast<size_t>(shift) << kSubBucketBits) + (value >> shift);
}

uint64_t LowestIn(size_t bucket)
{
    if (bucket < 2 * kSubBuckets)
        return bucket;
    // That leading 128 adds one to the upper bits, hence the - 1: 506 >> 7 is 3, so shift is 2,
    // sub is 250 and the lowest value 1000; HighestIn gives 1003.
    uint64_t shift = (bucket >> kSubBucketBits) - 1;
    uint64_t sub = bucket - (shift << kSubBucketBits);
    return sub << shift;
}

uint64_t HighestIn(size_t bucket)
{
    if (bucket < 2 * kSubBuckets)
        return bucket;
    uint64_t shift = (bucket >> kSubBucketBits) - 1;
    uint64_t sub = bucket - (shift << kSubBucketBits);
    return ((sub + 1) << shift) - 1;
}

void SparseHistogram::Add(const SparseHistogram& other)
{
    if (other.count == 0)
        return;
    std::vector<std::pair<uint32_t, uint64_t>> merged;
    merged.reserve(buckets.size() + other.buckets.size());
    auto a = buckets.begin();
    auto b = other.buckets.begin();
    while (a != buckets.end() || b != other.buckets.end()) {
        if (b == other.buckets.end() || (a != buckets.end() && a->first < b->first)) {
            merged.push_back(*a++);
        } else if (a == buckets.end() || b->first < a->first) {
            merged.push_back(*b++);
        } else {
            merged.emplace_back(a->first, a->second + b->second);
            ++a;
            ++b;
        }
    }
    buckets = std::move(merged);
    // An empty histogram holds min 0, which would win against any real minimum.
    min = count ? std::min(min, other.min) : other.min;
    max = std::max(max, other.max);
    count += other.count;
    sum += other.sum;
}

uint64_t SparseHistogram::Percentile(double q) const
{
    if (count == 0)
        return 0;
    if (q >= 100.0)
        return max;
    uint64_t rank = static_cast<uint64_t>(std::ceil(q / 100.0 * static_cast<double>(count)));
    // A q of 0 gives rank 0, which is raised to the first sample.
    rank = std::max<uint64_t>(rank, 1);
    uint64_t seen = 0;
    for (const auto& [bucket, n] : buckets) {
        seen += n;
        if (seen >= rank)
            return std::min(HighestIn(bucket), max);
    }
    return max;
}

Histogram::Histogram() : counts_(kBucketCount, 0) {}

void Histogram::Record(uint64_t value)
{
    ++counts_[BucketOf(value)];
    min_ = count_ ? std::min(min_, value) : value;
    max_ = std::max(max_, value);
    ++count_;
    // Sum, minimum and maximum take the value unclamped, even when its bucket is the shared last
    // one.
    sum_ += value;
}

SparseHistogram Histogram::ToSparse() const
{
    SparseHistogram s;
    if (count_ == 0)
        return s;
    for (size_t i = 0; i < counts_.size(); ++i) {
        if (counts_[i])
            s.buckets.emplace_back(static_cast<uint32_t>(i), counts_[i]);
    }
    s.count = count_;
    s.sum = sum_;
    s.min = min_;
    s.max = max_;
    return s;
}

void Histogram::Clear()
{
    if (count_ == 0)
        return;
    std::fill(counts_.begin(), counts_.end(), 0);
    count_ = sum_ = min_ = max_ = 0;
}

}  // namespace quorvload
