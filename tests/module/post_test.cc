// POSTs, Reset and Fetch through the module's entry point, and many processes sharing one post
// log at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fake_host.h"
#include "temp_dir.h"

namespace quorvtest {
namespace {

// Ten characters of right-aligned count and a line feed, 11 bytes in all. The record offsets
// computed below start from that 11.
const char kNewLog[] = "         0\n";
// By the expectations below, dir=12 becomes dir00012, and class=1 with num=3 becomes class1_3, so
// this form names file_set/dir00012/class1_3 under the root.
const char kForm[] = "urlroot=/file_set/&dir=12&class=1&num=3&client=7";

// An empty cookie leaves all_http as Request sets it up, so a test can send a POST that carries no
// cookie line.
Request Post(const std::string& body, const std::string& cookie = "")
{
    Request r;
    r.method = "POST";
    r.body = body;
    if (!cookie.empty())
        r.all_http = CookieLine(cookie);
    return r;
}

Request Get(const std::string& query, const std::string& cookie = "")
{
    Request r;
    r.query = query;
    if (!cookie.empty())
        r.all_http = CookieLine(cookie);
    return r;
}

// getline drops the line feed and also returns a last piece that has none, so the result cannot
// show whether the text ended in a line feed.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The columns of a record line, split at blanks.
std::vector<std::string> Columns(const std::string& line)
{
    // Extraction skips runs of blanks, so the padding of right-aligned numbers vanishes. A blank
    // inside a path would split it in two and shift the columns after it.
    std::vector<std::string> cols;
    std::istringstream in(line);
    for (std::string c; in >> c;)
        cols.push_back(c);
    return cols;
}

TEST(Post, LogsTheFormAndAnswersWithTheFileAndTheUserCookie)
{
    TempDir root;
    root.Write("post.log", kNewLog);
    root.Write("file_set/dir00012/class1_3", "<p>class 1_3</p>\n");
    Request chunked = Post(kForm, "user_id=10012");
    // The form is 48 bytes long, while available and the two chunks account for 25. Since num=3
    // starts at offset 34, the right file is served below only if the module goes on collecting
    // the body past those pieces.
    chunked.available = 5;
    chunked.read_chunks = {10, 10};
    auto rs = RunScenario(root.path(), {chunked, Post("dir=1", "user_id=10012")});
    ASSERT_EQ(rs.size(), 2u);

    const Response& ok = rs[0];
    EXPECT_EQ(ok.status, 1u);
    EXPECT_EQ(ok.Body(), PageHead("") + "<p>class 1_3</p>\n" + kTrailer);
    ASSERT_EQ(ok.headers.size(), 2u);
    EXPECT_EQ(ok.headers[1].text, "Set-Cookie: my_cookie=10012");

    const Response& refused = rs[1];
    // Fields absent from the form are reported as 0 and the root as empty. The user cookie is
    // still answered, but nothing is logged: the count read below stays at 1.
    EXPECT_EQ(refused.Body(), PageHead("") +
                                  "Incorrect POST Input: 'dir=1', UrlRoot = ,dir='1', class='0', "
                                  "num='0', client='0', #input=4\n" +
                                  kTrailer);
    ASSERT_EQ(refused.headers.size(), 2u);
    EXPECT_EQ(refused.headers[1].text, "Set-Cookie: my_cookie=10012");

    auto lines = Lines(root.Read("post.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "         1");
    auto cols = Columns(lines[1]);
    ASSERT_EQ(cols.size(), 10u);
    EXPECT_EQ(cols[0], "1");
    EXPECT_EQ(cols[2], cols[8]);  // the writer's process id, twice
    // An exact match needs a root path without blanks, and short enough for the file-name column,
    // which the next test takes as 60 characters. The part after the root uses 27 of them.
    EXPECT_EQ(cols[7], root.path() + "/file_set/dir00012/class1_3");
    EXPECT_EQ(cols[9], "10012");
}

// The urlroot value is joined to the document root as it stands; what that names is checked as
// for a GET, after the record has been logged. A control byte in it is shown as "?" in the log
// only.
TEST(Post, BuiltPathIsCheckedAgainstTheDocumentRootAfterTheRecordIsLogged)
{
    TempDir root;
    root.Write("post.log", kNewLog);
    const std::string r = root.path();
    struct Case {
        std::string urlroot;
        std::string page;    // after the page head
        std::string column;  // the start of the log's file-name column
    };
    // The first root climbs out through "..". The empty one yields the root's own name run
    // together with "dir00001", a sibling of the root, so it is refused too. The third stays
    // inside, passes the check and fails only at the open, hence the different error text.
    const std::vector<Case> cases = {
        {"/../../etc/",
         "Error opening file '" + r + "/../../etc/dir00001/class0_0': Permission denied",
         r + "/../../etc/dir00001/class0_0"},
        {"", "Error opening file '" + r + "dir00001/class0_0': Permission denied",
         r + "dir00001/class0_0"},
        {"/a\nb/",
         "Error opening file '" + r + "/a\nb/dir00001/class0_0': No such file or directory",
         r + "/a?b/dir00001/class0_0"},
    };
    std::vector<Request> requests;
    for (const Case& c : cases)
        requests.push_back(Post("urlroot=" + c.urlroot + "&dir=1&class=0&num=0&client=0"));
    auto rs = RunScenario(r, requests);
    ASSERT_EQ(rs.size(), cases.size());
    std::string log = root.Read("post.log");
    // Three cases give 11 + 139 * 3 = 428 bytes, so refused paths are logged as well, and the line
    // feed inside the third root does not change its record's length.
    ASSERT_EQ(log.size(), 11 + 139 * cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rs[i].Body(), PageHead("") + cases[i].page + kTrailer);
        std::string column = cases[i].column.substr(0, 60);
        // The file-name column starts 56 bytes into a record. For the second case that is 11 + 139
        // + 56 = 206. Just the first 60 characters are compared, as a longer path does not fit the
        // column.
        EXPECT_EQ(log.substr(11 + 139 * i + 56, column.size()), column);
    }
}

// The file to serve exists, so its absence from the page shows that a failed log write ends the
// request before the file is read. The request has no cookie, which is answered as my_cookie=0.
TEST(Post, MissingLogIsReportedAndNoFileIsServed)
{
    TempDir root;
    root.Write("file_set/dir00012/class1_3", "never served");
    auto rs = RunScenario(root.path(), {Post(kForm)});
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].Body(), PageHead("") + "Error writing log file '" + root.path() +
                                "/post.log': No such file or directory\n" + kTrailer);
    ASSERT_EQ(rs[0].headers.size(), 2u);
    EXPECT_EQ(rs[0].headers[1].text, "Set-Cookie: my_cookie=0");
}

// A generator that records its argument vector, NUL-separated, in <itself>.args.
const char kFakeGenerator[] = "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > \"$0.args\"\n";

// Builds the same bytes as the fake generator's printf: a NUL after each argument, the last
// included. Arguments that were wrongly joined or split therefore compare unequal.
std::string Args(const std::vector<std::string>& argv)
{
    std::string all;
    for (const std::string& a : argv)
        all += a + '\0';
    return all;
}

TEST(Reset, RunsTheGeneratorsStartsANewLogAndSetsReread)
{
    TempDir root;
    // Both names get the same script, which must be executable to be run. It derives its output
    // name from $0, so the two runs record into separate files.
    for (const char* name : {"profmake", "spotmake"})
        chmod(root.Write(name, kFakeGenerator).c_str(), 0755);
    // The old log holds one full 139-byte record, so the comparison with kNewLog below proves that
    // Reset replaces the log and does not append to it.
    root.Write("post.log", "         1\n" + std::string(138, 'r') + "\n");
    // maxload reaches profmake as -n, pttime reaches spotmake as -e, and maxthread goes to both as
    // -t. The exp pair is split at its comma into two arguments. The urlroot loses its scheme and
    // host and is put under the document root with a closing slash.
    const std::string query =
        "command/Reset?maxload=5&pttime=60&maxthread=8&exp=-10,600&urlroot=http://h/file_set";
    InChild(root.path(), [&](Module& m) {
        Response reset = Serve(m, Get(query, "user_id=10003"));
        EXPECT_EQ(reset.Body(),
                  PageHead(query) + "UrlRoot saved as " + root.path() + "/file_set/\n" + kTrailer);
        ASSERT_EQ(reset.headers.size(), 2u);
        EXPECT_EQ(reset.headers[1].text, "Set-Cookie: user_id=10003");
        EXPECT_EQ(*m.reread, 1);
        EXPECT_EQ(root.Read("post.log"), kNewLog);
        const std::string r = root.path();
        // The files are read as soon as Serve has returned, so the module has to wait for both
        // generators before it answers.
        EXPECT_EQ(root.Read("profmake.args"),
                  Args({r + "/profmake", "-C", r, "-n", "5", "-t", "8"}));
        EXPECT_EQ(root.Read("spotmake.args"),
                  Args({r + "/spotmake", "-C", r, "-e", "60", "-t", "8", "-10", "600"}));

        // With no arguments at all, each value is printed as (null) in the page.
        Response missing = Serve(m, Get("command/Reset"));
        EXPECT_EQ(missing.Body(), PageHead("command/Reset") +
                                      "Missing an arg: Found maxload=(null) pttime=(null) "
                                      "maxthread=(null) exp=(null),(null), urlroot=(null)" +
                                      kTrailer);
    });
}

TEST(Fetch, AnswersTheLogWithoutACookie)
{
    TempDir root;
    root.Write("post.log", kNewLog);
    root.Write("file_set/dir00012/class1_3", "x");
    auto rs = RunScenario(root.path(), {Post(kForm), Get("command/Fetch", "user_id=10003")});
    ASSERT_EQ(rs.size(), 2u);
    const Response& fetch = rs[1];
    // Read after both requests, and still equal to what Fetch answered, so fetching leaves the log
    // as it was.
    std::string log = root.Read("post.log");
    EXPECT_EQ(fetch.status, 1u);
    EXPECT_EQ(fetch.Body(), PageHead("command/Fetch") + log + kTrailer);
    ASSERT_EQ(fetch.headers.size(), 1u);
    EXPECT_EQ(fetch.headers[0].text, "Content-Type: text/html\nContent-Length: " +
                                         std::to_string(fetch.Body().size()) + "\n\n");
}

TEST(Fetch, MissingLogIsAnsweredWithTheErrorPage)
{
    TempDir root;
    auto rs = RunScenario(root.path(), {Get("command/Fetch", "user_id=10003")});
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].Body(), PageHead("command/Fetch") + "Error opening log file '" + root.path() +
                                "/post.log': No such file or directory\n" + kTrailer);
    ASSERT_EQ(rs[0].headers.size(), 1u);
}

