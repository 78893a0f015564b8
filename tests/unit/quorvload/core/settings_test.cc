// Durations as the options and the objective give them.
#include "quorvload/core/settings.h"

#include <gtest/gtest.h>

namespace quorvload {
namespace {

using namespace std::chrono_literals;

// Checks that a number with a unit, or without one as seconds, becomes the right span and that
// other text gives no value. Expected spans are converted to nanoseconds so that both sides have
// one type.
TEST(ParseDuration, ReadsUnitsAndPlainSeconds)
{
    EXPECT_EQ(ParseDuration("30s"), std::chrono::nanoseconds(30s));
    EXPECT_EQ(ParseDuration("500ms"), std::chrono::nanoseconds(500ms));
    EXPECT_EQ(ParseDuration("2m"), std::chrono::nanoseconds(2min));
    EXPECT_EQ(ParseDuration("1h"), std::chrono::nanoseconds(1h));
    EXPECT_EQ(ParseDuration("1.5"), std::chrono::nanoseconds(1500ms));
    // Covers a missing number, a negative one, an unknown unit, a span too large to hold and a
    // space before the unit.
    for (const char* bad : {"", "s", "-1s", "10x", "1e30h", "10 s"})
        EXPECT_FALSE(ParseDuration(bad)) << bad;
}

}  // namespace
}  // namespace quorvload
