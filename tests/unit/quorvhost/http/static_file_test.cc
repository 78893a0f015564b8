// Request paths below the document root: decoding, ".." segments, symbolic links, types; the
// answer that validators and ranges ask for.
#include "quorvhost/http/static_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "fake_host.h"
#include "temp_dir.h"

namespace quorvhost::http {
namespace {

// "%00" is a well-formed escape but is refused all the same: a NUL would end the path early in
// system calls that take C strings. Decoding leaves dots alone, so "/%2e%2E/x" becomes "/../x" and
// has to be normalized afterwards, not before.
TEST(DecodePath, DecodesEscapesAndRefusesBadOnes)
{
    struct Case {
        const char* raw;
        bool ok;
        const char* decoded;
    };
    const Case cases[] = {
        {"/a%20b", true, "/a b"}, {"/%2e%2E/x", true, "/../x"}, {"/plain", true, "/plain"},
        {"/a%2", false, ""},      {"/a%zz", false, ""},         {"/a%00b", false, ""},
        {"/100%", false, ""},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(DecodePath(c.raw, out), c.ok) << c.raw;
        // On a refusal the content of `out` is not looked at; callers should not count on it
        // either.
        if (c.ok) {
            EXPECT_EQ(out, c.decoded) << c.raw;
        }
    }
}

// Climbing above the root is an error and is not cut off at "/": in "/a/../../etc/passwd" the
// first ".." returns to the root and the second fails. A segment counts as ".." just when it is
// exactly that, so "..b" is a plain name. The slash at the end is dropped, as "//a///b/" gives
// "/a/b".
TEST(NormalizePath, ResolvesDotSegmentsWithoutClimbingAboveTheRoot)
{
    struct Case {
        const char* path;
        bool ok;
        const char* normal;
    };
    const Case cases[] = {
        {"/", true, "/"},
        {"//a///b/", true, "/a/b"},
        {"/a/./b", true, "/a/b"},
        {"/a/../b", true, "/b"},
        {"/a/b/../..", true, "/"},
        {"/..", false, ""},
        {"/a/../../etc/passwd", false, ""},
        {"/a/..b", true, "/a/..b"},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(NormalizePath(c.path, out), c.ok) << c.path;
        if (c.ok) {
            EXPECT_EQ(out, c.normal) << c.path;
        }
    }
}

// The suffix is matched without regard to case and is sought in the last segment: the dot of
// "/dir.d/file" belongs to a folder, so that file gets the fallback type, as does a name without a
// dot.
TEST(ContentTypeFor, GoesBySuffix)
{
    struct Case {
        const char* path;
        const char* type;
    };
    const Case cases[] = {
        {"/index.html", "text/html"},
        {"/a.HTM", "text/html"},
        {"/t.txt", "text/plain"},
        {"/s.css", "text/css"},
        {"/p.png", "image/png"},
        {"/p.jpeg", "image/jpeg"},
        {"/g.gif", "image/gif"},
        {"/file_set/dir00000/class0_0", "application/octet-stream"},
        {"/dir.d/file", "application/octet-stream"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ContentTypeFor(c.path), c.type) << c.path;
}

// `raw` is the path as a request carries it, before escapes are decoded. Both tables are shared by
// several tests, which must agree on each answer.
struct LookupCase {
    const char* raw;
    FileLookup result;
};

// Paths by their form: escapes, ".." segments, folders, files named as folders.
const LookupCase kPathCases[] = {
    {"/sub/page.html", FileLookup::kFound},
    {"/sub/../sub/page.html", FileLookup::kFound},
    {"/sub/page%2ehtml", FileLookup::kFound},
    {"/sub/none", FileLookup::kNotFound},
    {"/sub/page.html/x", FileLookup::kNotFound},
    {"/sub", FileLookup::kRedirect},
    {"/", FileLookup::kForbidden},
    {"/sub/", FileLookup::kForbidden},
    {"/sub/page.html/", FileLookup::kNotFound},
    {"/sub/..", FileLookup::kRedirect},
    {"/../secret", FileLookup::kForbidden},
    {"/%2e%2e/secret", FileLookup::kForbidden},
    {"/a%zz", FileLookup::kBadRequest},
    {"/pipe", FileLookup::kForbidden},
};

// Symbolic links (made in the fixture): followed wherever they lead as long as the file they
// end at lies below the root, even when the way there passes outside it.
const LookupCase kLinkCases[] = {
    {"/in", FileLookup::kFound},                  // absolute, to a file of the root
    {"/rel", FileLookup::kFound},                 // relative, to a file of the root
    {"/sub/up", FileLookup::kFound},              // "../sub/page.html", staying below
    {"/around", FileLookup::kFound},              // "../root/sub/page.html": out and back in
    {"/chain", FileLookup::kFound},               // a link to the link "in"
    {"/linked/page.html", FileLookup::kFound},    // through a link to a folder of the root
    {"/linked", FileLookup::kRedirect},           // the linked folder itself
    {"/linked/", FileLookup::kForbidden},         // ... named as a folder
    {"/self/sub/page.html", FileLookup::kFound},  // through a link to the root
    {"/self", FileLookup::kRedirect},
    {"/out", FileLookup::kForbidden},            // absolute, to a file outside
    {"/relout", FileLookup::kForbidden},         // "../secret"
    {"/chainout", FileLookup::kForbidden},       // a link to the link "out"
    {"/outdir", FileLookup::kForbidden},         // to a folder outside
    {"/outdir/secret", FileLookup::kForbidden},  // through it, to a file outside
    {"/loop", FileLookup::kForbidden},           // a link to itself
    {"/dangling", FileLookup::kNotFound},        // to nothing
};

class OpenStaticFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The root lies one level below the temporary folder, which leaves room for a "secret"
        // beside it that requests must not reach. The path is made canonical first, so that
        // `root_` has no symbolic link of its own in it even if the temporary folder is reached
        // through one.
        root_ = std::filesystem::canonical(dir_.path()).string() + "/root";
        std::filesystem::create_directories(root_ + "/sub");
        Write(root_ + "/sub/page.html", "<p>hi</p>");
        Write(dir_.path() + "/secret", "outside");
        // Each pair is the link's target and then its name below the root, in the argument order
        // of `symlink()`. A relative target is resolved from the folder that holds the link:
        // "sub/up" leads from root/sub to root and back into "sub". Targets need not exist, which
        // is what makes "loop" and "dangling" possible.
        const std::pair<std::string, std::string> links[] = {
            {dir_.path() + "/secret", "out"},
            {root_ + "/sub/page.html", "in"},
            {"sub/page.html", "rel"},
            {"../sub/page.html", "sub/up"},
            {"../root/sub/page.html", "around"},
            {"in", "chain"},
            {"sub", "linked"},
            {root_, "self"},
            {"../secret", "relout"},
            {"out", "chainout"},
            {dir_.path(), "outdir"},
            {"loop", "loop"},
            {"none", "dangling"},
        };
        for (const auto& [target, name] : links)
            ASSERT_EQ(symlink(target.c_str(), (root_ + "/" + name).c_str()), 0) << name;
        // Nothing ever writes to this pipe, so a plain blocking open for reading would hang the
        // test. The lookup has to answer kForbidden without waiting for a writer.
        ASSERT_EQ(mkfifo((root_ + "/pipe").c_str(), 0644), 0);
        // A folder whose name needs escaping, for the redirect of "/a%20b/c".
        std::filesystem::create_directories(root_ + "/a b//c");
    }
    static void Write(const std::string& path, const std::string& text)
    {
        FILE* f = fopen(path.c_str(), "w");
        fputs(text.c_str(), f);
        fclose(f);
    }
    // No `OpenFiles` is passed, so the descriptor of a found file belongs to the caller, who has
    // to close it.
    FileLookup Open(const char* raw, StaticFile& file) { return OpenStaticFile(root_, raw, file); }
    // For tests that want just the result: closes whatever descriptor the lookup handed out, so
    // that going through a table leaks none.
    FileLookup Open(const char* raw)
    {
        StaticFile file;
        FileLookup result = Open(raw, file);
        if (file.fd >= 0)
            close(file.fd);
        return result;
    }

