// The bridge between a front end and the module: server variables, body intake, header
// collection and the response handed back to the front end.
#include "isapi/bridge.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace isapi {
namespace {

// FakeProc is a plain function and can capture nothing, so it reaches the lambda of the running
// test through this global. Run has to set it before the bridge calls FakeProc, as calling an
// empty std::function throws.
std::function<DWORD(EXTENSION_CONTROL_BLOCK*)> g_module;
DWORD FakeProc(EXTENSION_CONTROL_BLOCK* ecb)
{
    return g_module(ecb);
}

// One call of Send, held as copies so that it can be examined after the call has returned. Without
// a head, status and lines stay empty.
struct Sent {
    bool with_head;
    std::string status, lines, data;
};

// A front end in memory: it serves the request body from a string and records what the bridge
// sends.
class FakeChannel : public Channel {
public:
    std::string body;  // what ReadBody hands out after the preloaded part
    // Must not pass body.size(), or the subtraction in ReadBody would wrap around; a test
    // therefore sets body before the first read.
    size_t read_at = 0;
    bool fail_reads = false;
    bool fail_sends = false;
    std::vector<Sent> sent;

    ssize_t ReadBody(std::span<unsigned char> out) override
    {
        // -1 means failure, while 0 means the end of the body.
        if (fail_reads)
            return -1;
        size_t n = std::min(out.size(), body.size() - read_at);
        memcpy(out.data(), body.data() + read_at, n);
        read_at += n;
        return static_cast<ssize_t>(n);
    }
    bool Send(const ResponseHead* head, std::span<const char> data) override
    {
        Sent s{head != nullptr, "", "", std::string(data.data(), data.size())};
        if (head) {
            s.status = head->status;
            s.lines = head->lines;
        }
        // Recorded even when the send is to fail, so that a test can count the attempts.
        sent.push_back(s);
        return !fail_sends;
    }
};

// GoogleTest builds a new fixture for each test, so changes to request and channel do not reach
// the next one. Several Runs within one test do share them, and the bridge too.
struct BridgeTest : ::testing::Test {
    // The stored lambda refers to locals of the test that has just ended, so it is dropped.
    void TearDown() override { g_module = nullptr; }

    Outcome Run(std::function<DWORD(EXTENSION_CONTROL_BLOCK*)> module)
    {
        g_module = std::move(module);
        return bridge.Call(request, channel);
    }

    // Asks for a variable as a module would. On success size counts the terminating NUL, hence the
    // size - 1. "<false>" marks a refusal, which an empty string could not tell from an empty
    // value.
    static std::string Variable(EXTENSION_CONTROL_BLOCK* ecb, const char* name, BOOL* ok = nullptr)
    {
        char buffer[512];
        DWORD size = sizeof buffer;
        BOOL r = ecb->GetServerVariable(ecb->ConnID, const_cast<char*>(name), buffer, &size);
        if (ok)
            *ok = r;
        return r ? std::string(buffer, size - 1) : std::string("<false>");
    }
    // In ISAPI this request passes the status text as the buffer and the header text through the
    // DWORD pointer meant for a data type, hence the casts. A null status leaves the choice to the
    // bridge.
    static BOOL Header(EXTENSION_CONTROL_BLOCK* ecb, const char* text, const char* status = nullptr)
    {
        DWORD len = static_cast<DWORD>(strlen(text));
        return ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER,
                                          const_cast<char*>(status), &len,
                                          reinterpret_cast<DWORD*>(const_cast<char*>(text)));
    }
    static BOOL Write(EXTENSION_CONTROL_BLOCK* ecb, const std::string& data)
    {
        DWORD n = static_cast<DWORD>(data.size());
        return ecb->WriteClient(ecb->ConnID, const_cast<char*>(data.data()), &n, 0);
    }

