// The POST form: which fields are taken, the error text of an incomplete form, the path of the
// file to return, the record logged and the cookie set.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "fake_host.h"
#include "temp_dir.h"
#include "test_context.h"

namespace quorvtest {
namespace {

// Tests DoPost through a fixture that gives each test its own document root, a context and a post
// log holding only this header, a ten-character count and a newline. Post sends the body through
// GetPostData first, because DoPost reads the form from the context, and then sets the cookie from
// which DoPost takes the user number. The cases check what a post leaves behind: return value,
// file name, page text, log record and the new cookie.
const char kHeader[] = "         0\n";

class DoPostTest : public ::testing::Test {
protected:
    TempDir root;
    TestContext ctx{root.path()};

    void SetUp() override { root.Write("post.log", kHeader); }

    // Stores body as the request's body and the cookie value, then runs the form handling.
    int Post(const std::string& body, const std::string& cookie = "")
    {
        Request r;
        r.method = "POST";
        r.body = body;
        ControlBlock block(r);
        GetPostData(block.get(), ctx.get());
        // Set for each post, since DoPost replaces the cookie with its own.
        snprintf(ctx->Cookie, sizeof ctx->Cookie, "%s", cookie.c_str());
        // One context serves several posts, so the error text of an earlier one must not show up
        // in this one's page.
        ctx->BufferLen = 0;
        ctx->pBuffer[0] = '\0';
        return DoPost(ctx.get(), ctx.End());
    }

