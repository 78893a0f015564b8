// The FastCGI connection: the events a web server's records make, the answers the connection
// gives by itself, the response framing, and the server variables taken from PARAMS.
#include "quorvhost/fastcgi/state_machine.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "test_records.h"

namespace quorvtest {
namespace {

using namespace quorvhost::fastcgi;

// An event with its bytes copied, so that a list of them outlives the input.
struct Seen {
    // The order of the members matters: the helpers below set them by position and leave the later
    // ones at these defaults.
    EventKind kind = EventKind::kNeedMore;
    uint16_t id = 0;
    std::string data = {};
    bool keep = false;
    uint16_t role = 0;
    Error error = Error::kNone;
    bool operator==(const Seen&) const = default;
};

// Lets gtest print readable events when two lists differ. The enums are cast because a scoped enum
// has no stream output of its own.
std::ostream& operator<<(std::ostream& os, const Seen& s)
{
    return os << "{kind " << static_cast<int>(s.kind) << " id " << s.id << " data \"" << s.data
              << "\" keep " << s.keep << " role " << s.role << " error "
              << static_cast<int>(s.error) << "}";
}

Seen Copy(const Event& ev)
{
    return Seen{ev.kind, ev.request_id, std::string(ev.data), ev.keep_conn, ev.role, ev.error};
}

// Feeds `stream` in slices of `cut` bytes and returns every event but kNeedMore, up to the
// first kError.
std::vector<Seen> Feed(Connection& conn, const std::string& stream, size_t cut = SIZE_MAX,
                       size_t max_stdin = SIZE_MAX)
{
    std::vector<Seen> seen;
    // With the default cut the step is the length of the stream, so everything goes in at once. An
    // empty stream makes no pass at all.
    for (size_t at = 0; at < stream.size(); at += std::min(cut, stream.size())) {
        std::string_view slice = std::string_view(stream).substr(at, cut);
        // One slice can give many events, and a single long STDIN record can give several, so Next
        // is called until it asks for more input.
        for (;;) {
            const Event ev = conn.Next(slice, max_stdin);
            if (ev.kind == EventKind::kNeedMore)
                break;
            seen.push_back(Copy(ev));
            // The error itself is kept as the last element, where the tests look for it.
            if (ev.kind == EventKind::kError)
                return seen;
        }
    }
    return seen;
}

// Comparing with this also checks that the event carries no data, role, flag or error, since ==
// covers the defaulted members too.
Seen Kind(EventKind kind, uint16_t id = 1)
{
    return Seen{kind, id};
}

Seen StdinBytes(std::string data, uint16_t id = 1)
{
    return Seen{EventKind::kStdin, id, std::move(data)};
}

// The PARAMS stream: the pairs in one record (none when empty), then the empty record.
std::string Params(uint16_t id, const std::string& pairs)
{
    // Empty pairs must not make a record of their own: an empty PARAMS record ends the stream, and
    // the closing one would then come after the end.
    return (pairs.empty() ? "" : Rec(RecordType::kParams, id, pairs)) +
           Rec(RecordType::kParams, id);
}

// The event of a responder request begun.
Seen Began(uint16_t id = 1, bool keep = true)
{
    return Seen{EventKind::kBegin, id, "", keep, kRoleResponder};
}

// Parameters as a web server sends them for a form's POST. The length of 5 fits the "abc" and "de"
// of the first test. Other tests use the same pairs with a different body or none, so the
// connection is not expected to hold the body against CONTENT_LENGTH.
const std::string kNginxPairs = Pairs({{"QUERY_STRING", "/file_set/dir00001/class1_2"},
                                       {"REQUEST_METHOD", "POST"},
                                       {"CONTENT_LENGTH", "5"},
                                       {"SCRIPT_NAME", "/quorvext"},
                                       {"REMOTE_ADDR", "127.0.0.1"},
                                       {"SERVER_SOFTWARE", "nginx/1.22.1"},
                                       {"HTTP_HOST", "127.0.0.1:8080"},
                                       {"HTTP_COOKIE", "my_cookie=user_id=10003&last_ad=7"},
                                       {"HTTP_CONTENT_TYPE", "application/x-www-form-urlencoded"}});

TEST(Connection, TurnsAResponderRequestIntoEventsHoweverTheStreamIsCut)
{
    // The pairs are split across two PARAMS records in the middle of a pair.
    const std::string stream = Begin(1) + Rec(RecordType::kParams, 1, kNginxPairs.substr(0, 20)) +
                               Params(1, kNginxPairs.substr(20)) +
                               Rec(RecordType::kStdin, 1, "abc") +
                               Rec(RecordType::kStdin, 1, "de") + Rec(RecordType::kStdin, 1);
    // The first 20 bytes of the pairs hold two length bytes, "QUERY_STRING" and the "/file_" of
    // its value. No event comes for such a fragment; kParams follows only when the empty record
    // has closed the stream. STDIN data arrives in whole records even with a cut of 1, because the
    // parser completes a record before handing it on.
    const std::vector<Seen> want = {Began(), Kind(EventKind::kParams), StdinBytes("abc"),
                                    StdinBytes("de"), Kind(EventKind::kStdinEnd)};
    for (size_t cut : {SIZE_MAX, size_t{1}, size_t{5}, size_t{8}, size_t{13}}) {
        SCOPED_TRACE(cut);
        Connection conn;
        EXPECT_EQ(Feed(conn, stream, cut), want);
        // The end of STDIN ends the input, not the request, which stays open until EndRequest.
        EXPECT_TRUE(conn.busy());
        EXPECT_EQ(conn.request_id(), 1);
        // The variables are read after later records have passed through, so they must not depend
        // on input already used up.
        EXPECT_EQ(conn.variables().Get("QUERY_STRING"), "/file_set/dir00001/class1_2");
        EXPECT_EQ(conn.variables().Get("HTTP_COOKIE"), "my_cookie=user_id=10003&last_ad=7");
        // An ordinary request makes the connection write nothing by itself; answers come from the
        // caller.
        EXPECT_TRUE(conn.output().empty());
    }
}

TEST(Connection, HandsOutLongStdinRecordsInPiecesOfTheSizeAsked)
{
    const std::string stream = Begin(1) + Params(1, "") + Rec(RecordType::kStdin, 1, "abcdefghij") +
                               Rec(RecordType::kStdin, 1, "k") + Rec(RecordType::kStdin, 1);
    Connection conn;
    // Ten bytes at no more than 4 give pieces of 4, 4 and 2. The "k" is not joined to "ij", since
    // a piece ends where its record ends.
    EXPECT_EQ(Feed(conn, stream, SIZE_MAX, 4),
              (std::vector<Seen>{Began(), Kind(EventKind::kParams), StdinBytes("abcd"),
                                 StdinBytes("efgh"), StdinBytes("ij"), StdinBytes("k"),
                                 Kind(EventKind::kStdinEnd)}));
}

TEST(Connection, FramesTheResponseAndEndsTheRequest)
{
    Connection conn;
    Feed(conn, Begin(0x0102) + Params(0x0102, kNginxPairs) + Rec(RecordType::kStdin, 0x0102));
    const std::string page = "<html>page</html>\n";
    // An empty status stands for "200 OK". StartResponse writes the Status line in front of the
    // headers and the blank line after them.
    ASSERT_TRUE(conn.StartResponse("", "Content-Type: text/html\r\nContent-Length: 18\r\n"));
    ASSERT_TRUE(conn.WriteResponse(page));
    ASSERT_TRUE(conn.EndRequest(0));
    const std::string head =
        "Status: 200 OK\r\nContent-Type: text/html\r\nContent-Length: 18\r\n\r\n";
    ASSERT_EQ(head.size(), 63u);
    // The head takes 63 bytes and 1 of padding, the page 18 and 6, so both records end on a
    // multiple of 8. The empty STDOUT record closes the stream and has to come before END_REQUEST.
    const std::string want = Raw({1, 6, 1, 2, 0, 63, 1, 0}) + head + Raw({0}) +
                             Raw({1, 6, 1, 2, 0, 18, 6, 0}) + page + std::string(6, '\0') +
                             Raw({1, 6, 1, 2, 0, 0, 0, 0}) +
                             Raw({1, 3, 1, 2, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(Flatten(conn.output()), want);
    // EndRequest frees the connection for another request even though the answer is still waiting
    // in the queue.
    EXPECT_FALSE(conn.busy());
    EXPECT_FALSE(conn.close_after_output());
    // Nothing more can be written for a request that has ended.
    EXPECT_FALSE(conn.WriteResponse("late"));
    // A second call fails too, so END_REQUEST cannot go out twice for one request.
    EXPECT_FALSE(conn.EndRequest(0));
}

TEST(Connection, SendsTheStatusTextGivenAndTheAppStatus)
{
    Connection conn;
    // No STDIN record is sent, not even the empty one: a request can be answered as soon as its
    // PARAMS are complete.
    Feed(conn, Begin(1) + Params(1, ""));
    conn.StartResponse("500 Internal Server Error", "");
    conn.EndRequest(0x01020304);
    // The text is 33 characters, and its line end and the blank line bring it to 37, hence 3 bytes
    // of padding. The application status 0x01020304 goes out as 1, 2, 3, 4.
    const std::string head = "Status: 500 Internal Server Error\r\n\r\n";
    EXPECT_EQ(Flatten(conn.output()), Raw({1, 6, 0, 1, 0, 37, 3, 0}) + head + std::string(3, '\0') +
                                          Raw({1, 6, 0, 1, 0, 0, 0, 0}) +
                                          Raw({1, 3, 0, 1, 0, 8, 0, 0, 1, 2, 3, 4, 0, 0, 0, 0}));
}

TEST(Connection, ClosesAfterARequestWithoutKeepConnAndServesTheNextOneWithKeepConn)
{
    Connection closing;
    Feed(closing, Begin(1, kRoleResponder, false) + Params(1, ""));
    EXPECT_FALSE(closing.keep_conn());
    EXPECT_FALSE(closing.close_after_output());  // not before the answer is queued
    // The flag turns true once the answer is queued, but the bytes still have to be sent before
    // the connection is closed.
    closing.EndRequest();
    EXPECT_TRUE(closing.close_after_output());

    Connection kept;
    Feed(kept, Begin(1) + Params(1, Pairs({{"HTTP_COOKIE", "c=1"}})));
    kept.EndRequest();
    EXPECT_FALSE(kept.close_after_output());
    // The next request on the connection starts afresh: nothing of the first one is left.
    EXPECT_EQ(Feed(kept, Begin(1) + Params(1, Pairs({{"HTTP_HOST", "h"}}))),
              (std::vector<Seen>{Began(), Kind(EventKind::kParams)}));
    // A cookie left over from the first request would show up here and in the joined header text,
    // so both are checked.
    EXPECT_EQ(kept.variables().Get("HTTP_COOKIE"), std::nullopt);
    EXPECT_EQ(kept.variables().all_http(), "HTTP_HOST: h\n");
}

TEST(Connection, RefusesASecondRequestWhileBusy)
{
    Connection conn;
    // Request 2 begins and sends its records while the PARAMS of request 1 are still open, so the
    // connection has to sort them by request id.
    const std::string stream = Begin(1) + Rec(RecordType::kParams, 1, Pairs({{"A", "1"}})) +
                               Begin(2) + Params(2, Pairs({{"B", "2"}})) +
                               Rec(RecordType::kStdin, 2, "ignored") + Rec(RecordType::kParams, 1) +
                               Rec(RecordType::kStdin, 1, "body");
    // The refusal gives one event, carrying the id, flag and role of request 2. Its PARAMS and
    // STDIN are then dropped without a further event, and request 1 goes on undisturbed.
    EXPECT_EQ(
        Feed(conn, stream),
        (std::vector<Seen>{Began(), Seen{EventKind::kRejectedBusy, 2, "", true, kRoleResponder},
                           Kind(EventKind::kParams), StdinBytes("body")}));
    // The answer names request 2 and carries protocol status 1, the code for a connection that
    // cannot multiplex.
    EXPECT_EQ(Flatten(conn.output()), Raw({1, 3, 0, 2, 0, 8, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(conn.variables().Get("A"), "1");
    EXPECT_EQ(conn.variables().Get("B"), std::nullopt);
}

TEST(Connection, AnswersRolesOtherThanResponderWithUnknownRole)
{
    // 0x0100 has the responder's 1 in the wrong byte, so a role read low byte first would be let
    // through.
    for (uint16_t role : {kRoleAuthorizer, kRoleFilter, uint16_t{0}, uint16_t{0x0100}}) {
        SCOPED_TRACE(role);
        Connection conn;
        // The flag comes with the refusal, so that a connection not to be kept is closed.
        const bool keep = role % 2 == 0;
        // Even roles ask to keep the connection, so of these four only the filter, role 3, comes
        // with the flag off.
        const std::string stream = Begin(5, role, keep) + Params(5, Pairs({{"A", "1"}})) +
                                   Rec(RecordType::kStdin, 5, "x") + Rec(RecordType::kData, 5, "y");
        // The refusal is the one event. PARAMS, STDIN and even DATA records that follow for
        // request 5 are passed over and do not count as errors.
        EXPECT_EQ(Feed(conn, stream),
                  (std::vector<Seen>{Seen{EventKind::kRejectedRole, 5, "", keep, role}}));
        EXPECT_EQ(Flatten(conn.output()), Raw({1, 3, 0, 5, 0, 8, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0}));
        // A refused request never occupies the connection, so another may begin at once.
        EXPECT_FALSE(conn.busy());
    }
}

TEST(Connection, AnswersManagementRecordsAtAnyTime)
{
    ConnectionLimits limits;
    limits.values = ValuesAnswer{8, 2};
    Connection conn(limits);
    // Both management records, which carry id 0, fall between BEGIN_REQUEST and PARAMS. They must
    // not disturb the order the request is held to.
    const std::string stream = Begin(1) +
                               Rec(RecordType::kGetValues, 0, Pairs({{"FCGI_MPXS_CONNS", ""}})) +
                               Rec(static_cast<RecordType>(0x33), 0, "?") + Params(1, "");
    // The events only report that an answer has been queued; the caller has nothing to write for
    // them.
    EXPECT_EQ(Feed(conn, stream),
              (std::vector<Seen>{Began(), Kind(EventKind::kValuesAnswered, 0),
                                 Kind(EventKind::kUnknownType, 0), Kind(EventKind::kParams)}));
    // The content is 2 + 15 + 1 = 18 bytes with 6 of padding. Just the name asked for is answered,
    // so the configured 8 and 2 do not appear. The second record gives back the unknown type,
    // 0x33, as its first body byte.
    EXPECT_EQ(Flatten(conn.output()),
              Raw({1, 10, 0, 0, 0, 18, 6, 0, 15, 1}) + "FCGI_MPXS_CONNS0" + std::string(6, '\0') +
                  Raw({1, 11, 0, 0, 0, 8, 0, 0, 0x33, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Connection, AbortStopsTheRequestsInputAndOutput)
{
    Connection conn;
    // The records after the first abort are more data, a second abort and the end of STDIN. None
    // of them may give an event.
    const std::string stream = Begin(1) + Params(1, "") + Rec(RecordType::kStdin, 1, "abcdef") +
                               Rec(RecordType::kAbortRequest, 1) +
                               Rec(RecordType::kStdin, 1, "gh") +
                               Rec(RecordType::kAbortRequest, 1) + Rec(RecordType::kStdin, 1);
    EXPECT_EQ(Feed(conn, stream, SIZE_MAX, 4),
              (std::vector<Seen>{Began(), Kind(EventKind::kParams), StdinBytes("abcd"),
                                 StdinBytes("ef"), Kind(EventKind::kAbort)}));
    EXPECT_TRUE(conn.aborted());
    // These two calls leave no bytes in the output of an aborted request, so a caller need not
    // check for the abort before each write.
    conn.StartResponse("", "Content-Length: 4\r\n");
    conn.WriteResponse("page");
    // An aborted request still has to be ended: this queues the empty STDOUT record and
    // END_REQUEST that the web server waits for.
    conn.EndRequest();
    EXPECT_EQ(Flatten(conn.output()), Raw({1, 6, 0, 1, 0, 0, 0, 0}) +
                                          Raw({1, 3, 0, 1, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Connection, IgnoresWhatArrivesForARequestAnsweredEarly)
{
    Connection conn;
    // The body is left open on purpose, so the web server still has data under way when the answer
    // is given.
    Feed(conn, Begin(1) + Params(1, "") + Rec(RecordType::kStdin, 1, "part"));
    conn.EndRequest();
    // The leftovers carry id 1 while no request is open and are dropped, not reported as out of
    // order. The same id can then begin a new request.
    EXPECT_EQ(Feed(conn, Rec(RecordType::kStdin, 1, "rest") + Rec(RecordType::kStdin, 1) +
                             Begin(1) + Params(1, "")),
              (std::vector<Seen>{Began(), Kind(EventKind::kParams)}));
}

TEST(Connection, ReportsParamsOverTheLimitOnceAndLetsTheRequestBeAnswered)
{
    ConnectionLimits limits;
    limits.max_params_bytes = 64;
    // Two length bytes, a name of 1 and a value of 61 make 64, exactly the limit.
    const std::string fits = Pairs({{"N", std::string(61, 'v')}});
    ASSERT_EQ(fits.size(), 64u);
    {
        // A stream that just reaches the limit is accepted, and the record headers and padding do
        // not count towards it.
        Connection conn(limits);
        EXPECT_EQ(Feed(conn, Begin(1) + Params(1, fits)).back(), Kind(EventKind::kParams));
    }
    Connection conn(limits);
    // The "x" is byte 65 and goes over the limit. It is no valid pair either, but the size is
    // reported first. "more" and the closing record add no second report and no kParams.
    const std::string stream = Begin(1) + Rec(RecordType::kParams, 1, fits) +
                               Rec(RecordType::kParams, 1, "x") +
                               Rec(RecordType::kParams, 1, "more") + Rec(RecordType::kParams, 1);
    EXPECT_EQ(Feed(conn, stream), (std::vector<Seen>{Began(), Kind(EventKind::kParamsTooLarge)}));
    // Going over the limit does not end the request; it stays open so that the caller can answer
    // it, here with a 431.
    EXPECT_TRUE(conn.busy());
    conn.StartResponse("431 Request Header Fields Too Large", "");
    conn.EndRequest();
    // The web server may send the body anyway, and after the answer it is dropped without an
    // event.
    EXPECT_TRUE(
        Feed(conn, Rec(RecordType::kStdin, 1, "body") + Rec(RecordType::kStdin, 1)).empty());
}

TEST(Connection, ReportsMalformedInputAndStaysFailed)
{
    const std::string begun = Begin(1) + Params(1, "");
    struct Case {
        const char* what;
        std::string stream;
        Error error;
    };
    // Each case breaks one rule. The pair {5, 1} promises 6 bytes where 2 follow, and the lone
    // 0x80 opens a four-byte length that never comes. STDIN may not start before PARAMS have
    // ended, and neither stream may go on after its empty record. An unknown type is an error when
    // it names a request, while with id 0 it gets an UNKNOWN_TYPE answer.
    const Case cases[] = {
        {"version 2", Raw({2, 1, 0, 1, 0, 0, 0, 0}), Error::kBadVersion},
        {"short BEGIN_REQUEST body", Rec(RecordType::kBeginRequest, 1, Raw({0, 1, 1, 0, 0, 0, 0})),
         Error::kBadBeginBody},
        {"cut name-value pair", Begin(1) + Params(1, Raw({5, 1}) + "AB"), Error::kBadNameValues},
        {"cut GET_VALUES pair", Rec(RecordType::kGetValues, 0, Raw({0x80})), Error::kBadNameValues},
        {"STDIN before PARAMS end", Begin(1) + Rec(RecordType::kStdin, 1, "x"), Error::kOutOfOrder},
        {"PARAMS after their end", begun + Rec(RecordType::kParams, 1, Pairs({{"A", ""}})),
         Error::kOutOfOrder},
        {"STDIN after its end",
         begun + Rec(RecordType::kStdin, 1) + Rec(RecordType::kStdin, 1, "x"), Error::kOutOfOrder},
        {"STDOUT from the web server", begun + Rec(RecordType::kStdout, 1, "x"),
         Error::kBadRecordType},
        {"unknown type for the request", begun + Rec(static_cast<RecordType>(0), 1),
         Error::kBadRecordType},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Connection conn;
        // A good BEGIN_REQUEST follows the bad input, yet the error has to be the last event.
        const std::vector<Seen> seen = Feed(conn, c.stream + Begin(9));
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().kind, EventKind::kError);
        EXPECT_EQ(seen.back().error, c.error);
        std::string_view more = Begin(1);
        EXPECT_EQ(conn.Next(more).kind, EventKind::kError);
        // Checks that the error has a text of its own and does not fall back on the one for kNone.
        EXPECT_STRNE(ErrorText(c.error), ErrorText(Error::kNone));
    }
}

// Streams of good records with bytes changed at random, cut at random, must only ever give
// events or an error; the sanitizer build checks that nothing reads outside the input.
TEST(Connection, SurvivesMutatedStreams)
{
    // The seed is fixed, so each run tries the same streams and a failure can be repeated.
    std::mt19937 rng(7);
    // The stream also holds a management record, a second request to be refused and an abort, so
    // that the changes reach these paths as well.
    const std::string good =
        Begin(1) + Rec(RecordType::kGetValues, 0, Pairs({{"FCGI_MAX_CONNS", ""}})) +
        Params(1, kNginxPairs) + Begin(2) + Rec(RecordType::kStdin, 1, std::string(300, 's')) +
        Rec(RecordType::kAbortRequest, 1) + Rec(RecordType::kStdin, 1);
    for (int round = 0; round < 2000; ++round) {
        std::string stream = good;
        // Counts down to and including 0, so between 1 and 6 bytes are written.
        for (int n = rng() % 6; n >= 0; --n)
            stream[rng() % stream.size()] = static_cast<char>(rng());
        ConnectionLimits limits;
        // The limit lies between 1 and 512 while the pairs take under 300 bytes, so some rounds go
        // over it and others do not.
        limits.max_params_bytes = 1 + rng() % 512;
        Connection conn(limits);
        const size_t max_stdin = 1 + rng() % 64;
        size_t at = 0;
        bool failed = false;
        while (at < stream.size() && !failed) {
            const size_t cut = 1 + rng() % 40;
            std::string_view slice = std::string_view(stream).substr(at, cut);
            // The size has to be added before Next is called, because Next shrinks the slice.
            at += slice.size();
            // `failed` is tested first, so Next is not called again within the slice once an error
            // has come.
            for (Event ev;
                 !failed && (ev = conn.Next(slice, max_stdin)).kind != EventKind::kNeedMore;) {
                failed = ev.kind == EventKind::kError;
                EXPECT_LE(ev.data.size(), max_stdin);
                // Builds the joined header text from pairs that may be damaged. The result is not
                // needed, only the reading.
                if (ev.kind == EventKind::kParams)
                    conn.variables().Get("ALL_HTTP");
                // After either event the request stays open until the caller ends it. Ending it
                // here lets the rest of the stream meet an idle connection.
                if (ev.kind == EventKind::kAbort || ev.kind == EventKind::kParamsTooLarge)
                    conn.EndRequest();
            }
        }
        // Reads through the queued output, so that a range pointing at memory no longer valid
        // would be noticed in the sanitizer build.
        Flatten(conn.output());
    }
}

TEST(RequestVariables, MapsParamsToServerVariables)
{
    // HTTPS begins like a header but lacks the underscore, so it must stay out of ALL_HTTP. The
    // value "t: v" holds the separator itself and has to pass unchanged.
    const std::string stream = Pairs({{"SERVER_SOFTWARE", "nginx/1.22.1"},
                                      {"HTTP_HOST", "h:1"},
                                      {"SCRIPT_NAME", "/x"},
                                      {"HTTP_COOKIE", "my_cookie=a"},
                                      {"REMOTE_ADDR", "127.0.0.1"},
                                      {"QUERY_STRING", ""},
                                      {"HTTPS", "on"},
                                      {"HTTP_USER_AGENT", "t: v"},
                                      {"SCRIPT_NAME", "/quorvext"}});
    std::vector<NameValue> params;
    ASSERT_TRUE(DecodeNameValues(stream, params));
    RequestVariables vars;
    vars.Assign(params);
    // The headers keep the order of PARAMS and their HTTP_ names, one to a line, and the last line
    // ends with a newline too.
    EXPECT_EQ(vars.Get("ALL_HTTP"),
              "HTTP_HOST: h:1\nHTTP_COOKIE: my_cookie=a\nHTTP_USER_AGENT: t: v\n");
    EXPECT_EQ(vars.Get("SERVER_SOFTWARE"), "nginx/1.22.1");
    EXPECT_EQ(vars.Get("REMOTE_ADDR"), "127.0.0.1");
    EXPECT_EQ(vars.Get("SCRIPT_NAME"), "/quorvext");  // the later setting wins
    EXPECT_EQ(vars.Get("QUERY_STRING"), "");          // present, though empty
    EXPECT_EQ(vars.Get("REQUEST_METHOD"), std::nullopt);
    // Names are matched with their case, so the lower-case form finds nothing.
    EXPECT_EQ(vars.Get("script_name"), std::nullopt);
}

TEST(RequestVariables, ReadsContentLength)
{
    struct Case {
        const char* text;  // null: no CONTENT_LENGTH pair
        std::optional<uint64_t> want;
    };
    // A missing or empty length counts as 0, while no value means that the text is not a number.
    // 18446744073709551615 is the largest 64-bit value; one more must be refused and not wrap
    // round to 0. Signs, blanks and trailing letters are refused as well, though C's strtoull
    // would let them pass.
    const Case cases[] = {
        {nullptr, 0},
        {"", 0},
        {"0", 0},
        {"12345", 12345},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"12x", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(absent)");
        std::vector<NameValue> params;
        // A null text leaves the pair out altogether, which keeps the missing length apart from
        // the empty one.
        if (c.text)
            params.push_back(NameValue{"CONTENT_LENGTH", c.text});
        RequestVariables vars;
        vars.Assign(params);
        EXPECT_EQ(vars.ContentLength(), c.want);
    }
}

}  // namespace
}  // namespace quorvtest