    // Declared before request, whose initializer uses it. The cookie header is there twice, in
    // different case, to show how repeated names are treated.
    std::vector<HeaderField> headers{{"Host", "example:8080"},
                                     {"User-Agent", "t/1"},
                                     {"Cookie", "a=1"},
                                     {"X-Two-Words", "v"},
                                     {"cookie", "b=2"}};
    Request request{.method = "GET",
                    .query = "/file_set/x",
                    .headers = headers,
                    .content_length = 0,
                    .preloaded = {},
                    .server_software = "quorvhost/1.0",
                    .script_name = "/quorvext",
                    .server_name = "example",
                    .server_port = "8080",
                    .remote_addr = "127.0.0.9"};
    FakeChannel channel;
    Bridge bridge{&FakeProc};
};

TEST_F(BridgeTest, GetServerVariableAnswersEveryNamedVariable)
{
    struct Case {
        const char* name;
        const char* value;
    };
    // Repeated headers come out in two ways: ALL_HTTP keeps one line for each in the order
    // received, while HTTP_COOKIE joins both values with "; ".
    const Case cases[] = {
        {"SERVER_SOFTWARE", "quorvhost/1.0"},
        {"SCRIPT_NAME", "/quorvext"},
        {"REMOTE_ADDR", "127.0.0.9"},
        {"QUERY_STRING", "/file_set/x"},
        {"REQUEST_METHOD", "GET"},
        {"CONTENT_LENGTH", "0"},
        {"SERVER_NAME", "example"},
        {"SERVER_PORT", "8080"},
        {"ALL_HTTP",
         "HTTP_HOST: example:8080\nHTTP_USER_AGENT: t/1\nHTTP_COOKIE: a=1\n"
         "HTTP_X_TWO_WORDS: v\nHTTP_COOKIE: b=2\n"},
        {"HTTP_USER_AGENT", "t/1"},
        {"HTTP_X_TWO_WORDS", "v"},
        {"HTTP_COOKIE", "a=1; b=2"},
        {"HTTP_ABSENT", "<false>"},
        {"NO_SUCH_VARIABLE", "<false>"},
    };
    Run([&](EXTENSION_CONTROL_BLOCK* ecb) {
        for (const Case& c : cases)
            EXPECT_EQ(Variable(ecb, c.name), c.value) << c.name;
        return HSE_STATUS_SUCCESS;
    });
}

TEST_F(BridgeTest, VariableSourceAnswersInsteadOfTheRequestFields)
{
    struct Params : VariableSource {
        std::optional<std::string_view> Get(std::string_view name) const override
        {
            if (name == "ALL_HTTP")
                return "HTTP_COOKIE: my_cookie=x\n";
            if (name == "SCRIPT_NAME")
                return "/from/params";
            return std::nullopt;
        }
    } params;
    request.variables = &params;
    Run([&](EXTENSION_CONTROL_BLOCK* ecb) {
        EXPECT_EQ(Variable(ecb, "ALL_HTTP"), "HTTP_COOKIE: my_cookie=x\n");
        EXPECT_EQ(Variable(ecb, "SCRIPT_NAME"), "/from/params");
        // There is no falling back: the source does not know REMOTE_ADDR, so the call fails
        // although the request's own field holds 127.0.0.9.
        EXPECT_EQ(Variable(ecb, "REMOTE_ADDR"), "<false>");
        return HSE_STATUS_SUCCESS;
    });
}

// A HEAD runs the extension as a GET, from the request's fields and from a front end's
// variables alike; other methods pass as they are.
TEST_F(BridgeTest, HeadRunsTheExtensionAsAGet)
{
    struct Params : VariableSource {
        std::string_view method;
        std::optional<std::string_view> Get(std::string_view name) const override
        {
            if (name == "REQUEST_METHOD")
                return method;
            return std::nullopt;
        }
    };
    struct Case {
        std::string_view method, seen;
    };
    // HEADX shows that the whole method is compared and not just its beginning.
    const Case cases[] = {{"HEAD", "GET"}, {"GET", "GET"}, {"POST", "POST"}, {"HEADX", "HEADX"}};
    for (const Case& c : cases) {
        for (bool from_params : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.method << (from_params ? " from params" : ""));
            Params params;
            params.method = c.method;
            request.method = c.method;
            // The request's method is set in both rounds; what changes is whether a source is
            // there to answer REQUEST_METHOD, with HEAD, say, which the module must still see as
            // GET.
            request.variables = from_params ? &params : nullptr;
            Run([&](EXTENSION_CONTROL_BLOCK* ecb) {
                EXPECT_EQ(std::string(ecb->lpszMethod), c.seen);
                EXPECT_EQ(Variable(ecb, "REQUEST_METHOD"), c.seen);
                return HSE_STATUS_SUCCESS;
            });
        }
    }
}

