// A dynamic GET with the benchmark's cookie: the ad rotation's cookie in the Set-Cookie header
// and the chosen ad's image in every placeholder of the page.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "fake_host.h"
#include "temp_dir.h"

namespace quorvtest {
namespace {

// NNNNN, X and Y stand in the page literally. The module puts the ad's numbers in their place: ad
// 37 = 1*36 + 0*9 + 1 fits dir00001/class0_1, and ad 40 = 1*36 + 0*9 + 4 fits dir00001/class0_4,
// the two paths expected below.
const std::string kPlaceholder = "<!QUORVADS><IMG SRC=\"/file_set/dirNNNNN/classX_Y\"><!/QUORVADS>";
const std::string kQuery = "/file_set/dir00001/class1_2";

std::string WithAd(const std::string& path)
{
    return "<!QUORVADS><IMG SRC=\"" + path + "\"><!/QUORVADS>";
}

// The length covers the whole body, so callers pass the size of the finished page with its head,
// rewritten ads, any error text and trailer.
std::string ContentHeader(size_t length)
{
    return "Content-Type: text/html\nContent-Length: " + std::to_string(length) + "\n\n";
}

// Users 10000 and 10001 (lines padded to 15 bytes); ad 37 qualifies for user 10001 only, ad 40
// for anyone and has expired.
void WriteData(const TempDir& root)
{
    // The first line belongs to user 10000 and the second to user 10001. Hexadecimal 40000400 has
    // bits 30 and 10 set, while user 10000 has only bit 0, which ad 37 does not ask for.
    root.Write("User.Personality", "0 1           \n1 40000400    \n");
    std::string ads;
    for (int i = 0; i < 360; i++) {
        // The default ad matches no group, so its weight of 0 stays under its minimum of 1 and the
        // rotation passes it by. Its expiry time is the start of 2100 in UTC. Ad 40 has a minimum
        // of 0, which a weight of 0 does reach, and an expiry 100 seconds after the start of 1970.
        std::string fields = "0 0 1 4102444800";
        if (i == 37)
            fields = "40000400 12345 9 4102444800";
        if (i == 40)
            fields = "0 0 0 100";
        ads += std::to_string(i) + " " + fields + "\n";
    }
    root.Write("Custom.Ads", ads);
}

Request CookieGet(const std::string& cookie)
{
    Request r;
    r.query = kQuery;
    r.all_http = "HTTP_HOST: localhost\n" + CookieLine(cookie);
    return r;
}

TEST(AdRotation, GetWithCookieAnswersTheAdCookieAndRewritesThePage)
{
    TempDir root;
    WriteData(root);
    const std::string file = "<p>top</p>" + kPlaceholder + "\n<p>" + kPlaceholder + "</p>\n";
    // The query begins with a slash; dropping it gives the path relative to the temporary root.
    root.Write(kQuery.substr(1), file);
    // The search starts after last_ad. From 36 the next ad is 37, which user 10001 qualifies for
    // at once. From 37, user 10000 passes over 38 and 39 and stops at 40.
    auto rs = RunScenario(root.path(), {CookieGet("user_id=10001&last_ad=36"),
                                        CookieGet("user_id=10000&last_ad=37")});
    ASSERT_EQ(rs.size(), 2u);

    const std::string ad37 = "/file_set/dir00001/class0_1";
    std::string page = PageHead(kQuery) + "<p>top</p>" + WithAd(ad37) + "\n<p>" + WithAd(ad37) +
                       "</p>\n" + kTrailer;
    EXPECT_EQ(rs[0].status, 1u);
    ASSERT_EQ(rs[0].writes.size(), 1u);
    EXPECT_EQ(rs[0].writes[0], page);
    ASSERT_EQ(rs[0].headers.size(), 2u);
    // Read from the left, the digits of the ad's weights 12345 belong to groups 0 to 4, so groups
    // 0, 3 and 4 give 1, 4 and 5. The sum of 10 reaches the ad's minimum of 9.
    EXPECT_EQ(rs[0].headers[0].text, ContentHeader(page.size()));
    // Weight 1 + 4 + 5: bits 30 and 10 of the user meet the ad's groups 0, 3 and 4.
    EXPECT_EQ(rs[0].headers[1].text, "Set-Cookie: found_cookie=Ad_id=37&Ad_weight=10&Expired=0");
    EXPECT_EQ(rs[0].headers[1].size, rs[0].headers[1].text.size());

    // The second user does not reach ad 37's minimum; ad 40 takes anyone and has expired.
    const std::string ad40 = "/file_set/dir00001/class0_4";
    EXPECT_EQ(rs[1].Body(), PageHead(kQuery) + "<p>top</p>" + WithAd(ad40) + "\n<p>" +
                                WithAd(ad40) + "</p>\n" + kTrailer);
    ASSERT_EQ(rs[1].headers.size(), 2u);
    EXPECT_EQ(rs[1].headers[1].text, "Set-Cookie: found_cookie=Ad_id=40&Ad_weight=0&Expired=1");
}

// WriteData is not called here, so looking up User.Personality fails. The page is still served
// with status 1: the error text goes between the file's content and the trailer, and it counts
// towards Content-Length.
TEST(AdRotation, FailedRotationLeavesCookieAndPlaceholdersAndAppendsItsText)
{
    TempDir root;
    root.Write(kQuery.substr(1), kPlaceholder + "\n");
    Request plain;
    plain.query = kQuery;
    auto rs = RunScenario(root.path(), {CookieGet("user_id=10001&last_ad=36"), plain});
    ASSERT_EQ(rs.size(), 2u);
    std::string page = PageHead(kQuery) + kPlaceholder + "\nError stating " + root.path() +
                       "/User.Personality: No such file or directory" + kTrailer;
    EXPECT_EQ(rs[0].status, 1u);
    EXPECT_EQ(rs[0].Body(), page);
    ASSERT_EQ(rs[0].headers.size(), 2u);
    EXPECT_EQ(rs[0].headers[0].text, ContentHeader(page.size()));
    EXPECT_EQ(rs[0].headers[1].text, "Set-Cookie: user_id=10001&last_ad=36");
    // Without a cookie nothing rotates: no error text, no Set-Cookie.
    EXPECT_EQ(rs[1].Body(), PageHead(kQuery) + kPlaceholder + "\n" + kTrailer);
    EXPECT_EQ(rs[1].headers.size(), 1u);
}

TEST(AdRotation, FailedRotationKeepsThePreviousAdInThePlaceholders)
{
    TempDir root;
    WriteData(root);
    root.Write(kQuery.substr(1), kPlaceholder + "\n");
    Request failing = CookieGet("user_id=10000&last_ad=5");
    const std::string users = root.path() + "/User.Personality";
    // The hook removes the file just before the second request is served, after the first one has
    // loaded the data and chosen ad 37. The order of the two requests therefore matters.
    failing.before = [users](Module&) { unlink(users.c_str()); };
    auto rs = RunScenario(root.path(), {CookieGet("user_id=10001&last_ad=36"), failing});
    ASSERT_EQ(rs.size(), 2u);
    // The image is still that of ad 37 from the first request, as the chosen ad outlives a
    // request, while the cookie is the second request's own, sent back unchanged.
    EXPECT_EQ(rs[1].Body(), PageHead(kQuery) + WithAd("/file_set/dir00001/class0_1") +
                                "\nError stating " + users + ": No such file or directory" +
                                kTrailer);
    ASSERT_EQ(rs[1].headers.size(), 2u);
    EXPECT_EQ(rs[1].headers[1].text, "Set-Cookie: user_id=10000&last_ad=5");
}

TEST(AdRotation, ResetFlagMakesTheNextRotationTouchAndReload)
{
    TempDir root;
    WriteData(root);
    root.Write(kQuery.substr(1), "x");
    // The requests are served one by one inside the child, so that the test can change files and
    // the module's flag between them.
    InChild(root.path(), [&root](Module& m) {
        Response first = Serve(m, CookieGet("user_id=10001&last_ad=36"));
        EXPECT_EQ(first.headers.at(1).text,
                  "Set-Cookie: found_cookie=Ad_id=37&Ad_weight=10&Expired=0");

        // New data carrying an old time: only the touch after a Reset brings it in.
        root.Write("User.Personality", "0 1           \n1 0           \n");
        const std::string user_file = root.path() + "/User.Personality";
        // Both the access and the modification time go back to 2001, so the new content does not
        // look newer than what the module has loaded.
        timespec old_time[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, user_file.c_str(), old_time, 0), 0);
        Response stale = Serve(m, CookieGet("user_id=10001&last_ad=36"));
        EXPECT_EQ(stale.headers.at(1).text,
                  "Set-Cookie: found_cookie=Ad_id=37&Ad_weight=10&Expired=0");

        *m.reread = 1;
        // User 10001 now has no bits set, so ad 37 no longer reaches its minimum and the search
        // from 36 runs on to ad 40. The flag is back at 0 afterwards, so one Reset causes one
        // forced reload.
        Response fresh = Serve(m, CookieGet("user_id=10001&last_ad=36"));
        EXPECT_EQ(fresh.headers.at(1).text,
                  "Set-Cookie: found_cookie=Ad_id=40&Ad_weight=0&Expired=1");
        EXPECT_EQ(*m.reread, 0);
        struct stat st {};
        ASSERT_EQ(stat(user_file.c_str(), &st), 0);
        // The touch leaves its mark on disk: the modification time has moved on from the old value
        // set above.
        EXPECT_GT(st.st_mtime, 1000000000);
    });
}

}  // namespace
}  // namespace quorvtest