// Checks a fetched log: a header with the count, then complete records numbered 1 to k in
// order, with k not above the count. Returns k, or -1 after a failure.
int CheckLog(const std::string& log)
{
    EXPECT_GE(log.size(), 11u);
    // EXPECT_GE does not stop the function, so this return is what keeps the fixed offsets below
    // within the string. A log of 150 bytes passes, being 11 + 139, and one of 151 does not.
    if (log.size() < 11 || (log.size() - 11) % 139 != 0) {
        ADD_FAILURE() << "log of " << log.size() << " bytes is not a header and whole records";
        return -1;
    }
    EXPECT_EQ(log[10], '\n');
    int count = std::stoi(log.substr(0, 10));
    int k = static_cast<int>((log.size() - 11) / 139);
    for (int i = 0; i < k; i++) {
        std::string line = log.substr(11 + 139 * static_cast<size_t>(i), 139);
        // The last byte, index 138, must be a line feed and also the first one found, which rules
        // out a line feed inside the record. stoi skips the padding blanks before the number.
        if (line.back() != '\n' || std::stoi(line.substr(0, 10)) != i + 1 ||
            line.find('\n') != 138) {
            ADD_FAILURE() << "record " << i + 1 << " is broken: " << line;
            return -1;
        }
    }
    EXPECT_GE(count, k);
    return k;
}

