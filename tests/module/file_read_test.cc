// A dynamic GET of a file: the file's bytes inside the page, or a line saying why not.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_host.h"
#include "temp_dir.h"

namespace quorvtest {
namespace {

Request Get(const std::string& query)
{
    Request r;
    r.query = query;
    return r;
}

// The most a file may hold and still be read whole for this query: the page less its head, the
// trailer's room, the NUL behind the file and the room kept for a text after the file.
size_t FileRoom(const std::string& query)
{
    return 1310720 - PageHead(query).size() - 24 - 512 - 1;
}

TEST(ReadFileIntoBuffer, ServesTheFileBytesUnchanged)
{
    TempDir root;
    std::string content("a<b&c\0d\n", 8);
    root.Write("file_set/dir00001/class1_2", content);
    root.Write("empty", "");
    auto rs = RunScenario(root.path(), {Get("/file_set/dir00001/class1_2"), Get("/empty")});
    ASSERT_EQ(rs.size(), 2u);
    std::string page = PageHead("/file_set/dir00001/class1_2") + content + kTrailer;
    EXPECT_EQ(rs[0].status, 1u);
    ASSERT_EQ(rs[0].writes.size(), 1u);
    EXPECT_EQ(rs[0].writes[0], page);
    ASSERT_EQ(rs[0].headers.size(), 1u);
    EXPECT_EQ(rs[0].headers[0].text,
              "Content-Type: text/html\nContent-Length: " + std::to_string(page.size()) + "\n\n");
    EXPECT_EQ(rs[1].Body(), PageHead("/empty") + kTrailer);
}

TEST(ReadFileIntoBuffer, MissingFileGivesTheOpenErrorBeforeTheTrailer)
{
    TempDir root;
    auto rs = RunScenario(root.path(), {Get("/no/such")});
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].status, 1u);
    EXPECT_EQ(rs[0].Body(), PageHead("/no/such") + "Error opening file '" + root.path() +
                                "/no/such': No such file or directory" + kTrailer);
}

TEST(ReadFileIntoBuffer, FileThatFillsTheRoomIsReadWholeAndOneByteMoreIsTooLong)
{
    TempDir root;
    const std::string query = "/big";
    const size_t room = FileRoom(query);
    root.Write("big", std::string(room, 'x'));
    root.Write("bigger", std::string(room + 1, 'y'));
    auto rs = RunScenario(root.path(), {Get("/big"), Get("/bigger")});
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[0].Body(), PageHead("/big") + std::string(room, 'x') + kTrailer);
    EXPECT_EQ(rs[1].Body(), PageHead("/bigger") + "File " + root.path() +
                                "/bigger is too long for buffer\n" + kTrailer);
}

TEST(ReadFileIntoBuffer, RefusesPathsThatLeaveTheDocumentRoot)
{
    TempDir root;
    root.Write("in/file", "inside");
    // A sibling of the root that a missing "/" would run into.
    std::string sibling = root.path() + "2";
    const std::vector<std::string> refused = {
        "/../etc/passwd", "/in/../in/file", "/..", "/in/..", "x", "2/file", "/a/../../b",
    };
    std::vector<Request> requests;
    for (const std::string& q : refused)
        requests.push_back(Get(q));
    // Dots that are not a ".." segment are fine.
    root.Write("in/..file", "dots");
    root.Write("in/.../f", "three");
    requests.push_back(Get("/in/..file"));
    requests.push_back(Get("/in/.../f"));
    requests.push_back(Get("/in/./file"));
    auto rs = RunScenario(root.path(), requests);
    ASSERT_EQ(rs.size(), refused.size() + 3);
    for (size_t i = 0; i < refused.size(); i++) {
        SCOPED_TRACE(refused[i]);
        EXPECT_EQ(rs[i].Body(), PageHead(refused[i]) + "Error opening file '" + root.path() +
                                    refused[i] + "': Permission denied" + kTrailer);
    }
    EXPECT_EQ(rs[refused.size()].Body(), PageHead("/in/..file") + "dots" + kTrailer);
    EXPECT_EQ(rs[refused.size() + 1].Body(), PageHead("/in/.../f") + "three" + kTrailer);
    EXPECT_EQ(rs[refused.size() + 2].Body(), PageHead("/in/./file") + "inside" + kTrailer);
}

TEST(ReadFileIntoBuffer, QueryIsCutToTheFileNameFieldBeforeTheCheck)
{
    TempDir root;
    // The cut leaves 255 characters in all; a ".." that the cut would remove does not count,
    // and one that the cut leaves standing does.
    const size_t keep = 255 - root.path().size();
    std::string base = "/" + std::string(keep - 1, 'n');
    std::string cut_away = base + "/../../etc/passwd";
    std::string left_standing = "/" + std::string(keep - 4, 'm') + "/..";
    root.Write(base.substr(1), "long name");
    auto rs = RunScenario(root.path(), {Get(cut_away), Get(left_standing + "/x")});
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[0].Body(), PageHead(cut_away) + "long name" + kTrailer);
    EXPECT_EQ(rs[1].Body(), PageHead(left_standing + "/x") + "Error opening file '" + root.path() +
                                left_standing + "': Permission denied" + kTrailer);
}

// A directory opens but cannot be read: the page names the failed read, since an empty place
// would pass for an empty file.
TEST(ReadFileIntoBuffer, DirectoryOpensButItsReadFailsAndIsNamed)
{
    TempDir root;
    root.Write("dir/f", "x");
    auto rs = RunScenario(root.path(), {Get("/dir")});
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].Body(), PageHead("/dir") + "Error reading file '" + root.path() +
                                "/dir': Is a directory" + kTrailer);
}

TEST(DocumentRoot, TakesAnAbsoluteSettingWithoutItsTrailingSlash)
{
    TempDir root;
    root.Write("f", "content");
    auto rs = RunScenario(root.path() + "/", {Get("/f"), Get("/g")});
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[0].Body(), PageHead("/f") + "content" + kTrailer);
    EXPECT_EQ(rs[1].Body(), PageHead("/g") + "Error opening file '" + root.path() +
                                "/g': No such file or directory" + kTrailer);
}

TEST(DocumentRoot, CountsEveryRunOfSlashesAsOne)
{
    TempDir root;
    root.Write("f", "content");
    std::string doubled;
    for (char c : root.path())
        doubled += c == '/' ? std::string("//") : std::string(1, c);
    auto rs = RunScenario(doubled + "///", {Get("/f"), Get("/g")});
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[0].Body(), PageHead("/f") + "content" + kTrailer);
    EXPECT_EQ(rs[1].Body(), PageHead("/g") + "Error opening file '" + root.path() +
                                "/g': No such file or directory" + kTrailer);
}

TEST(DocumentRoot, FallsBackToHtdocsForAnyOtherSetting)
{
    // A refused path names the root in force without opening anything below it. Runs of "/"
    // that come down to "/" would open the whole file system; the length counts the path as
    // written with single slashes.
    const std::vector<std::string> settings = {"",
                                               "relative/dir",
                                               "/",
                                               "//",
                                               "///",
                                               "/" + std::string(200, 'r'),
                                               "/" + std::string(199, 'r') + "//x"};
    for (const std::string& setting : settings) {
        SCOPED_TRACE(setting);
        auto rs = RunScenario(setting, {Get("/../x")});
        ASSERT_EQ(rs.size(), 1u);
        EXPECT_EQ(
            rs[0].Body(),
            PageHead("/../x") + "Error opening file '/htdocs/../x': Permission denied" + kTrailer);
    }
}

}  // namespace
}  // namespace quorvtest
