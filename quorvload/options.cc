/*
 * Turns the command line into a filled Options, or into an exit status when the program should end
 * at once. The Add functions declare options that write either straight into Options or, where the
 * text needs more reading, into an OptionTexts that lives for one ParseOptions call. After CLI11
 * has parsed, the Read functions convert those texts and check rules that span several options,
 * each returning a message on the first failure. Their order matters: the Reset's defaults are
 * taken from connections, threads and lengths that must be final by then. Subcommands share the
 * Options fields but skip the checks of a run.
 */
#include "quorvload/options.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <cmath>
#include <ctime>
#include <iostream>
#include <thread>

#include "common/cli.h"
#include "quorvalen/version.h"

namespace quorvload {
namespace {

constexpr const char* kDescription =
    "quorvload: drives a web server that carries the Quorvalen module with the benchmark's mix "
    "of requests over keep-alive connections, checks every answer against what the server must "
    "send, and reports throughput and latency per kind of request.";

// This text is printed by --help as it stands, so its option names, limits and exit statuses have
// to be kept in step with the code by hand. An example of the size rule in it: class2_4 has K=2
// and J=4, which makes 5 x 100 x 100 = 50000 bytes.
constexpr const char* kFooter = R"(Kinds of request (--mix):
  static    GET /file_set/dirNNNNN/classK_J, the file as it is
  dynamic   GET SCRIPT?/file_set/dirNNNNN/classK_J, the file inside the module's page
  cookie    the same with the cookie "my_cookie=user_id=U&last_ad=L": the answer names the ad
            for user U after ad L in its Set-Cookie and in every ad placeholder of the file
  post      POST SCRIPT with "urlroot=/file_set/&dir=D&class=K&num=J&client=C" and the cookie;
            the answer sets my_cookie and the post log records it
  Files: classes 0-3 weighed by --classes, directories and files within a class uniform.

Before the load the driver fetches User.Personality and Custom.Ads (for the cookie and post
kinds) and every file of the set once (to learn its size and checksum); with --reset it first
sends the Reset command and at the end fetches the post log and checks it.

What is checked, in every answer: the status; the Content-Length when there is one (chunked
answers, as front servers re-frame them, and answers ended by the close are read too, and
their length checked with the body); the page head (the four values the module echoes); the
body, byte for byte against the file with its placeholders rewritten for the chosen ad; the ad
cookie (computed by the driver from the two data files) and its expiry flag; my_cookie; with
--reset or --check-post-log, every POST's record in the post log. Before the run, each file's size is checked
against the file set's rule, classK_J holds (J+1) x 100 x 10^K bytes, independently of the
server. Not checked: the file bytes themselves beyond that (they are learned from the server,
so a file altered on disk without changing its size is taken as it is), headers other than
Content-Length, Transfer-Encoding and Set-Cookie, and the contents of the two data files beyond
their format (the driver computes the ads from what the server serves).

Closed loop (default): each connection sends its next request once the answer is in.
--rate R: open loop at R requests per second in all; latency counts from each request's
intended send time, so a stall of the server is not hidden.

Output: a progress line each second on stderr; the table on stdout; --json for every figure
with mergeable histograms; --plot for an SVG of the run; --report for an HTML page of it all
(verdict, settings, table, the run over time, the latency spectrum, errors, capacity steps).

Every request is accounted for: it is answered, or counted under an error: connect, send,
receive, timeout, http (a malformed answer), dropped (the server closed the connection after
taking the request, before answering) or unanswered (still in the air when the run ended). A GET
is sent again on a new connection only when the server closed a kept connection without taking
any of the request (the send failed, or the connection was reset); such retries are counted ("retried: N"), and more than --max-retries of
them fail the run.

Exit status: 0 when every answer passed its checks, no request failed and retries stayed within
--max-retries; 1 when any answer failed validation, a request failed, there were too many
retries or the run could not be set up (or was interrupted), and with --find-capacity when
no rate held or the rate found was not confirmed; 2 for bad usage.

Example:
  quorvload http://127.0.0.1:8080 --connections 64 --threads 4 \
      --duration 30s --warmup 5s --reset --json run.json \
      --plot run.svg --report run.html
  quorvload http://127.0.0.1:8080 --connections 64 --reset \
      --find-capacity --slo p99=10ms --duration 10s --warmup 2s \
      --json capacity.json
  quorvload merge client1.json client2.json --json all.json \
      --plot all.svg
  quorvload compare before.json after.json --report compare.html
  quorvload report run.json --report run.html)";

// CLI11 takes an empty string from a validator as a pass and anything else as the error message.
// The parameter is a mutable reference because a validator may rewrite the text; this one leaves
// it alone, so ReadLoadShape parses what the user typed.
std::string DurationCheck(std::string& text)
{
    return ParseDuration(text) ? std::string() : fmt::format("\"{}\" is not a duration", text);
}

}  // namespace

