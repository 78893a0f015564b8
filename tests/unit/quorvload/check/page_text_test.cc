// The module's page head as the driver expects it, and the parts it reads back from a page.
#include "quorvload/check/page_text.h"

#include <gtest/gtest.h>

namespace quorvload {
namespace {

TEST(PageText, BuildsTheHeadAndFindsItsParts)
{
    std::string head;
    BuildPageHead(head, "Soft/1", "127.0.0.1", "/quorvext", "/file_set/dir00000/class0_0");
    EXPECT_EQ(head,
              "<html>\n<head><title>Quorvalen Dynamic GET & POST Test</title></head>\n<body>\n"
              "<p>SERVER_SOFTWARE = Soft/1\n<p>REMOTE_ADDR = 127.0.0.1\n<p>SCRIPT_NAME = "
              "/quorvext\n<p>QUERY_STRING = /file_set/dir00000/class0_0\n<pre>\n");
    EXPECT_EQ(SoftwareOf(head + "x"), "Soft/1");
    EXPECT_FALSE(SoftwareOf("<html>other"));
    std::string page = head + "the log" + std::string(kTrailer);
    EXPECT_EQ(PageContent(page, head), "the log");
    EXPECT_FALSE(PageContent(head + "no trailer", head));
    EXPECT_FALSE(PageContent(page, "<html>other"));
}

}  // namespace
}  // namespace quorvload
