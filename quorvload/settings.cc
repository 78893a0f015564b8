/*
 * Formats the run's settings as a single line of text.
 */
#include "quorvload/settings.h"

#include <fmt/format.h>

namespace quorvload {

std::string SettingsText(const RunSettings& s)
{
    const auto& k = s.mix.kinds;
    const auto& c = s.mix.classes;
    // Both times are divided as nanosecond counts, and by a double so fractions survive:
    // 1500000000 prints as 1.5s.
    return fmt::format(
        "mix static={},dynamic={},cookie={},post={} classes {},{},{},{} dirs {} "
        "script {} {} duration {}s warm-up {}s",
        k[0], k[1], k[2], k[3], c[0], c[1], c[2], c[3], s.mix.dirs, s.script_name,
        s.validate ? "validated" : "not validated", s.duration.count() / 1e9,
        s.warmup.count() / 1e9);
}

}  // namespace quorvload
