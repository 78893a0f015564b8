// The header text asked for a second time when it does not fit 256 bytes: only with a larger
// size that the host reported, and only once.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fake_host.h"
#include "temp_dir.h"
#include "test_context.h"

namespace quorvtest {
namespace {

// A host whose ALL_HTTP never fits: it answers FALSE and reports `g_reported` as the size it
// needs (0: leaves the size as offered), counting the asks.
DWORD g_reported;
int g_asks;
BOOL (*g_host_variable)(HCONN, char*, void*, DWORD*);
BOOL NeverFits(HCONN conn, char* name, void* buffer, DWORD* size)
{
    if (std::strcmp(name, "ALL_HTTP") != 0)
        return g_host_variable(conn, name, buffer, size);
    g_asks++;
    if (g_reported != 0)
        *size = g_reported;
    return FALSE;
}

TEST(GetQuery, NoCookieWhenTheHostReportsNoLargerSizeOrFailsTheSecondAsk)
{
    struct Case {
        const char* name;
        DWORD reported;
        int asks;
    };
    const Case cases[] = {
        {"size left as offered", 0, 1},
        {"size reported as 256", 256, 1},
        {"larger size, second ask fails too", 600, 2},
        {"past the bound", 65537, 1},
    };
    TempDir root;
    TestContext ctx(root.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Request req;
        req.all_http = CookieLine("kept");
        ControlBlock block(req);
        g_host_variable = block.get()->GetServerVariable;
        block.get()->GetServerVariable = NeverFits;
        g_reported = c.reported;
        g_asks = 0;
        std::strcpy(ctx->Cookie, "stale");
        EXPECT_EQ(GetQuery(block.get(), ctx.get()), 0);
        EXPECT_STREQ(ctx->Cookie, "");
        EXPECT_EQ(g_asks, c.asks);
    }
}

}  // namespace
}  // namespace quorvtest
