// The rule for sending a request again on a new connection: only a GET the server cannot have
// read, once, on a connection that had carried an answer before.
#include "quorvload/run/connection_loop.h"

#include <gtest/gtest.h>

namespace quorvload {
namespace {

TEST(MayResend, OnlyAGetTheServerCannotHaveRead)
{
    // ResendCase{} is a GET in hand on a kept connection, none of whose bytes went out.
    struct Case {
        const char* what;
        ResendCase c;
        bool resend;
    } cases[] = {
        {"a GET none of whose bytes went out", {}, true},
        {"a GET whose bytes the server's system refused with a reset",
         {.bytes_taken = true, .refused = true},
         true},
        {"a GET the server may have read: its bytes went out, no reset came",
         {.bytes_taken = true},
         false},
        {"a POST: it may have been logged", {.idempotent = false}, false},
        {"the first request on a new connection", {.answers_here = 0}, false},
        {"a second time", {.retried = true}, false},
        {"after some of its answer came", {.refused = true, .in_answer = true}, false},
        {"no request in hand", {.in_hand = false}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MayResend(c.c), c.resend) << c.what;
}

}  // namespace
}  // namespace quorvload
