// Static files over real sockets as a client sees them: validators and 304, byte ranges and
// If-Range, the folder redirect, HEAD with GET's headers, and a worker out of descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_host.h"
#include "host_process.h"
#include "temp_dir.h"

namespace quorvtest {
namespace {

// Starts a one-worker host for each test, over a temporary folder whose main file has known bytes
// and a known modification time, so that answers can be compared with fixed strings. The table
// test sends every row as GET and as HEAD, each on a new connection, and follows it with a plain
// request on that connection. The other tests fetch a range of nearly 3 MB and lower the running
// worker's descriptor limit. Files shared by the tests must be in place and stamped before the
// host starts; the large one is added while it runs.
class StaticFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Twenty bytes, each different from the others, so the last valid offset is 19 and a body
        // shows exactly which offsets were sent.
        root_.Write("data/f.txt", "0123456789abcdefghij");
        root_.Write("empty", "");
        // The space in the folder's name makes a target that must be written with %20, for the
        // redirect that has to keep the escape.
        root_.Write("a b/x", "x");
        // A fixed modification time, so that the tag and the dates below are known.
        struct timespec times[2] = {{784111777, 0}, {784111777, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (root_.path() + "/data/f.txt").c_str(), times, 0), 0);
        ASSERT_TRUE(host_.Start(
            {"--docroot", root_.path(), "--module", SCRIPTED_MODULE_PATH, "--workers", "1"}));
    }

    // Declared before the host so that it is destroyed after it: members go in reverse order, and
    // the folder outlives the server that serves from it.
    TempDir root_;
    HostProcess host_;
};

// The modification time and the size, both in hexadecimal: 784111777 is 2ebc98a1 and 20 bytes are
// 14. A change to the file's content length or to the time set in SetUp changes this tag.
constexpr const char* kTag = "\"2ebc98a1-14\"";
// The same second, 784111777, written as an HTTP date.
constexpr const char* kModified = "Sun, 06 Nov 1994 08:49:37 GMT";

