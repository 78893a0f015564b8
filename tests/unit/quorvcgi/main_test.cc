// The CGI program as a web server runs it: a fresh process with a controlled environment, its
// standard output captured and checked byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fake_host.h"
#include "temp_dir.h"

#ifndef QUORVCGI_PATH
#error "QUORVCGI_PATH names the built program"
#endif

namespace quorvtest {
namespace {

// Starts the built CGI program under a hand-made environment and compares its exit status, error
// text and page with what is expected. DefaultEnv supplies the usual variables, which a test may
// change or drop; RunCgi turns them into a process, gathers both streams until they close or
// kDeadline passes, and returns a CgiResult. PageOf then checks the status and header and hands
// back the page. Expected pages are put together from the head, the file's bytes or an error text,
// and kTrailer.
constexpr auto kDeadline = std::chrono::seconds(20);
const std::string kSoftware = "TestServer/1.0";
const std::string kRemote = "127.0.0.1";
const std::string kScript = "/cgi-bin/quorvcgi";

// An environment variable's value; nullopt leaves the variable out.
using Env = std::map<std::string, std::optional<std::string>>;

// Where standard output leads: a pipe that is read, a pipe whose reading end is already closed, or
// /dev/full, where writes fail for lack of space.
enum class Output { kPipe, kClosedPipe, kFull };

struct CgiResult {
    int exit_status = -1;  // -1 when the program did not exit normally
    // Stays empty for kClosedPipe and kFull, where nothing can be collected.
    std::string out;
    std::string err;
};

Env DefaultEnv(const std::string& root, const std::string& query)
{
    return {{"SERVER_SOFTWARE", kSoftware},
            {"REMOTE_ADDR", kRemote},
            {"SCRIPT_NAME", kScript},
            {"DOCUMENT_ROOT", root},
            {"QUERY_STRING", query}};
}

// Stops a program that overstays the deadline: SIGTERM, a moment's grace, then SIGKILL.
int StopChild(pid_t pid)
{
    int status = 0;
    kill(pid, SIGTERM);
    // 50 rounds of 20 ms give the program about a second to end by itself.
    for (int i = 0; i < 50; i++) {
        // A return equal to pid means the child has ended and is reaped, so it must not be waited
        // for again.
        if (waitpid(pid, &status, WNOHANG) == pid)
            return status;
        usleep(20000);
    }
    // SIGKILL cannot be caught or ignored, so the blocking wait that follows comes to an end.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return status;
}

// Runs the program with exactly the variables of env (and the extra arguments) and collects
// what it writes.
CgiResult RunCgi(const Env& env, Output output = Output::kPipe,
                 const std::vector<std::string>& args = {})
{
    std::vector<std::string> entries;
    for (const auto& [name, value] : env)
        if (value)
            entries.push_back(name + "=" + *value);
    std::vector<char*> envp;
    // The pointers are taken only once entries is complete: a growing vector moves its strings,
    // which would leave earlier pointers dangling. The same holds for arg_strings below.
    for (std::string& e : entries)
        envp.push_back(e.data());
    // execve finds the end of both arrays by a null pointer.
    envp.push_back(nullptr);
    std::vector<std::string> arg_strings = {QUORVCGI_PATH};
    arg_strings.insert(arg_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : arg_strings)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    CgiResult run;
    // -1 means that there is no standard output to read; the collecting loop below relies on it.
    int out_pipe[2] = {-1, -1};
    int err_pipe[2];
    // Close-on-exec keeps the pipes' own descriptors out of the program, which is to see just the
    // copies made for its streams 1 and 2.
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return run;
    }
    int stdout_fd = -1;
    if (output == Output::kFull) {
        stdout_fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    } else if (pipe2(out_pipe, O_CLOEXEC) == 0) {
        stdout_fd = out_pipe[1];
        // No reader anywhere, before the program starts: its first write fails.
        if (output == Output::kClosedPipe) {
            close(out_pipe[0]);
            out_pipe[0] = -1;
        }
    }
    if (stdout_fd < 0) {
        ADD_FAILURE() << "no standard output for the program: " << strerror(errno);
        close(err_pipe[0]);
        close(err_pipe[1]);
        return run;
    }
    // The argument and environment arrays are built before the fork, so the child has nothing left
    // to do but redirect and execute.
    pid_t pid = fork();
    if (pid == 0) {
        // The copy made by dup2 does not inherit close-on-exec, so it survives execve.
        dup2(stdout_fd, 1);
        dup2(err_pipe[1], 2);
        execve(argv[0], argv.data(), envp.data());
        // _exit skips the exit handlers and buffered output copied from the test process. Status
        // 127 differs from the 0 and 1 the tests expect, so a failed start is noticed.
        _exit(127);
    }
    // The parent must give up its writing ends, or the reads would never report the end of the
    // stream and the loop would run until the deadline.
    close(stdout_fd);
    close(err_pipe[1]);

