// The mix options, the draws and the request texts the driver puts on the wire.
#include "quorvload/core/mix.h"

#include <gtest/gtest.h>

#include <array>

namespace quorvload {
namespace {

// Covers the path from option text to bytes on the wire. The weight parsers turn text into arrays
// of four, MixChooser draws kinds and files by such weights, FileRef names a file by path or
// index, and the Append functions write the cookie, the form and the whole request. The request
// texts are compared byte for byte, so an added header or a changed order fails here first.
TEST(ParseKindWeights, ReadsNamedWeightsAndRefusesOthers)
{
    auto w = ParseKindWeights("post=1.5,static=3");
    ASSERT_TRUE(w);
    // Weights land by name and not by position: post comes first in the text but fills the last
    // slot. Kinds left out get 0.
    EXPECT_EQ(*w, (std::array<double, 4>{3, 0, 0, 1.5}));
    for (const char* bad : {"", "static", "static=", "static=-1", "css=1", "static=1,static=2",
                            "static=1;post=2", "static=1x"})
        EXPECT_FALSE(ParseKindWeights(bad)) << bad;
}

TEST(ParseClassWeights, NeedsFourWeights)
{
    ASSERT_TRUE(ParseClassWeights("35,50,14,1"));
    EXPECT_EQ(*ParseClassWeights("0,0,0,1"), (std::array<double, 4>{0, 0, 0, 1}));
    // Too few, too many, an empty field and words are all refused; a weight of 0, as above, is
    // not.
    for (const char* bad : {"", "1,2,3", "1,2,3,4,5", "1,,3,4", "a,b,c,d"})
        EXPECT_FALSE(ParseClassWeights(bad)) << bad;
}

TEST(MixChooser, DrawsWithTheWeightsAndNeverAZeroWeight)
{
    MixConfig config;
    config.kinds = {0, 1, 0, 3};
    config.classes = {0, 1, 1, 0};
    config.dirs = 3;
    MixChooser chooser(config);
    // The fixed seed keeps the run repeatable.
    Rng rng(7);
    std::array<int, 4> kinds{}, classes{};
    std::array<int, 3> dirs{};
    for (int i = 0; i < 40000; ++i) {
        ++kinds[static_cast<size_t>(chooser.NextKind(rng))];
        FileRef f = chooser.NextFile(rng);
        ++classes[static_cast<size_t>(f.cls)];
        ++dirs[static_cast<size_t>(f.dir)];
        ASSERT_LT(f.num, 9);
    }
    EXPECT_EQ(kinds[0], 0);
    EXPECT_EQ(kinds[2], 0);
    // Weights 1 and 3 give shares of 0.25 and 0.75. Over 40,000 draws the standard error is at
    // most 0.0025, so a margin of 0.02 is at least eight of them.
    EXPECT_NEAR(kinds[3] / 40000.0, 0.75, 0.02);
    // Counts cannot be negative, so a sum of 0 means neither class was drawn.
    EXPECT_EQ(classes[0] + classes[3], 0);
    EXPECT_NEAR(classes[1] / 40000.0, 0.5, 0.02);
    for (int d : dirs)
        EXPECT_NEAR(d / 40000.0, 1 / 3.0, 0.02);
}

TEST(FileRef, PathAndIndexAgree)
{
    FileRef f{12, 1, 3};
    EXPECT_EQ(FilePath(f), "/file_set/dir00012/class1_3");
    // The widest directory number, and one past it, beyond the five digits of the set's names.
    EXPECT_EQ(FilePath({0, 0, 0}), "/file_set/dir00000/class0_0");
    EXPECT_EQ(FilePath({99999, 3, 8}), "/file_set/dir99999/class3_8");
    EXPECT_EQ(FilePath({123456, 2, 4}), "/file_set/dir123456/class2_4");
    // Going through the index and back must return all three parts.
    FileRef back = FileRef::FromIndex(f.Index());
    EXPECT_EQ(back.dir, 12);
    EXPECT_EQ(back.cls, 1);
    EXPECT_EQ(back.num, 3);
}

TEST(RequestText, CarriesFewShortHeaders)
{
    std::string cookie;
    AppendCookie(cookie, 10012, 37);
    EXPECT_EQ(cookie, "my_cookie=user_id=10012&last_ad=37");
    std::string get;
    AppendGet(get, "/quorvext?/file_set/dir00001/class0_2", "127.0.0.1:8080", cookie);
    EXPECT_EQ(get,
              "GET /quorvext?/file_set/dir00001/class0_2 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
              "Cookie: my_cookie=user_id=10012&last_ad=37\r\n\r\n");

    std::string form;
    // The form carries the plain number 12, where the path pads it to five digits. The text is 48
    // bytes long, which is the Content-Length expected below.
    AppendPostForm(form, {12, 1, 3}, 7);
    EXPECT_EQ(form, "urlroot=/file_set/&dir=12&class=1&num=3&client=7");
    std::string post;
    AppendPost(post, "/quorvext", "h", cookie, form);
    EXPECT_EQ(post,
              "POST /quorvext HTTP/1.1\r\nHost: h\r\nCookie: my_cookie=user_id=10012&last_ad=37"
              "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 48\r\n\r\n"
              "urlroot=/file_set/&dir=12&class=1&num=3&client=7");
    // As the module sees them ("HTTP_NAME: value\n" lines), a POST's headers must fit in 256
    // bytes, or the module does not find the cookie; a long host name leaves room too.
    size_t seen = std::string("HTTP_HOST: \n").size() + 40 +
                  std::string("HTTP_COOKIE: my_cookie=user_id=10012&last_ad=359\n").size() +
                  std::string("HTTP_CONTENT_TYPE: application/x-www-form-urlencoded\n").size() +
                  std::string("HTTP_CONTENT_LENGTH: 60\n").size();
    // The lines add up to 178 bytes with 40 allowed for the host. The sum is written by hand, so a
    // header added to AppendPost must be added here too.
    EXPECT_LT(seen, 256u);
}

}  // namespace
}  // namespace quorvload