TEST_F(StaticFileTest, ValidatorsRangesAndRedirectsAsNginxAnswersThem)
{
    struct Case {
        const char* what;
        std::string target;
        // Raw header lines, each ending in its own CRLF, since the request builder adds just the
        // blank line after them.
        std::string headers;
        int status;
        std::string body;           // checked for 200 and 206
        std::string content_range;  // "" when none is wanted
        std::string location;       // "" when none is wanted
    };
    const std::string tag = kTag, modified = kModified;
    const std::string whole = "0123456789abcdefghij";
    // Both ends of a range count, so 0-9 is ten bytes; the suffix -5 starts at 20 - 5 = 15, and
    // 20- begins one past the last byte, hence 416 with the bare size. A stale If-Range drops the
    // range and gives 200, while a failed If-Match gives 412. The //data row matters because a
    // Location of //data/ would be taken by a client as a host named data.
    const Case cases[] = {
        {"plain GET", "/data/f.txt", "", 200, whole, "", ""},
        {"range a-b", "/data/f.txt", "Range: bytes=0-9\r\n", 206, "0123456789", "bytes 0-9/20", ""},
        {"range a-", "/data/f.txt", "Range: bytes=15-\r\n", 206, "fghij", "bytes 15-19/20", ""},
        {"range -n", "/data/f.txt", "Range: bytes=-5\r\n", 206, "fghij", "bytes 15-19/20", ""},
        {"range past the end", "/data/f.txt", "Range: bytes=20-\r\n", 416, "", "bytes */20", ""},
        {"range of an empty file", "/empty", "Range: bytes=0-\r\n", 416, "", "bytes */0", ""},
        // nginx answers these with multipart/byteranges; the whole file is the other sound form.
        {"several ranges", "/data/f.txt", "Range: bytes=0-1,4-5\r\n", 200, whole, "", ""},
        {"If-Range with the tag", "/data/f.txt", "Range: bytes=1-2\r\nIf-Range: " + tag + "\r\n",
         206, "12", "bytes 1-2/20", ""},
        {"If-Range with the date", "/data/f.txt",
         "Range: bytes=1-2\r\nIf-Range: " + modified + "\r\n", 206, "12", "bytes 1-2/20", ""},
        {"If-Range stale", "/data/f.txt", "Range: bytes=1-2\r\nIf-Range: \"old\"\r\n", 200, whole,
         "", ""},
        {"If-None-Match", "/data/f.txt", "If-None-Match: " + tag + "\r\n", 304, "", "", ""},
        {"If-None-Match other", "/data/f.txt", "If-None-Match: \"old\"\r\n", 200, whole, "", ""},
        {"If-Modified-Since", "/data/f.txt", "If-Modified-Since: " + modified + "\r\n", 304, "", "",
         ""},
        {"If-Modified-Since earlier", "/data/f.txt",
         "If-Modified-Since: Sat, 05 Nov 1994 08:49:37 GMT\r\n", 200, whole, "", ""},
        {"If-Match other", "/data/f.txt", "If-Match: \"old\"\r\n", 412, "", "", ""},
        {"folder without its slash", "/data", "", 301, "", "", "/data/"},
        {"query kept", "/data?a=1", "", 301, "", "", "/data/?a=1"},
        {"escapes kept", "/a%20b", "", 301, "", "", "/a%20b/"},
        {"no host in the Location", "//data", "", 301, "", "", "/data/"},
        {"folder with its slash", "/data/", "", 403, "", "", ""},
        {"file named as a folder", "/data/f.txt/", "", 404, "", "", ""},
    };
    for (const Case& c : cases) {
        HttpResponse get, head;
        for (bool is_head : {false, true}) {
            // Built by hand so that the target reaches the server exactly as the row spells it,
            // double slash and escapes included.
            std::string request = std::string(is_head ? "HEAD " : "GET ") + c.target +
                                  " HTTP/1.1\r\nHost: x\r\n" + c.headers + "\r\n";
            HttpClient client(host_.port());
            HttpResponse& r = is_head ? head : get;
            ASSERT_TRUE(client.Send(request)) << c.what;
            ASSERT_TRUE(client.Read(r, is_head)) << c.what;
            // The connection serves on after each of these answers.
            HttpResponse next;
            // Also a check of the framing: body bytes sent after a HEAD or a 304, or a wrong
            // length, would be read as the start of this next answer.
            ASSERT_TRUE(client.Send(Get("/empty")));
            ASSERT_TRUE(client.Read(next)) << c.what;
            EXPECT_EQ(next.status, 200) << c.what;
        }
        EXPECT_EQ(get.status, c.status) << c.what;
        // The bodies of redirects and errors are left unchecked; their rows hold an empty string
        // there.
        if (c.status == 200 || c.status == 206) {
            EXPECT_EQ(get.body, c.body) << c.what;
            EXPECT_EQ(get.Header("Accept-Ranges"), "bytes") << c.what;
        }
        if (c.status == 200 || c.status == 206 || c.status == 304) {
            if (c.target != "/empty") {
                EXPECT_EQ(get.Header("ETag"), tag) << c.what;
                EXPECT_EQ(get.Header("Last-Modified"), modified) << c.what;
            }
        }
        if (c.status == 304) {
            EXPECT_FALSE(get.HasHeader("Content-Length")) << c.what;
            EXPECT_FALSE(get.HasHeader("Content-Type")) << c.what;
        }
        // Compared for every row, so a range or redirect header that turns up where none is wanted
        // fails too.
        EXPECT_EQ(get.Header("Content-Range"), c.content_range) << c.what;
        EXPECT_EQ(get.Header("Location"), c.location) << c.what;
        // HEAD: the very same header lines, but Date.
        auto without_date = [](const HttpResponse& r) {
            // Keeps names, values and order, so HEAD must also announce the Content-Length of the
            // body it leaves out. Date is dropped because the two requests may fall in different
            // seconds.
            std::vector<std::pair<std::string, std::string>> lines;
            for (const auto& h : r.headers)
                if (h.first != "Date")
                    lines.push_back(h);
            return lines;
        };
        EXPECT_EQ(head.status_line, get.status_line) << c.what;
        EXPECT_EQ(without_date(head), without_date(get)) << c.what;
    }
}

