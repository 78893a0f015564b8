/*
 * Gives command-line tools one path from arguments to exit status. Option fields are bound to the
 * CLI::App first, then RunTool parses into them and runs the body. Helpers called from the body
 * report trouble by throwing, and RunTool turns the exception type into status 2 or 1. Progress
 * draws on stderr independently of that path.
 */
#include "kit/tool.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>

#include "common/cli.h"
#include "kit/atomic_file.h"
#include "quorvalen/version.h"

namespace kit {

void ThrowSystemError(std::string_view call, std::string_view object)
{
    // Saved first, because building the strings below may change errno.
    int err = errno;
    throw Failure(std::string(call) + "() \"" + std::string(object) + "\" failed (" +
                  std::to_string(err) + ": " + std::strerror(err) + ")");
}

int64_t ParseWholeNumber(std::string_view what, std::string_view text, int64_t min, int64_t max)
{
    int64_t value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // from_chars accepts a minus itself, so "-0" would parse to 0 and pass a range starting at 0;
    // this refuses it. The empty test must precede front(), which needs a character.
    bool sign_ok = min < 0 || text.empty() || text.front() != '-';
    auto [end, ec] = std::from_chars(first, last, value);
    if (!sign_ok || text.empty() || ec != std::errc() || end != last || value < min ||
        value > max) {
        throw UsageError(std::string(what) + ": '" + std::string(text) +
                         "' is not a whole number from " + std::to_string(min) + " to " +
                         std::to_string(max));
    }
    return value;
}

void RequireFolder(std::string_view option, const std::string& dir)
{
    if (dir.empty())
        throw UsageError(std::string(option) + ": the folder name is empty");
    // With an error_code, is_directory returns false instead of throwing, so an unreadable path
    // also ends in the Failure below.
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec))
        throw Failure("\"" + dir + "\" is not a folder");
}

uint64_t ParseSeed(std::string_view text)
{
    uint64_t value = 0;
    const char* last = text.data() + text.size();
    // For an unsigned type from_chars takes no minus sign; "12x" stops at the x, leaving end short
    // of last.
    auto [end, ec] = std::from_chars(text.data(), last, value);
    if (text.empty() || ec != std::errc() || end != last)
        throw UsageError("--seed: '" + std::string(text) +
                         "' is not a whole number from 0 to 18446744073709551615");
    return value;
}

uint64_t FreshSeed()
{
    std::random_device device;
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined.
    return (uint64_t{device()} << 32) ^ device();
}

int ReportUsage(std::string_view name, std::string_view message)
{
    std::cerr << name << ": " << message << "\n"
              << "Try '" << name << " --help' for more information.\n";
    return 2;
}

int RunTool(std::string_view name, CLI::App& app, int argc, char** argv,
            const std::function<void()>& body)
{
    auto usage = [&](std::string_view message) { return ReportUsage(name, message); };
    app.set_version_flag("--version", std::string(name) + " " + QUORV_VERSION_TEXT,
                         "Print the version and exit");
    quorv::cli::UseHelpFormatter(app);
    // The help and version exceptions derive from ParseError, so their handlers must come first or
    // --help would end as bad usage.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return usage(e.what());
    }
    RemoveTemporaryFilesOnSignals();
    // UsageError is also a std::exception, so its handler has to stand before the general one to
    // yield 2.
    try {
        body();
        return 0;
    } catch (const UsageError& e) {
        return usage(e.what());
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << name << ": " << e.what() << "\n";
        return 1;
    }
}

// A total of 0 disables the line, which also keeps Update from dividing by zero.
Progress::Progress(std::string_view name, std::string what, uint64_t total)
    : prefix_(std::string(name) + ": " + std::move(what)),
      total_(total),
      enabled_(isatty(STDERR_FILENO) == 1 && total > 0)
{
}

Progress::~Progress()
{
    End();
}

void Progress::End()
{
    // The newline is due only if a percentage was drawn; clearing enabled_ makes a second End,
    // such as the destructor's, print nothing.
    if (enabled_ && shown_percent_ >= 0)
        std::cerr << "\n";
    enabled_ = false;
}

void Progress::Update(uint64_t done)
{
    if (!enabled_)
        return;
    // Rounds down: 1 of 3 gives 33. An unchanged percentage is not redrawn, so frequent calls stay
    // cheap.
    int percent = static_cast<int>(done * 100 / total_);
    if (percent == shown_percent_)
        return;
    shown_percent_ = percent;
    std::cerr << "\r" << prefix_ << " " << percent << "%" << std::flush;
}

uint64_t GeneratorArgs::Seed() const
{
    // count() tells an absent --seed from an empty one, which ParseSeed rejects. Without the
    // option each call draws anew, so a caller must keep the result to report the seed it used.
    return seed_option && seed_option->count() ? ParseSeed(seed) : FreshSeed();
}

void AddDirectoryOption(CLI::App& app, GeneratorArgs& args)
{
    app.add_option("-C,--directory", args.dir, "Folder to write the file in (the document root)")
        ->type_name("DIR");
}

// CLI11 writes into these fields during parsing, so args must stay alive and in place until then.
void AddThreadAndSeedOptions(CLI::App& app, GeneratorArgs& args, const std::string& seed_text)
{
    app.add_option("-t,--maxthread", args.maxthread,
                   "The client's thread count (at least 1); checked and reported, it changes "
                   "nothing in the file")
        ->type_name("MAXTHREAD")
        ->required();
    args.seed_option = app.add_option("--seed", args.seed, seed_text)->type_name("S");
}

}  // namespace kit
