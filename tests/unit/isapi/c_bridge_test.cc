// The bridge for C hosts: the extension's loading with the reason of each failure, and one call
// carried through the C structures both ways (the request's fields in, the body out through
// read_body, the head and the body through send).
#include "isapi/c_bridge.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Each case fails at its own stage: the first path cannot be opened, while the second opens as a
// library but lacks an entry point.
TEST(CBridgeLoad, NamesTheFileAndTheReasonOfEachFailure)
{
    struct Case {
        const char* path;
        const char* says;
    } cases[] = {
        {"/nonexistent/quorvext.so", "cannot open shared object file"},
        // Loads, but is no extension.
        {"libm.so.6", "does not export GetExtensionVersion"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Zeroed first, so the null handle checked below holds when a failed load leaves the
        // struct untouched as well as when it clears it.
        quorv_isapi_extension ext{};
        char error[512] = "";
        EXPECT_EQ(quorv_isapi_load(c.path, &ext, error, sizeof error), -1);
        EXPECT_NE(strstr(error, c.path), nullptr) << error;
        EXPECT_NE(strstr(error, c.says), nullptr) << error;
        EXPECT_EQ(ext.handle, nullptr);
    }
}

TEST(CBridgeLoad, LoadsTheExtensionAndTakesItsVersion)
{
    quorv_isapi_extension ext{};
    char error[512] = "";
    // ASSERT stops the test here, since the fields below mean nothing after a failed load.
    ASSERT_EQ(quorv_isapi_load(QUORVEXT_MODULE_PATH, &ext, error, sizeof error), 0) << error;
    EXPECT_NE(ext.proc, nullptr);
    EXPECT_NE(ext.version, 0u);
    EXPECT_NE(ext.description[0], '\0');
    quorv_isapi_unload(&ext);
    EXPECT_EQ(ext.handle, nullptr);
}

// The state both callbacks share through the channel's context pointer: `at` is how much of `body`
// has been read, and `out` gathers what was sent.
struct Host {
    std::string body = "rest";
    size_t at = 0;
    std::string status, lines, out;
    int heads = 0;
};

ssize_t ReadBody(void* context, unsigned char* out, size_t size)
{
    Host& h = *static_cast<Host*>(context);
    // `at` grows by no more than what is left, so the subtraction cannot wrap. With "rest" and a
    // 16-byte buffer the first call gives 4 and the next gives 0, the end of the body.
    size_t n = std::min(size, h.body.size() - h.at);
    memcpy(out, h.body.data() + h.at, n);
    h.at += n;
    return static_cast<ssize_t>(n);
}

int Send(void* context, const quorv_isapi_head* head, const char* data, size_t len)
{
    Host& h = *static_cast<Host*>(context);
    // A null head means the call carries body bytes alone. Counting the calls that have one lets
    // the test show that the head came exactly once.
    if (head) {
        h.heads++;
        h.status.assign(head->status.data, head->status.len);
        h.lines.assign(head->lines.data, head->lines.len);
    }
    h.out.append(data, len);
    return 0;
}

// Echoes the method, a header, the preloaded bytes and what ReadClient gives.
DWORD Echo(EXTENSION_CONTROL_BLOCK* ecb)
{
    char agent[64];
    DWORD size = sizeof agent;
    if (!ecb->GetServerVariable(ecb->ConnID, const_cast<char*>("HTTP_USER_AGENT"), agent, &size))
        return HSE_STATUS_ERROR;
    char rest[16];
    // `got` goes in as the room in `rest` and comes back as the bytes read. They have no
    // terminator, so the string below is built from the count.
    DWORD got = sizeof rest;
    if (!ecb->ReadClient(ecb->ConnID, rest, &got))
        return HSE_STATUS_ERROR;
    std::string page = std::string(ecb->lpszMethod) + " " + agent + " " +
                       std::string(reinterpret_cast<char*>(ecb->lpbData), ecb->cbAvailable) +
                       std::string(rest, got);
    std::string head = "Content-Length: " + std::to_string(page.size()) + "\r\n\r\n";
    DWORD head_size = static_cast<DWORD>(head.size());
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER,
                               const_cast<char*>("201 Made"), &head_size,
                               reinterpret_cast<DWORD*>(head.data()));
    DWORD n = static_cast<DWORD>(page.size());
    ecb->WriteClient(ecb->ConnID, page.data(), &n, 0);
    return HSE_STATUS_SUCCESS;
}

TEST(CBridgeCall, CarriesTheRequestInAndTheAnswerOut)
{
    quorv_isapi_bridge* bridge = quorv_isapi_bridge_new(&Echo);
    ASSERT_NE(bridge, nullptr);
    const quorv_isapi_header headers[] = {{{"Host", 4}, {"x", 1}},
                                          {{"User-Agent", 10}, {"t/1", 3}}};
    const unsigned char preloaded[] = {'b', 'o', 'd', 'y'};
    quorv_isapi_request r{};
    r.method = {"POST", 4};
    r.headers = headers;
    r.header_count = 2;
    // The whole body: 4 preloaded bytes plus the 4 of "rest" that come through ReadBody.
    r.content_length = 8;
    r.preloaded = preloaded;
    r.preloaded_len = sizeof preloaded;
    Host host;
    quorv_isapi_channel channel{&host, &ReadBody, &Send};
    quorv_isapi_outcome outcome;
    quorv_isapi_bridge_call(bridge, &r, &channel, &outcome);
    EXPECT_FALSE(outcome.failed);
    EXPECT_TRUE(outcome.body_matches_length);
    EXPECT_EQ(host.heads, 1);
    EXPECT_EQ(host.status, "201 Made");
    // 17 is "POST" (4), a space, "t/1" (3), a space and "bodyrest" (8). The blank line that Echo
    // puts after its header is not among the lines passed on.
    EXPECT_EQ(host.lines, "Content-Length: 17\r\n");
    EXPECT_EQ(host.out, "POST t/1 bodyrest");
    EXPECT_EQ(std::string(outcome.head.status.data, outcome.head.status.len), "201 Made");
    quorv_isapi_bridge_free(bridge);
}

}  // namespace
