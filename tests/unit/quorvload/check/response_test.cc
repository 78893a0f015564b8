// Reading answers with llhttp, fed in arbitrary pieces as sockets deliver them.
#include "quorvload/check/response.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "quorvload/check/file_model.h"

namespace quorvload {
namespace {

// Drives a ResponseReader with answers cut into pieces and checks the head, the body, the leftover
// bytes and the verdict. The reader reports into a Collect, which keeps the last head and joins
// the body pieces. FeedAll carries one answer up to its end or its first error, while Outcome runs
// a whole byte stream, including the end of the connection, and writes what came out as one
// string. That string lets the last test compare a reader built with the fast flag against one
// without it. Where no framing marks the end of a body, the tests must call Eof to finish the
// answer.
struct Collect : BodySink {
    void OnHead(const ResponseHead& h) override
    {
        head = h;
        ++heads;
    }
    // One body may arrive over several calls, so the pieces are joined; a test that reads a second
    // answer with the same sink has to clear the body itself.
    void OnBody(const char* d, size_t n) override { body.append(d, n); }
    ResponseHead head;
    // Counted so that a head reported twice, or once per piece, shows up as a number other than 1.
    int heads = 0;
    std::string body;
};

// Feeds text in pieces of `step` bytes until an answer completes; returns the bytes left over.
ResponseReader::Result FeedAll(ResponseReader& r, const std::string& text, size_t step,
                               size_t& left)
{
    for (size_t at = 0; at < text.size(); at += step) {
        // The last piece is shorter when the step does not divide the text. After kMore the loop
        // goes on by a full step, so it relies on the reader having taken the whole piece.
        size_t n = std::min(step, text.size() - at), used = 0;
        auto res = r.Feed(text.data() + at, n, used);
        if (res != ResponseReader::Result::kMore) {
            // Counts from the end of the answer and not from the end of the piece: with 100 bytes,
            // a step of 60 and an answer ending at byte 90, at is 60 and used is 30, which leaves
            // 10. An error comes back the same way.
            left = text.size() - at - used;
            return res;
        }
    }
    // Running out of text is no verdict. A body that lasts until the close ends up here, and the
    // caller must then call Eof.
    left = 0;
    return ResponseReader::Result::kMore;
}

TEST(ResponseReader, TakesHeadAndBodyInAnyPieces)
{
    std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\ncontent-length: 5\r\n"
        "Set-Cookie: found_cookie=Ad_id=1&Ad_weight=2&Expired=0\r\nSET-COOKIE: second\r\n\r\n"
        "hello";
    // A step of 1 splits line ends, names and values everywhere, while 1000 is longer than the
    // answer and hands it over in one call.
    for (size_t step : {1, 2, 13, 1000}) {
        Collect sink;
        ResponseReader r(&sink);
        // Starts at a value the test does not expect, so the 0 checked below must have been
        // written by FeedAll.
        size_t left = 99;
        ASSERT_EQ(FeedAll(r, answer, step, left), ResponseReader::Result::kComplete) << step;
        EXPECT_EQ(left, 0u);
        EXPECT_EQ(sink.heads, 1);
        EXPECT_EQ(sink.head.status, 200);
        EXPECT_TRUE(sink.head.has_length);
        EXPECT_EQ(sink.head.content_length, 5u);
        // The two cookie headers are spelled in different case and both count, but the text kept
        // is that of the first.
        EXPECT_EQ(sink.head.set_cookie_count, 2);
        EXPECT_EQ(sink.head.set_cookie, "found_cookie=Ad_id=1&Ad_weight=2&Expired=0");
        EXPECT_EQ(sink.body, "hello");
        EXPECT_TRUE(r.keep_alive());
    }
}

TEST(ResponseReader, ReadsAnswersOneAfterAnotherOnAKeptConnection)
{
    Collect sink;
    ResponseReader r(&sink);
    std::string two =
        "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\naHTTP/1.1 404 Not Found\r\n"
        "Content-Length: 2\r\n\r\nbc";
    size_t used = 0;
    // Both answers are in the buffer, yet Feed has to stop after the first one's single body byte
    // and say through used where it stopped.
    ASSERT_EQ(r.Feed(two.data(), two.size(), used), ResponseReader::Result::kComplete);
    EXPECT_EQ(sink.body, "a");
    // What follows an answer is left for the caller to judge.
    ASSERT_LT(used, two.size());
    // The sink appends, so without this the second body would read "abc".
    sink.body.clear();
    size_t used2 = 0;
    // Goes on from the first unused byte with the same reader and without a Reset: after a
    // complete answer the reader is ready for the next one.
    ASSERT_EQ(r.Feed(two.data() + used, two.size() - used, used2),
              ResponseReader::Result::kComplete);
    EXPECT_EQ(sink.head.status, 404);
    EXPECT_EQ(sink.body, "bc");
    EXPECT_EQ(sink.head.set_cookie_count, 0);
}

TEST(ResponseReader, FramesChunkedAndCloseDelimitedBodies)
{
    Collect sink;
    ResponseReader r(&sink);
    std::string chunked =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
    size_t left = 0;
    // The head is 47 bytes, so pieces of 4 part the chunk size "3" from its line end and cut "abc"
    // after "ab". Size lines and chunk data must both survive a split, and none of the framing may
    // reach the body.
    ASSERT_EQ(FeedAll(r, chunked, 4, left), ResponseReader::Result::kComplete);
    EXPECT_TRUE(sink.head.chunked);
    EXPECT_FALSE(sink.head.has_length);
    EXPECT_EQ(sink.body, "abcde");

    Collect sink2;
    ResponseReader closed(&sink2);
    std::string until_close = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it";
    // With neither a length nor chunks, more body could still follow, so all the bytes together
    // give just kMore. The end of the connection is what completes the answer.
    ASSERT_EQ(FeedAll(closed, until_close, 5, left), ResponseReader::Result::kMore);
    ASSERT_EQ(closed.Eof(), ResponseReader::Result::kComplete);
    EXPECT_EQ(sink2.body, "all of it");
    EXPECT_FALSE(closed.keep_alive());
}

TEST(ResponseReader, ReportsCutOffAndMalformedAnswers)
{
    Collect sink;
    ResponseReader r(&sink);
    // A connection closed between answers is not an error; the same call halfway through an answer
    // is, as the next check shows.
    EXPECT_EQ(r.Eof(), ResponseReader::Result::kMore);  // nothing had begun
    std::string cut = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";
    size_t left = 0;
    // Three of the ten promised bytes have come, so the reader still waits and the close turns
    // that into an error.
    ASSERT_EQ(FeedAll(r, cut, 100, left), ResponseReader::Result::kMore);
    EXPECT_EQ(r.Eof(), ResponseReader::Result::kError);
    EXPECT_NE(r.error().find("closed"), std::string::npos);

    ResponseReader bad(&sink);
    std::string junk = "HTTP/1.1 2x0 OK\r\n\r\n";
    EXPECT_EQ(FeedAll(bad, junk, 100, left), ResponseReader::Result::kError);
    EXPECT_NE(bad.error().find("malformed"), std::string::npos);
    // A new connection starts clean.
    bad.Reset();
    std::string ok = "HTTP/1.1 204 No Content\r\n\r\n";
    // A 204 has no body, so the blank line completes it although no length is given.
    EXPECT_EQ(FeedAll(bad, ok, 100, left), ResponseReader::Result::kComplete);
}

// What a reader made of a byte stream: each answer's outcome, head and body, in order, until
// an error or the end of the bytes (then the end of the connection).
std::string Outcome(bool fast, const std::string& text, size_t step)
{
    // One sink and one reader serve the whole stream, so anything the reader wrongly carries from
    // one answer into the next shows in the string.
    Collect sink;
    ResponseReader r(&sink, fast);
    std::string out;
    // Puts everything a caller can observe into one entry, for example "done 200 len=true:5
    // chunked=false cookies=0: keep=true body=hello|". A new field of ResponseHead has to be added
    // here to be compared.
    auto answer = [&](const char* how) {
        const ResponseHead& h = sink.head;
        out += fmt::format("{} {} len={}:{} chunked={} cookies={}:{} keep={} body={}|", how,
                           h.status, h.has_length, h.content_length, h.chunked, h.set_cookie_count,
                           h.set_cookie, r.keep_alive(), sink.body);
        // Empties the sink in place. The reader holds its address, so the object is assigned to
        // and not replaced.
        sink = Collect{};
    };
    for (size_t at = 0; at < text.size();) {
        size_t n = std::min(step, text.size() - at), used = 0;
        auto res = r.Feed(text.data() + at, n, used);
        // Nothing is fed after an error. Entries already written stay in front of it, so the
        // position of the error in the stream is compared too.
        if (res == ResponseReader::Result::kError)
            return out + "error: " + r.error();
        if (res == ResponseReader::Result::kComplete) {
            answer("done");
            // The next piece starts right behind the answer, even inside the piece just fed.
            // Feeding goes on whatever keep_alive says, so bytes after a "Connection: close"
            // answer are tested as well.
            at += used;
        } else {
            at += n;
        }
    }
    // Settles what the bytes left open: a body that runs until the close becomes "closed", a
    // cut-off one becomes "eof error", and kMore adds nothing because no answer had begun.
    auto end = r.Eof();
    if (end == ResponseReader::Result::kError)
        return out + "eof error: " + r.error();
    if (end == ResponseReader::Result::kComplete)
        answer("closed");
    return out;
}

// The reader without the fast flag sets the expected result, so no outcome is written out per
// case. A new kind of head is covered by adding its text to the list.
TEST(ResponseReader, ReadsPlainHeadsAsLlhttpDoes)
{
    const std::string nginx =
        "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nDate: Fri, 25 Dec 2026 01:00:00 GMT\r\n"
        "Content-Type: application/octet-stream\r\nContent-Length: 5\r\nLast-Modified: Fri, 25 "
        "Dec 2026 00:00:00 GMT\r\nConnection: keep-alive\r\nETag: \"1-5\"\r\nAccept-Ranges: "
        "bytes\r\n\r\nhello";
    // Heads the fast path reads, and heads it leaves to llhttp, which must come out the same.
    const std::string cases[] = {
        nginx,
        nginx + nginx,
        nginx + "HTTP/1.1 404 Not Found\r\ncontent-length: 2\r\n\r\nno",
        "HTTP/1.1 200 OK\r\nSet-Cookie:  a=1 \r\nSET-COOKIE: b=2\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc",
        "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc\r\n" + nginx,
        "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 3\r\n\r\nabcEXTRA",
        "HTTP/1.1 200 \r\nX-Empty:\r\nContent-Length: 1\r\n\r\nz",
        "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\ncut off",
        // Left to llhttp: other framings, interim and bodiless answers, other versions.
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
        "HTTP/1.1 204 No Content\r\nContent-Length: 3\r\n\r\n",
        "HTTP/1.1 304 Not Modified\r\nContent-Length: 3\r\n\r\n",
        "HTTP/1.1 200 OK\r\n\r\nuntil the close",
        "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok",
        "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok" + nginx,
        "HTTP/1.1 200 OK\r\nContent-Length: 2\t\r\n\r\nok",
        "HTTP/1.1 200 OK\r\nConnection: keep-alive\t\r\nContent-Length: 2\r\n\r\nok",
        "HTTP/1.1 200 OK\r\nConnection: keep-alive, close\r\nContent-Length: 2\r\n\r\nok",
        "HTTP/1.1 200 OK\r\nConnection: upgrade\r\nUpgrade: x\r\nContent-Length: 2\r\n\r\nok",
        "HTTP/1.1 200 OK\r\nProxy-Connection: close\r\nContent-Length: 2\r\n\r\nok",
        // Malformed or doubtful: llhttp's verdict stands.
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok",
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok",
        "HTTP/1.1 200 OK\r\nContent-Length: 5 5\r\n\r\nok",
        "HTTP/1.1 200 OK\r\nContent-Length: +2\r\n\r\nok",
        "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nok",
        "HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nok",
        "HTTP/1.1 200 OK\r\nX: a\x01b\r\nContent-Length: 2\r\n\r\nok",
        "HTTP/1.1 200 OK\r\nX: a long value with a tab\there and\x1f there\r\nContent-Length: "
        "2\r\n\r\nok",
        "HTTP/1.1 200 OK\r\nX: a long value with a tab\there and \x80 there\r\nContent-Length: "
        "2\r\n\r\nok",
        "HTTP/1.1 200 OK\r\nX: a long value with a tab\there and~there\r\nContent-Length: "
        "2\r\n\r\nok",
        "HTTP/1.1 200 OK\r\nX: a\x7f\r\nContent-Length: 2\r\n\r\nok",
        "HTTP/1.1 200 OK\r\nX: caf\xc3\xa9\r\nContent-Length: 2\r\n\r\nok",
        "HTTP/1.1 200 OK\r\nX: a\r\n folded\r\nContent-Length: 2\r\n\r\nok",
        "HTTP/1.1 200 OK\nContent-Length: 2\n\nok",
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\r\n\r\nok",
        "HTTP/1.1 2x0 OK\r\nContent-Length: 2\r\n\r\nok",
        "HTTP/1.1 20 OK\r\nContent-Length: 2\r\n\r\nok",
        "HTTP/1.1 2000 OK\r\nContent-Length: 2\r\n\r\nok",
        "HTTP/1.1 999 Odd\r\nContent-Length: 2\r\n\r\nok",
        "HTTP/1.1 200 O\x01K\r\nContent-Length: 2\r\n\r\nok",
        "HTTP/1.1 200 OK\r\n: empty name\r\nContent-Length: 2\r\n\r\nok",
        "HTTP/1.1 200 OK\r\nX\x01Y: 1\r\nContent-Length: 2\r\n\r\nok",
        "hello",
    };
    for (const std::string& text : cases) {
        std::string want = Outcome(false, text, text.size());
        // The whole text, single bytes, and two sizes that cut at odd places. Both readers get the
        // same step, so a difference can come from the fast flag alone and not from where the
        // pieces were cut.
        for (size_t step : {text.size(), size_t{1}, size_t{7}, size_t{60}}) {
            EXPECT_EQ(Outcome(true, text, step),
                      step == text.size() ? want : Outcome(false, text, step))
                << Printable(text, 200) << " in pieces of " << step;
        }
    }
    // The cases above are read with both outcomes: the answers and the errors.
    EXPECT_NE(Outcome(true, nginx + nginx, 1000).find("done 200 len=true:5"), std::string::npos);
    std::string twice = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok";
    EXPECT_NE(Outcome(true, twice, 1000).find("error"), std::string::npos);
}

}  // namespace
}  // namespace quorvload