namespace {

using quorv::cli::WholeNumber;

}  // namespace

// Accepts two forms, told apart by a colon: seconds since the epoch, with an optional leading @,
// or a local time of day. The current time is a parameter and serves just to fix the date for the
// second form. Text that fits neither form gives nullopt, which ReadStartAt turns into a usage
// error.
std::optional<double> ParseStartAt(std::string_view text, double now_unix)
{
    if (!text.empty() && text[0] == '@')
        text.remove_prefix(1);
    if (text.find(':') == std::string_view::npos) {
        double at = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), at);
        // The number must use up the whole text, so "1700000000s" is refused while "1700000000.5"
        // passes. Writing !(at > 0) instead of at <= 0 also refuses NaN, for which both
        // comparisons are false.
        if (ec != std::errc() || end != text.data() + text.size() || !(at > 0))
            return std::nullopt;
        return at;
    }
    // The parts start at zero, so HH:MM without seconds means second 0.
    int parts[3] = {0, 0, 0};
    size_t n = 0;
    for (size_t at = 0; n < 3;) {
        size_t colon = text.find(':', at);
        // In the last piece colon is npos, and passing npos as the length takes the rest of the
        // text. In the others colon - at is the piece's length: for "14:05", at 0 and colon 2 give
        // "14".
        std::string_view piece =
            text.substr(at, colon == std::string_view::npos ? colon : colon - at);
        auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), parts[n]);
        // A piece must be exactly two characters, all used by the number: "09:30" is accepted,
        // "9:30" and "09:3x" are not. A trailing colon as in "14:" leaves an empty piece, which
        // fails here too.
        if (ec != std::errc() || end != piece.data() + piece.size() || piece.size() != 2)
            return std::nullopt;
        ++n;
        if (colon == std::string_view::npos)
            break;
        at = colon + 1;
        // Reached after a colon has followed the piece just read. If that was the third piece,
        // there is more text than HH:MM:SS allows, so "14:05:30:00" is refused.
        if (n == 3)
            return std::nullopt;
    }
    // 24:00 is refused, and so is a leap second's 60.
    if (n < 2 || parts[0] > 23 || parts[1] > 59 || parts[2] > 59)
        return std::nullopt;
    // The date comes from now_unix in the local time zone and only the time of day is replaced.
    // With now at 14:00:00, "14:05:30" gives a moment 330 seconds ahead. A time already past today
    // stays in the past; it is not moved to tomorrow.
    time_t now = static_cast<time_t>(now_unix);
    tm local{};
    localtime_r(&now, &local);
    local.tm_hour = parts[0];
    local.tm_min = parts[1];
    local.tm_sec = parts[2];
    // -1 makes mktime work out whether daylight saving applies at the new time. Keeping the value
    // localtime_r set for now could put the result an hour off on a day when the clocks change.
    local.tm_isdst = -1;
    return static_cast<double>(mktime(&local));
}

