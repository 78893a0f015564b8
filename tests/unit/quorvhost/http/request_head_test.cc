// The request head read from raw bytes, whole and cut into small pieces: what it yields, the
// status a head is refused with, and where the head ends in a stream that goes on; and the
// decoding of a chunked body by the same parser.
#include "quorvhost/http/request_head.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quorvhost::http {
namespace {

// The head as one line of text, so that a case states all it yields at once.
std::string Describe(const RequestHead& h)
{
    std::string text = llhttp_method_name(h.method);
    text += " " + std::string(h.target);
    text += " HTTP/" + std::to_string(h.http_major) + "." + std::to_string(h.http_minor);
    text += " path=" + std::string(h.path);
    // Optional parts are printed when present, so an expected text without " query=" also demands
    // that no query was found. An empty query reads the same as none.
    if (!h.query.empty())
        text += " query=" + std::string(h.query);
    if (!h.host.empty())
        text += " host=" + std::string(h.host);
    text += h.keep_alive ? " keep" : " once";
    // Goes by the flag and not the number: a declared length of zero would print " length=0", an
    // undeclared one nothing.
    if (h.has_length)
        text += " length=" + std::to_string(h.content_length);
    if (h.chunked)
        text += " chunked";
    if (h.expect_continue)
        text += " continue";
    if (h.close_after)
        text += " close";
    text += " headers=" + std::to_string(h.headers.size());
    return text;
}

struct Outcome {
    std::string what;  // Describe() of a head read whole, or "refused NNN"
    size_t used = 0;   // bytes the head took
    bool is_head = false;
};

// Feeds the stream as the connection does: each piece joins what is buffered, the parser takes
// what it can, and what it uses leaves the buffer.
Outcome Read(HeadParser& parser, std::string_view stream, size_t piece)
{
    // `piece` must not be zero, or the loop would not advance. The last piece may be shorter, as
    // `substr` stops at the stream's end. A stream that runs out before the parser decides yields
    // "more".
    Outcome out;
    std::string buffered;
    for (size_t at = 0; at < stream.size(); at += piece) {
        buffered.append(stream.substr(at, piece));
        HeadParser::Fed fed = parser.Feed(buffered);
        out.used += fed.used;
        // Bytes the parser did not take stay at the front and are offered again, joined by the
        // next piece. The head is described after this erase, so what `head()` returns must stay
        // readable once its bytes have left the buffer.
        buffered.erase(0, fed.used);
        out.is_head = parser.is_head();
        if (fed.step == HeadParser::Step::kDone) {
            out.what = Describe(parser.head());
            return out;
        }
        if (fed.step == HeadParser::Step::kRefused) {
            out.what = "refused " + std::to_string(parser.status());
            return out;
        }
    }
    out.what = "more";
    return out;
}

// The head must take exactly the stream's length less `tail`. In "the next request stays buffered"
// the second request is 17 + 9 + 2 = 28 bytes, so the parser has to stop 28 bytes before the end.
struct HeadCase {
    const char* name;
    std::string stream;
    const char* what;
    size_t tail = 0;  // bytes at the stream's end that are not the head's (refused: ignored)
};

// Too long for either place it is put: as a header's value it gives 431, inside the target 414. It
// has to be defined ahead of the table, whose strings are built from it in order of definition.
const std::string kLongName(8200, 'a');

const HeadCase kHeads[] = {
    {"plain GET", "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
     "GET / HTTP/1.1 path=/ host=h keep headers=1"},
    {"query and trailing blanks of a value", "GET /a/b?x=1&y HTTP/1.1\r\nHost: h \t\r\n\r\n",
     "GET /a/b?x=1&y HTTP/1.1 path=/a/b query=x=1&y host=h keep headers=1"},
    {"line ends before the request line", "\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n",
     "GET / HTTP/1.1 path=/ host=h keep headers=1"},
    {"absolute form", "GET http://other:8/p?q HTTP/1.1\r\nHost: h\r\n\r\n",
     "GET http://other:8/p?q HTTP/1.1 path=/p query=q host=h keep headers=1"},
    {"absolute form without a path", "HEAD https://other HTTP/1.1\r\nHost: h\r\n\r\n",
     "HEAD https://other HTTP/1.1 path=/ host=h keep headers=1"},
    {"HTTP/1.0 needs no Host and ends", "GET /x HTTP/1.0\r\n\r\n",
     "GET /x HTTP/1.0 path=/x once headers=0"},
    {"HTTP/1.0 asking to keep", "GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
     "GET /x HTTP/1.0 path=/x keep headers=1"},
    {"HTTP/1.1 asking to close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
     "GET / HTTP/1.1 path=/ host=h once headers=2"},
    {"a body's length, the body left alone",
     "POST /m HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello",
     "POST /m HTTP/1.1 path=/m host=h keep length=5 headers=2", 5},
    {"a chunked body", "POST /m HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n",
     "POST /m HTTP/1.1 path=/m host=h keep chunked headers=2", 3},
    {"expect 100-continue",
     "POST /m HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nContent-Length: 1\r\n\r\n",
     "POST /m HTTP/1.1 path=/m host=h keep length=1 continue headers=3"},
    {"an empty value", "GET / HTTP/1.1\r\nHost: h\r\nX-Empty:\r\nX-B: 1\r\n\r\n",
     "GET / HTTP/1.1 path=/ host=h keep headers=3"},
    {"the next request stays buffered",
     "GET /1 HTTP/1.1\r\nHost: h\r\n\r\nGET /2 HTTP/1.1\r\nHost: h\r\n\r\n",
     "GET /1 HTTP/1.1 path=/1 host=h keep headers=1", 28},
    {"CONNECT ends the connection", "CONNECT /t HTTP/1.1\r\nHost: h\r\n\r\n",
     "CONNECT /t HTTP/1.1 path=/t host=h keep close headers=1"},

    {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", "refused 400"},
    {"two Hosts", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", "refused 400"},
    {"a folded header line", "GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n  2\r\n\r\n", "refused 400"},
    {"a Host with a slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", "refused 400"},
    {"a target that is no path", "GET x HTTP/1.1\r\nHost: h\r\n\r\n", "refused 400"},
    {"garbage where the method goes", "\x16\x03\x01\x02\x00\x01\x00", "refused 400"},
    {"a bare CR after the version", "GET / HTTP/1.1\rX", "refused 400"},
    {"an unknown method", "FROB / HTTP/1.1\r\nHost: h\r\n\r\n", "refused 501"},
    {"HTTP/0.9", "GET /f\r\n", "refused 505"},
    {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", "refused 505"},
    {"HTTP/1.2", "GET / HTTP/1.2\r\nHost: h\r\n\r\n", "refused 505"},
    {"chunked over HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
     "refused 411"},
    {"another coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
     "refused 501"},
    {"a coding below chunked",
     "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "refused 501"},
    {"a head past the limit", "GET / HTTP/1.1\r\nHost: h\r\nX: " + kLongName + "\r\n\r\n",
     "refused 431"},
    {"a target past the limit", "GET /" + kLongName + " HTTP/1.1\r\nHost: h\r\n\r\n",
     "refused 414"},
};

TEST(HeadParser, ReadsATableOfHeadsHoweverTheyAreCut)
{
    for (const HeadCase& c : kHeads) {
        // The whole stream at once lets the head's end fall inside a piece, so the parser must
        // leave the tail alone. Single bytes split each line end and token. Pieces of 19 put the
        // cuts at places that differ from case to case.
        for (size_t piece : {c.stream.size(), size_t{1}, size_t{19}}) {
            SCOPED_TRACE(testing::Message() << c.name << ", in pieces of " << piece);
            // A fresh parser for each cut, so that no state of one run, least of all a refusal,
            // reaches the next.
            HeadParser parser;
            Outcome out = Read(parser, c.stream, piece);
            EXPECT_EQ(out.what, c.what);
            // True when the text does not begin with "refused". How many bytes a refused head took
            // is left open, since the parser may give up anywhere in it.
            if (out.what.rfind("refused", 0) != 0) {
                EXPECT_EQ(out.used, c.stream.size() - c.tail);
            }
        }
    }
}

// Both requests lack a Host and so end in a refusal, yet the method must already be known by then:
// the answer to HEAD carries no body, and that holds for an error answer too.
TEST(HeadParser, KnowsAHeadRequestEvenWhenItIsRefused)
{
    HeadParser parser;
    EXPECT_TRUE(Read(parser, "HEAD / HTTP/1.1\r\n\r\n", 1).is_head);
    HeadParser other;
    EXPECT_FALSE(Read(other, "GET / HTTP/1.1\r\n\r\n", 1).is_head);
}

// A connection reads one request after another with the same parser.
TEST(HeadParser, ReadsTheNextRequestAfterRestart)
{
    HeadParser parser;
    const std::string stream =
        "HEAD /1 HTTP/1.1\r\nHost: a\r\nReferer: r\r\n\r\nGET /2?q HTTP/1.1\r\nHost: b\r\n\r\n";
    // Both requests arrive in one piece. `Read` drops its own buffer on return, so `first.used` is
    // what tells where the second request begins.
    Outcome first = Read(parser, stream, stream.size());
    EXPECT_EQ(first.what, "HEAD /1 HTTP/1.1 path=/1 host=a keep headers=2");
    EXPECT_TRUE(first.is_head);
    // Without the restart the first request would leak into the second: the HEAD flag and the byte
    // count must be cleared, and so must the headers, as the second head has to report 1 and not 2
    // + 1 = 3.
    parser.Restart();
    EXPECT_FALSE(parser.is_head());
    EXPECT_EQ(parser.bytes(), 0u);
    Outcome second = Read(parser, std::string_view(stream).substr(first.used), 1);
    EXPECT_EQ(second.what, "GET /2?q HTTP/1.1 path=/2 query=q host=b keep headers=1");
    EXPECT_EQ(parser.target(), "/2?q");
}

// For a bracketed IPv6 address the colons inside the brackets belong to the name, so just the
// ":80" after "]" goes; the brackets themselves stay. An empty host gives an empty name.
TEST(HostName, DropsThePortOfANameOrAnAddress)
{
    EXPECT_EQ(HostName("example.org:8080"), "example.org");
    EXPECT_EQ(HostName("example.org"), "example.org");
    EXPECT_EQ(HostName("[::1]:80"), "[::1]");
    EXPECT_EQ(HostName("[::1]"), "[::1]");
    EXPECT_EQ(HostName(""), "");
}

// `room` is the most the decoded body may take, framing not counted: "hello" with room for 4 is
// refused with 413. `tail` counts the bytes after the body's end, which belong to the next
// request.
struct ChunkedCase {
    const char* name;
    std::string body;
    uint64_t room;
    const char* what;  // the decoded body, or "refused NNN"
    size_t tail = 0;
};

// Chunk extensions and trailer fields are read past and leave no trace in the decoded text. In the
// last case the size says 2, so "ab" is the chunk and the "c" stands where its line end should be,
// which gives 400.
const ChunkedCase kChunked[] = {
    {"two chunks", "5\r\nhello\r\n1;ext=1\r\n!\r\n0\r\n\r\n", 100, "hello!"},
    {"trailer fields", "3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n", 100, "abc"},
    {"the next request stays buffered", "1\r\nz\r\n0\r\n\r\nGET /", 100, "z", 5},
    {"an empty body", "0\r\n\r\n", 100, ""},
    {"a body past the room", "5\r\nhello\r\n0\r\n\r\n", 4, "refused 413"},
    {"a size that is no number", "zz\r\nhello\r\n0\r\n\r\n", 100, "refused 400"},
    {"a chunk without its line end", "2\r\nabc\r\n0\r\n\r\n", 100, "refused 400"},
};

TEST(HeadParser, DecodesAChunkedBodyHoweverItIsCut)
{
    const std::string head = "POST /m HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (const ChunkedCase& c : kChunked) {
        for (size_t piece : {c.body.size(), size_t{1}, size_t{19}}) {
            SCOPED_TRACE(testing::Message() << c.name << ", in pieces of " << piece);
            HeadParser parser;
            // The same parser has to read the head first, since `DecodeChunked` carries on from
            // where that head ended. An assertion, because the rest means nothing if the head was
            // not taken as chunked.
            ASSERT_EQ(Read(parser, head, head.size()).what,
                      "POST /m HTTP/1.1 path=/m host=h keep chunked headers=2");
            core::BodyStore body;
            body.Start(c.room, 1024);
            std::string buffered, what = "more";
            size_t used = 0;
            // `what` doubles as the loop's state: it stays "more" until the parser finishes or
            // refuses, and either outcome ends the feeding.
            for (size_t at = 0; at < c.body.size() && what == "more"; at += piece) {
                buffered.append(std::string_view(c.body).substr(at, piece));
                HeadParser::Fed fed = parser.DecodeChunked(buffered, body);
                used += fed.used;
                // Undecoded bytes are kept for the next call, as with the head, so a size line or
                // a line end cut in two is completed by the following piece.
                buffered.erase(0, fed.used);
                if (fed.step == HeadParser::Step::kDone) {
                    auto got = body.head();
                    what.assign(got.begin(), got.end());
                } else if (fed.step == HeadParser::Step::kRefused) {
                    what = "refused " + std::to_string(parser.status());
                }
            }
            EXPECT_EQ(what, c.what);
            if (what.rfind("refused", 0) != 0) {
                // For "the next request stays buffered" the body is 3 + 3 + 3 + 2 = 11 of 16
                // bytes, so the 5 bytes of "GET /" must remain untaken when they arrive together
                // with it.
                EXPECT_EQ(used, c.body.size() - c.tail);
            }
        }
    }
}

}  // namespace
}  // namespace quorvhost::http
