// The Reset command: splitting its argument text, reading the parameters, the argument vectors
// the two generators receive, the new post log and the flag that has the data files reloaded.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fake_host.h"
#include "temp_dir.h"
#include "test_context.h"

namespace quorvtest {
namespace {

// A generator that records its argument vector (NUL-separated) in <itself>.args and its name
// in the folder's "order" file, after a pause that a caller not waiting for it would miss.
const char kFakeGenerator[] =
    "#!/bin/sh\n"
    "sleep 0.2\n"
    "printf '%s\\0' \"$0\" \"$@\" > \"$0.args\"\n"
    "echo \"${0##*/}\" >> \"${0%/*}/order\"\n";

std::vector<std::string> Split(const std::string& text)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t nul; (nul = text.find('\0', start)) != std::string::npos; start = nul + 1)
        parts.push_back(text.substr(start, nul - start));
    return parts;
}

class DoResetTest : public ::testing::Test {
protected:
    TempDir root;
    TestContext ctx{root.path()};

    void SetUp() override { REREAD = 0; }
    void InstallGenerators()
    {
        for (const char* name : {"profmake", "spotmake"})
            chmod(root.Write(name, kFakeGenerator).c_str(), 0755);
    }
    std::string Reset(std::string args)
    {
        ctx->BufferLen = 0;
        int n = DoReset(args.data(), ctx.get(), ctx.End());
        ctx->BufferLen += n;
        EXPECT_EQ(ctx->pUrlRootEnd, ctx->UrlRoot + std::strlen(ctx->UrlRoot));
        return ctx.Page();
    }
    std::vector<std::string> ArgsOf(const std::string& name) const
    {
        return Split(root.Read(name + ".args"));
    }
    bool Exists(const std::string& name) const
    {
        return std::filesystem::exists(root.path() + "/" + name);
    }
};

std::string Missing(const std::string& maxload, const std::string& pttime,
                    const std::string& maxthread, const std::string& exp1, const std::string& exp2,
                    const std::string& urlroot)
{
    return "Missing an arg: Found maxload=" + maxload + " pttime=" + pttime +
           " maxthread=" + maxthread + " exp=" + exp1 + "," + exp2 + ", urlroot=" + urlroot;
}

