// Taking in a POST body: preloaded bytes, ReadClient chunks, failures and the buffer's growth.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fake_host.h"
#include "temp_dir.h"
#include "test_context.h"

namespace quorvtest {
namespace {

// Tests how GetPostData gathers a request body into the context's buffer. Take runs it against a
// fake host and returns the resulting text with the sizes asked of ReadClient, so a case can check
// both the bytes and the reads that fetched them. Bodies are a repeating alphabet, so that a lost
// or misplaced chunk changes the text. The context keeps its buffer between requests, which is why
// the growth test sends all its bodies through one context.
std::string Bytes(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += static_cast<char>('a' + i % 26);
    return s;
}

struct Intake {
    std::string text;
    std::vector<uint32_t> asks;
};

Intake Take(RequestContext* ctx, Request request)
{
    ControlBlock block(std::move(request));
    GetPostData(block.get(), ctx);
    // The text is copied up to its NUL, because a later request on the same context may overwrite
    // or replace the buffer.
    return {ctx->pPostData, block.response().read_asks};
}

TEST(GetPostData, AssemblesTheBodyFromPreloadedBytesAndReadClient)
{
    struct Case {
        const char* name;
        std::string body;
        std::optional<uint32_t> available;
        std::optional<uint32_t> total;
        std::vector<uint32_t> chunks;
        // Index of the first ReadClient call that fails: 0 for the first, 1 for the second, -1 for
        // none.
        int fail_from;
        std::string text;
        std::vector<uint32_t> asks;
    };
    const std::string b160 = Bytes(160);
    // Each ask is for what is still missing: of 160 bytes, a chunk of 100 leaves 60 and one of 50
    // leaves 10. With available unset the whole body is preloaded. A failed or empty read ends the
    // intake with the text gathered so far.
    const std::vector<Case> cases = {
        {"empty body", "", {}, {}, {}, -1, "", {}},
        {"whole body with the request", Bytes(300), {}, {}, {}, -1, Bytes(300), {}},
        {"nothing preloaded, three chunks", b160, 0, {}, {100, 50, 10}, -1, b160, {160, 60, 10}},
        {"40 preloaded, the rest in one read", b160, 40, {}, {}, -1, b160, {120}},
        {"ReadClient fails after 100 bytes", b160, 0, {}, {100}, 1, b160.substr(0, 100), {160, 60}},
        {"ReadClient fails at once", b160, 0, {}, {}, 0, "", {160}},
        {"ReadClient delivers nothing at the start", "", 0, 160, {}, -1, "", {160}},
        {"more preloaded than the body has", Bytes(200), 200, 160, {}, -1, b160, {}},
    };
    TempDir root;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestContext ctx(root.path());
        Request r;
        r.method = "POST";
        r.body = c.body;
        r.available = c.available;
        r.total_bytes = c.total;
        r.read_chunks = c.chunks;
        r.read_fail_from = c.fail_from;
        Intake got = Take(ctx.get(), r);
        EXPECT_EQ(got.text, c.text);
        EXPECT_EQ(got.asks, c.asks);
    }
}

TEST(GetPostData, GrowsTheBufferToExactlyWhatABodyNeedsAndNeverShrinksIt)
{
    struct Step {
        size_t length;
        bool preloaded;
        int32_t size_after;
    };
    // The size needed is the body plus its closing NUL: 255 bytes fit the initial 256, while 256
    // need 257. The 20-byte body comes last to show that the larger buffer is kept.
    const std::vector<Step> steps = {
        {255, false, 256}, {256, false, 257}, {256, true, 257}, {257, true, 258}, {20, false, 258},
    };
    TempDir root;
    TestContext ctx(root.path());
    EXPECT_EQ(ctx->PostDataSize, 256);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.length);
        Request r;
        r.method = "POST";
        r.body = std::string(s.length, static_cast<char>('A' + s.length % 26));
        if (!s.preloaded)
            r.available = 0;
        EXPECT_EQ(Take(ctx.get(), r).text, r.body);
        EXPECT_EQ(ctx->PostDataSize, s.size_after);
    }
}

// A body that cannot be given a buffer is taken as empty text, and the old buffer stays.
TEST(GetPostData, BodyWithoutABufferIsTakenAsEmptyText)
{
    TempDir root;
    TestContext ctx(root.path());
    // INT32_MAX leaves no room for the NUL in a signed 32-bit size, and the other two are negative
    // when read as signed. The five preloaded bytes are not taken either.
    for (uint32_t total : {uint32_t{INT32_MAX}, uint32_t{0x80000000u}, uint32_t{0xFFFFFFFFu}}) {
        SCOPED_TRACE(total);
        char* before = ctx->pPostData;
        Request r;
        r.method = "POST";
        r.body = "dir=1";
        r.total_bytes = total;
        Intake got = Take(ctx.get(), r);
        EXPECT_EQ(got.text, "");
        EXPECT_TRUE(got.asks.empty());
        EXPECT_EQ(ctx->pPostData, before);
        EXPECT_EQ(ctx->PostDataSize, 256);
    }
}

TEST(GetPostData, BufferThatCannotBeAllocatedLeavesTheOldOne)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator does not return null; the plain build is checked";
#endif
    TempDir root;
    TestContext ctx(root.path());
    char* before = ctx->pPostData;
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_DATA, &old), 0);
    rlimit low = old;
    // The limit of 256 MiB is below the 1 GiB body announced here. That length still fits a signed
    // 32-bit size, so it is the allocation that fails. Only the soft limit is lowered, which
    // allows it to be raised again afterwards.
    low.rlim_cur = 256u << 20;
    ASSERT_EQ(setrlimit(RLIMIT_DATA, &low), 0);
    Request r;
    r.method = "POST";
    r.body = "dir=1";
    r.total_bytes = 1u << 30;
    Intake got = Take(ctx.get(), r);
    setrlimit(RLIMIT_DATA, &old);
    EXPECT_EQ(got.text, "");
    EXPECT_TRUE(got.asks.empty());
    EXPECT_EQ(ctx->pPostData, before);
    EXPECT_EQ(ctx->PostDataSize, 256);
}

}  // namespace
}  // namespace quorvtest