TEST_F(StaticFileTest, LargeRangeIsSentWhole)
{
    std::string big;
    // The pattern repeats every 23 bytes, which shares no factor with a power of two, so a block
    // of such a size lost or sent twice shifts the letters after it.
    for (int i = 0; i < (3 << 20); i++)
        big += static_cast<char>('a' + i % 23);
    root_.Write("big", big);
    HttpResponse r = Fetch(host_.port(), Get("/big", "Range: bytes=1000-2999999\r\n"));
    ASSERT_EQ(r.status, 206);
    EXPECT_EQ(r.Header("Content-Range"), "bytes 1000-2999999/" + std::to_string(big.size()));
    // 2999999 - 1000 + 1 = 2999000 bytes. Comparing inside EXPECT_TRUE keeps a failure from
    // printing megabytes of both strings.
    EXPECT_TRUE(r.body == big.substr(1000, 2999000)) << "the part differs";
}

TEST_F(StaticFileTest, WorkerOutOfDescriptorsAnswers503)
{
    // The connection is opened before the limit drops and used throughout, since accepting a new
    // one would itself need a free descriptor.
    HttpClient client(host_.port());
    HttpResponse r;
    ASSERT_TRUE(client.Send(Get("/data/f.txt")));
    ASSERT_TRUE(client.Read(r));
    ASSERT_EQ(r.status, 200);
    // No descriptor is left for the worker to open a file with: its limit is set to the
    // lowest descriptor number it has free.
    pid_t worker = host_.Workers().at(0);
    // Lists the worker's descriptors from outside; the one opened for this listing belongs to the
    // test process and does not disturb the set.
    auto open_now = [worker] {
        std::set<rlim_t> numbers;
        for (const auto& entry :
             std::filesystem::directory_iterator("/proc/" + std::to_string(worker) + "/fd"))
            numbers.insert(std::stoul(entry.path().filename().string()));
        return numbers;
    };
    // The file of the answer just read may not be closed yet: wait until the set holds still.
    std::set<rlim_t> numbers = open_now();
    // Gives up waiting after 50 rounds of 20 ms, about a second, and goes on with the last set
    // seen.
    for (int i = 0; i < 50; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::set<rlim_t> again = open_now();
        if (again == numbers)
            break;
        numbers = again;
    }
    rlim_t lowest_free = 0;
    // With 0, 1, 2, 3 and 5 open this stops at 4. A new descriptor takes the lowest free number,
    // which must be below the limit, so a limit of 4 makes the next open fail while 5 stays
    // usable.
    while (numbers.count(lowest_free))
        lowest_free++;
    struct rlimit old_limit, limit{lowest_free, lowest_free};
    ASSERT_EQ(prlimit(worker, RLIMIT_NOFILE, nullptr, &old_limit), 0);
    // Lowers just the soft limit: a process without privilege could not raise the hard one again
    // when the old values are put back.
    limit.rlim_max = old_limit.rlim_max;
    ASSERT_EQ(prlimit(worker, RLIMIT_NOFILE, &limit, nullptr), 0);
    ASSERT_TRUE(client.Send(Get("/data/f.txt")));
    ASSERT_TRUE(client.Read(r));
    EXPECT_EQ(r.status, 503);
    // The refusal must leave the connection open, as the request after the limit is restored goes
    // over it.
    EXPECT_EQ(r.Header("Connection"), "keep-alive");
    ASSERT_EQ(prlimit(worker, RLIMIT_NOFILE, &old_limit, nullptr), 0);
    ASSERT_TRUE(client.Send(Get("/data/f.txt")));
    ASSERT_TRUE(client.Read(r));
    EXPECT_EQ(r.status, 200);
}

}  // namespace
}  // namespace quorvtest