TEST_F(DoResetTest, ReadsTheParametersItFindsAndNamesTheMissingOnes)
{
    const std::string N = "(null)";
    const std::string a11 = "a&a&a&a&a&a&a&a&a&a&a&";  // eleven tokens before the twelfth
    const std::string long_path(300, 'p');
    struct Case {
        const char* name;
        std::string args;
        std::string page;
        std::string urlroot;  // UrlRoot after the call, below the document root
    };
    const std::vector<Case> cases = {
        {"empty", "", Missing(N, N, N, N, N, N), ""},
        {"no key", "foo=1&bar,baz", Missing(N, N, N, N, N, N), ""},
        {"four of five", "maxload=5&pttime=60&maxthread=8&exp=-10,600",
         Missing("5", "60", "8", "-10", "600", N), ""},
        {"empty values count as present",
         "maxload=&pttime=&maxthread=&exp=", Missing("", "", "", "", N, N), ""},
        {"value at the key's length from the token's start", "xmaxload=5",
         Missing("=5", N, N, N, N, N), ""},
        {"first key in order decides", "urlroot=http://h/exp=1",
         Missing(N, N, N, "oot=http://h/exp=1", N, N), ""},
        {"second expiry value is examined too", "exp=1,maxload=7",
         Missing("7", N, N, "1", "maxload=7", N), ""},
        {"the last value wins", "maxload=1&maxload=2", Missing("2", N, N, N, N, N), ""},
        {"exp in the last token", "maxload=1&exp=5", Missing("1", N, N, "5", N, N), ""},
        {"urlroot without //", "urlroot=host/x", Missing(N, N, N, N, N, N), ""},
        {"urlroot without / after the host", "urlroot=http://host", Missing(N, N, N, N, N, N), ""},
        {"urlroot read though others are missing", "urlroot=http://h/file_set",
         Missing(N, N, N, N, N, "file_set"), "/file_set/"},
        {"nothing after the host's /", "urlroot=http://h/", Missing(N, N, N, N, N, ""), "//"},
        {"two urlroot tokens", "urlroot=http://h/one&urlroot=http://h/two",
         Missing(N, N, N, N, N, "two"), "/two/"},
        {"twelfth token is read", a11 + "maxload=1", Missing("1", N, N, N, N, N), ""},
        {"thirteenth token is not", a11 + "a&maxload=1", Missing(N, N, N, N, N, N), ""},
        {"separators past the twelfth still split", a11 + "exp=5&maxload=9",
         Missing(N, N, N, "5", N, N), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        snprintf(ctx->UrlRoot, sizeof ctx->UrlRoot, "%s", ctx->DocRoot);
        ctx->pUrlRootEnd = ctx->UrlRoot + std::strlen(ctx->UrlRoot);
        EXPECT_EQ(Reset(c.args), c.page);
        EXPECT_EQ(std::string(ctx->UrlRoot), root.path() + c.urlroot);
    }
    EXPECT_EQ(REREAD, 0);
    EXPECT_FALSE(Exists("post.log"));
}

TEST_F(DoResetTest, UrlRootIsCutAt255Characters)
{
    Reset("urlroot=http://h/" + std::string(300, 'p'));
    EXPECT_EQ(std::string(ctx->UrlRoot),
              (root.path() + "/" + std::string(300, 'p')).substr(0, 255));
}

TEST_F(DoResetTest, RunsBothGeneratorsInTurnAndStartsANewLog)
{
    InstallGenerators();
    root.Write("post.log", "         2\n" + std::string(278, 'r'));
    const std::string r = root.path();
    struct Case {
        const char* name;
        std::string args;
        std::vector<std::string> prof, spot;
        std::string urlroot;
    };
    const std::vector<Case> cases = {
        {"all five",
         "maxload=5&pttime=60&maxthread=8&exp=-10,600&urlroot=http://host/file_set",
         {r + "/profmake", "-C", r, "-n", "5", "-t", "8"},
         {r + "/spotmake", "-C", r, "-e", "60", "-t", "8", "-10", "600"},
         "/file_set/"},
        {"shell syntax stays one argument; exp last",
         "urlroot=http://h/x&maxthread=a b&pttime='q' \"$HOME\";`id`|*&maxload=$(ls)>o&exp=",
         {r + "/profmake", "-C", r, "-n", "$(ls)>o", "-t", "a b"},
         {r + "/spotmake", "-C", r, "-e", "'q' \"$HOME\";`id`|*", "-t", "a b", "", ""},
         "/x/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        REREAD = 0;
        std::filesystem::remove(r + "/order");
        EXPECT_EQ(Reset(c.args), "UrlRoot saved as " + r + c.urlroot + "\n");
        EXPECT_EQ(ArgsOf("profmake"), c.prof);
        EXPECT_EQ(ArgsOf("spotmake"), c.spot);
        EXPECT_EQ(root.Read("order"), "profmake\nspotmake\n");
        EXPECT_EQ(REREAD, 1);
        EXPECT_EQ(root.Read("post.log"), "         0\n");
    }
    // The new log has the usual permissions, and nothing else is left beside it.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(std::filesystem::status(r + "/post.log").permissions(),
              static_cast<std::filesystem::perms>(0666 & ~mask));
    size_t entries = 0;
    for (auto& e : std::filesystem::directory_iterator(r))
        entries += e.path().filename().string().rfind("post.log", 0) == 0;
    EXPECT_EQ(entries, 1u);
}

// A generator that fails stops the Reset at once with a line that says how: the other one is
// not started, the data files are not reloaded, the post log stays, and no "UrlRoot saved as"
// line reads as success.
TEST_F(DoResetTest, StopsAtTheFirstGeneratorThatFails)
{
    const std::string r = root.path();
    const std::string exits = std::string(kFakeGenerator) + "exit 3\n";
    const std::string killed = std::string(kFakeGenerator) + "kill -s TERM $$\nsleep 5\n";
    struct Case {
        const char* name;
        const char* prof;  // script, "" for none; "-" for a file that is not executable
        std::string prof_text;
        std::string spot_text;
        std::string page;
        bool spot_started;
    };
    const std::vector<Case> cases = {
        {"profmake missing", "", "", kFakeGenerator,
         "Error running " + r + "/profmake: No such file or directory\n", false},
        {"profmake not executable", "-", kFakeGenerator, kFakeGenerator,
         "Error running " + r + "/profmake: Permission denied\n", false},
        {"profmake exits 3", "x", exits, kFakeGenerator, r + "/profmake ended with exit status 3\n",
         false},
        {"spotmake missing", "x", kFakeGenerator, "",
         "Error running " + r + "/spotmake: No such file or directory\n", false},
        {"spotmake ended by SIGTERM", "x", kFakeGenerator, killed,
         r + "/spotmake ended by signal 15\n", true},
    };
    const std::string log = "         2\n" + std::string(278, 'r');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* name : {"profmake", "spotmake", "profmake.args", "spotmake.args"})
            std::filesystem::remove(r + "/" + name);
        if (c.prof[0] != '\0')
            chmod(root.Write("profmake", c.prof_text).c_str(), c.prof[0] == '-' ? 0644 : 0755);
        if (!c.spot_text.empty())
            chmod(root.Write("spotmake", c.spot_text).c_str(), 0755);
        root.Write("post.log", log);
        REREAD = 0;
        EXPECT_EQ(Reset("maxload=1&pttime=1&maxthread=1&exp=1,2&urlroot=http://h/set"), c.page);
        EXPECT_EQ(REREAD, 0);
        EXPECT_EQ(root.Read("post.log"), log);
        EXPECT_EQ(Exists("spotmake.args"), c.spot_started);
        // The URL root is taken while the arguments are read, whatever follows.
        EXPECT_EQ(std::string(ctx->UrlRoot), r + "/set/");
    }
}

