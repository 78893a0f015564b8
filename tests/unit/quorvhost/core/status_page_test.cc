// Who may read the status page, and the percentiles drawn from the call histogram.
#include "quorvhost/core/status_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvhost::core {
namespace {

TEST(StatusAllowed, LoopbackByDefaultOtherwiseTheRangesGiven)
{
    auto ranges = [](std::vector<std::string> texts) {
        std::vector<AddressRange> out(texts.size());
        for (size_t i = 0; i < texts.size(); i++)
            EXPECT_TRUE(ParseAddressRange(texts[i], out[i])) << texts[i];
        return out;
    };
    struct Case {
        std::vector<std::string> allow;
        const char* client;
        bool allowed;
    } cases[] = {
        {{}, "127.0.0.1", true},
        {{}, "127.255.0.9", true},
        {{}, "::1", true},
        {{}, "10.0.0.1", false},
        {{}, "::2", false},
        {{"127.0.0.2/32"}, "127.0.0.1", false},
        {{"127.0.0.2/32"}, "127.0.0.2", true},
        {{"10.1.0.0/15"}, "10.0.255.255", true},
        {{"10.1.0.0/15"}, "10.2.0.0", false},
        {{"192.0.2.0/24", "2001:db8::/32"}, "2001:db8:1::7", true},
        {{"192.0.2.0/24", "2001:db8::/32"}, "2001:db9::1", false},
        {{"0.0.0.0/0"}, "203.0.113.5", true},
        {{"0.0.0.0/0"}, "::1", false},  // a range of one family leaves the other out
        {{}, "", false},                // a unix socket's peer has no address
    };
    for (const Case& c : cases)
        EXPECT_EQ(StatusAllowed(ranges(c.allow), c.client), c.allowed) << c.client;
}

// After a slash there must be a number within the family's width, 32 or 128 bits, and nothing
// behind it.
TEST(ParseAddressRange, RefusesWhatIsNotAnAddressOrPrefix)
{
    AddressRange r;
    for (const char* text :
         {"", "localhost", "127.0.0.1/", "127.0.0.1/33", "::1/129", "1.2.3/8", "127.0.0.1/8x"})
        EXPECT_FALSE(ParseAddressRange(text, r)) << text;
}

TEST(CallQuantile, InterpolatesInsideTheBucket)
{
    std::array<uint64_t, kCallBuckets> buckets{};
    EXPECT_EQ(CallQuantile(buckets, 0.5), 0.0);
    buckets[CallBucket(300000)] = 100;  // 100 calls of 0.3 ms: the 250-500 us bucket
    // The median lies half way through the only filled bucket: 250 us + 0.5 * 250 us = 375 us. The
    // result is in seconds, although CallBucket takes nanoseconds.
    EXPECT_DOUBLE_EQ(CallQuantile(buckets, 0.5), 0.000375);
    buckets[CallBucket(20000000000)] = 1;  // one call of 20 s, past the last bound
    // Of 101 calls the median still falls among the 100 quick ones, while 0.999 * 101 = 100.9 lies
    // past them, in the slow call's bucket.
    EXPECT_LT(CallQuantile(buckets, 0.5), 0.0005);
    EXPECT_GT(CallQuantile(buckets, 0.999), 10.0);
    EXPECT_EQ(CallBucket(0), 0u);
    EXPECT_EQ(CallBucket(100000), 0u);  // the bounds are inclusive
    EXPECT_EQ(CallBucket(100001), 1u);
}

// Only the first parameter's name counts, and it must match whole: "jsonx" and "x=json" fall back
// to text, as an empty query does.
TEST(StatusFormatOf, ReadsTheFirstParameter)
{
    struct Case {
        const char* query;
        StatusFormat format;
    } cases[] = {
        {"", StatusFormat::kText},
        {"json", StatusFormat::kJson},
        {"openmetrics", StatusFormat::kMetrics},
        {"openmetrics=", StatusFormat::kMetrics},
        {"ping&x=1", StatusFormat::kPing},
        {"jsonx", StatusFormat::kText},
        {"x=json", StatusFormat::kText},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StatusFormatOf(c.query), c.format) << c.query;
}

}  // namespace
}  // namespace quorvhost::core
