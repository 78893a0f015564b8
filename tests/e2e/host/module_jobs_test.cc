// The module behind quorvhost over real sockets: the module's jobs answered through HTTP, over a
// document root that quorvkit builds in a temporary folder.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_host.h"
#include "host_process.h"

namespace quorvtest {
namespace {

class ModuleJobsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_path_ = std::filesystem::canonical(dir_.path()).string() + "/root";
        std::string out, err;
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
    std::string File(const std::string& relative) const { return dir_.Read("root/" + relative); }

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
    const std::vector<Case> cases = {
        {"/file_set/dir00000/class0_0", File("file_set/dir00000/class0_0")},
        {"/file_set/dir00001/class2_8", File("file_set/dir00001/class2_8")},
        {"", "No query string was set\n"},
        {"/file_set/dir00000/none",
         "Error opening file '" + root_path_ + "/file_set/dir00000/none': No such file or directory"},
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

TEST_F(ModuleJobsTest, CookieComesBackAsSetCookie)
{
    StartHost();
    HttpResponse r = Fetch(host_.port(), Get("/quorvext?/file_set/dir00000/class0_1",
                                             "Cookie: my_cookie=user_id=10003&last_ad=7\r\n"));
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(r.HasHeader("Set-Cookie"));
    EXPECT_EQ(r.body.substr(0, PageHead("/file_set/dir00000/class0_1", "127.0.0.1",
                                        "quorvhost/1.0", "/quorvext")
                                   .size()),
              PageHead("/file_set/dir00000/class0_1", "127.0.0.1", "quorvhost/1.0", "/quorvext"));
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
}

TEST_F(ModuleJobsTest, FileSetIsServedStaticallyBesideTheModule)
{
    StartHost();
    HttpClient client(host_.port());
    HttpResponse r;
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