    // Both streams are watched together: reading one to its end first could hang, with the program
    // blocked on the other, full pipe. sinks[i] receives what fds[i] delivers, so the two vectors
    // must grow in step.
    std::vector<pollfd> fds = {{err_pipe[0], POLLIN, 0}};
    std::vector<std::string*> sinks = {&run.err};
    if (out_pipe[0] >= 0) {
        fds.push_back({out_pipe[0], POLLIN, 0});
        sinks.push_back(&run.out);
    }
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    size_t open_fds = fds.size();
    bool overstayed = false;
    while (open_fds > 0) {
        // Worked out anew in each round, so a program that keeps trickling output does not gain
        // time.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            overstayed = true;
            break;
        }
        if (poll(fds.data(), fds.size(), (int)left.count()) < 0 && errno != EINTR)
            break;
        for (size_t i = 0; i < fds.size(); i++) {
            // A hang-up is reported in revents without being asked for, so a nonzero value of
            // whatever kind leads to a read, which returns the remaining bytes and then 0.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[65536];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, (size_t)n);
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll skips negative descriptors; marking the entry instead of erasing it keeps
                // the indexes in line with sinks.
                fds[i].fd = -1;
                open_fds--;
            }
        }
    }
    // Closes what is still open when the deadline or a poll error ended the loop early.
    for (pollfd& p : fds)
        if (p.fd >= 0)
            close(p.fd);
    int status = 0;
    // A failed fork is reported this late so that the descriptors are closed first; with no child
    // holding the writing ends, the loop above has met the end of both streams at once.
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        return run;
    }
    if (overstayed) {
        ADD_FAILURE() << "the program overstayed its deadline";
        status = StopChild(pid);
    } else {
        waitpid(pid, &status, 0);
    }
    // After death by a signal exit_status stays -1, which matches no expected status.
    if (WIFEXITED(status))
        run.exit_status = WEXITSTATUS(status);
    return run;
}

// Checks that the program ended well and wrote its header with the exact length of what
// follows; returns the page.
std::string PageOf(const CgiResult& run)
{
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, "");
    const std::string prefix = "Content-type: text/html\nContent-Length: ";
    // The first blank line ends the header; later ones belong to the page.
    size_t end = run.out.find("\n\n");
    if (run.out.compare(0, prefix.size(), prefix) != 0 || end == std::string::npos) {
        ADD_FAILURE() << "no header in: " << run.out.substr(0, 200);
        return "";
    }
    std::string length = run.out.substr(prefix.size(), end - prefix.size());
    std::string page = run.out.substr(end + 2);
    // Compared as text, so an extra header line or padding around the number fails as well.
    EXPECT_EQ(length, std::to_string(page.size()));
    return page;
}

std::string Head(const std::string& query)
{
    // Assumes the values of DefaultEnv; a test that changes one of them has to call PageHead
    // itself.
    return PageHead(query, kRemote, kSoftware, kScript);
}

std::string Refused(const std::string& path)
{
    // The same wording as a failed open with "Permission denied", with the path as root and query
    // joined, not resolved.
    return "Error opening file '" + path + "': Permission denied";
}

struct Case {
    std::string name;
    Env env;
    // Without the trailer, which the loop over the cases adds.
    std::string page;
};

