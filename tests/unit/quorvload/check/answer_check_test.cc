// The check of one answer, fed byte streams as a socket would deliver them: every valid framing
// of the right page passes, and each fault lands under its own check.
#include "quorvload/check/answer_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvload/check/page_text.h"

namespace quorvload {
namespace {

// Holds no ad placeholder, so it stands in the expected page byte for byte, whichever ad is asked
// for.
constexpr std::string_view kFile = "first line\nsecond line\n";

// The set-up, the facts of one dynamic request and the page that answers it. The page is built
// once, in the constructor, so a test that changes the facts must build it again.
struct Fixture {
    Fixture()
    {
        // Every file of the directory gets the same model, so the body is the same whichever of
        // them a request names.
        setup.files.assign(static_cast<size_t>(kFilesPerDir), LearnFile(kFile));
        setup.software = "quorvhost/1";
        // This points into the same object: a copied Fixture would still refer to the setup of the
        // one it was copied from. CheckAnswer therefore takes it by reference.
        config.setup = &setup;
        config.remote_addr = "127.0.0.1";
        facts.kind = Kind::kDynamic;
        facts.query = "/file_set/dir00000/class0_0";
        // The order is that of the body on the wire: page head, file text, trailer. The query
        // given here must be the one in facts, or the head would not match the request.
        BuildPageHead(page, setup.software, "127.0.0.1", "/quorvext", facts.query);
        page.append(kFile).append(kTrailer);
    }
    SetupData setup;
    CheckConfig config;
    RequestFacts facts;
    std::string page;  // the right body for facts
};

// What became of one answer. The defaults stand when the stream ends too early or is malformed, so
// an empty failed list means a pass only together with kDone.
struct Outcome {
    AnswerCheck::Step step = AnswerCheck::Step::kMore;
    std::vector<Check> failed;
    bool reusable = false;
    size_t left = 0;  // bytes behind the answer
};

// Feeds `bytes` in pieces of `step`, then the close when `close` says so.
Outcome CheckAnswer(Fixture& f, const std::string& bytes, size_t step, bool close = false)
{
    AnswerCheck check(f.config);
    check.NewConnection();
    check.Begin(f.facts);
    Outcome o;
    // Stops at the first step other than kMore, so nothing is fed once the answer is complete or
    // found malformed.
    for (size_t at = 0; at < bytes.size() && o.step == AnswerCheck::Step::kMore; at += step) {
        size_t n = std::min(step, bytes.size() - at), used = 0;
        o.step = check.Feed(bytes.data() + at, n, used);
        // Counts the unused rest of this piece and also the pieces that were never fed. With 100
        // bytes in pieces of 40, an answer ending 10 bytes into the second piece leaves 100 - 40 -
        // 10 = 50.
        if (o.step == AnswerCheck::Step::kDone)
            o.left = bytes.size() - at - used;
    }
    // The close matters only while the answer is still open; one that its framing has already
    // ended needs no Eof.
    if (o.step == AnswerCheck::Step::kMore && close)
        o.step = check.Eof();
    // The verdict is asked for only when the answer is complete.
    if (o.step == AnswerCheck::Step::kDone) {
        for (const auto& failure : check.Finish(0))
            o.failed.push_back(failure.check);
        o.reusable = check.Reusable();
    }
    return o;
}

// Cuts the body into chunks of 50 bytes, the last one shorter. The trailers go between the zero
// chunk and the closing blank line, so each must bring its own line end.
std::string Chunked(const std::string& body, const std::string& trailers = "")
{
    std::string out;
    for (size_t at = 0; at < body.size(); at += 50) {
        std::string piece = body.substr(at, 50);
        char size[16];
        // Chunk sizes are hexadecimal: a full piece of 50 bytes is announced as 32. Two digits at
        // most, so the buffer is ample.
        std::snprintf(size, sizeof size, "%zx", piece.size());
        out.append(size).append("\r\n").append(piece).append("\r\n");
    }
    return out.append("0\r\n").append(trailers).append("\r\n");
}

TEST(AnswerCheck, PassesTheRightPageInEveryValidFraming)
{
    Fixture f;
    std::string length = std::to_string(f.page.size());
    struct Case {
        const char* name;
        std::string bytes;
        // Whether the connection is closed after the bytes. Without a length or chunks, only the
        // close can end the body.
        bool close;
        bool reusable;
    } cases[] = {
        {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\n\r\n" + f.page,
         false, true},
        {"blanks around the value",
         "HTTP/1.1 200 OK\r\nContent-Length:  " + length + "  \r\n\r\n" + f.page, false, true},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(f.page),
         false, true},
        {"chunked with trailers",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
             Chunked(f.page, "Set-Cookie: not=this\r\nX-Checksum: 1\r\n"),
         false, true},
        {"after 100 Continue",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\n\r\n" +
             f.page,
         false, true},
        {"after two interim answers",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
             Chunked(f.page),
         false, true},
        {"connection: close",
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + length + "\r\n\r\n" + f.page,
         false, false},
        {"ended by the close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + f.page, true,
         false},
    };
    for (const auto& c : cases) {
        // Steps of 1 split every line end, header name and chunk size across calls, 7 cuts at
        // shifting places, and the full size gives everything to a single Feed.
        for (size_t step : {size_t{1}, size_t{7}, c.bytes.size()}) {
            Outcome o = CheckAnswer(f, c.bytes, step, c.close);
            EXPECT_EQ(o.step, AnswerCheck::Step::kDone) << c.name << " step " << step;
            EXPECT_TRUE(o.failed.empty()) << c.name << " step " << step;
            EXPECT_EQ(o.reusable, c.reusable) << c.name;
            EXPECT_EQ(o.left, 0u) << c.name;
        }
    }
}

TEST(AnswerCheck, ReadsCookiesWithBlanksAroundThem)
{
    Fixture f;
    f.facts.kind = Kind::kPost;
    f.facts.user_number = 10007;
    f.facts.query = "";
    // The constructor built the page for the dynamic request's query; this request has an empty
    // one, which the page head shows, so the page is made anew.
    f.page.clear();
    BuildPageHead(f.page, f.setup.software, "127.0.0.1", "/quorvext", "");
    f.page.append(kFile).append(kTrailer);
    std::string head = "HTTP/1.1 200 OK\r\nSet-Cookie:   my_cookie=10007  \r\n";
    Outcome o = CheckAnswer(
        f, head + "Content-Length: " + std::to_string(f.page.size()) + " \r\n\r\n" + f.page, 3);
    EXPECT_EQ(o.step, AnswerCheck::Step::kDone);
    EXPECT_TRUE(o.failed.empty());

    // Only the cookie is wrong, one above the user number, while page and framing are right. The
    // exact comparison below thus also shows that no second check fails along with it.
    Outcome wrong =
        CheckAnswer(f,
                    "HTTP/1.1 200 OK\r\nSet-Cookie: my_cookie=10008\r\nTransfer-Encoding: "
                    "chunked\r\n\r\n" +
                        Chunked(f.page),
                    5);
    EXPECT_EQ(wrong.failed, std::vector<Check>{Check::kMyCookie});
}

TEST(AnswerCheck, PutsEachFaultUnderItsCheck)
{
    Fixture f;
    std::string length = std::to_string(f.page.size());
    std::string damaged = f.page;
    // Flips the lowest bit of the third byte from the end of the file text, turning the n of the
    // last "line" into an o. The length stays the same, so only the content can give it away.
    damaged[damaged.size() - kTrailer.size() - 3] ^= 1;
    std::string wrong_head = f.page;
    // Both addresses have nine characters, so the Content-Length used with this page still holds.
    wrong_head.replace(wrong_head.find("127.0.0.1"), 9, "127.0.0.2");
    struct Case {
        const char* name;
        std::string bytes;
        // The full list, not just one member: a 404 with a foreign body must report the status
        // alone. A page one byte short is a body fault when chunked, but a Content-Length fault
        // when the header announces the short length, and then the connection is not reusable
        // either.
        std::vector<Check> failed;
        bool reusable;
    } cases[] = {
        {"status",
         "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!",
         {Check::kStatus},
         true},
        {"one byte short, chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
             Chunked(f.page.substr(0, f.page.size() - 1)),
         {Check::kBody},
         true},
        {"damaged, chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(damaged),
         {Check::kBody},
         true},
        {"wrong page head",
         "HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\n\r\n" + wrong_head,
         {Check::kPageHead},
         true},
        {"content-length one short",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(f.page.size() - 1) + "\r\n\r\n" +
             f.page.substr(0, f.page.size() - 1),
         {Check::kContentLength},
         false},
        {"cookie on a plain GET",
         "HTTP/1.1 200 OK\r\nSet-Cookie: x=1\r\nContent-Length: " + length + "\r\n\r\n" + f.page,
         {Check::kSetCookie},
         true},
    };
    for (const auto& c : cases) {
        Outcome o = CheckAnswer(f, c.bytes, 11);
        EXPECT_EQ(o.step, AnswerCheck::Step::kDone) << c.name;
        EXPECT_EQ(o.failed, c.failed) << c.name;
        EXPECT_EQ(o.reusable, c.reusable) << c.name;
    }
}

TEST(AnswerCheck, TellsACutOffAnswerFromNoAnswer)
{
    Fixture f;
    // Drives the check by hand, since CheckAnswer gives back neither InAnswer nor the error text.
    AnswerCheck check(f.config);
    check.NewConnection();
    check.Begin(f.facts);
    EXPECT_FALSE(check.InAnswer());
    EXPECT_EQ(check.Eof(), AnswerCheck::Step::kMore);  // nothing came: no answer at all

    // An interim answer has begun the answer: a close after it cuts the answer off.
    check.NewConnection();
    // NewConnection and then Begin start each scenario afresh, so the unanswered request above
    // does not count here.
    check.Begin(f.facts);
    std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    size_t used = 0;
    EXPECT_EQ(check.Feed(interim.data(), interim.size(), used), AnswerCheck::Step::kMore);
    EXPECT_TRUE(check.InAnswer());
    EXPECT_EQ(check.Eof(), AnswerCheck::Step::kMalformed);

    check.NewConnection();
    check.Begin(f.facts);
    // The status line has no number, which makes the stream unreadable as an answer rather than an
    // answer that fails a check.
    std::string junk = "HTTP/1.1 OK\r\n\r\n";
    EXPECT_EQ(check.Feed(junk.data(), junk.size(), used), AnswerCheck::Step::kMalformed);
    EXPECT_NE(check.error().find("malformed"), std::string::npos);
}

TEST(AnswerCheck, LeavesBytesBehindTheAnswerToTheCaller)
{
    Fixture f;
    // The start of a second answer follows directly: its status line is 15 characters and a line
    // end, 17 bytes in all. Fed in one piece, it shows that Feed stops at the end of the first
    // answer.
    std::string bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(f.page.size()) +
                        "\r\n\r\n" + f.page + "HTTP/1.1 200 OK\r\n";
    Outcome o = CheckAnswer(f, bytes, bytes.size());
    EXPECT_EQ(o.step, AnswerCheck::Step::kDone);
    EXPECT_EQ(o.left, 17u);
}

}  // namespace
}  // namespace quorvload