constexpr int kWriters = 8;
constexpr int kPostsEach = 500;
// 8 * 500 = 4000. ExpectAllRecords spells this total out as the header text, so a change to either
// factor has to be made there too.
constexpr int kTotal = kWriters * kPostsEach;

// Posts one unchanged request over and over. The client number tells this writer's records apart
// in the log. It stops at the first bad answer, so one fault is not reported hundreds of times.
void PostMany(Module& m, int client)
{
    Request r = Post("urlroot=/file_set/&dir=12&class=1&num=3&client=" + std::to_string(client),
                     "user_id=10001");
    for (int i = 0; i < kPostsEach; i++) {
        Response resp = Serve(m, r);
        if (resp.Body().find("<p>ok</p>") == std::string::npos) {
            ADD_FAILURE() << "POST " << i << " answered " << resp.Body();
            return;
        }
    }
}

void ExpectAllRecords(const TempDir& root)
{
    std::string log = root.Read("post.log");
    EXPECT_EQ(CheckLog(log), kTotal);
    // CheckLog accepts a count above the number of records, so the exact header is compared
    // separately.
    EXPECT_EQ(log.substr(0, 11), "      4000\n");
    // Every writer's records are all there.
    std::map<std::string, int> per_client;
    // Column 6 holds the client number. Consecutive numbering alone would not notice one writer's
    // record lost and another's logged twice; 500 for each of the 8 clients does.
    for (size_t at = 11; at + 139 <= log.size(); at += 139)
        per_client[Columns(log.substr(at, 139))[6]]++;
    ASSERT_EQ(per_client.size(), static_cast<size_t>(kWriters));
    for (const auto& [client, n] : per_client)
        EXPECT_EQ(n, kPostsEach) << "client " << client;
}

