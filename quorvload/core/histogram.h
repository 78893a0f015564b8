// Latency histograms with one fixed bucket layout, so that histograms of different runs, threads
// or client machines add up exactly.
//
// Values are whole microseconds. Every value below 256 has a bucket of its own; from there on each
// power-of-two range [2^k, 2^(k+1)) is split into 128 equal buckets, so that a bucket is never
// wider than 1/128 (0.8 %) of the values it holds. Values from 2^40 µs (12.7 days) on share the
// last bucket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace quorvload {

inline constexpr int kSubBucketBits = 7;
inline constexpr uint64_t kSubBuckets = uint64_t{1} << kSubBucketBits;
inline constexpr int kValueBits = 40;
inline constexpr uint64_t kMaxTrackedValue = (uint64_t{1} << kValueBits) - 1;
// Values below 2 × 128 are exact; the highest power-of-two range, [2^39, 2^40), ends at bucket
// (32 << 7) + 255.
inline constexpr size_t kBucketCount =
    (size_t{kValueBits - 1 - kSubBucketBits} << kSubBucketBits) + 2 * kSubBuckets;

// The bucket that holds value (values past the last bucket are clamped into it).
size_t BucketOf(uint64_t value);
// The lowest and the highest value that bucket holds.
uint64_t LowestIn(size_t bucket);
uint64_t HighestIn(size_t bucket);

// A histogram in storage form: only the buckets that hold values, in ascending bucket order, plus
// the exact count, sum, minimum and maximum. This is what reports keep, merge and read
// percentiles from.
struct SparseHistogram {
    std::vector<std::pair<uint32_t, uint64_t>> buckets;
    uint64_t count = 0;
    uint64_t sum = 0;
    uint64_t min = 0;
    uint64_t max = 0;

    // Adds every value of other to this one.
    void Add(const SparseHistogram& other);
    // The value at percentile q (0 to 100): the highest value of the bucket that holds the sample
    // of rank ceil(q/100 × count), never more than the exact maximum; 0 when empty.
    uint64_t Percentile(double q) const;
    // The mean of the recorded values; 0 when empty.
    double Mean() const { return count ? static_cast<double>(sum) / count : 0.0; }
    bool operator==(const SparseHistogram&) const = default;
};

// A histogram in recording form: one counter per bucket, cheap to add a value to.
class Histogram {
public:
    Histogram();
    void Record(uint64_t value);
    uint64_t Count() const { return count_; }
    SparseHistogram ToSparse() const;
    void Clear();

private:
    std::vector<uint64_t> counts_;
    uint64_t count_ = 0;
    uint64_t sum_ = 0;
    uint64_t min_ = 0;
    uint64_t max_ = 0;
};

}  // namespace quorvload