    quorvtest::TempDir dir_;
    std::string root_;
};

TEST_F(OpenStaticFileTest, SortsPathsIntoFoundMissingForbiddenAndBad)
{
    // The final slash matters: "/sub" is redirected, "/sub/" is a folder and forbidden, and
    // "/sub/page.html/" is not found although the file exists. "/sub/.." comes down to the root
    // but does not end in a slash, so it is redirected where "/" is forbidden.
    for (const LookupCase& c : kPathCases)
        EXPECT_EQ(Open(c.raw), c.result) << c.raw;
}

TEST_F(OpenStaticFileTest, FollowsSymbolicLinksOnlyToFilesBelowTheRoot)
{
    // What counts is where the chain of links ends. "around" steps out of the root and back in and
    // is found, while "chainout" begins with a link inside the root and ends outside, so it is
    // forbidden.
    for (const LookupCase& c : kLinkCases)
        EXPECT_EQ(Open(c.raw), c.result) << c.raw;
}

// A kernel without openat2() (before 5.6), or a sandbox that refuses it: a child process whose
// seccomp filter answers it with ENOSYS gives every case of both tables the same answer.
TEST_F(OpenStaticFileTest, AnswersTheSameWhereOpenat2IsMissing)
{
    // Joined before the fork, so that parent and child hold the cases in the same order; the
    // answers come back by position alone.
    std::vector<LookupCase> cases(std::begin(kPathCases), std::end(kPathCases));
    cases.insert(cases.end(), std::begin(kLinkCases), std::end(kLinkCases));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A seccomp filter cannot be taken off again, so it goes into a child; the test process and
    // the tests after this one keep their `openat2()`.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        // Loads the number of the system call and compares it with `openat2`. On a match the jump
        // offset is 0 and the next statement returns ENOSYS; otherwise it is 1, which skips that
        // statement and lets the call through.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        char refused = 0;
        // The kernel lets an unprivileged process install a filter only after it has given up
        // gaining privileges, so this order is required.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0) {
            open_how how{};
            // Tries the call once to prove that it is really refused. A zeroed `open_how` is a
            // valid request to open "." for reading, so ENOSYS can come from the filter or from a
            // kernel without the call, and either will do.
            refused = syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how) < 0 && errno == ENOSYS;
        }
        // The first byte tells whether the call was refused, and the answers follow, one byte for
        // each case. Without a refusal that byte is sent alone, and the parent skips the test.
        std::vector<char> answers{refused};
        if (refused)
            for (const LookupCase& c : cases)
                answers.push_back(static_cast<char>(Open(c.raw)));
        // `_exit` leaves without running destructors or flushing stdio buffers copied from the
        // parent, so the fixture is taken down once, by the parent. The message is 1 + 14 + 17 =
        // 32 bytes, small enough for the pipe to take it in one piece before anyone reads.
        _exit(write(fds[1], answers.data(), answers.size()) == static_cast<ssize_t>(answers.size())
                  ? 0
                  : 1);
    }
    // With the parent's copy of the write end closed, a child that dies early makes `read` return
    // 0; with it open, the read would wait forever.
    close(fds[1]);
    std::vector<char> answers(cases.size() + 1);
    ssize_t n = read(fds[0], answers.data(), answers.size());
    close(fds[0]);
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Checked before `answers[0]` is used: the vector starts out zeroed, so an empty read would
    // otherwise pass for a child that could not install its filter.
    ASSERT_GE(n, 1);
    if (answers[0] == 0)
        GTEST_SKIP() << "no seccomp filter could be installed here";
    ASSERT_EQ(n, static_cast<ssize_t>(answers.size()));
    // Case i is answered by byte i + 1, after the flag.
    for (size_t i = 0; i < cases.size(); i++)
        EXPECT_EQ(static_cast<FileLookup>(answers[i + 1]), cases[i].result) << cases[i].raw;
}

