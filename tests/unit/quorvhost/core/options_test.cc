// The command line: defaults, each option, values refused, the listen address and the
// document root.
#include "quorvhost/core/options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fake_host.h"
#include "quorvhost/core/listener.h"
#include "temp_dir.h"

namespace quorvhost::core {
namespace {

// Runs the parser on a command line given without the program's name, which is put in front
// because argv[0] is not an option. The vector is taken by value, so a case's own list is not
// changed. It has no null pointer at its end, so the count alone bounds it.
ParseOutcome Parse(std::vector<const char*> args, Options& options)
{
    args.insert(args.begin(), "quorvhost");
    return ParseOptions(static_cast<int>(args.size()), args.data(), options);
}

// The module is set in the struct and not by an argument, as in the other tests that are not about
// --module.
TEST(ParseOptions, DefaultsStandWithoutArguments)
{
    Options o;
    o.module = "m.so";
    ASSERT_EQ(Parse({}, o).kind, ParseOutcome::kRun);
    EXPECT_EQ(o.listen, "127.0.0.1:8080");
    EXPECT_EQ(o.docroot, "var/htdocs");
    EXPECT_EQ(o.script_name, "/quorvext");
    // Sizes are held in bytes: 48 * 1024 is 49152 for the preload, and the largest body is 16 MiB.
    EXPECT_EQ(o.preload, 48u * 1024);
    EXPECT_EQ(o.max_body, 16u * 1024 * 1024);
    EXPECT_EQ(o.header_timeout, 10u);
    EXPECT_EQ(o.body_timeout, 10u);
    EXPECT_EQ(o.idle_timeout, 60u);
    EXPECT_EQ(o.write_timeout, 30u);
}

// The values differ from the defaults checked above, so an option that was read but not stored
// would show. --fastcgi has a test of its own below, because it also changes the listen address.
TEST(ParseOptions, TakesEveryOption)
{
    Options o;
    // The four timeouts get 1, 2, 3 and 4, so that two of them stored in each other's place would
    // be noticed.
    auto r = Parse({"--listen",
                    "127.0.0.1:9000",
                    "--docroot",
                    "/d",
                    "--module",
                    "/m.so",
                    "--workers",
                    "3",
                    "--script-name",
                    "/x",
                    "--preload",
                    "16",
                    "--max-body",
                    "2kb",
                    "--header-timeout",
                    "1",
                    "--body-timeout",
                    "2",
                    "--idle-timeout",
                    "3",
                    "--write-timeout",
                    "4",
                    "--user",
                    "nobody:nogroup",
                    "--access-log",
                    "-",
                    "--status-path",
                    "/status",
                    "--status-allow",
                    "10.0.0.0/8",
                    "::1",
                    "--ping-path",
                    "/ping",
                    "--slow-call",
                    "250",
                    "--log-level",
                    "debug"},
                   o);
    ASSERT_EQ(r.kind, ParseOutcome::kRun) << r.text;
    EXPECT_EQ(o.listen, "127.0.0.1:9000");
    EXPECT_EQ(o.docroot, "/d");
    EXPECT_EQ(o.module, "/m.so");
    EXPECT_EQ(o.workers, 3u);
    EXPECT_EQ(o.script_name, "/x");
    EXPECT_EQ(o.preload, 16u);
    // The suffix multiplies by 1024, so "2kb" is 2 * 1024 = 2048, while the plain "16" of
    // --preload stays 16 bytes.
    EXPECT_EQ(o.max_body, 2048u);
    EXPECT_EQ(o.header_timeout, 1u);
    EXPECT_EQ(o.body_timeout, 2u);
    EXPECT_EQ(o.idle_timeout, 3u);
    EXPECT_EQ(o.write_timeout, 4u);
    EXPECT_EQ(o.user, "nobody:nogroup");
    EXPECT_EQ(o.access_log, "-");
    EXPECT_EQ(o.status_path, "/status");
    // One --status-allow takes the values that follow it up to the next option, here two, and
    // keeps their order.
    EXPECT_EQ(o.status_allow, (std::vector<std::string>{"10.0.0.0/8", "::1"}));
    EXPECT_EQ(o.ping_path, "/ping");
    EXPECT_EQ(o.slow_call_ms, 250u);
    EXPECT_EQ(o.log_level, "debug");
}

TEST(ParseOptions, RefusesBadValuesAsUsageErrors)
{
    // Each list is a whole command line with one thing wrong. A script name must begin with "/"
    // and hold no "?", which in a URL starts the query. The last two are an unknown option and an
    // argument that belongs to no option.
    const std::vector<std::vector<const char*>> cases = {
        {"--workers", "0"},
        {"--workers", "many"},
        {"--header-timeout", "0"},
        {"--write-timeout", "-1"},
        {"--script-name", "quorvext"},
        {"--script-name", "/a?b"},
        {"--max-body", "5gb"},
        {"--preload", "lots"},
        {"--no-such-option"},
        {"stray"},
    };
    for (const auto& args : cases) {
        // A new Options for each case, so that nothing stored by one refused line reaches the
        // next.
        Options o;
        o.module = "m.so";
        EXPECT_EQ(Parse(args, o).kind, ParseOutcome::kUsageError) << args[0];
    }
}

TEST(ParseOptions, UsageErrorsSayWhatIsWrong)
{
    // Some cases depend on more than the value itself. "/quorvext" is refused as a ping path
    // because it equals the default script name, and --status-allow is refused when no status path
    // is given. "4x" shows that a number must fill the whole value, "/33" is more than the 32 bits
    // of an IPv4 address, and "localhost" shows that names are not accepted.
    const struct {
        std::vector<const char*> args;
        const char* says;
    } cases[] = {
        {{"--workers", "abc"}, "\"abc\" is not a number"},
        {{"--workers", "4x"}, "\"4x\" is not a number"},
        {{"--idle-timeout", "soon"}, "\"soon\" is not a number"},
        {{"--preload", "lots"}, "\"lots\" is not a number"},
        {{"--workers", "2000"}, "not in range"},
        {{"--log-level", "loud"}, "\"loud\" is not one of error, warn, notice, info, debug"},
        {{"--status-path", "status"}, "is not a path beginning with \"/\""},
        {{"--ping-path", "/quorvext"}, "is the module's --script-name"},
        {{"--status-allow", "127.0.0.1"}, "--status-allow applies to a --status-path"},
        {{"--status-path", "/s", "--status-allow", "127.0.0.1/33"}, "is not an address"},
        {{"--status-path", "/s", "--status-allow", "localhost"}, "is not an address"},
        {{"--slow-call", "0"}, "not in range"},
    };
    for (const auto& c : cases) {
        Options o;
        o.module = "m.so";
        auto r = Parse(c.args, o);
        // The message prints the second argument, so a case added here needs at least two.
        EXPECT_EQ(r.kind, ParseOutcome::kUsageError) << c.args[1];
        EXPECT_NE(r.text.find(c.says), std::string::npos) << r.text;
    }
}

TEST(ParseOptions, VersionIsTheProgramsNameAndVersion)
{
    Options o = DefaultOptions();
    auto r = Parse({"--version"}, o);
    // --version and --help share this outcome: there is text to print and no server to run.
    ASSERT_EQ(r.kind, ParseOutcome::kHelp);
    EXPECT_EQ(r.text.rfind("quorvhost ", 0), 0u) << r.text;
    // "quorvhost " is 10 characters long, so index 10 is the first character of the version. The
    // size is checked before the index is used, and the cast is there because isdigit is undefined
    // for a negative char.
    EXPECT_TRUE(r.text.size() > 10 && isdigit(static_cast<unsigned char>(r.text[10]))) << r.text;
    EXPECT_EQ(r.text.back(), '\n');
}

TEST(ParseOptions, HelpNamesEveryOptionWithItsDefault)
{
    // The help shows the defaults held in the Options passed in, so it starts from DefaultOptions
    // and not from a struct with a test's module name.
    Options o = DefaultOptions();
    auto r = Parse({"--help"}, o);
    ASSERT_EQ(r.kind, ParseOutcome::kHelp);
    // Looks for words and not for whole lines, so the layout of the help can change freely.
    for (const char* word :
         {"--listen", "127.0.0.1:8080", "--docroot", "var/htdocs", "--module", "quorvext.so",
          "--workers", "--script-name", "/quorvext", "--preload", "--max-body", "--header-timeout",
          "--body-timeout", "--idle-timeout", "--write-timeout", "--fastcgi", "unix:PATH",
          "--version", "Exit status"})
        EXPECT_NE(r.text.find(word), std::string::npos) << word;
}

// The default HTTP address stands unless --fastcgi is given without --listen. An explicit --listen
// is kept beside --fastcgi in either order, so the outcome must not depend on which of them is
// read first.
TEST(ParseOptions, FastcgiAloneOpensNoHttpListener)
{
    struct Case {
        std::vector<const char*> args;
        const char* listen;
        const char* fastcgi;
    };
    const Case cases[] = {
        {{}, "127.0.0.1:8080", ""},
        {{"--fastcgi", "unix:/run/q.sock"}, "", "unix:/run/q.sock"},
        {{"--fastcgi", "127.0.0.1:9000", "--listen", "127.0.0.1:8080"},
         "127.0.0.1:8080",
         "127.0.0.1:9000"},
        {{"--listen", "127.0.0.1:8081", "--fastcgi", "127.0.0.1:9000"},
         "127.0.0.1:8081",
         "127.0.0.1:9000"},
    };
    for (const Case& c : cases) {
        Options o;
        o.module = "m.so";
        ASSERT_EQ(Parse(c.args, o).kind, ParseOutcome::kRun);
        EXPECT_EQ(o.listen, c.listen) << c.args.size();
        EXPECT_EQ(o.fastcgi, c.fastcgi) << c.args.size();
    }
}

TEST(ParseOptions, PreloadIsNeverMoreThanTheLargestBody)
{
    Options o;
    o.module = "m.so";
    // A preload above the largest body is lowered and not refused: 100 against a limit of 10 still
    // runs, with 10.
    ASSERT_EQ(Parse({"--preload", "100", "--max-body", "10"}, o).kind, ParseOutcome::kRun);
    EXPECT_EQ(o.preload, 10u);
}

TEST(ParseListenAddress, SplitsHostAndPort)
{
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        const char* port;
    };
    // An IPv6 host needs brackets, which are not part of the stored host; without them "::1:80" is
    // refused, as its port cannot be told from the address. Port 0 is taken, and lets the kernel
    // choose a port. 65536 is one past the largest port.
    const Case cases[] = {
        {"127.0.0.1:8080", true, "127.0.0.1", "8080"},
        {"[::1]:80", true, "::1", "80"},
        {"localhost:0", true, "localhost", "0"},
        {"127.0.0.1", false, "", ""},
        {":8080", false, "", ""},
        {"127.0.0.1:", false, "", ""},
        {"127.0.0.1:65536", false, "", ""},
        {"127.0.0.1:80x", false, "", ""},
        {"::1:80", false, "", ""},
        {"[::1]80", false, "", ""},
    };
    for (const Case& c : cases) {
        ListenAddress a;
        EXPECT_EQ(ParseListenAddress(c.text, a), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(a.host, c.host) << c.text;
            EXPECT_EQ(a.port, c.port) << c.text;
        }
    }
}

TEST(ResolveDocRoot, MakesARelativeFolderAbsolute)
{
    quorvtest::TempDir dir;
    std::filesystem::create_directories(dir.path() + "/www");
    auto cwd = std::filesystem::current_path();
    // A relative root is resolved against the working directory, which belongs to the whole
    // process. It is put back right after the call, and the check between the two is an EXPECT, so
    // that a failure cannot skip the way back.
    std::filesystem::current_path(dir.path());
    std::string root = "www/";
    // Starts as true, so the check below proves that a success clears it.
    bool usage = true;
    std::string error;
    EXPECT_TRUE(ResolveDocRoot(root, usage, error));
    std::filesystem::current_path(cwd);
    EXPECT_EQ(error, "");
    EXPECT_FALSE(usage);
    // The trailing slash is gone. The expected path is made canonical because the working
    // directory is reported with symbolic links resolved, and the temporary folder may lie behind
    // one.
    EXPECT_EQ(root, std::filesystem::canonical(dir.path()).string() + "/www");
}

TEST(ResolveDocRoot, RefusesWhatTheModuleCannotUse)
{
    quorvtest::TempDir dir;
    dir.Write("file", "x");
    // The lengths below are worked out from this path, so it must already be absolute and free of
    // symbolic links.
    std::string base = std::filesystem::canonical(dir.path()).string();
    // A folder whose absolute path is one character over the limit.
    std::string deep = base + "/";
    // With a base of 20 characters and a limit of 100, say, deep is 21 long with its slash and
    // gets 100 - 21 + 1 = 80 more, 101 in all. The subtraction is unsigned, so the base must be
    // shorter than the limit.
    deep += std::string(kDocRootMax - deep.size() + 1, 'd');
    std::filesystem::create_directories(deep);
    // The same numbers give 100 - 20 - 1 = 79 characters after the slash, exactly 100 in all, the
    // longest root that is accepted.
    std::string limit = base + "/" + std::string(kDocRootMax - base.size() - 1, 'e');
    std::filesystem::create_directories(limit);

    struct Case {
        std::string path;
        bool ok;
        bool usage;
    };
    // The usage flag parts two kinds of refusal: a path that is too long or is "/" sets it, while
    // a path that is missing or is a plain file does not.
    const Case cases[] = {
        {limit, true, false},
        {deep, false, true},
        {"/", false, true},
        {base + "/missing", false, false},
        {base + "/file", false, false},
    };
    for (const Case& c : cases) {
        // The function may rewrite the root in place, so it works on a copy and the messages show
        // the path as the case gave it.
        std::string root = c.path;
        bool usage = false;
        std::string error;
        EXPECT_EQ(ResolveDocRoot(root, usage, error), c.ok) << c.path << ": " << error;
        // A message must come with each refusal and must stay empty on success.
        EXPECT_EQ(error.empty(), c.ok) << c.path << ": " << error;
        EXPECT_EQ(usage, c.usage) << c.path;
    }
    // A missing one is most often one not built yet: the message says how.
    std::string root = base + "/missing";
    bool usage = false;
    std::string error;
    EXPECT_FALSE(ResolveDocRoot(root, usage, error));
    EXPECT_NE(error.find("quorvkit init DIR"), std::string::npos) << error;
    EXPECT_NE(error.find("--docroot"), std::string::npos) << error;
}

}  // namespace
}  // namespace quorvhost::core