TEST_F(DoResetTest, LogThatCannotBeCreatedIsReported)
{
    InstallGenerators();
    std::filesystem::create_directory(root.path() + "/post.log");
    EXPECT_EQ(Reset("maxload=1&pttime=1&maxthread=1&exp=1,2&urlroot=http://h/"),
              "Error creating log file " + root.path() + "/post.log: Is a directory\n");
    EXPECT_EQ(REREAD, 1);
    EXPECT_EQ(ArgsOf("spotmake").size(), 9u);
    EXPECT_TRUE(std::filesystem::is_directory(root.path() + "/post.log"));
    size_t entries = 0;
    for (auto& e : std::filesystem::directory_iterator(root.path()))
        entries += e.path().filename().string().rfind("post.log", 0) == 0;
    EXPECT_EQ(entries, 1u);
}

volatile sig_atomic_t handled = 0;
void CountSigchld(int)
{
    handled = handled + 1;
}

// The generators are the Reset's own children: the server's SIGCHLD handler never hears of them
// (it might reap one before the wait), and whatever SIGCHLD was set to is set again afterwards.
TEST_F(DoResetTest, WaitsForEachGeneratorWithSigchldAtItsDefault)
{
    InstallGenerators();
    for (void (*disposition)(int) : {SIG_IGN, &CountSigchld}) {
        struct sigaction set {
        }, old{}, after{};
        set.sa_handler = disposition;
        ASSERT_EQ(sigaction(SIGCHLD, &set, &old), 0);
        handled = 0;
        std::filesystem::remove(root.path() + "/spotmake.args");
        Reset("maxload=1&pttime=1&maxthread=1&exp=1,2&urlroot=http://h/");
        sigaction(SIGCHLD, &old, &after);
        EXPECT_EQ(ArgsOf("spotmake").size(), 9u);
        EXPECT_EQ(handled, 0);
        EXPECT_EQ(after.sa_handler, disposition);
    }
}

// The signals meant for the server's process group (a terminal's Ctrl-C or hang-up) must not
// reach a generator halfway through its files: it runs in a group of its own. A hang-up that
// the server ignores (started under nohup) stays ignored in it; one the server handles is at
// its default there, as every other signal is.
TEST_F(DoResetTest, GeneratorsRunInAGroupOfTheirOwnAndKeepAnIgnoredHangUpIgnored)
{
    // Records its process group (the fifth field of its stat line) and whether it outlives a
    // hang-up sent to itself.
    const char generator[] =
        "#!/bin/sh\n"
        "cut -d' ' -f5 /proc/$$/stat > \"$0.group\"\n"
        "echo $$ > \"$0.pid\"\n"
        "kill -HUP $$\n"
        "echo alive > \"$0.alive\"\n";
    for (const char* name : {"profmake", "spotmake"})
        chmod(root.Write(name, generator).c_str(), 0755);
    const std::string r = root.path();
    struct Case {
        const char* what;
        void (*disposition)(int);
        std::string page;
    };
    const Case cases[] = {
        {"hang-up ignored by the server", SIG_IGN, "UrlRoot saved as " + r + "/set/\n"},
        {"hang-up handled by the server", &CountSigchld, r + "/profmake ended by signal 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(r + "/profmake.alive");
        struct sigaction set {
        }, old{};
        set.sa_handler = c.disposition;
        ASSERT_EQ(sigaction(SIGHUP, &set, &old), 0);
        std::string page = Reset("maxload=1&pttime=1&maxthread=1&exp=1,2&urlroot=http://h/set");
        sigaction(SIGHUP, &old, nullptr);
        EXPECT_EQ(page, c.page);
        EXPECT_EQ(Exists("profmake.alive"), c.disposition == SIG_IGN);
        std::string group = root.Read("profmake.group"), pid = root.Read("profmake.pid");
        EXPECT_EQ(group, pid) << "the generator leads a process group of its own";
        EXPECT_NE(std::stol(group), static_cast<long>(getpgrp()));
    }
}

}  // namespace
}  // namespace quorvtest