// The root is held open between requests; a root moved away and made again under its name
// (rebuilt while the server runs) is served from the new folder, as a lookup by name would.
TEST_F(OpenStaticFileTest, RootMadeAgainIsServedFromTheNewFolder)
{
    // This first lookup gets the old root opened, so that the rename below happens while it may
    // still be held.
    ASSERT_EQ(Open("/sub/page.html"), FileLookup::kFound);
    // A rename keeps the folder itself, so a descriptor held on it would go on finding
    // "sub/page.html" in "root.old". The last lookup must therefore miss, which shows that the old
    // folder is no longer used.
    std::filesystem::rename(root_, root_ + ".old");
    std::filesystem::create_directories(root_);
    Write(root_ + "/new.html", "new");
    StaticFile file;
    ASSERT_EQ(Open("/new.html", file), FileLookup::kFound);
    EXPECT_EQ(file.size, 3);
    close(file.fd);
    EXPECT_EQ(Open("/sub/page.html"), FileLookup::kNotFound);
}

// A batch's lookups of one file share one descriptor, and the next batch opens it anew and sees
// what changed; only what an uncached lookup finds is shared, so no refusal changes.
TEST_F(OpenStaticFileTest, FilesOfABatchAreOpenedOnceAndAnewInTheNext)
{
    OpenFiles files;
    StaticFile first, again, slash;
    ASSERT_EQ(OpenStaticFile(root_, "/sub/page.html", first, &files), FileLookup::kFound);
    EXPECT_TRUE(first.shared);
    // The spelling differs but the normal form is the same, so this has to hit the file already
    // open and return the very same descriptor.
    ASSERT_EQ(OpenStaticFile(root_, "/sub/./page.html", again, &files), FileLookup::kFound);
    EXPECT_EQ(again.fd, first.fd);
    // The slash at the end is still judged when the file is already open: sharing must not turn
    // this miss into a find.
    EXPECT_EQ(OpenStaticFile(root_, "/sub/page.html/", slash, &files), FileLookup::kNotFound);
    // The first pass may open files and the second meets them already shared; both must give the
    // results of the tables, refusals included.
    auto lookup_twice = [&](const auto& table) {
        for (int pass = 0; pass < 2; pass++)
            for (const LookupCase& c : table) {
                StaticFile file;
                EXPECT_EQ(OpenStaticFile(root_, c.raw, file, &files), c.result) << c.raw;
                // A shared descriptor belongs to `files` and stays in use by later lookups, so
                // just the unshared ones are closed here.
                if (file.fd >= 0 && !file.shared)
                    close(file.fd);
            }
    };
    lookup_twice(kPathCases);
    lookup_twice(kLinkCases);

    // Written under another name and renamed over the old one, so the name now leads to a
    // different file. The descriptor still open would go on showing the old 9 bytes, and the
    // lookup after `Clear()` must report the 14 of the new text.
    Write(root_ + "/sub/page.html.new", "<p>changed</p>");
    std::filesystem::rename(root_ + "/sub/page.html.new", root_ + "/sub/page.html");
    files.Clear();
    // `F_GETFD` fails on a number that is not open. This must come before the next lookup, which
    // may be given the same number again.
    EXPECT_EQ(fcntl(first.fd, F_GETFD), -1) << "the batch's file is left open";
    StaticFile next;
    ASSERT_EQ(OpenStaticFile(root_, "/sub/page.html", next, &files), FileLookup::kFound);
    EXPECT_EQ(next.size, 14);

    // A file the answer sends from the file rather than copying is the caller's own.
    Write(root_ + "/big.bin", std::string(16 * 1024 + 1, 'x'));
    StaticFile big;
    ASSERT_EQ(OpenStaticFile(root_, "/big.bin", big, &files), FileLookup::kFound);
    // At 16 * 1024 + 1 = 16385 bytes this file is not shared, unlike the 9-byte page above, so
    // `Clear()` will not close it and the caller must.
    EXPECT_FALSE(big.shared);
    close(big.fd);
}