TEST_F(BridgeTest, GetServerVariableGivesTheSizeNeededWhenTheBufferIsShort)
{
    Run([&](EXTENSION_CONTROL_BLOCK* ecb) {
        char buffer[16];
        // "/quorvext" needs 10 bytes with its NUL.
        for (DWORD offered : {0u, 9u, 10u, 16u}) {
            // The filler makes a write into a buffer that is too short visible.
            memset(buffer, 'x', sizeof buffer);
            DWORD size = offered;
            BOOL ok = ecb->GetServerVariable(ecb->ConnID, const_cast<char*>("SCRIPT_NAME"), buffer,
                                             &size);
            EXPECT_EQ(ok, offered >= 10 ? TRUE : FALSE) << offered;
            // The size is 10 either way: the bytes written on success, the bytes needed on
            // failure. A caller can thus offer 0 first and come back with a buffer that fits. 9
            // and 10 are the two sides of the limit.
            EXPECT_EQ(size, 10u) << offered;
            if (ok) {
                EXPECT_STREQ(buffer, "/quorvext");
            } else {
                EXPECT_EQ(buffer[0], 'x') << "nothing is written into a short buffer";
            }
        }
        return HSE_STATUS_SUCCESS;
    });
}

TEST_F(BridgeTest, ModuleGetsWritableCopiesAndTheBodyLengths)
{
    static const unsigned char kBody[] = "abcdef";
    request.method = "POST";
    request.content_length = 10;
    // Six of the ten announced bytes are at hand, not counting the array's own NUL. The module
    // sees the whole length in cbTotalBytes and the part it already has in cbAvailable.
    request.preloaded = {kBody, 6};
    Run([&](EXTENSION_CONTROL_BLOCK* ecb) {
        EXPECT_STREQ(ecb->lpszMethod, "POST");
        EXPECT_STREQ(ecb->lpszQueryString, "/file_set/x");
        EXPECT_EQ(ecb->cbTotalBytes, 10u);
        EXPECT_EQ(ecb->cbAvailable, 6u);
        EXPECT_EQ(memcmp(ecb->lpbData, "abcdef", 6), 0);
        EXPECT_EQ(Variable(ecb, "CONTENT_LENGTH"), "10");
        // The module splits its query in place.
        ecb->lpszQueryString[5] = '\0';
        // The cut leaves "/file" in the module's copy, while the variable still gives the full
        // query, so the two do not share storage.
        EXPECT_EQ(Variable(ecb, "QUERY_STRING"), "/file_set/x");
        return HSE_STATUS_SUCCESS;
    });
}

TEST_F(BridgeTest, ReadClientHandsOnTheFrontEndsBytesAndItsFailure)
{
    // content_length stays 0 here, so this also shows that ReadClient goes by what the channel
    // delivers and not by the announced length.
    channel.body = "0123456789";
    Run([&](EXTENSION_CONTROL_BLOCK* ecb) {
        char buffer[8];
        // size goes in as the room in the buffer and comes back as the bytes delivered: first 4 of
        // 4, then 6 of 8, as only six are left.
        DWORD size = 4;
        EXPECT_TRUE(ecb->ReadClient(ecb->ConnID, buffer, &size));
        EXPECT_EQ(size, 4u);
        EXPECT_EQ(std::string(buffer, 4), "0123");
        size = 8;
        EXPECT_TRUE(ecb->ReadClient(ecb->ConnID, buffer, &size));
        EXPECT_EQ(std::string(buffer, size), "456789");
        size = 8;
        EXPECT_TRUE(ecb->ReadClient(ecb->ConnID, buffer, &size));
        EXPECT_EQ(size, 0u) << "the end of the body";
        channel.fail_reads = true;
        size = 8;
        // The size is 0 here as at the end of the body; the return value alone tells the two
        // apart.
        EXPECT_FALSE(ecb->ReadClient(ecb->ConnID, buffer, &size));
        EXPECT_EQ(size, 0u);
        return HSE_STATUS_SUCCESS;
    });
}

