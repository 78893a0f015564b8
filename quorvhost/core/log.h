// The host's one logging helper. Lines go to stderr as
//   2025/01/31 12:00:00 [error] 1234: open() "/x" failed (2: No such file or directory)
// with the level in brackets and the process id of the writer. How a failure is reported and
// which of the two forms below names it: core/error.h.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace quorvhost::core::log {

enum class Level { kError, kWarn, kNotice, kInfo, kDebug };

// Lines above this level are dropped; kInfo unless changed at start (--log-level).
void SetLevel(Level level);
bool Enabled(Level level);
// Writes one line at the level, with one write() so lines of several processes do not mix.
void Write(Level level, std::string_view text);

template <typename... Args>
void Error(fmt::format_string<Args...> format, Args&&... args)
{
    Write(Level::kError, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Warn(fmt::format_string<Args...> format, Args&&... args)
{
    if (Enabled(Level::kWarn))
        Write(Level::kWarn, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Notice(fmt::format_string<Args...> format, Args&&... args)
{
    if (Enabled(Level::kNotice))
        Write(Level::kNotice, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Info(fmt::format_string<Args...> format, Args&&... args)
{
    if (Enabled(Level::kInfo))
        Write(Level::kInfo, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void Debug(fmt::format_string<Args...> format, Args&&... args)
{
    if (Enabled(Level::kDebug))
        Write(Level::kDebug, fmt::format(format, std::forward<Args>(args)...));
}

// Reads a level's name ("error", "warn", "notice", "info", "debug"); false for another word.
bool ParseLevel(std::string_view name, Level& level);

// "name() "object" failed (errno: text)", the form every failed system call is logged in; without
// the quoted part when there is no object to name.
std::string SystemFailure(std::string_view call, std::string_view object, int err);

// "what failed (errno: text)", for a step that is not one system call ("writing a request body
// to a temporary file"): SystemFailure names calls, this names phrases.
std::string Failure(std::string_view what, int err);

}  // namespace quorvhost::core::log