TEST_F(OpenStaticFileTest, FoundFileComesWithSizeAndType)
{
    StaticFile file;
    ASSERT_EQ(Open("/sub/page.html", file), FileLookup::kFound);
    EXPECT_EQ(file.size, 9);
    EXPECT_EQ(file.content_type, "text/html");
    // Zeroed and longer than the 9 bytes read, so the text is terminated for the comparison.
    // Reading it from the start also shows that the descriptor is handed over at offset 0.
    char text[16] = {};
    EXPECT_EQ(read(file.fd, text, sizeof text), 9);
    EXPECT_STREQ(text, "<p>hi</p>");
    close(file.fd);
}

// The location is built from the normalized path and a slash, with escapes put back: "/a%20b/c"
// must not come out with a bare space. "/sub/.." normalizes to the root, which gives "/" and not
// "//".
TEST_F(OpenStaticFileTest, FolderWithoutItsSlashIsRedirectedToItsNormalForm)
{
    struct Case {
        const char* raw;
        const char* location;
    };
    const Case cases[] = {
        {"/sub", "/sub/"},
        {"/sub/..", "/"},
        // Repeated slashes collapse, so the Location cannot read as "//host/".
        {"//sub", "/sub/"},
        {"/a%20b/c", "/a%20b/c/"},
    };
    for (const Case& c : cases) {
        StaticFile file;
        ASSERT_EQ(Open(c.raw, file), FileLookup::kRedirect) << c.raw;
        EXPECT_EQ(file.location, c.location) << c.raw;
        // A redirect hands out no descriptor, so there is nothing to close on this path.
        EXPECT_EQ(file.fd, -1);
    }
}

