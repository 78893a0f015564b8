// The module behind quorvhost over real sockets: the module's jobs answered through HTTP, over a
// document root that quorvkit builds in a temporary folder.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_host.h"
#include "host_process.h"
#include "temp_dir.h"
#include "text_shape.h"

namespace quorvtest {
namespace {

// Checks the module's answers against pages put together from the same files on disk. SetUp has
// quorvkit build a document root, then a test calls StartHost, sends requests to /quorvext and
// compares the body with Page(), which wraps the expected text in the page's head and trailer.
// File() supplies that text and also reads post.log, so effects on disk are checked as well as
// answers. StartHost has to run before host_.port() is used.
class ModuleJobsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Paths in error texts and in post.log are compared with root_path_ letter for letter, so
        // links in the temporary folder's path are resolved first. "/root" is added afterwards
        // because canonical needs an existing path, and init has yet to create this one.
        root_path_ = std::filesystem::canonical(dir_.path()).string() + "/root";
        std::string out, err;
        // Two directories give dir00000 and dir00001; kForm asks for dir=1 and so needs the
        // second.
        ASSERT_EQ(RunProgram({QUORVKIT_PATH, "init", root_path_, "--dirs", "2"}, out, err), 0)
            << err;
        dir_.Write("root/secret", "outside the file set\n");
    }
    void StartHost(int workers = 2)
    {
        ASSERT_TRUE(host_.Start({"--docroot", root_path_, "--module", QUORVEXT_MODULE_PATH,
                                 "--workers", std::to_string(workers)}));
    }
    std::string Page(const std::string& query, const std::string& text) const
    {
        return PageHead(query, "127.0.0.1", "quorvhost/1.0", "/quorvext") + text + kTrailer;
    }
    // Reads at the time of the call, so post.log has to be read after the request that changes it
    // was answered.
    std::string File(const std::string& relative) const { return dir_.Read("root/" + relative); }

    // Declared before host_, so the server object is destroyed first and the folder outlives it.
    TempDir dir_;
    std::string root_path_;
    HostProcess host_;
};

TEST_F(ModuleJobsTest, DynamicGetAnswersTheExactPage)
{
    StartHost();
    struct Case {
        std::string query;
        std::string text;
    };
    // Errors from the module come as the text of a page with status 200. The last query climbs two
    // levels from file_set and so ends one above the root, where access is denied.
    const std::vector<Case> cases = {
        {"/file_set/dir00000/class0_0", File("file_set/dir00000/class0_0")},
        {"/file_set/dir00001/class2_8", File("file_set/dir00001/class2_8")},
        {"", "No query string was set\n"},
        {"/file_set/dir00000/none", "Error opening file '" + root_path_ +
                                        "/file_set/dir00000/none': No such file or directory"},
        {"/file_set/../../etc/hostname",
         "Error opening file '" + root_path_ + "/file_set/../../etc/hostname': Permission denied"},
    };
    HttpClient client(host_.port());
    for (const Case& c : cases) {
        HttpResponse r;
        ASSERT_TRUE(client.Send(Get("/quorvext" + (c.query.empty() ? "" : "?" + c.query))));
        ASSERT_TRUE(client.Read(r)) << c.query;
        EXPECT_EQ(r.status, 200) << c.query;
        EXPECT_EQ(r.body, Page(c.query, c.text)) << c.query;
        EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
        EXPECT_EQ(r.Header("Content-Type"), "text/html");
        EXPECT_FALSE(r.HasHeader("Set-Cookie")) << c.query;
        EXPECT_EQ(r.Header("Connection"), "keep-alive");
    }
}

const char kAdCookieShape[] =
    "found_cookie=Ad_id=#&Ad_weight=#&Expired=0|found_cookie=Ad_id=#&Ad_weight=#&Expired=1";
// Names file_set/dir00001/class1_2 through dir, class and num; client=7 comes back as a field of
// the log record.
const char kForm[] = "urlroot=/file_set/&dir=1&class=1&num=2&client=7";
const char kPostCookie[] = "Cookie: my_cookie=user_id=10003\r\n";

TEST_F(ModuleJobsTest, CookieGetChoosesAnAdAndRewritesThePlaceholders)
{
    StartHost();
    const std::string query = "/file_set/dir00000/class1_3";
    HttpResponse r = Fetch(
        host_.port(), Get("/quorvext?" + query, "Cookie: my_cookie=user_id=10003&last_ad=7\r\n"));
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(HasShape(r.Header("Set-Cookie"), kAdCookieShape)) << r.Header("Set-Cookie");
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    // Same page as without the cookie, except that every placeholder's dummy path now names an
    // ad image.
    std::string file = File("file_set/dir00000/class1_3");
    const std::string dummy = "/file_set/dirNNNNN/classX_Y";
    ASSERT_NE(file.find("<!QUORVADS><IMG SRC=\"" + dummy), std::string::npos)
        << "the kit's file has placeholders";
    std::string expected = Page(query, file);
    // Dummy and real path are both 27 characters long, so rewriting keeps the page's length and an
    // offset in one page holds in the other. The substr calls below rely on this.
    ASSERT_EQ(r.body.size(), expected.size());
    size_t at = 0;
    int rewritten = 0;
    // Copies the path the server chose into the expected page at the same offset, once its shape
    // is checked. The final comparison then covers the rest of the page without knowing which ad
    // was picked.
    while ((at = expected.find(dummy, at)) != std::string::npos) {
        EXPECT_TRUE(HasShape(r.body.substr(at, dummy.size()), "/file_set/dir%%%%%/class%_%"))
            << r.body.substr(at, dummy.size());
        expected.replace(at, dummy.size(), r.body.substr(at, dummy.size()));
        at += dummy.size();
        rewritten++;
    }
    EXPECT_GT(rewritten, 0);
    EXPECT_EQ(r.body, expected);
}

