// Request paths below the document root: decoding, ".." segments, symbolic links, types.
#include "quorvhost/http/static_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "fake_host.h"

namespace quorvhost::http {
namespace {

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
        if (c.ok) {
            EXPECT_EQ(out, c.decoded) << c.raw;
        }
    }
}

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

class OpenStaticFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = std::filesystem::canonical(dir_.path()).string() + "/root";
        std::filesystem::create_directories(root_ + "/sub");
        Write(root_ + "/sub/page.html", "<p>hi</p>");
        Write(dir_.path() + "/secret", "outside");
        symlink((dir_.path() + "/secret").c_str(), (root_ + "/out").c_str());
        symlink((root_ + "/sub/page.html").c_str(), (root_ + "/in").c_str());
    }
    static void Write(const std::string& path, const std::string& text)
    {
        FILE* f = fopen(path.c_str(), "w");
        fputs(text.c_str(), f);
        fclose(f);
    }
    FileLookup Open(const char* raw, StaticFile& file) { return OpenStaticFile(root_, raw, file); }

    quorvtest::TempDir dir_;
    std::string root_;
};

TEST_F(OpenStaticFileTest, SortsPathsIntoFoundMissingForbiddenAndBad)
{
    struct Case {
        const char* raw;
        FileLookup result;
    };
    const Case cases[] = {
        {"/sub/page.html", FileLookup::kFound},   {"/sub/../sub/page.html", FileLookup::kFound},
        {"/sub/page%2ehtml", FileLookup::kFound}, {"/in", FileLookup::kFound},
        {"/sub/none", FileLookup::kNotFound},     {"/sub/page.html/x", FileLookup::kNotFound},
        {"/sub", FileLookup::kForbidden},         {"/", FileLookup::kForbidden},
        {"/../secret", FileLookup::kForbidden},   {"/%2e%2e/secret", FileLookup::kForbidden},
        {"/out", FileLookup::kForbidden},         {"/a%zz", FileLookup::kBadRequest},
    };
    for (const Case& c : cases) {
        StaticFile file;
        EXPECT_EQ(Open(c.raw, file), c.result) << c.raw;
        if (file.fd >= 0)
            close(file.fd);
    }
}

TEST_F(OpenStaticFileTest, FoundFileComesWithSizeAndType)
{
    StaticFile file;
    ASSERT_EQ(Open("/sub/page.html", file), FileLookup::kFound);
    EXPECT_EQ(file.size, 9);
    EXPECT_EQ(file.content_type, "text/html");
    char text[16] = {};
    EXPECT_EQ(read(file.fd, text, sizeof text), 9);
    EXPECT_STREQ(text, "<p>hi</p>");
    close(file.fd);
}

}  // namespace
}  // namespace quorvhost::http