// The three forms name the same second, and the two-digit year 94 is read as 1994. Blanks around a
// date are allowed, but a missing "GMT" or anything after it makes it no date. Time 0 is a valid
// date, which is why the result is an optional and not a number with a reserved value.
TEST(ParseHttpDate, ReadsTheThreeFormsAndNothingElse)
{
    struct Case {
        const char* text;
        time_t time;  // -1: not a date
    };
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {" Thu, 01 Jan 1970 00:00:00 GMT ", 0},
        {"Sun, 06 Nov 1994 08:49:37", -1},
        {"Sun, 06 Nov 1994 08:49:37 GMT; length=10", -1},
        {"yesterday", -1},
        {"", -1},
    };
    for (const Case& c : cases) {
        std::optional<time_t> t = ParseHttpDate(c.text);
        if (c.time < 0) {
            EXPECT_FALSE(t) << c.text;
        } else {
            ASSERT_TRUE(t) << c.text;
            EXPECT_EQ(*t, c.time) << c.text;
        }
    }
    char text[32];
    // The formatter's result says how far the text reaches, so the string does not depend on a
    // terminator in the buffer.
    EXPECT_EQ(std::string(text, FormatHttpDate(784111777, text)), "Sun, 06 Nov 1994 08:49:37 GMT");
}

