// Reading a file of the file set into the page when a read delivers less than asked for or
// fails (read() is replaced by read_shim.c while QUORV_READ_SHIM is set).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "quorvext/quorvext.h"
#include "temp_dir.h"

namespace quorvtest {
namespace {

TEST(ReadFileIntoBuffer, ReadsTheWholeFileInPiecesAndNamesAFailedRead)
{
    TempDir root;
    const std::string& r = root.path();
    std::string content;
    for (int i = 0; i < 70000; i++)
        content += static_cast<char>('a' + i % 26);
    root.Write("f", content);
    struct Case {
        const char* what;
        const char* shim;
        std::string path;
        std::string text;
    };
    const Case cases[] = {
        {"reads of at most 4096 bytes", "short:4096", r + "/f", content},
        {"reads of a byte", "short:1", r + "/f", content},
        {"a read that fails", "fail", r + "/f",
         "Error reading file '" + r + "/f': Input/output error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<char> page(100000, '#');
        const int32_t room = static_cast<int32_t>(page.size() - 1);
        setenv("QUORV_READ_SHIM", c.shim, 1);
        int32_t count = ReadFileIntoBuffer(c.path.c_str(), page.data(), room, r.c_str());
        unsetenv("QUORV_READ_SHIM");
        ASSERT_GE(count, 0);
        EXPECT_TRUE(std::string(page.data(), static_cast<size_t>(count)) == c.text)
            << std::string(page.data(), std::min<size_t>(static_cast<size_t>(count), 80));
        EXPECT_EQ(page[static_cast<size_t>(count)], '\0');
    }
}

}  // namespace
}  // namespace quorvtest