TEST(PostLogConcurrency, EightProcessesPostingAtOnceLeaveEveryRecordNumberedInOrder)
{
    TempDir root;
    root.Write("post.log", kNewLog);
    root.Write("file_set/dir00012/class1_3", "<p>ok</p>\n");
    InChildren(root.path(), kWriters, [](Module& m, int i) { PostMany(m, i); });
    ExpectAllRecords(root);
}

TEST(PostLogConcurrency, FetchWhileProcessesPostSeesOnlyWholeRecordsInOrder)
{
    TempDir root;
    root.Write("post.log", kNewLog);
    root.Write("file_set/dir00012/class1_3", "<p>ok</p>\n");
    const std::string head = PageHead("command/Fetch");
    // One process more than the writers: indexes 0 to 7 post, and index 8 runs the fetch loop.
    InChildren(root.path(), kWriters + 1, [&](Module& m, int i) {
        if (i < kWriters) {
            PostMany(m, i);
            return;
        }
        // Fetch until the last record is in, within a bound.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
        int fetches = 0, seen = 0;
        // Ends once all 4000 records have been seen or 40 seconds have passed. In the second case
        // the check after the loop fails and the test does not hang.
        while (seen < kTotal && std::chrono::steady_clock::now() < deadline) {
            Response r = Serve(m, Get("command/Fetch"));
            std::string body = r.Body();
            fetches++;
            ASSERT_EQ(r.headers.size(), 1u);
            ASSERT_EQ(r.headers[0].text, "Content-Type: text/html\nContent-Length: " +
                                             std::to_string(body.size()) + "\n\n");
            ASSERT_EQ(body.substr(0, head.size()), head);
            // 23 is the length of the trailer, here and in the next cut. What remains between head
            // and trailer is the bare log.
            ASSERT_EQ(body.substr(body.size() - 23), kTrailer);
            int k = CheckLog(body.substr(head.size(), body.size() - head.size() - 23));
            // The log may grow between fetches but not shrink. Because seen starts at 0, a -1 from
            // CheckLog fails here as well and leaves the loop.
            ASSERT_GE(k, seen);
            seen = k;
        }
        EXPECT_EQ(seen, kTotal) << "after " << fetches << " fetches";
    });
    ExpectAllRecords(root);
}

}  // namespace
}  // namespace quorvtest