// A 20-byte file last modified at 784111777 (Sun, 06 Nov 1994 08:49:37 GMT): its tag is
// "2ebc98a1-14".
TEST(AnswerFileRequest, FollowsValidatorsThenRanges)
{
    // The tag is the time and the size in hexadecimal: 784111777 is 2ebc98a1 and 20 is 14. The
    // quotes are part of it.
    const std::string etag = "\"2ebc98a1-14\"";
    const std::string at = "Sun, 06 Nov 1994 08:49:37 GMT";
    // One second either way is the smallest step an HTTP date can express, so these two catch a
    // comparison that is off at its edge.
    const std::string before = "Sun, 06 Nov 1994 08:49:36 GMT";
    const std::string after = "Sun, 06 Nov 1994 08:49:38 GMT";
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        off_t offset, length;
        const char* content_range;  // "" when none
    };
    // With 20 bytes the last position is 19: "10-99" is cut to 10-19, and "-50" covers the whole
    // file but stays a 206. Ranges that are well formed but all past the end give 416; malformed
    // ones are ignored and give 200. Weak tags satisfy If-None-Match but neither If-Match nor
    // If-Range. An If-Range date must equal the file's time, and a stale one discards the range
    // before it is judged, so "90-" then gives 200.
    const Case cases[] = {
        {"no conditions", {}, 200, 0, 20, ""},
        {"first bytes", {{"Range", "bytes=0-9"}}, 206, 0, 10, "bytes 0-9/20"},
        {"open end", {{"Range", "bytes=15-"}}, 206, 15, 5, "bytes 15-19/20"},
        {"suffix", {{"Range", "bytes=-5"}}, 206, 15, 5, "bytes 15-19/20"},
        {"suffix longer than the file", {{"Range", "bytes=-50"}}, 206, 0, 20, "bytes 0-19/20"},
        {"end past the file", {{"Range", "bytes=10-99"}}, 206, 10, 10, "bytes 10-19/20"},
        {"last byte", {{"Range", "bytes=19-19"}}, 206, 19, 1, "bytes 19-19/20"},
        {"huge end", {{"Range", "bytes=1-99999999999999999999999"}}, 206, 1, 19, "bytes 1-19/20"},
        {"unit in capitals, spaces", {{"Range", " Bytes= 2-3 "}}, 206, 2, 2, "bytes 2-3/20"},
        {"one satisfiable of two", {{"Range", "bytes=0-1,50-60"}}, 206, 0, 2, "bytes 0-1/20"},
        {"start past the end", {{"Range", "bytes=20-"}}, 416, 0, 0, "bytes */20"},
        {"empty suffix", {{"Range", "bytes=-0"}}, 416, 0, 0, "bytes */20"},
        {"none satisfiable", {{"Range", "bytes=30-40,50-"}}, 416, 0, 0, "bytes */20"},
        {"several ranges: the whole file", {{"Range", "bytes=0-1,5-6"}}, 200, 0, 20, ""},
        {"other unit", {{"Range", "items=0-1"}}, 200, 0, 20, ""},
        {"end before start", {{"Range", "bytes=5-2"}}, 200, 0, 20, ""},
        {"not a range", {{"Range", "bytes=abc"}}, 200, 0, 20, ""},
        {"no range at all", {{"Range", "bytes="}}, 200, 0, 20, ""},
        {"If-Range tag matches",
         {{"Range", "bytes=0-1"}, {"If-Range", etag}},
         206,
         0,
         2,
         "bytes 0-1/20"},
        {"If-Range tag differs", {{"Range", "bytes=0-1"}, {"If-Range", "\"x\""}}, 200, 0, 20, ""},
        {"If-Range weak tag", {{"Range", "bytes=0-1"}, {"If-Range", "W/" + etag}}, 200, 0, 20, ""},
        {"If-Range date matches",
         {{"Range", "bytes=0-1"}, {"If-Range", at}},
         206,
         0,
         2,
         "bytes 0-1/20"},
        {"If-Range later date", {{"Range", "bytes=0-1"}, {"If-Range", after}}, 200, 0, 20, ""},
        {"If-Range stale and unsatisfiable",
         {{"Range", "bytes=90-"}, {"If-Range", "\"x\""}},
         200,
         0,
         20,
         ""},
        {"If-None-Match matches", {{"If-None-Match", etag}}, 304, 0, 0, ""},
        {"If-None-Match weakly", {{"If-None-Match", "W/" + etag}}, 304, 0, 0, ""},
        {"If-None-Match in a list", {{"If-None-Match", "\"a\", " + etag}}, 304, 0, 0, ""},
        {"If-None-Match over two lines",
         {{"If-None-Match", "\"a\""}, {"If-None-Match", etag}},
         304,
         0,
         0,
         ""},
        {"If-None-Match star", {{"If-None-Match", "*"}}, 304, 0, 0, ""},
        {"If-None-Match differs", {{"If-None-Match", "\"a\""}}, 200, 0, 20, ""},
        {"If-Modified-Since same time", {{"If-Modified-Since", at}}, 304, 0, 0, ""},
        {"If-Modified-Since later", {{"If-Modified-Since", after}}, 304, 0, 0, ""},
        {"If-Modified-Since earlier", {{"If-Modified-Since", before}}, 200, 0, 20, ""},
        {"If-Modified-Since not a date", {{"If-Modified-Since", "soon"}}, 200, 0, 20, ""},
        {"If-None-Match differs wins over the date",
         {{"If-None-Match", "\"a\""}, {"If-Modified-Since", after}},
         200,
         0,
         20,
         ""},
        {"304 before the range", {{"If-None-Match", etag}, {"Range", "bytes=0-1"}}, 304, 0, 0, ""},
        {"If-Match matches",
         {{"If-Match", etag}, {"Range", "bytes=0-1"}},
         206,
         0,
         2,
         "bytes 0-1/20"},
        {"If-Match differs", {{"If-Match", "\"a\""}}, 412, 0, 0, ""},
        {"If-Match weak", {{"If-Match", "W/" + etag}}, 412, 0, 0, ""},
        {"If-Unmodified-Since earlier", {{"If-Unmodified-Since", before}}, 412, 0, 0, ""},
        {"If-Unmodified-Since same", {{"If-Unmodified-Since", at}}, 200, 0, 20, ""},
    };
    // Made up without a file on disk: the answer follows from size, time and type alone, so no
    // descriptor is needed.
    StaticFile file;
    file.size = 20;
    file.mtime = 784111777;
    file.content_type = "text/plain";
    for (const Case& c : cases) {
        FileConditions conditions;
        // Headers are added one line at a time, as they would arrive. A repeated If-None-Match has
        // to join the earlier one: if either line replaced or hid the other, the case over two
        // lines could miss its 304.
        for (const auto& [name, value] : c.headers)
            AddFileCondition(conditions, name, value);
        FileAnswer a = AnswerFileRequest(file, conditions);
        EXPECT_EQ(a.status, c.status) << c.what;
        // The line end is part of the search, so "Content-Length: 2" is not found in
        // "Content-Length: 20".
        auto has = [&a](const std::string& line) {
            return a.headers.find(line + "\r\n") != std::string::npos;
        };
        // Offset and length are compared just where a body is sent; the zeros in the table for
        // other statuses are not checked.
        if (c.status == 200 || c.status == 206) {
            EXPECT_EQ(a.offset, c.offset) << c.what;
            EXPECT_EQ(a.length, c.length) << c.what;
            EXPECT_TRUE(has("Content-Length: " + std::to_string(c.length))) << c.what;
            EXPECT_TRUE(has("Content-Type: text/plain")) << c.what;
            EXPECT_TRUE(has("Accept-Ranges: bytes")) << c.what;
        }
        // A 304 repeats the tag and the date, so that a client can refresh the copy it holds.
        if (c.status == 200 || c.status == 206 || c.status == 304) {
            EXPECT_TRUE(has("ETag: " + etag)) << c.what;
            EXPECT_TRUE(has("Last-Modified: " + at)) << c.what;
        }
        if (c.status == 412) {
            EXPECT_EQ(a.headers, "") << c.what;
        }
        // An empty string begins with its terminator and so reads as false: the case then demands
        // that no Content-Range appears, also for a 200 that ignored a range.
        if (*c.content_range) {
            EXPECT_TRUE(has(std::string("Content-Range: ") + c.content_range)) << c.what;
        } else {
            EXPECT_EQ(a.headers.find("Content-Range"), std::string::npos) << c.what;
        }
        // Compares two truths, so it fails both when a 200 or 206 lacks the length and when a 304,
        // 412 or 416 carries one.
        EXPECT_EQ(a.headers.find("Content-Length") != std::string::npos,
                  c.status == 200 || c.status == 206)
            << c.what;
    }
}

TEST(AnswerFileRequest, EmptyFileHasNoSatisfiableRange)
{
    StaticFile file;
    file.content_type = "text/plain";
    for (const char* range : {"bytes=0-", "bytes=-1", "bytes=0-0"}) {
        FileConditions conditions;
        conditions.range = range;
        FileAnswer a = AnswerFileRequest(file, conditions);
        EXPECT_EQ(a.status, 416) << range;
        // Compared as a whole: a 416 carries this one line and neither a tag, a date nor a type.
        EXPECT_EQ(a.headers, "Content-Range: bytes */0\r\n") << range;
    }
}

}  // namespace
}  // namespace quorvhost::http