TEST(Quorvcgi, AnswersEachEnvironmentWithItsPage)
{
    TempDir root;
    const std::string& r = root.path();
    // The explicit length of 8 keeps the bytes after the NUL. With "<", "&" and the NUL inside,
    // the file shows that its bytes are neither escaped nor cut short.
    const std::string content("a<b&c\0d\n", 8);
    root.Write("dir/f", content);
    root.Write("in/..file", "dots");
    const std::string no_root_text =
        "Can't find top of document tree, please configure value CGI script manually.\n";
    ASSERT_EQ(no_root_text.size(), 77u);

    Env no_values = DefaultEnv(r, "/dir/f");
    no_values["SERVER_SOFTWARE"] = no_values["REMOTE_ADDR"] = no_values["SCRIPT_NAME"] =
        std::nullopt;
    // An absent query string differs from an empty one: it is taken as the text "(null)", which is
    // joined to the root without a slash and so names a sibling of it.
    Env no_query = DefaultEnv(r, "");
    no_query["QUERY_STRING"] = std::nullopt;
    Env no_query_slash_root = no_query;
    no_query_slash_root["DOCUMENT_ROOT"] = r + "/";
    Env no_root = DefaultEnv(r, "/dir/f");
    no_root["DOCUMENT_ROOT"] = std::nullopt;

    const std::vector<Case> cases = {
        {"a file, its bytes unchanged", DefaultEnv(r, "/dir/f"), Head("/dir/f") + content},
        {"dots that are no \"..\" segment", DefaultEnv(r, "/in/..file"),
         Head("/in/..file") + "dots"},
        {"a \".\" segment", DefaultEnv(r, "/dir/./f"), Head("/dir/./f") + content},
        {"a root ending in \"/\" counts as followed by one", DefaultEnv(r + "/", "dir/f"),
         Head("dir/f") + content},
        {"absent head values show as (null)", no_values,
         PageHead("/dir/f", "(null)", "(null)", "(null)") + content},
        {"a missing file", DefaultEnv(r, "/no/such"),
         Head("/no/such") + "Error opening file '" + r + "/no/such': No such file or directory"},
        {"an empty query string reads the root, a directory, that cannot be read",
         DefaultEnv(r, ""), Head("") + "Error reading file '" + r + "': Is a directory"},
        {"an absent query string runs into a sibling of the root", no_query,
         Head("(null)") + Refused(r + "(null)")},
        {"an absent query string below a root ending in \"/\"", no_query_slash_root,
         Head("(null)") + "Error opening file '" + r + "/(null)': No such file or directory"},
        {"an absent document root reads nothing", no_root, Head("/dir/f") + no_root_text},
        {"an empty document root makes the query the path", DefaultEnv("", r + "/dir/f"),
         Head(r + "/dir/f") + content},
        {"an empty document root still refuses \"..\"", DefaultEnv("", r + "/in/../dir/f"),
         Head(r + "/in/../dir/f") + Refused(r + "/in/../dir/f")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PageOf(RunCgi(c.env)), c.page + kTrailer);
    }
    // Some servers pass words of the query string as arguments; they change nothing.
    EXPECT_EQ(PageOf(RunCgi(DefaultEnv(r, "/dir/f"), Output::kPipe, {"--help", "x"})),
              Head("/dir/f") + content + kTrailer);
}

