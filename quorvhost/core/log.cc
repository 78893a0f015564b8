/*
 * Formats log lines and writes them to stderr, with a threshold held for the whole process. The
 * level is tested by the templates in the header before they format anything; Write itself does
 * not test it, so errors and direct calls get through at any setting.
 */
#include "quorvhost/core/log.h"

#include <unistd.h>

#include <cstring>
#include <ctime>

namespace quorvhost::core::log {

namespace {
Level g_level = Level::kInfo;

const char* LevelName(Level level)
{
    switch (level) {
        case Level::kError:
            return "error";
        case Level::kWarn:
            return "warn";
        case Level::kNotice:
            return "notice";
        case Level::kInfo:
            return "info";
        case Level::kDebug:
            return "debug";
    }
    return "?";
}
}  // namespace

void SetLevel(Level level)
{
    g_level = level;
}

// Compares with the names that LevelName prints, so the option and the log lines use the same
// words. For an unknown word level stays as it was.
bool ParseLevel(std::string_view name, Level& level)
{
    for (Level l : {Level::kError, Level::kWarn, Level::kNotice, Level::kInfo, Level::kDebug})
        if (name == LevelName(l)) {
            level = l;
            return true;
        }
    return false;
}

bool Enabled(Level level)
{
    // The levels are declared from the most severe down: at kNotice (2), kWarn (1) passes and
    // kInfo (3) does not.
    return level <= g_level;
}

void Write(Level level, std::string_view text)
{
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    std::string line = fmt::format("{} [{}] {}: {}\n", stamp, LevelName(level), getpid(), text);
    // One write per line; a short write to a pipe of this size does not happen, and a log line
    // that cannot be written has nowhere else to go.
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

std::string SystemFailure(std::string_view call, std::string_view object, int err)
{
    if (object.empty())
        return fmt::format("{}() failed ({}: {})", call, err, strerror(err));
    return fmt::format("{}() \"{}\" failed ({}: {})", call, object, err, strerror(err));
}

std::string Failure(std::string_view what, int err)
{
    return fmt::format("{} failed ({}: {})", what, err, strerror(err));
}

}  // namespace quorvhost::core::log
