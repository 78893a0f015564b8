// Requests the host refuses, as tables: each case is sent on a connection of its own, whole and
// cut into pieces, and its answer checked.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <span>
#include <string>
#include <thread>

#include "host_process.h"

namespace quorvtest {

struct RefusalCase {
    const char* what;
    std::string request;
    int status;
    bool closes;  // the connection ends after the answer; otherwise it serves on
};

// Sends the bytes in pieces of `slice` bytes (all at once for 0), each its own read for the
// server; at most 40 pieces, so that a long request takes bigger ones. A send that fails once
// the server has answered and closed is not an error here: the answer is what is checked.
inline void SendInSlices(HttpClient& client, const std::string& bytes, size_t slice)
{
    if (slice == 0) {
        client.Send(bytes);
        return;
    }
    slice = std::max(slice, (bytes.size() + 39) / 40);
    for (size_t at = 0; at < bytes.size(); at += slice) {
        if (!client.Send(bytes.substr(at, slice)))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
}

// Each case in pieces of each size of `slices`: its status and Connection header (Allow on a
// 405), then either the end of the connection or, where it serves on, a GET of /index.html
// answered with `index_body`.
inline void ExpectRefusals(int port, std::span<const RefusalCase> cases,
                           std::initializer_list<size_t> slices, const std::string& index_body)
{
    for (const RefusalCase& c : cases) {
        for (size_t slice : slices) {
            SCOPED_TRACE(testing::Message() << c.what << ", in pieces of " << slice);
            HttpClient client(port);
            HttpResponse r;
            SendInSlices(client, c.request, slice);
            if (!client.Read(r, false, std::chrono::seconds(3))) {
                ADD_FAILURE() << "no answer";
                continue;
            }
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.Header("Connection"), c.closes ? "close" : "keep-alive");
            if (r.status == 405) {
                EXPECT_EQ(r.Header("Allow"), "GET, HEAD");
            }
            if (c.closes) {
                EXPECT_TRUE(client.ClosedByServer());
            } else {
                ASSERT_TRUE(client.Send(Get("/index.html")));
                ASSERT_TRUE(client.Read(r));
                EXPECT_EQ(r.body, index_body);
            }
        }
    }
}

}  // namespace quorvtest