    // The numbers of the log's last record: dir, class, num, client and user number.
    std::vector<long long> LastRecord() const
    {
        // The log ends in a newline, so the search for the one before it starts a character
        // earlier, and the last record begins right after that. The log must hold a record, and
        // its file name must have no blanks, as it is read as one word.
        std::string log = root.Read("post.log");
        size_t end = log.size() - 1;
        std::istringstream line(log.substr(log.rfind('\n', end - 1) + 1));
        long long count, time, pid, dir, cls, num, client, pid2, user;
        std::string name;
        line >> count >> time >> pid >> dir >> cls >> num >> client >> name >> pid2 >> user;
        return {dir, cls, num, client, user};
    }
    // The division takes off the 11-byte header and rounds down, so a record widened by long
    // numbers still counts as one: dir 2147483647 adds 5 characters and class -2147483648 adds 9,
    // and 153 / 139 is 1.
    size_t Records() const { return (root.Read("post.log").size() - 11) / 139; }
};

// The last number, missing, is five less the count of recognised fields, so it falls below zero
// when there are more than five.
std::string Incorrect(const std::string& body, const std::string& urlroot, int dir, int cls,
                      int num, int client, int missing)
{
    return "Incorrect POST Input: '" + body + "', UrlRoot = " + urlroot + ",dir='" +
           std::to_string(dir) + "', class='" + std::to_string(cls) + "', num='" +
           std::to_string(num) + "', client='" + std::to_string(client) +
           "', #input=" + std::to_string(missing) + "\n";
}

const std::string kFive = "urlroot=/file_set/&dir=12&class=1&num=3&client=7";

TEST_F(DoPostTest, CompleteFormNamesTheFileAndLogsItsRecord)
{
    struct Case {
        const char* name;
        std::string body;
        std::string file;  // after the document root
        std::vector<long long> record;
    };
    const std::string fs = "/file_set/dir00012/class1_3";
    // Fields are counted, not told apart: five dirs make a complete form, and with urlroot empty
    // the file name has no slash after the document root. Numbers are taken from the leading
    // digits and stop at the signed 32-bit limits. Dir is zero-padded to five characters including
    // its sign, so -3 gives -0003.
    const std::vector<Case> cases = {
        {"all five", kFive, fs, {12, 1, 3, 7, 0}},
        {"another order", "client=7&num=3&class=1&dir=12&urlroot=/file_set/", fs, {12, 1, 3, 7, 0}},
        {"unrecognised field after them", kFive + "&foo=1", fs, {12, 1, 3, 7, 0}},
        {"trailing separator", kFive + "&", fs, {12, 1, 3, 7, 0}},
        {"values not decoded",
         "urlroot=/a%20b+c/&dir=1&class=2&num=3&client=4",
         "/a%20b+c/dir00001/class2_3",
         {1, 2, 3, 4, 0}},
        {"dir five times", "dir=1&dir=2&dir=3&dir=4&dir=5", "dir00005/class0_0", {5, 0, 0, 0, 0}},
        {"digits then letters",
         "urlroot=/&dir=12abc&class=0&num=0&client=0",
         "/dir00012/class0_0",
         {12, 0, 0, 0, 0}},
        {"no digits",
         "urlroot=/&dir=abc&class=0&num=0&client=0",
         "/dir00000/class0_0",
         {0, 0, 0, 0, 0}},
        {"negative dir",
         "urlroot=/&dir=-3&class=0&num=0&client=0",
         "/dir-0003/class0_0",
         {-3, 0, 0, 0, 0}},
        {"out of range",
         "urlroot=/&dir=99999999999&class=-99999999999&num= 4&client=0",
         "/dir2147483647/class-2147483648_4",
         {INT32_MAX, INT32_MIN, 4, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts the log afresh, so that exactly one record is expected for each case.
        root.Write("post.log", kHeader);
        EXPECT_EQ(Post(c.body), 0);
        EXPECT_EQ(ctx->BufferLen, 0);
        EXPECT_EQ(std::string(ctx->FileName), root.path() + c.file);
        ASSERT_EQ(Records(), 1u);
        EXPECT_EQ(LastRecord(), c.record);
        EXPECT_STREQ(ctx->Cookie, "my_cookie=0");
    }
}

TEST_F(DoPostTest, IncompleteFormIsRefusedWithWhatWasFound)
{
    struct Case {
        const char* name;
        std::string body;
        std::string error;
    };
    const std::string mid = "urlroot=/f/&dir=9&foo=x&class=1&num=2&client=3";
    const std::string gap = "urlroot=/f/&&dir=1&class=1&num=1&client=1";
    const std::string u300 = "urlroot=" + std::string(300, 'u');
    // Reading ends at the first unrecognised or empty field: in mid, urlroot and dir are taken
    // before foo, so class, num and client stay 0 and 5 - 2 = 3 are missing. A sixth recognised
    // field is still read, so the repeated dir overwrites 12 with 4 and the count becomes -1. A
    // long urlroot is cut to 255 characters, while the body is quoted whole.
    const std::vector<Case> cases = {
        {"unrecognised field first", "foo=1&" + kFive,
         Incorrect("foo=1&" + kFive, "", 0, 0, 0, 0, 5)},
        {"unrecognised field in the middle", mid, Incorrect(mid, "/f/", 9, 0, 0, 0, 3)},
        {"empty field", gap, Incorrect(gap, "/f/", 0, 0, 0, 0, 4)},
        {"upper-case name", "DIR=5&" + kFive, Incorrect("DIR=5&" + kFive, "", 0, 0, 0, 0, 5)},
        {"empty body", "", Incorrect("", "", 0, 0, 0, 0, 5)},
        {"a field repeated", kFive + "&dir=4",
         Incorrect(kFive + "&dir=4", "/file_set/", 4, 1, 3, 7, -1)},
        {"300-character urlroot", u300, Incorrect(u300, std::string(255, 'u'), 0, 0, 0, 0, 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A known name put in beforehand shows that a refused form leaves FileName alone.
        snprintf(ctx->FileName, sizeof ctx->FileName, "%s/before", root.path().c_str());
        EXPECT_EQ(Post(c.body), -1);
        EXPECT_EQ(ctx.Page(), c.error);
        EXPECT_EQ(std::string(ctx->FileName), root.path() + "/before");
        EXPECT_EQ(Records(), 0u);
        EXPECT_STREQ(ctx->Cookie, "my_cookie=0");
    }
}

TEST_F(DoPostTest, CutsTheFileNameAt255Characters)
{
    // The urlroot is 251 characters and is not cut itself. The 17 characters of directory and file
    // push the whole path past 255, and the form still succeeds.
    const std::string u250(250, 'u');
    EXPECT_EQ(Post("urlroot=/" + u250 + "&dir=1&class=2&num=3&client=4"), 0);
    std::string full = root.path() + "/" + u250 + "dir00001/class2_3";
    EXPECT_EQ(std::string(ctx->FileName), full.substr(0, 255));
}

TEST_F(DoPostTest, TakesTheUserNumberFromTheNinthCharacterOfTheCookie)
{
    struct Case {
        std::string cookie;
        long long user;
    };
    // The number starts after eight characters, the length of "user_id=", whatever they are: the
    // x's give -5 just as well. It ends at the first character that is not a digit, and a cookie
    // with no number there gives 0.
    const std::vector<Case> cases = {
        {"", 0},
        {"user_id=", 0},
        {"user_id=10012", 10012},
        {"user_id=10012&last_ad=7", 10012},
        {"xxxxxxxx-5", -5},
        {"user_id=abc", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cookie);
        // The cookie is passed again for the refused form below, as this post has already replaced
        // it.
        EXPECT_EQ(Post("urlroot=/&dir=1&class=0&num=0&client=0", c.cookie), 0);
        EXPECT_EQ(LastRecord()[4], c.user);
        EXPECT_EQ(std::string(ctx->Cookie), "my_cookie=" + std::to_string(c.user));
        // A refused form sets the cookie all the same.
        EXPECT_EQ(Post("", c.cookie), -1);
        EXPECT_EQ(std::string(ctx->Cookie), "my_cookie=" + std::to_string(c.user));
    }
}

TEST_F(DoPostTest, LogThatCannotBeWrittenIsReportedWithItsPath)
{
    // A missing log is not created; the post fails with the system's text for the cause, though
    // the cookie is set.
    std::remove((root.path() + "/post.log").c_str());
    EXPECT_EQ(Post("urlroot=/&dir=1&class=0&num=0&client=0", "user_id=10001"), -1);
    EXPECT_EQ(ctx.Page(),
              "Error writing log file '" + root.path() + "/post.log': No such file or directory\n");
    EXPECT_STREQ(ctx->Cookie, "my_cookie=10001");

    // The next record would be number 2147483648, one past the signed 32-bit range, so the count
    // is refused.
    root.Write("post.log", "2147483647\n");
    EXPECT_EQ(Post("urlroot=/&dir=1&class=0&num=0&client=0"), -1);
    EXPECT_EQ(ctx.Page(), "Error writing log file '" + root.path() +
                              "/post.log': Value too large for defined data type\n");
}

}  // namespace
}  // namespace quorvtest
