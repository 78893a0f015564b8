// Reading answers with llhttp, fed in arbitrary pieces as sockets deliver them.
#include "quorvload/response.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvload {
namespace {

// These tests feed literal HTTP answers to a ResponseReader and check what reaches its sink.
// Collect is that sink: it keeps the last head, counts the heads and appends body pieces, so a
// test that reads a second answer into it clears the body first. FeedAll plays the socket, handing
// over the text piece by piece until the reader reports a complete answer or an error. When a
// connection ends, the test calls Eof(), which decides whether the end completes the answer or
// cuts it off.
struct Collect : BodySink {
    void OnHead(const ResponseHead& h) override
    {
        head = h;
        ++heads;
    }
    void OnBody(const char* d, size_t n) override { body.append(d, n); }
    ResponseHead head;
    int heads = 0;
    std::string body;
};

// Feeds text in pieces of `step` bytes until an answer completes; returns the bytes left over.
ResponseReader::Result FeedAll(ResponseReader& r, const std::string& text, size_t step,
                               size_t& left)
{
    for (size_t at = 0; at < text.size(); at += step) {
        size_t n = std::min(step, text.size() - at), used = 0;
        auto res = r.Feed(text.data() + at, n, used);
        if (res != ResponseReader::Result::kMore) {
            // used counts from the start of this piece, so at + used is where the reader stopped
            // in the whole text.
            left = text.size() - at - used;
            return res;
        }
    }
    left = 0;
    return ResponseReader::Result::kMore;
}

TEST(ResponseReader, TakesHeadAndBodyInAnyPieces)
{
    std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\ncontent-length: 5\r\n"
        "Set-Cookie: found_cookie=Ad_id=1&Ad_weight=2&Expired=0\r\nSET-COOKIE: second\r\n\r\n"
        "hello";
    // A step of 1 cuts inside every header name, number and line end, and 1000 gives the whole
    // answer at once.
    for (size_t step : {1, 2, 13, 1000}) {
        Collect sink;
        ResponseReader r(&sink);
        // A value the helper cannot return here, so the 0 checked below was really set.
        size_t left = 99;
        ASSERT_EQ(FeedAll(r, answer, step, left), ResponseReader::Result::kComplete) << step;
        EXPECT_EQ(left, 0u);
        EXPECT_EQ(sink.heads, 1);
        EXPECT_EQ(sink.head.status, 200);
        EXPECT_TRUE(sink.head.has_length);
        EXPECT_EQ(sink.head.content_length, 5u);
        // The two names differ in case and both count, but the head keeps the value of the first
        // alone.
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
    // Feed stops at the end of the first answer though more bytes are at hand, so used is the
    // offset where the second one starts. The same reader takes it without a Reset().
    ASSERT_EQ(r.Feed(two.data(), two.size(), used), ResponseReader::Result::kComplete);
    EXPECT_EQ(sink.body, "a");
    // What follows an answer is left for the caller to judge.
    ASSERT_LT(used, two.size());
    sink.body.clear();
    size_t used2 = 0;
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
    // Pieces of 4 bytes cut through the chunk size lines. None of that framing may show up in the
    // body.
    ASSERT_EQ(FeedAll(r, chunked, 4, left), ResponseReader::Result::kComplete);
    EXPECT_TRUE(sink.head.chunked);
    EXPECT_FALSE(sink.head.has_length);
    EXPECT_EQ(sink.body, "abcde");

    Collect sink2;
    ResponseReader closed(&sink2);
    std::string until_close = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it";
    // Without a length or chunks, just the end of the connection can end this body, so the reader
    // keeps asking for more until Eof().
    ASSERT_EQ(FeedAll(closed, until_close, 5, left), ResponseReader::Result::kMore);
    ASSERT_EQ(closed.Eof(), ResponseReader::Result::kComplete);
    EXPECT_EQ(sink2.body, "all of it");
    EXPECT_FALSE(closed.keep_alive());
}

TEST(ResponseReader, ReportsCutOffAndMalformedAnswers)
{
    Collect sink;
    ResponseReader r(&sink);
    EXPECT_EQ(r.Eof(), ResponseReader::Result::kMore);  // nothing had begun
    std::string cut = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";
    size_t left = 0;
    ASSERT_EQ(FeedAll(r, cut, 100, left), ResponseReader::Result::kMore);
    // Ten bytes were promised and three came, so here the end of the connection is an error.
    EXPECT_EQ(r.Eof(), ResponseReader::Result::kError);
    EXPECT_NE(r.error().find("closed"), std::string::npos);

    ResponseReader bad(&sink);
    std::string junk = "HTTP/1.1 2x0 OK\r\n\r\n";
    EXPECT_EQ(FeedAll(bad, junk, 100, left), ResponseReader::Result::kError);
    EXPECT_NE(bad.error().find("malformed"), std::string::npos);
    // A new connection starts clean.
    bad.Reset();
    // A 204 has no body by definition, so it is complete at the blank line. A 200 without a length
    // would wait for the connection to close.
    std::string ok = "HTTP/1.1 204 No Content\r\n\r\n";
    EXPECT_EQ(FeedAll(bad, ok, 100, left), ResponseReader::Result::kComplete);
}

}  // namespace
}  // namespace quorvload