// Reads that deliver less than asked for still give the whole file; one that fails is named in
// the file's place rather than served as an empty file (the read is replaced by read_shim.c).
TEST(Quorvcgi, ReadsTheWholeFileInPiecesAndNamesAFailedRead)
{
    TempDir root;
    const std::string& r = root.path();
    // 26 letters do not divide a piece of 1000 bytes evenly (1000 % 26 = 12), so a piece that is
    // lost, repeated or misplaced changes the text.
    std::string content;
    for (int i = 0; i < 5000; i++)
        content += static_cast<char>('a' + i % 26);
    root.Write("f", content);
    struct Case {
        const char* what;
        const char* shim;
        std::string file;
    };
    const Case cases[] = {
        {"reads of at most 1000 bytes", "short:1000", content},
        {"reads of a byte", "short:1", content},
        {"a read that fails", "fail", "Error reading file '" + r + "/f': Input/output error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Env env = DefaultEnv(r, "/f");
        // The dynamic loader searches a preloaded library before the C library, so the program's
        // read calls reach the shim.
        env["LD_PRELOAD"] = READ_SHIM_PATH;
        env["QUORV_READ_SHIM"] = c.shim;
        // A sanitizer build's runtime wants to be loaded first; the shim only forwards to it.
        env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
        EXPECT_EQ(PageOf(RunCgi(env)), Head("/f") + c.file + kTrailer);
    }
}

TEST(Quorvcgi, RefusesPathsThatLeaveTheDocumentRoot)
{
    TempDir root;
    // This file exists, so refusing "/dir/../dir/f" shows that the rule looks at the text of the
    // path and not at where it leads.
    root.Write("dir/f", "inside");
    // "2/f" would run into a sibling folder of the root.
    for (const std::string query :
         {"/../etc/passwd", "/dir/../dir/f", "/..", "/dir/..", "x", "2/f", "/a/../../b"}) {
        SCOPED_TRACE(query);
        EXPECT_EQ(PageOf(RunCgi(DefaultEnv(root.path(), query))),
                  Head(query) + Refused(root.path() + query) + kTrailer);
    }
}

TEST(Quorvcgi, CutsThePathAt511CharactersBeforeTheCheck)
{
    TempDir root;
    // Folder names stay below the file system's 255-character limit on one name.
    const std::string folders = "/" + std::string(200, 'a') + "/" + std::string(200, 'b') + "/";
    // The folders take 403 characters, and 4 more leave at least one "n" before the three that the
    // stem below replaces with "/..".
    if (root.path().size() + folders.size() + 4 > 511)
        GTEST_SKIP() << "temporary folder too long for the path limit";
    // Fills root and name up to exactly 511 characters: a root of 20 leaves 511 - 20 - 403 = 88
    // times "n".
    const std::string name = folders + std::string(511 - root.path().size() - folders.size(), 'n');
    root.Write(name.substr(1), "long name");
    // A ".." that the cut removes does not count; one that the cut leaves standing does.
    const std::string cut_away = name + "/../../etc/passwd";
    // Swapping the last three characters for "/.." keeps the length at 511, so the cut falls right
    // behind the dots and drops only "/x".
    const std::string stem = name.substr(0, name.size() - 3) + "/..";
    const std::string left_standing = stem + "/x";
    EXPECT_EQ(PageOf(RunCgi(DefaultEnv(root.path(), cut_away))),
              Head(cut_away) + "long name" + kTrailer);
    // The head shows the whole query, while the refusal names the path after the cut.
    EXPECT_EQ(PageOf(RunCgi(DefaultEnv(root.path(), left_standing))),
              Head(left_standing) + Refused(root.path() + stem) + kTrailer);
}

TEST(Quorvcgi, ServesAFileThatLeavesRoomForTheTrailerAndNamesALongerOne)
{
    TempDir root;
    // The page keeps the trailer and its NUL (24 bytes) behind the file.
    const size_t room_big = 1310720 - Head("/big").size() - 24;
    // The head contains the query, so the longer name leaves less room and needs its own sum.
    const size_t room_bigger = 1310720 - Head("/bigger").size() - 24;
    root.Write("big", std::string(room_big, 'x'));
    root.Write("bigger", std::string(room_bigger + 1, 'y'));
    std::string page = PageOf(RunCgi(DefaultEnv(root.path(), "/big")));
    // The head and the file fill 1310720 - 24 bytes and the trailer adds 23; the NUL is not sent.
    EXPECT_EQ(page.size(), 1310720u - 1);
    // A plain truth check, because EXPECT_EQ would print more than a megabyte on failure.
    EXPECT_TRUE(page == Head("/big") + std::string(room_big, 'x') + kTrailer);
    EXPECT_EQ(
        PageOf(RunCgi(DefaultEnv(root.path(), "/bigger"))),
        Head("/bigger") + "File " + root.path() + "/bigger is too long for buffer\n" + kTrailer);
}

TEST(Quorvcgi, ExitsWithStatusOneWhenStandardOutputFails)
{
    TempDir root;
    root.Write("f", "content");
    struct {
        Output output;
        const char* text;
    } const cases[] = {
        {Output::kClosedPipe, "Broken pipe"},
        {Output::kFull, "No space left on device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        CgiResult run = RunCgi(DefaultEnv(root.path(), "/f"), c.output);
        // Writing to a pipe without a reader raises SIGPIPE, which kills a process by default and
        // would leave -1 here; status 1 shows that the program outlives it and reports the error.
        EXPECT_EQ(run.exit_status, 1);
        EXPECT_EQ(run.err, std::string("quorvcgi: writing the response failed: ") + c.text + "\n");
    }
}

TEST(Quorvcgi, NeedsOnlyTheCLibrary)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer runtime brings the C++ runtime; the plain build is checked";
#endif
    std::string needed;
    // QUORVCGI_PATH is a string literal and joins the command at compile time; -W keeps readelf
    // from breaking long lines.
    FILE* p = popen("readelf -dW '" QUORVCGI_PATH "'", "r");
    ASSERT_NE(p, nullptr);
    char line[512];
    while (fgets(line, sizeof line, p))
        if (strstr(line, "(NEEDED)"))
            needed += line;
    pclose(p);
    // This must be found for the two absences below to mean something: if readelf gave no output,
    // they would hold for an empty text.
    EXPECT_NE(needed.find("[libc.so"), std::string::npos) << needed;
    EXPECT_EQ(needed.find("libstdc++"), std::string::npos) << needed;
    EXPECT_EQ(needed.find("libgcc_s"), std::string::npos) << needed;
}

}  // namespace
}  // namespace quorvtest
