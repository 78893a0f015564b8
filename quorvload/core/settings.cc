/*
 * Writes the load's settings as one line of text and reads durations into nanoseconds.
 */
#include "quorvload/core/settings.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace quorvload {

// Connections, rate, timeout and seed are left out, so runs that differ only in those give the
// same text.
std::string SettingsText(const RunSettings& s)
{
    const auto& k = s.mix.kinds;
    const auto& c = s.mix.classes;
    return fmt::format(
        "mix static={},dynamic={},cookie={},post={} classes {},{},{},{} dirs {} "
        "script {} {} duration {}s warm-up {}s",
        k[0], k[1], k[2], k[3], c[0], c[1], c[2], c[3], s.mix.dirs, s.script_name,
        s.validate ? "validated" : "not validated", s.duration.count() / 1e9,
        s.warmup.count() / 1e9);
}

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text)
{
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data() || !(value >= 0) || std::isinf(value))
        return std::nullopt;
    // What follows the number must be exactly one unit or nothing: "1.5m" leaves "m" and gives
    // 90e9 ns, while "1.5 m" is refused for its space.
    std::string_view unit(end, static_cast<size_t>(text.data() + text.size() - end));
    double scale = 0;
    if (unit.empty() || unit == "s")
        scale = 1e9;
    else if (unit == "ms")
        scale = 1e6;
    else if (unit == "m")
        scale = 60e9;
    else if (unit == "h")
        scale = 3600e9;
    else
        return std::nullopt;
    double ns = value * scale;
    // The bound keeps the cast below within int64_t, whose limit is about 9.2e18.
    if (ns > 1e18)
        return std::nullopt;
    return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

}  // namespace quorvload