// The ten fields of a post-log record line.
std::vector<std::string> Fields(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    std::string f;
    while (in >> f)
        out.push_back(f);
    return out;
}

TEST_F(ModuleJobsTest, PostIsLoggedAndFetchShowsItsRecord)
{
    StartHost();
    HttpClient client(host_.port());
    HttpResponse r;
    ASSERT_TRUE(client.Send(Post("/quorvext", kForm, kPostCookie)));
    ASSERT_TRUE(client.Read(r));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Set-Cookie"), "my_cookie=10003");
    EXPECT_EQ(r.body, Page("", File("file_set/dir00001/class1_2")));

    ASSERT_TRUE(client.Send(Get("/quorvext?command/Fetch")));
    ASSERT_TRUE(client.Read(r));
    ASSERT_EQ(r.status, 200);
    std::string log = File("post.log");
    EXPECT_EQ(r.body, Page("command/Fetch", log));
    EXPECT_FALSE(r.HasHeader("Set-Cookie"));
    // The log opens with the record count, right-aligned in ten characters, and a newline: nine
    // blanks, "1" and the newline make 11, so the records start at offset 11.
    ASSERT_EQ(log.substr(0, 11), "         1\n");
    std::vector<std::string> f = Fields(log.substr(11));
    ASSERT_EQ(f.size(), 10u) << log;
    EXPECT_EQ(f[0], "1");
    // Fields 3 to 6 repeat the form's dir, class, num and client: 1, 1, 2, 7.
    EXPECT_EQ(f[3], "1");
    EXPECT_EQ(f[4], "1");
    EXPECT_EQ(f[5], "2");
    EXPECT_EQ(f[6], "7");
    EXPECT_EQ(f[7], root_path_ + "/file_set/dir00001/class1_2");
    EXPECT_EQ(f[2], f[8]) << "both process id columns";
    EXPECT_EQ(f[9], "10003");
}

TEST_F(ModuleJobsTest, ResetRunsTheGeneratorsAndStartsAnEmptyLog)
{
    StartHost();
    // Puts a record into the log first; otherwise a count of 0 after the reset would prove
    // nothing.
    HttpResponse r = Fetch(host_.port(), Post("/quorvext", kForm, kPostCookie));
    ASSERT_EQ(r.status, 200);
    auto profiles = std::filesystem::last_write_time(root_path_ + "/User.Personality");
    // The query has a second "?" before its parameters. Of urlroot the path part is kept and
    // placed under the document root, as the saved value below shows.
    r = Fetch(host_.port(),
              Get("/quorvext?command/Reset?maxload=20&pttime=30&maxthread=2&exp=60,120"
                  "&urlroot=http://127.0.0.1:8080/file_set"));
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("UrlRoot saved as " + root_path_ + "/file_set/\n"), std::string::npos)
        << r.body;
    EXPECT_EQ(File("post.log"), "         0\n");
    EXPECT_NE(std::filesystem::last_write_time(root_path_ + "/User.Personality"), profiles)
        << "profmake did not write the user profiles again";
}

TEST_F(ModuleJobsTest, ConcurrentPostsOnFourWorkersAreAllLogged)
{
    StartHost(4);
    ASSERT_EQ(Fetch(host_.port(), Post("/quorvext", kForm, kPostCookie)).status, 200);
    constexpr int kConnections = 64, kPostsEach = 8;
    const int answered = 1 + PostFormsConcurrently(host_.port(), kConnections, kPostsEach);
    EXPECT_EQ(answered, 1 + kConnections * kPostsEach);
    std::string log = File("post.log");
    // Count line and records are checked apart: 1 + 64 * 8 = 513 answered posts need the number
    // 513 and 514 newlines, one of them the count line's. A lost counter update breaks the first
    // check, a lost record the second.
    EXPECT_EQ(std::stoi(log.substr(0, 10)), answered);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), answered + 1);
}

TEST_F(ModuleJobsTest, FileSetIsServedStaticallyBesideTheModule)
{
    StartHost();
    HttpClient client(host_.port());
    HttpResponse r;
    // Four requests go out in one Send before an answer is read, so the answers have to come back
    // in the order of the requests.
    ASSERT_TRUE(client.Send(Get("/file_set/dir00000/class1_2") +
                            Get("/quorvext?/file_set/dir00000/class1_2") +
                            Get("/file_set/../secret") + Get("/file_set/dir00000/class9_9")));
    ASSERT_TRUE(client.Read(r));
    EXPECT_EQ(r.body, File("file_set/dir00000/class1_2"));
    ASSERT_TRUE(client.Read(r));
    EXPECT_EQ(r.body, Page("/file_set/dir00000/class1_2", File("file_set/dir00000/class1_2")));
    ASSERT_TRUE(client.Read(r));
    EXPECT_EQ(r.body, "outside the file set\n") << "a \"..\" that stays below the root is fine";
    ASSERT_TRUE(client.Read(r));
    EXPECT_EQ(r.status, 404);
}

}  // namespace
}  // namespace quorvtest
