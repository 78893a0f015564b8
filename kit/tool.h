// What the kit's three programs share: their error rule, strict number arguments, seeds and a
// progress line.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kit {

// A failure the tool reports as "name: message" and ends with status 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Bad usage found after the options were parsed (a value out of range): status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws a Failure that names the failed call, the quoted object and the system text of errno:
// write() "/x/post.log" failed (28: No space left on device).
[[noreturn]] void ThrowSystemError(std::string_view call, std::string_view object);

// Parses the whole of `text` as a decimal number from `min` to `max` (digits, a leading "-" only
// when `min` is negative); otherwise throws a UsageError that names the argument `what`.
int64_t ParseWholeNumber(std::string_view what, std::string_view text, int64_t min, int64_t max);

// Checks the folder a tool writes in: an empty name is bad usage (UsageError), a name that is not
// an existing folder a Failure.
void RequireFolder(std::string_view option, const std::string& dir);

// Parses a seed: a decimal number from 0 to 2^64 - 1; a UsageError otherwise.
uint64_t ParseSeed(std::string_view text);

// A seed from the system's entropy source, for runs without --seed.
uint64_t FreshSeed();

// Reports bad usage as "name: message" with a hint at --help on stderr; returns 2, the status.
int ReportUsage(std::string_view name, std::string_view message);

// Parses the command line with `app` and runs `body`. Returns the exit status: 0, or 0 after
// printing the help that was asked for; 2 for bad usage, reported with a hint at --help; 1 for a
// failure. Every message goes to stderr as "name: message".
int RunTool(std::string_view name, CLI::App& app, int argc, char** argv,
            const std::function<void()>& body);

// The options both generators take: the folder to write in (-C), the client's thread count (-t,
// checked and reported only) and the seed.
struct GeneratorArgs {
    std::string dir = ".";
    std::string maxthread;
    std::string seed;
    CLI::Option* seed_option = nullptr;
    // The seed given with --seed, or a fresh one.
    uint64_t Seed() const;
};

// Adds -C,--directory to app.
void AddDirectoryOption(CLI::App& app, GeneratorArgs& args);

// Adds -t,--maxthread and --seed (described by seed_text) to app.
void AddThreadAndSeedOptions(CLI::App& app, GeneratorArgs& args, const std::string& seed_text);

// A progress line on stderr for long work, redrawn in place; shown only when stderr is a
// terminal, so logs and pipes get just the closing summary.
class Progress {
public:
    Progress(std::string_view name, std::string what, uint64_t total);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    void Update(uint64_t done);
    // Ends the progress line, so that what is printed next starts a line of its own (also done
    // by the destructor).
    void End();

private:
    std::string prefix_;
    uint64_t total_;
    int shown_percent_ = -1;
    bool enabled_;
};

}  // namespace kit