namespace {

// What the command line gives as text, read into Options after the parse, and the options and
// subcommands whose presence matters.
struct OptionTexts {
    // These initial values are the defaults, and --help shows them through capture_default_str.
    // The validators run on what the user types, not on defaults, so a changed default must itself
    // parse: ReadLoadShape dereferences the parsed durations without a test.
    std::string duration = "10s", warmup = "2s", timeout = "10s";
    std::string mix = "static=60,dynamic=15,cookie=15,post=10", classes = "35,50,14,1";
    bool no_validate = false;
    std::string start_at;
    std::string slo = "p99=10ms";
    std::string confirm = "30s";
    // The texts cannot show whether an option was typed, since "--slo p99=10ms" equals the
    // default; count() on these pointers can. The options belong to the CLI::App, so the pointers
    // hold no ownership and are good only while the app in ParseOptions lives.
    CLI::Option* slo_option = nullptr;
    CLI::Option* confirm_option = nullptr;
    CLI::Option* confirm_tries_option = nullptr;
    // Set from the Add...Command functions and owned by the parent app. ReadCommand dereferences
    // all three, so they must be set before it runs.
    CLI::App* merge = nullptr;
    CLI::App* compare = nullptr;
    CLI::App* report = nullptr;
};

// Attached to an option, this refuses a bad length during app.parse, which is what lets
// ReadLoadShape use the parsed values without checking them again.
CLI::Validator DurationText()
{
    return CLI::Validator(DurationCheck, "");
}

// The load's shape: the server, the connections and threads, how long, and the rate.
void AddLoadOptions(CLI::App& app, Options& o, OptionTexts& t)
{
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1. The
    // default is then 4 threads on 16 cores, 2 on 2 cores and 1 when unknown. ReadLoadShape may
    // still lower it to the number of connections.
    int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    o.run.threads = std::min(4, cores);
    // The URL is not marked required, because merge, compare and report run without one;
    // ReadRunOptions asks for it when a load is to be run.
    app.add_option("url", o.run.url, "the server, http://HOST[:PORT]")->type_name("URL");
    app.add_option("-c,--connections", o.run.connections, "keep-alive connections in all")
        ->capture_default_str()
        ->check(WholeNumber())
        ->check(CLI::Range(1, 1000000));
    app.add_option("-t,--threads", o.run.threads,
                   "threads, each an epoll loop over its share of the connections (default: the "
                   "cores, at most 4)")
        ->check(WholeNumber())
        ->check(CLI::Range(1, 1024));
    app.add_option("-d,--duration", t.duration, "how long to measure (30s, 500ms, 2m, 1h)")
        ->capture_default_str()
        ->type_name("DURATION")
        ->check(DurationText());
    app.add_option("-w,--warmup", t.warmup, "how long to run the mix before measuring")
        ->capture_default_str()
        ->type_name("DURATION")
        ->check(DurationText());
    // ReadCapacityOptions takes a rate above 0 as the sign that --rate was given. PositiveNumber
    // refuses a typed 0, which would otherwise go unnoticed there.
    app.add_option("-r,--rate", o.run.rate,
                   "open loop: requests per second in all, latency from intended send times")
        ->check(CLI::PositiveNumber);
}

// The mix: the kinds of request, the file classes and directories, and the module's path.
void AddMixOptions(CLI::App& app, Options& o, OptionTexts& t)
{
    // No validator is attached to --mix or --classes: ReadLoadShape parses both after the parse
    // and words the errors itself.
    app.add_option("--mix", t.mix, "weights of the kinds of request; kinds left out weigh 0")
        ->capture_default_str()
        ->type_name("LIST");
    app.add_option("--classes", t.classes, "weights of the file classes 0,1,2,3")
        ->capture_default_str()
        ->type_name("LIST");
    // The upper bound is the largest number that fits the five digits of dirNNNNN.
    app.add_option("--dirs", o.run.mix.dirs, "directories of the file set in use")
        ->capture_default_str()
        ->check(WholeNumber())
        ->check(CLI::Range(1, 99999));
    app.add_option("--script-name", o.run.script_name, "the module's path on the server")
        ->capture_default_str()
        ->type_name("PATH");
}

// The Reset command, its parameters, and the post log's check.
void AddResetOptions(CLI::App& app, Options& o)
{
    app.add_flag("--reset", o.reset,
                 "send the Reset command first (regenerates the data files, empties the post "
                 "log) and check the post log at the end");
    app.add_flag("--reset-only", o.reset_only,
                 "send the Reset command and end, nothing measured (before drivers started "
                 "side by side with --start-at, which then use --check-post-log)");
    app.add_flag("--check-post-log", o.check_post_log,
                 "fetch the post log at the end and check this driver's POSTs in it (its "
                 "--client-base range; others' records are passed over), without a Reset first");
    // --maxload, --pttime and --maxthread refuse 0, which leaves 0 free to mean "not given";
    // ReadResetOptions then fills in a value from the run's settings.
    app.add_option("--maxload", o.maxload,
                   "Reset: maxload, users to generate in hundreds (default: --connections)")
        ->check(CLI::PositiveNumber);
    app.add_option("--pttime", o.pttime,
                   "Reset: pttime, the run's planned seconds (default: warm-up plus duration)")
        ->check(CLI::PositiveNumber);
    app.add_option("--maxthread", o.maxthread, "Reset: maxthread (default: --threads)")
        ->check(CLI::PositiveNumber);
    app.add_option("--exp", o.exp,
                   "Reset: the two expiry offsets A,B in seconds, ads expire from now+A to now+B "
                   "(default: -pttime,pttime)")
        ->type_name("A,B");
}

// Validation: whether answers are checked, and when a request counts as failed.
void AddValidationOptions(CLI::App& app, OptionTexts& t)
{
    // The flag is kept in the negative here and turned round by ReadLoadShape into o.run.validate.
    app.add_flag("--no-validate", t.no_validate,
                 "check nothing (to measure the driver itself); the file set is not learned");
    app.add_option("--timeout", t.timeout, "a request or connect not done by then is an error")
        ->capture_default_str()
        ->type_name("DURATION")
        ->check(DurationText());
}

// The files written after the run, and the examples they keep.
void AddOutputOptions(CLI::App& app, Options& o)
{
    app.add_option("--json", o.json, "write every figure and the histograms to FILE")
        ->type_name("FILE");
    app.add_option("--plot", o.plot,
                   "write an SVG plot of throughput and latency over time to FILE (as named)")
        ->type_name("FILE");
    app.add_option("--report", o.report_html,
                   "write the report as one self-contained HTML page to FILE (verdict, settings, "
                   "table, charts; it loads nothing, so it opens offline)")
        ->type_name("FILE");
    // 0 is allowed and keeps no examples. The merge command declares the same option with the same
    // limits, so a change here belongs there too.
    app.add_option("--examples", o.examples, "examples kept per kind of failure")
        ->capture_default_str()
        ->check(WholeNumber())
        ->check(CLI::Range(0, 1000));
}

// The rest of a run: the retries it allows, its choices' seed, its client numbers and address,
// the progress line, and a start at a set time for drivers side by side.
void AddRunOptions(CLI::App& app, Options& o, OptionTexts& t)
{
    app.add_option("--max-retries", o.run.max_retry_percent,
                   "GETs sent again after the server closed a kept connection under them: more "
                   "than this percentage of all requests fails the run")
        ->capture_default_str()
        ->type_name("PERCENT")
        ->check(CLI::Range(0.0, 100.0));
    app.add_option("--seed", o.run.seed, "seed of the request choices")->capture_default_str();
    // Range needs both bounds of one type, hence the int64_t on each. With bases spaced 100000000
    // apart, the limit of 2000000000 leaves room for 21 drivers, the first at 0.
    app.add_option("--client-base", o.run.client_base,
                   "the POSTs' client numbers start after N; give each driver posting to one "
                   "server its own multiple of 100000000, and the post log check looks at its "
                   "own records only")
        ->capture_default_str()
        ->type_name("N")
        ->check(WholeNumber())
        ->check(CLI::Range(int64_t{0}, int64_t{2'000'000'000}));
    app.add_option("--remote-addr", o.run.remote_addr,
                   "the REMOTE_ADDR pages must show (default: each connection's own address; "
                   "set it when a proxy stands between)")
        ->type_name("ADDR");
    app.add_flag("-q,--quiet", o.quiet, "no progress line");
    // Kept as text because it has two forms; ReadStartAt converts it once the parse is over.
    app.add_option("--start-at", t.start_at,
                   "start the load (its warm-up) at this wall-clock time, so that drivers on "
                   "several machines measure the same seconds: seconds since the epoch (date "
                   "+%s) or HH:MM[:SS] local time today; the setup must be over by then")
        ->type_name("TIME");
}

// The capacity search and its confirmation.
void AddCapacityOptions(CLI::App& app, Options& o, OptionTexts& t)
{
    app.add_flag("--find-capacity", o.find_capacity,
                 "find the highest open-loop rate at which every answer is valid and --slo "
                 "holds: a ramp doubling from --capacity-start, then a bisection; --duration "
                 "and --warmup apply to each step; then the figure is confirmed (--confirm)");
    // The pointer is kept so that ReadCapacityOptions can refuse an --slo typed without
    // --find-capacity.
    t.slo_option =
        app.add_option("--slo", t.slo, "the latency objective of --find-capacity, over all answers")
            ->capture_default_str()
            ->type_name("pNN=DURATION");
    app.add_option("--capacity-start", o.capacity_start, "the first rate --find-capacity tries")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--capacity-max", o.capacity_max, "the highest rate --find-capacity tries")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    // The lower bound keeps the tolerance above 0, which would ask the rate that held and the one
    // that failed to meet.
    app.add_option("--capacity-tolerance", o.capacity_tolerance,
                   "--find-capacity stops when the rate that held and the one that failed are "
                   "within this percentage")
        ->capture_default_str()
        ->type_name("PERCENT")
        ->check(CLI::Range(0.1, 100.0));
    // A length of 0 passes the validator and is left alone by ReadLoadShape, unlike a zero
    // --duration, since here it means that no confirmation is run.
    t.confirm_option =
        app.add_option("--confirm", t.confirm,
                       "--find-capacity then runs this long at the rate found, and while that "
                       "fails at rates --capacity-tolerance lower each, up to --confirm-tries "
                       "runs: the rate that holds is the confirmed capacity (0: no confirmation)")
            ->capture_default_str()
            ->type_name("DURATION")
            ->check(DurationText());
    t.confirm_tries_option =
        app.add_option("--confirm-tries", o.confirm_tries,
                       "confirming runs at most, the one at the rate found included")
            ->capture_default_str()
            ->check(WholeNumber())
            ->check(CLI::Range(1, 1000));
}

// The subcommand is a CLI::App of its own, so it can reuse names such as --json without clashing
// with the main options. They write to the same Options fields, which is why RunMerge can hand its
// result to the same Finish as a run. The parent app owns the returned object.
CLI::App* AddMergeCommand(CLI::App& app, Options& o)
{
    CLI::App* merge =
        app.add_subcommand("merge",
                           "add up the --json reports of runs made side by side (several client "
                           "machines, started together) and print, write or plot the sum");
    merge->footer(
        "Counts and latency histograms add exactly (the buckets are the same in every run); "
        "the\nseconds of the runs' timelines line up by wall clock.\nExit status: 0 when the "
        "merged runs had no validation failure and no failed request;\n1 when they had, or a "
        "file cannot be read or is no report; 2 for bad usage.");
    merge->add_option("files", o.inputs, "reports written with --json")
        ->required()
        ->type_name("FILE");
    merge->add_option("--json", o.json, "write the sum to FILE")->type_name("FILE");
    merge->add_option("--plot", o.plot, "write an SVG plot of the sum to FILE (as named)")
        ->type_name("FILE");
    merge
        ->add_option("--report", o.report_html,
                     "write the HTML report of the sum, with a row per driver, to FILE")
        ->type_name("FILE");
    // Shares o.force with compare. In RunMerge it turns the error from CheckMergeable into a
    // warning.
    merge->add_flag("--force", o.force,
                    "merge runs even when their measured intervals do not overlap");
    merge->add_option("--examples", o.examples, "examples kept per kind of failure")
        ->capture_default_str()
        ->check(WholeNumber())
        ->check(CLI::Range(0, 1000));
    return merge;
}

// required() asks for at least one file; that compare needs two is checked later in ReadCommand.
// The order of the files counts, as the ratios are taken against the first.
CLI::App* AddCompareCommand(CLI::App& app, Options& o)
{
    CLI::App* compare = app.add_subcommand(
        "compare",
        "compare runs from their --json reports (server A against server B, this build against "
        "the last): per kind the rate and latency percentiles of each, with the ratio to the "
        "first");
    compare->footer(
        "The runs must have run the same load: the same mix, classes, dirs and duration, and\n"
        "the same rate (open loop) or connections (closed loop); capacity searches, the same\n"
        "objective. Otherwise the differences are named and the comparison is refused, unless\n"
        "--force. A run whose answers were not all valid (or not checked) is marked.\n"
        "Exit status: 0 when the runs compare and every one is valid; 1 when a run is not\n"
        "valid, the comparison is refused, or a file cannot be read or is no report; 2 for bad\n"
        "usage.");
    compare->add_option("files", o.inputs, "reports written with --json, the first the reference")
        ->required()
        ->type_name("FILE");
    compare
        ->add_option("--report", o.report_html,
                     "write the comparison as one self-contained HTML page to FILE, the "
                     "latency spectra of the runs overlaid")
        ->type_name("FILE");
    compare->add_flag("--force", o.force, "compare runs even when their settings differ");
    return compare;
}

// The one file goes into the same vector of inputs that the other subcommands use, so CLI11 itself
// would take several; ReadCommand refuses more than one. --report is required here, while it is
// optional everywhere else.
CLI::App* AddReportCommand(CLI::App& app, Options& o)
{
    CLI::App* report = app.add_subcommand(
        "report", "make the HTML report of a run again from its --json report alone");
    report->footer(
        "Prints the run's table and writes FILE.html.\nExit status: 0 when the run passed; 1 "
        "when it did not, or the file cannot be read or is\nno report; 2 for bad usage.");
    report
        ->add_option("file", o.inputs,
                     "a report written with --json (a run, a merge or a "
                     "capacity search)")
        ->required()
        ->type_name("FILE");
    report->add_option("--report", o.report_html, "the HTML page to write")
        ->required()
        ->type_name("FILE.html");
    report->add_option("--plot", o.plot, "also write the SVG plot to FILE")->type_name("FILE");
    return report;
}

// Reports a usage error on stderr; the exit status for it.
int Usage(const std::string& message)
{
    std::cerr << "quorvload: " << message << "\nRun quorvload --help for the options.\n";
    // The same status that main returns for a URL it cannot resolve, and different from the 1 of a
    // run that failed.
    return 2;
}

// The checks after the parse, each a usage error's message or nothing, in the order they are
// made: the first that fails is the one reported.

// Which subcommand was given, and whether its files fit it.
std::optional<std::string> ReadCommand(const OptionTexts& t, Options& o)
{
    // These three flags steer both the early return in ParseOptions and the dispatch in main.
    o.merge = t.merge->parsed();
    o.compare = t.compare->parsed();
    o.report_only = t.report->parsed();
    if (o.compare && o.inputs.size() < 2)
        return "compare: give two reports or more, the first the reference";
    if (o.report_only && o.inputs.size() != 1)
        return "report: give one report";
    return std::nullopt;
}

// The objective and the confirmation, which belong to --find-capacity only.
std::optional<std::string> ReadCapacityOptions(const OptionTexts& t, Options& o)
{
    // The objective is parsed even when no capacity search is asked for. That costs nothing, as
    // the default text is valid, and it means a malformed --slo is reported before a misplaced
    // one.
    auto objective = ParseObjective(t.slo);
    if (!objective)
        return fmt::format("--slo \"{}\": give a percentile and a bound, such as p99=10ms", t.slo);
    o.objective = *objective;
    if (t.slo_option->count() > 0 && !o.find_capacity)
        return "--slo is the objective of --find-capacity";
    if ((t.confirm_option->count() > 0 || t.confirm_tries_option->count() > 0) && !o.find_capacity)
        return "--confirm and --confirm-tries belong to --find-capacity";
    if (o.find_capacity && o.run.rate > 0)
        return "--find-capacity chooses the rates itself: leave out --rate";
    return std::nullopt;
}

// Without --start-at nothing is written, so o.run.start_at_unix keeps its initial value. Whole
// seconds are enough for now, because ParseStartAt takes just the date from it.
std::optional<std::string> ReadStartAt(const OptionTexts& t, Options& o)
{
    if (t.start_at.empty())
        return std::nullopt;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    auto at = ParseStartAt(t.start_at, static_cast<double>(now.tv_sec));
    if (!at)
        return fmt::format(
            "--start-at \"{}\": give seconds since the epoch or "
            "HH:MM[:SS]",
            t.start_at);
    o.run.start_at_unix = *at;
    return std::nullopt;
}

// The lengths, the mix and the module's path; then the threads, at most one per connection.
std::optional<std::string> ReadLoadShape(const OptionTexts& t, Options& o)
{
    // The dereferences rely on DurationText having refused bad text during the parse, and on the
    // defaults being valid. An option added here without that validator would need a test of its
    // own.
    o.run.duration = *ParseDuration(t.duration);
    o.run.warmup = *ParseDuration(t.warmup);
    o.run.timeout = *ParseDuration(t.timeout);
    o.confirm = *ParseDuration(t.confirm);
    // A zero warm-up is allowed and starts measuring without one; a zero duration would leave
    // nothing to measure.
    if (o.run.duration.count() == 0 || o.run.timeout.count() == 0)
        return "--duration and --timeout must be longer than 0";
    auto kinds = ParseKindWeights(t.mix);
    // The null test comes first, so the weights are read only when the text parsed. A sum of 0, as
    // from "static=0", is refused because there would be no kind to choose from.
    if (!kinds || (*kinds)[0] + (*kinds)[1] + (*kinds)[2] + (*kinds)[3] <= 0)
        return fmt::format(
            "--mix \"{}\": give NAME=WEIGHT pairs of static, dynamic, "
            "cookie and post, at least one above 0",
            t.mix);
    o.run.mix.kinds = *kinds;
    auto weights = ParseClassWeights(t.classes);
    if (!weights || (*weights)[0] + (*weights)[1] + (*weights)[2] + (*weights)[3] <= 0)
        return fmt::format("--classes \"{}\": give four weights, at least one above 0", t.classes);
    o.run.mix.classes = *weights;
    // The script path is followed by "?/file_set/..." in a request, so a ? of its own would start
    // the query early, a # would start a fragment and a space would end the target in the request
    // line. The empty test stands before [0]: "/mod" passes, "mod" does not.
    if (o.run.script_name.empty() || o.run.script_name[0] != '/' ||
        o.run.script_name.find_first_of("?# ") != std::string::npos)
        return "--script-name must be a path beginning with /";
    o.run.validate = !t.no_validate;
    // A thread without a connection would have nothing to do: 4 threads with 2 connections become
    // 2. This has to happen before ReadResetOptions, which copies the thread count into maxthread.
    o.run.threads = std::min(o.run.threads, o.run.connections);
    return std::nullopt;
}

// The Reset's parameters left out follow the run's; --exp as given must be two numbers.
std::optional<std::string> ReadResetOptions(Options& o)
{
    if (o.maxload == 0)
        o.maxload = o.run.connections;
    if (o.maxthread == 0)
        o.maxthread = o.run.threads;
    // The lengths are counted in nanoseconds and rounded up to whole seconds: a 2s warm-up and 10s
    // of measuring give 12, while 500ms and 1s give 2.
    if (o.pttime == 0)
        o.pttime = std::max<int>(
            1, static_cast<int>(std::ceil((o.run.warmup + o.run.duration).count() / 1e9)));
    if (o.exp.empty()) {
        // With pttime at 12 this gives "-12,12", so the ads expire between 12 seconds before now
        // and 12 seconds after. pttime must be settled first.
        o.exp = fmt::format("-{},{}", o.pttime, o.pttime);
        return std::nullopt;
    }
    size_t comma = o.exp.find(',');
    int a = 0, b = 0;
    // The number must fill its whole part. "-12" passes, but " 12" and "+12" do not, since
    // from_chars skips no spaces and takes no plus sign.
    auto number = [](std::string_view t, int& v) {
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        return ec == std::errc() && end == t.data() + t.size();
    };
    // The npos test comes first, so that the two substr calls have a real position. "1,2,3" fails
    // because "2,3" is not one number. The values in a and b are dropped: o.exp stays the text as
    // given.
    if (comma == std::string::npos || !number(std::string_view(o.exp).substr(0, comma), a) ||
        !number(std::string_view(o.exp).substr(comma + 1), b))
        return fmt::format("--exp \"{}\": give two whole numbers A,B", o.exp);
    return std::nullopt;
}

// The checks of a run (not a subcommand), in order.
std::optional<std::string> ReadRunOptions(const OptionTexts& t, Options& o)
{
    if (auto error = ReadCapacityOptions(t, o))
        return error;
    if (auto error = ReadStartAt(t, o))
        return error;
    if (o.run.url.empty())
        return "give the server's URL, for example http://127.0.0.1:8080";
    if (auto error = ReadLoadShape(t, o))
        return error;
    // Last, because it reads the connections, the capped thread count and the lengths that
    // ReadLoadShape has just set.
    return ReadResetOptions(o);
}

}  // namespace

// A returned value is the status main must exit with, 0 after --help or --version and 2 for bad
// usage; nullopt means that o is filled in and the program goes on. Options may be partly written
// when a status is returned.
std::optional<int> ParseOptions(int argc, char** argv, Options& o)
{
    CLI::App app(kDescription, "quorvload");
    app.footer(kFooter);
    quorv::cli::UseHelpFormatter(app);
    app.set_version_flag("--version", "quorvload " QUORV_VERSION_TEXT,
                         "print the version and exit");
    // CLI11 lists the options in --help in the order they are added.
    OptionTexts t;
    // The options hold references into o and t, so both must stay in place until app.parse has
    // written to them.
    AddLoadOptions(app, o, t);
    AddMixOptions(app, o, t);
    AddResetOptions(app, o);
    AddValidationOptions(app, t);
    AddOutputOptions(app, o);
    AddRunOptions(app, o, t);
    AddCapacityOptions(app, o, t);
    t.merge = AddMergeCommand(app, o);
    t.compare = AddCompareCommand(app, o);
    t.report = AddReportCommand(app, o);
    // CLI11 derives CallForHelp and CallForVersion from ParseError, so their handlers must stand
    // before it; otherwise --help would be reported as a usage error. app.exit prints the text and
    // returns 0.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return Usage(e.what());
    }
    if (auto error = ReadCommand(t, o))
        return Usage(*error);
    // A subcommand stops here: it needs no URL, and o.run and the Reset's parameters are not
    // converted or filled in for it.
    if (o.merge || o.compare || o.report_only)
        return std::nullopt;
    if (auto error = ReadRunOptions(t, o))
        return Usage(*error);
    return std::nullopt;
}

}  // namespace quorvload