TEST_F(BridgeTest, HeaderCallsBecomeCrlfLinesSentWithTheFirstWrite)
{
    Outcome o = Run([&](EXTENSION_CONTROL_BLOCK* ecb) {
        // The blank line that would end a head is dropped, so later calls can still add lines.
        EXPECT_TRUE(Header(ecb, "Content-Type: text/html\nContent-Length: 5\n\n"));
        // Text without a final newline still becomes a whole line.
        EXPECT_TRUE(Header(ecb, "Set-Cookie: found_cookie=Ad_id=1"));
        // CRLF and bare LF are both accepted as line ends, and the empty line between the two
        // headers disappears.
        EXPECT_TRUE(Header(ecb, "X-A: 1\r\n\nX-B: 2\n"));
        EXPECT_TRUE(channel.sent.empty()) << "nothing goes out before the first write";
        EXPECT_TRUE(Write(ecb, "hel"));
        EXPECT_FALSE(Header(ecb, "X-Late: 1")) << "the head is gone already";
        EXPECT_TRUE(Write(ecb, "lo"));
        return HSE_STATUS_SUCCESS;
    });
    ASSERT_EQ(channel.sent.size(), 2u);
    EXPECT_TRUE(channel.sent[0].with_head);
    EXPECT_EQ(channel.sent[0].status, "200 OK");
    EXPECT_EQ(channel.sent[0].lines,
              "Content-Type: text/html\r\nContent-Length: 5\r\n"
              "Set-Cookie: found_cookie=Ad_id=1\r\nX-A: 1\r\nX-B: 2\r\n");
    EXPECT_EQ(channel.sent[0].data, "hel");
    EXPECT_FALSE(channel.sent[1].with_head);
    EXPECT_EQ(channel.sent[1].data, "lo");
    // "hel" and "lo" make up the 5 bytes announced, so the length is judged over all writes
    // together.
    EXPECT_TRUE(o.BodyMatchesLength());
    EXPECT_FALSE(o.failed);
}

TEST_F(BridgeTest, GivenStatusTextReplacesTheDefault)
{
    Run([&](EXTENSION_CONTROL_BLOCK* ecb) {
        // Nothing is written after this, so the head goes out when the module returns.
        EXPECT_TRUE(Header(ecb, "Content-Length: 0\n", "302 Found"));
        return HSE_STATUS_SUCCESS;
    });
    ASSERT_EQ(channel.sent.size(), 1u);
    EXPECT_EQ(channel.sent[0].status, "302 Found");
}

TEST_F(BridgeTest, HeadWithoutAnyWriteGoesOutAtTheEndWithAnEmptyBody)
{
    struct Case {
        const char* header;
        const char* lines;
    };
    // A length of 0 is added when the module gave none, and is not repeated when it did.
    const Case cases[] = {
        {nullptr, "Content-Length: 0\r\n"},
        {"X-A: 1\n", "X-A: 1\r\nContent-Length: 0\r\n"},
        {"Content-Length: 0\n\n", "Content-Length: 0\r\n"},
    };
    for (const Case& c : cases) {
        // The channel is shared by the cases, and the count below is for one of them.
        channel.sent.clear();
        Outcome o = Run([&](EXTENSION_CONTROL_BLOCK* ecb) {
            if (c.header)
                Header(ecb, c.header);
            return HSE_STATUS_SUCCESS;
        });
        ASSERT_EQ(channel.sent.size(), 1u);
        EXPECT_TRUE(channel.sent[0].with_head);
        EXPECT_EQ(channel.sent[0].lines, c.lines);
        EXPECT_EQ(channel.sent[0].data, "");
        EXPECT_TRUE(o.BodyMatchesLength());
    }
}

