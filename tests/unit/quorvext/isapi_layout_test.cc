// The control block and version record must have the published layout on both word sizes, or a
// host that follows it passes the module garbage.
#include <gtest/gtest.h>

#include <cstddef>

#include "host/isapi.h"

namespace {

// Checks that the structures a host and the module share lie in memory as the ISAPI interface lays
// them out. Each row sets a member's measured offset beside those expected for 4-byte and 8-byte
// pointers; the first test picks the column by the build's pointer size, and the second pins the
// scalar types on which the offsets depend.
struct Member {
    const char* name;
    size_t offset;
    size_t size;
    size_t offset32;
    size_t offset64;
};

// Name and offset come from the same token, so the name printed on a failure cannot differ from
// the member measured.
#define MEMBER(m, o32, o64)                                                                    \
    Member                                                                                     \
    {                                                                                          \
#m, offsetof(EXTENSION_CONTROL_BLOCK, m), sizeof(EXTENSION_CONTROL_BLOCK::m), o32, o64 \
    }

TEST(IsapiLayout, ControlBlockMembersSitAtThePublishedOffsets)
{
    const bool wide = sizeof(void*) == 8;
    // The columns part after ConnID, which is pointer-sized: 8 + 4 gives 12, 8 + 8 gives 16. With
    // 8-byte pointers lpszLogData ends at 20 + 80 = 100, and 4 bytes of padding put lpszMethod at
    // 104.
    const Member members[] = {
        MEMBER(cbSize, 0, 0),
        MEMBER(dwVersion, 4, 4),
        MEMBER(ConnID, 8, 8),
        MEMBER(dwHttpStatusCode, 12, 16),
        MEMBER(lpszLogData, 16, 20),
        MEMBER(lpszMethod, 96, 104),
        MEMBER(lpszQueryString, 100, 112),
        MEMBER(lpszPathInfo, 104, 120),
        MEMBER(lpszPathTranslated, 108, 128),
        MEMBER(cbTotalBytes, 112, 136),
        MEMBER(cbAvailable, 116, 140),
        MEMBER(lpbData, 120, 144),
        MEMBER(lpszContentType, 124, 152),
        MEMBER(GetServerVariable, 128, 160),
        MEMBER(WriteClient, 132, 168),
        MEMBER(ReadClient, 136, 176),
        MEMBER(ServerSupportFunction, 140, 184),
    };
    for (const Member& m : members)
        EXPECT_EQ(m.offset, wide ? m.offset64 : m.offset32) << m.name;
    // The last pointer ends the block: 184 + 8 = 192, or 140 + 4 = 144.
    EXPECT_EQ(sizeof(EXTENSION_CONTROL_BLOCK), wide ? 192u : 144u);
}

TEST(IsapiLayout, ScalarsHaveThePublishedSizes)
{
    EXPECT_EQ(sizeof(DWORD), 4u);
    EXPECT_EQ(sizeof(BOOL), 4u);
    EXPECT_EQ(sizeof(HCONN), sizeof(void*));
    EXPECT_EQ(sizeof(EXTENSION_CONTROL_BLOCK::lpszLogData), 80u);
    EXPECT_EQ(offsetof(HSE_VERSION_INFO, dwExtensionVersion), 0u);
    EXPECT_EQ(offsetof(HSE_VERSION_INFO, lpszExtensionDesc), 4u);
    EXPECT_EQ(sizeof(HSE_VERSION_INFO), 260u);
    EXPECT_EQ(HSE_STATUS_SUCCESS, 1);
    EXPECT_EQ(HSE_STATUS_ERROR, 4);
    EXPECT_EQ(HSE_REQ_SEND_RESPONSE_HEADER, 3);
}

}  // namespace
