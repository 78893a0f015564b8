// The first request of a process sets up its context; a setup that cannot allocate its buffers
// answers with a page saying so and is tried again by the next request.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "fake_host.h"
#include "temp_dir.h"

#if !defined(__SANITIZE_ADDRESS__)
// The module is loaded into this program, so its calls to malloc reach this one, which fails the
// sizes a test asks it to and counts them.
extern "C" void* __libc_malloc(size_t size);
static size_t g_fail_size = 0;
static int g_asked[2];  // allocations of the page buffer and of the POST buffer

extern "C" void* malloc(size_t size)
{
    if (size == 1310720)
        g_asked[0]++;
    if (size == 256)
        g_asked[1]++;
    if (g_fail_size != 0 && size == g_fail_size) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}
#endif

namespace quorvtest {
namespace {

const char kShortHead[] =
    "<html>\n<head><title>Quorvalen Dynamic GET & POST Test</title></head>\n<body>\n<pre>\n";

TEST(Initialize, FailedAllocationAnswersAPageAndIsTriedAgain)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer owns malloc";
#else
    for (size_t failing : {size_t{1310720}, size_t{256}}) {
        SCOPED_TRACE(failing);
        TempDir root;
        InChild(root.path(), [failing](Module& m) {
            g_asked[0] = g_asked[1] = 0;
            g_fail_size = failing;
            Response failed = Serve(m, Request{});
            g_fail_size = 0;
            std::string page = std::string(kShortHead) + "Can't malloc Buffer of size " +
                               std::to_string(failing) + ": Cannot allocate memory" + kTrailer;
            EXPECT_EQ(failed.status, 1u);
            EXPECT_EQ(failed.Body(), page);
            ASSERT_EQ(failed.headers.size(), 1u);
            EXPECT_EQ(failed.headers[0].text, "Content-Type: text/html\nContent-Length: " +
                                                  std::to_string(page.size()) + "\n\n");

            Response next = Serve(m, Request{});
            EXPECT_EQ(next.Body(), PageHead("") + "No query string was set\n" + kTrailer);
            // What the failed try already had is not allocated again.
            EXPECT_EQ(g_asked[0], failing == 1310720 ? 2 : 1);
            EXPECT_EQ(g_asked[1], 1 + (failing == 256));
        });
    }
#endif
}

}  // namespace
}  // namespace quorvtest
