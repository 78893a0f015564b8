// The answers a FastCGI connection gives by itself, as the records a web server reads.
#include "quorvhost/fastcgi/answer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "quorvhost/core/error_page.h"
#include "test_records.h"

namespace quorvtest {
namespace {

using namespace quorvhost::fastcgi;

// The STDOUT stream of request `id` in `output`, and whether END_REQUEST ended it complete.
struct Answered {
    // The contents of the STDOUT records joined, so that a comparison does not depend on where the
    // answer was split.
    std::string out;
    // Stays false when END_REQUEST carries anything but eight zero bytes, which mean application
    // status 0 and request complete.
    bool ended = false;
};

// Next() moves input past each record it takes, and the loop stops where no further record comes
// out. Bytes left over at that point, such as a record cut short, fail the check after the loop.
Answered Read(const std::string& output, uint16_t id)
{
    Answered a;
    RecordParser parser;
    std::string_view input = output;
    Record rec;
    while (parser.Next(input, rec) == ParseStatus::kRecord) {
        EXPECT_EQ(rec.request_id, id);
        EXPECT_FALSE(a.ended) << "a record after END_REQUEST";
        if (rec.type == RecordType::kStdout)
            a.out.append(rec.content);
        else if (rec.type == RecordType::kEndRequest)
            a.ended = rec.content == Raw({0, 0, 0, 0, 0, 0, 0, 0});
        else
            ADD_FAILURE() << "record type " << static_cast<int>(rec.type);
    }
    EXPECT_TRUE(input.empty());
    return a;
}

TEST(QueueAnswer, SendsAWholeAnswerAndEndsTheRequest)
{
    const std::string page = quorvhost::core::ErrorPage(quorvhost::core::StatusText(413));
    // At least two STDOUT records are needed, since a FastCGI record's 16-bit content length ends
    // at 65535.
    const std::string status_body(70000, 's');  // longer than one record takes
    struct Case {
        const char* name;
        // Queues the answer and returns the size of its body alone, without the head: 5 for the
        // ping.
        std::function<size_t(Connection&)> queue;
        std::string want;
        size_t body_size;
    };
    const Case cases[] = {
        {"an error page", [](Connection& c) { return QueueErrorAnswer(c, 413); },
         "Status: 413 Payload Too Large\r\nContent-Type: text/html\r\nContent-Length: " +
             std::to_string(page.size()) + "\r\n\r\n" + page,
         page.size()},
        {"the ping", [](Connection& c) { return QueueOwnAnswer(c, "text/plain", "pong\n"); },
         "Status: 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n"
         "Cache-Control: no-store\r\n\r\npong\n",
         5},
        {"a long status page",
         [&](Connection& c) { return QueueOwnAnswer(c, "application/json", status_body); },
         "Status: 200 OK\r\nContent-Type: application/json\r\nContent-Length: 70000\r\n"
         "Cache-Control: no-store\r\n\r\n" +
             status_body,
         status_body.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connection conn;
        // A request with neither variables nor a body; an empty record is what ends the PARAMS and
        // STDIN streams.
        std::string input = Begin(3) + Rec(RecordType::kParams, 3) + Rec(RecordType::kStdin, 3);
        std::string_view rest = input;
        // Takes every event of the request first, so that only the answer is outstanding. The
        // bytes stay in a named string because rest merely views them.
        while (conn.Next(rest).kind != EventKind::kNeedMore) {
        }
        ASSERT_TRUE(conn.busy());
        EXPECT_EQ(c.queue(conn), c.body_size);
        // Queuing the answer also ends the request; no separate call is needed.
        EXPECT_FALSE(conn.busy());
        Answered a = Read(Flatten(conn.output()), 3);
        EXPECT_EQ(a.out, c.want);
        EXPECT_TRUE(a.ended);
    }
}

}  // namespace
}  // namespace quorvtest