TEST_F(BridgeTest, BodyMatchesLengthOnlyWhenTheAnnouncedLengthWasSent)
{
    struct Case {
        const char* header;
        const char* body;
        bool matches;
    };
    // Besides too few and too many bytes, there is no match when the length is missing, given
    // twice with different values, or followed by something that is not a digit. The header's name
    // may be in any case, and blanks around the number are ignored.
    const Case cases[] = {
        {"Content-Length: 3\n", "abc", true},
        {"Content-Length: 4\n", "abc", false},
        {"Content-Length: 2\n", "abc", false},
        {"Content-Type: text/plain\n", "abc", false},
        {"content-length:  3 \n", "abc", true},
        {"Content-Length: 3\nContent-Length: 4\n", "abc", false},
        {"Content-Length: 3x\n", "abc", false},
    };
    for (const Case& c : cases) {
        Outcome o = Run([&](EXTENSION_CONTROL_BLOCK* ecb) {
            Header(ecb, c.header);
            Write(ecb, c.body);
            return HSE_STATUS_SUCCESS;
        });
        EXPECT_EQ(o.BodyMatchesLength(), c.matches) << c.header;
    }
}

TEST_F(BridgeTest, ErrorStatusBeforeAnythingSentLeavesTheAnswerToTheFrontEnd)
{
    Outcome o = Run([&](EXTENSION_CONTROL_BLOCK* ecb) {
        // This header is collected but not sent, and the error status then discards it. With
        // head_sent false the front end can still send a complete response of its own.
        Header(ecb, "Content-Length: 3\n");
        return HSE_STATUS_ERROR;
    });
    EXPECT_TRUE(o.failed);
    EXPECT_FALSE(o.head_sent);
    EXPECT_TRUE(channel.sent.empty());
}

TEST_F(BridgeTest, FailedSendIsReportedAndLaterWritesAreRefused)
{
    channel.fail_sends = true;
    Outcome o = Run([&](EXTENSION_CONTROL_BLOCK* ecb) {
        Header(ecb, "Content-Length: 6\n");
        // This write carries the head and the first bytes to the channel, which records them and
        // reports failure. The next one is refused without reaching the channel, so one attempt is
        // counted at the end.
        EXPECT_FALSE(Write(ecb, "abc"));
        EXPECT_FALSE(Write(ecb, "def"));
        return HSE_STATUS_SUCCESS;
    });
    EXPECT_TRUE(o.send_failed);
    EXPECT_EQ(channel.sent.size(), 1u);
}

TEST_F(BridgeTest, ReusedBridgeStartsEachCallWithAnEmptyHead)
{
    Run([&](EXTENSION_CONTROL_BLOCK* ecb) {
        // A status and a header that differ from what the second call expects, so that anything
        // carried over would show there.
        Header(ecb, "X-First: 1\n", "404 Not Found");
        Write(ecb, "");
        return HSE_STATUS_SUCCESS;
    });
    // Removes what the first call sent, leaving the second call's head as the first entry.
    channel.sent.clear();
    Run([&](EXTENSION_CONTROL_BLOCK* ecb) {
        Header(ecb, "Content-Length: 1\n");
        Write(ecb, "x");
        return HSE_STATUS_SUCCESS;
    });
    ASSERT_EQ(channel.sent.size(), 1u);
    EXPECT_EQ(channel.sent[0].status, "200 OK");
    EXPECT_EQ(channel.sent[0].lines, "Content-Length: 1\r\n");
}

TEST(VariableName, UpperCasesAndTurnsDashesIntoUnderscores)
{
    // The prefix is put before any header name, even Content-Type, for which CGI has a variable
    // without it. Digits and underscores stay as they are.
    EXPECT_EQ(VariableName("Content-Type"), "HTTP_CONTENT_TYPE");
    EXPECT_EQ(VariableName("x-a_b9"), "HTTP_X_A_B9");
}

}  // namespace
}  // namespace isapi
