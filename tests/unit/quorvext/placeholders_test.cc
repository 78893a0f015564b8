// Rewriting the ad placeholders in the page text, in place and at the same length.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvext/quorvext.h"

namespace {

const std::string kHead = "<!QUORVADS><IMG SRC=\"";
const std::string kSlot = "/file_set/dirNNNNN/classX_Y";
const std::string kTail = "\"><!/QUORVADS>";
const std::string kPlaceholder = kHead + kSlot + kTail;
const std::string kAd37 = "/file_set/dir00001/class0_1";

std::string Rewritten(const std::string& path)
{
    return kHead + path + kTail;
}

TEST(IncludeFiles, WritesTheAdPathIntoEveryPlaceholderSlot)
{
    struct Case {
        const char* name;
        std::string text;  // may hold a NUL of its own
        std::string adfile;
        std::string expected;
    };
    const std::string nul(1, '\0');
    const std::vector<Case> cases = {
        {"no placeholder", "<p>plain text</p>\n", kAd37, "<p>plain text</p>\n"},
        {"three, two back to back", "a" + kPlaceholder + kPlaceholder + "b\n" + kPlaceholder, kAd37,
         "a" + Rewritten(kAd37) + Rewritten(kAd37) + "b\n" + Rewritten(kAd37)},
        {"already rewritten", Rewritten(kAd37) + kPlaceholder, "/file_set/dir00009/class3_8",
         Rewritten(kAd37) + Rewritten("/file_set/dir00009/class3_8")},
        {"other case",
         "<!quorvads><IMG SRC=\"" + kSlot + kTail + kHead + "/file_set/dirnnnnn/classX_Y" + kTail,
         kAd37,
         "<!quorvads><IMG SRC=\"" + kSlot + kTail + kHead + "/file_set/dirnnnnn/classX_Y" + kTail},
        {"cut short at the end", "x" + kPlaceholder.substr(0, 61), kAd37,
         "x" + kPlaceholder.substr(0, 61)},
        {"capital Qs elsewhere", "Q" + kPlaceholder + "QUORVADS Q", kAd37,
         "Q" + Rewritten(kAd37) + "QUORVADS Q"},
        {"after a NUL byte", kPlaceholder + nul + kPlaceholder, kAd37,
         Rewritten(kAd37) + nul + kPlaceholder},
        {"empty ad path", kPlaceholder + " " + kPlaceholder, "", kPlaceholder + " " + kPlaceholder},
        // Overlapping starts: the search goes on behind the path just written.
        {"placeholder inside a near one", kHead + kPlaceholder + kTail, kAd37,
         kHead + Rewritten(kAd37) + kTail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The page text ends at a NUL; a guard after it shows nothing past the text is touched.
        std::vector<char> page(c.text.begin(), c.text.end());
        page.push_back('\0');
        page.push_back('#');
        char urlroot[] = "/htdocs";
        EXPECT_EQ(IncludeFiles(c.adfile.c_str(), urlroot, page.data()), 0);
        EXPECT_EQ(std::string(page.data(), c.text.size()), c.expected);
        EXPECT_EQ(page[c.text.size()], '\0');
        EXPECT_EQ(page[c.text.size() + 1], '#');
        EXPECT_STREQ(urlroot, "/htdocs");
    }
}

}  // namespace
