// quorvhost --fastcgi driven record by record as a web server drives it, with the scripted test
// module: the answer's framing, the server variables from PARAMS, the body through preload and
// ReadClient, keep-conn, the requests answered or refused by the host itself, malformed records,
// and the unix socket's file.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_host.h"
#include "fcgi_client.h"
#include "host_process.h"
#include "temp_dir.h"

namespace quorvtest {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
namespace fcgi = quorvhost::fastcgi;

// quorvhost serving the scripted module over FastCGI alone, on loopback TCP or a unix socket.
class FcgiHost {
public:
    // Can be called again on the same object after the process has ended: the folder, and with it
    // the socket path, stays the same. With http set, the same quorvhost also listens for HTTP.
    bool Start(bool unix_socket, std::vector<std::string> extra = {}, bool http = false)
    {
        unix_socket_ = unix_socket;
        if (unix_socket)
            address_ = "unix:" + dir_.path() + "/q.sock";
        else
            address_ = "127.0.0.1:0";
        // With a single worker, each request is known to be served by Workers().at(0), and two
        // requests cannot run side by side.
        std::vector<std::string> args = {"--fastcgi", address_,   "--docroot",
                                         dir_.path(), "--module", SCRIPTED_MODULE_PATH,
                                         "--workers", "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        bool started = host_.Start(args, http);
        // The port asked for was 0, so the one to connect to is known only now. It is not used
        // when the address is a unix socket.
        port_ = host_.fastcgi_port();
        return started;
    }
    std::unique_ptr<FcgiClient> Connect() const
    {
        return unix_socket_ ? std::make_unique<FcgiClient>(SocketPath())
                            : std::make_unique<FcgiClient>(port_);
    }
    std::string SocketPath() const { return dir_.path() + "/q.sock"; }
    HostProcess& process() { return host_; }
    const TempDir& dir() const { return dir_; }

private:
    // Declared before host_, so the folder with the socket and the document root outlives the
    // process object.
    TempDir dir_;
    HostProcess host_;
    bool unix_socket_ = false;
    unsigned port_ = 0;
    std::string address_;
};

// CONTENT_LENGTH must stay the fourth entry, as two tests change or erase it by index 3. The
// length is only what is announced; the body is sent separately and may differ.
Params Post(const std::string& query, size_t length)
{
    return {{"QUERY_STRING", query},
            {"REQUEST_METHOD", "POST"},
            {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
            {"CONTENT_LENGTH", std::to_string(length)},
            {"SCRIPT_NAME", "/quorvext"},
            {"REMOTE_ADDR", "192.0.2.7"}};
}

// The exact bytes expected before a plain text body: the Status line comes first, then the
// headers. Tests compare whole answers with it, so the order counts.
std::string PlainHead(size_t length, const std::string& status = "200 OK")
{
    return "Status: " + status +
           "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// One request on the connection and its answer.
FcgiAnswer Ask(FcgiClient& c, uint16_t id, const Params& params, std::string_view body = {},
               bool keep = true)
{
    FcgiAnswer a;
    // Fatal assertions work only in functions that return void, so a failure is recorded here and
    // the caller still gets whatever was read.
    EXPECT_TRUE(c.Send(Request(id, params, body, keep)));
    EXPECT_TRUE(c.ReadAnswer(id, a)) << a.out;
    return a;
}

TEST(FastcgiResponder, AnswersWithStatusAndTheModulesHeadOverTcpAndUnixSocket)
{
    for (bool unix_socket : {false, true}) {
        SCOPED_TRACE(unix_socket ? "unix socket" : "tcp");
        FcgiHost host;
        ASSERT_TRUE(host.Start(unix_socket));
        auto c = host.Connect();
        ASSERT_TRUE(c->connected());

        FcgiAnswer a = Ask(*c, 1,
                           GetParams("vars", {{"HTTP_X_TEST_HEADER", "yes"},
                                              {"HTTP_COOKIE", "my_cookie=user_id=10003"}}));
        // The values are those sent in PARAMS, so SERVER_SOFTWARE names the web server in front.
        // CONTENT_LENGTH is empty for a GET, and ALL_HTTP repeats each header as "NAME: value" and
        // ends with an empty line.
        const std::string vars =
            "SERVER_SOFTWARE=frontserver/2.0\nSCRIPT_NAME=/quorvext\nREMOTE_ADDR=192.0.2.7\n"
            "QUERY_STRING=vars\nREQUEST_METHOD=GET\nCONTENT_LENGTH=\nSERVER_NAME=example.test\n"
            "SERVER_PORT=80\nHTTP_X_TEST_HEADER=yes\n"
            "ALL_HTTP=HTTP_HOST: example.test\nHTTP_X_TEST_HEADER: yes\n"
            "HTTP_COOKIE: my_cookie=user_id=10003\n\n"
            "QUORV_DOCROOT=" +
            std::filesystem::canonical(host.dir().path()).string() + "\n";
        EXPECT_EQ(a.out, PlainHead(vars.size()) + vars);
        EXPECT_EQ(a.protocol_status, 0);
        EXPECT_EQ(a.app_status, 0u);
        EXPECT_EQ(a.out_records.back(), 0u) << "the STDOUT stream is ended";

        // The module's own status text, on the same kept connection.
        a = Ask(*c, 2, GetParams("status"));
        EXPECT_EQ(a.out, "Status: 404 Not Found\r\nContent-Length: 4\r\n\r\ngone");
        // A module that sends nothing still answers with a head.
        a = Ask(*c, 3, GetParams("silent"));
        EXPECT_EQ(a.out, "Status: 200 OK\r\nContent-Length: 0\r\n\r\n");
    }
}

TEST(FastcgiResponder, ServesHttpAndFastcgiFromTheSameWorker)
{
    FcgiHost host;
    // The last argument turns HTTP on next to FastCGI.
    ASSERT_TRUE(host.Start(false, {}, true));
    auto c = host.Connect();
    FcgiAnswer a = Ask(*c, 1, GetParams("pid"));
    HttpResponse r = Fetch(host.process().port(), Get("/quorvext?pid"));
    EXPECT_EQ(r.body, a.Body());
    // Equal answers alone would not show which process gave them, so the pid is also checked
    // against the host's own list of workers.
    EXPECT_EQ(r.body, std::to_string(host.process().Workers().at(0)));
}

TEST(FastcgiResponder, KeepsTheConnectionOnlyWhenAsked)
{
    FcgiHost host;
    ASSERT_TRUE(host.Start(false));
    {
        auto c = host.Connect();
        // Three requests with different ids follow each other on one connection, each sent after
        // the answer to the one before.
        for (uint16_t id = 1; id <= 3; id++)
            EXPECT_EQ(Ask(*c, id, GetParams("pid"), {}, true).protocol_status, 0);
        EXPECT_FALSE(c->ClosedByServer(milliseconds(300)));
    }
    {
        auto c = host.Connect();
        EXPECT_TRUE(Ask(*c, 1, GetParams("pid"), {}, false).ended);
        EXPECT_TRUE(c->ClosedByServer());
    }
    // A role other than the responder is refused; the connection lives on if it was asked to.
    for (bool keep : {true, false}) {
        auto c = host.Connect();
        // The whole request is sent at once, so its PARAMS and STDIN are already on the way when
        // the role is refused. The next request is answered only if those records are skipped.
        ASSERT_TRUE(c->Send(BeginRecord(4, keep, fcgi::kRoleAuthorizer) +
                            ParamsRecords(4, GetParams("pid")) + StdinRecords(4, "")));
        FcgiAnswer a;
        ASSERT_TRUE(c->ReadAnswer(4, a));
        EXPECT_EQ(a.protocol_status, static_cast<int>(fcgi::ProtocolStatus::kUnknownRole));
        EXPECT_EQ(a.out, "");
        if (keep) {
            EXPECT_TRUE(Ask(*c, 5, GetParams("pid")).ended);
        } else {
            EXPECT_TRUE(c->ClosedByServer());
        }
    }
}

TEST(FastcgiResponder, KeptConnectionOutlivesTheWriteTimeoutOnceItsAnswerIsOut)
{
    // Over a unix socket, whose buffer is smaller than the answer: the answer, gathered during
    // the call, waits for the client to read it after the call.
    FcgiHost host;
    ASSERT_TRUE(host.Start(true, {"--write-timeout", "1"}));
    auto c = host.Connect();
    ASSERT_TRUE(c->Send(Request(1, GetParams("pieces"))));
    // Time for the module call to finish before the client reads anything, so that the rest of the
    // answer has to wait in the host.
    std::this_thread::sleep_for(milliseconds(300));
    FcgiAnswer a;
    ASSERT_TRUE(c->ReadAnswer(1, a));
    EXPECT_EQ(a.Body(), std::string(240000, 'p'));
    // Idle for longer than the write timeout: the connection is still the web server's.
    std::this_thread::sleep_for(milliseconds(1800));
    EXPECT_TRUE(Ask(*c, 2, GetParams("pid")).ended);
}

TEST(FastcgiResponder, AnswersGetValuesAndRefusesASecondRequestWhileBusy)
{
    FcgiHost host;
    ASSERT_TRUE(host.Start(false, {"--preload", "2"}));
    auto c = host.Connect();
    std::string asked;
    for (const char* name : {"FCGI_MAX_CONNS", "FCGI_MAX_REQS", "FCGI_MPXS_CONNS", "OTHER"})
        fcgi::AppendNameValue(asked, name, "");
    // Asking is done with names whose values are empty. OTHER is no variable the host knows, so
    // four names go out and three pairs come back.
    std::string record;
    fcgi::AppendRecord(record, RecordType::kGetValues, 0, asked);
    // An unknown type on id 0 belongs to no request. The host must answer it with a record that
    // carries the type, here 40, in its first byte.
    fcgi::AppendRecord(record, static_cast<RecordType>(40), 0, "");
    ASSERT_TRUE(c->Send(record));
    FcgiRecord r;
    ASSERT_TRUE(c->ReadRecord(r));
    EXPECT_EQ(r.type, RecordType::kGetValuesResult);
    std::vector<fcgi::NameValue> values;
    ASSERT_TRUE(fcgi::DecodeNameValues(r.content, values));
    // Fatal, because the lines below index the three values.
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0].name, "FCGI_MAX_CONNS");
    EXPECT_GE(std::stoul(std::string(values[0].value)), 1u);
    EXPECT_EQ(values[1].name, "FCGI_MAX_REQS");
    EXPECT_EQ(values[1].value, "1") << "one worker, one request at a time";
    EXPECT_EQ(values[2].name, "FCGI_MPXS_CONNS");
    EXPECT_EQ(values[2].value, "0");
    ASSERT_TRUE(c->ReadRecord(r));
    EXPECT_EQ(r.type, RecordType::kUnknownType);
    EXPECT_EQ(r.content[0], 40);

    // A second request is refused while the first gathers its preload, and again while the
    // module waits in ReadClient for the rest of the body.
    auto refused = [&](uint16_t id) {
        ASSERT_TRUE(c->Send(BeginRecord(id, true) + ParamsRecords(id, GetParams("pid"))));
        FcgiAnswer a;
        ASSERT_TRUE(c->ReadAnswer(id, a));
        EXPECT_EQ(a.protocol_status, static_cast<int>(fcgi::ProtocolStatus::kCantMpxConn));
    };
    // The cut keeps the data record, 8 bytes of header and the one byte padded to 8, and drops the
    // empty record that would end STDIN. One byte is short of the preload of 2, so the module is
    // not called yet.
    ASSERT_TRUE(c->Send(BeginRecord(1, true) + ParamsRecords(1, Post("echo", 6)) +
                        StdinRecords(1, "a").substr(0, 16)));
    refused(2);
    // The second byte completes the preload and the module is called. The pause below gives it
    // time to reach ReadClient.
    ASSERT_TRUE(c->Send(StdinRecords(1, "b").substr(0, 16)));
    std::this_thread::sleep_for(milliseconds(100));
    refused(3);
    ASSERT_TRUE(c->Send(StdinRecords(1, "cdef")));
    FcgiAnswer a;
    ASSERT_TRUE(c->ReadAnswer(1, a));
    // The first line, "available=2 total=6 reads=1" with its newline, is 28 bytes long, and the
    // echoed body follows. The refused requests in between have added neither bytes nor reads.
    EXPECT_EQ(a.Body().substr(0, 28), "available=2 total=6 reads=1\n");
    EXPECT_EQ(a.Body().substr(28), "abcdef");
}

TEST(FastcgiResponder, BodyBeyondThePreloadComesThroughReadClient)
{
    struct Case {
        const char* what;
        const char* preload;
        size_t length;                    // CONTENT_LENGTH
        std::vector<std::string> pieces;  // STDIN records, sent 50 ms apart; then the end
        const char* counts;               // what the module was given before its call
    };
    // In "preload cut" the limit of 4 falls inside the second record: "abc" and "d" are preloaded,
    // and "efghij" comes through ReadClient.
    const Case cases[] = {
        {"whole body preloaded", "48k", 10, {"abcdefghij"}, "available=10 total=10"},
        {"preload cut", "4", 10, {"abc", "defg", "hij"}, "available=4 total=10"},
        {"nothing preloaded", "0", 6, {"abc", "def"}, "available=0 total=6"},
        {"large body",
         "1k",
         200000,
         {std::string(70000, 'x'), std::string(130000, 'y')},
         "available=1024 total=200000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The preload is set on the command line, so each case needs a host of its own.
        FcgiHost host;
        ASSERT_TRUE(host.Start(false, {"--preload", c.preload}));
        auto client = host.Connect();
        ASSERT_TRUE(client->Send(BeginRecord(1, true) + ParamsRecords(1, Post("echo", c.length))));
        std::string body;
        for (const std::string& piece : c.pieces) {
            // The last 8 bytes are the empty record that ends STDIN. It is cut off here, so that
            // more pieces can follow, and sent once after the loop. A piece over 65535 bytes takes
            // several records.
            std::string records = StdinRecords(1, piece);
            ASSERT_TRUE(client->Send(records.substr(0, records.size() - 8)));
            body += piece;
            std::this_thread::sleep_for(milliseconds(50));
        }
        ASSERT_TRUE(client->Send(StdinRecords(1, "")));
        FcgiAnswer a;
        ASSERT_TRUE(client->ReadAnswer(1, a));
        // The read count depends on how the pieces arrive; the bytes and the preload do not.
        std::string text = a.Body();
        size_t line = text.find('\n');
        ASSERT_NE(line, std::string::npos);
        EXPECT_EQ(text.substr(0, text.find(" reads=")), c.counts);
        // Compared inside EXPECT_TRUE so that a failure prints 80 characters and not two bodies of
        // 200000 bytes.
        EXPECT_TRUE(text.substr(line + 1) == body) << text.substr(0, 80);
    }
}

// A web server that forwards a chunked upload as it arrives sends no CONTENT_LENGTH: the body is
// all of STDIN, up to --max-body, and the module is told its length. A STDIN that ends short of
// CONTENT_LENGTH never reaches the module.
TEST(FastcgiResponder, BodyIsAllOfStdinWithoutContentLengthAndNeverShorterThanAnnounced)
{
    struct Case {
        const char* what;
        const char* length;  // CONTENT_LENGTH; null: none
        std::string body;    // STDIN, in records of 8000 bytes
        const char* answer;  // the module's first line, or the host's status
    };
    // A total of 70000 with no announced length shows that the host reads STDIN to its end before
    // it calls the module, while still handing over only the first 1024 bytes as preload. The body
    // of 100001 bytes is one over the limit.
    const Case cases[] = {
        {"chunked upload past the memory budget", nullptr, std::string(70000, 'c'),
         "available=1024 total=70000"},
        {"short body without a length", nullptr, "k=v", "available=3 total=3"},
        {"empty CONTENT_LENGTH", "", "abcde", "available=5 total=5"},
        {"no body at all", nullptr, "", "available=0 total=0"},
        {"open body over --max-body", nullptr, std::string(100001, 'm'), "413 Payload Too Large"},
        {"STDIN shorter than CONTENT_LENGTH", "10", "abc", "400 Bad Request"},
        {"large body cut short", "90000", std::string(60000, 's'), "400 Bad Request"},
    };
    // One host and one connection serve all the cases, so each refused body must also leave the
    // connection usable for the next id.
    FcgiHost host;
    ASSERT_TRUE(host.Start(false, {"--preload", "1k", "--max-body", "100000"}));
    auto c = host.Connect();
    uint16_t id = 1;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Params params = Post("echo", 0);
        // Removes CONTENT_LENGTH, the fourth entry from Post. A null length then leaves it out
        // altogether, while "" sends it with an empty value, and the two must behave alike.
        params.erase(params.begin() + 3);
        if (k.length)
            params.push_back({"CONTENT_LENGTH", k.length});
        params.push_back({"HTTP_TRANSFER_ENCODING", "chunked"});
        ASSERT_TRUE(c->Send(BeginRecord(id, true) + ParamsRecords(id, params) +
                            StdinRecords(id, k.body, 8000)));
        FcgiAnswer a;
        ASSERT_TRUE(c->ReadAnswer(id, a));
        id++;
        std::string text = a.Body();
        // For an answer from the module its first line and the echoed body are checked; for one
        // from the host only the status line is.
        if (a.Head().find("Status: 200 OK") == 0) {
            EXPECT_EQ(text.substr(0, text.find(" reads=")), k.answer);
            EXPECT_TRUE(text.substr(text.find('\n') + 1) == k.body) << text.substr(0, 80);
        } else {
            EXPECT_EQ(a.Head().substr(0, a.Head().find("\r\n")),
                      "Status: " + std::string(k.answer));
        }
    }
    // The numbers are those of the case that announces 10 bytes and sends "abc".
    EXPECT_NE(host.process().Log().find("STDIN ended after 3 of the 10 bytes of CONTENT_LENGTH"),
              std::string::npos)
        << host.process().Log();
    // The connection stays good for the next request.
    EXPECT_EQ(Ask(*c, id, GetParams("pid")).protocol_status, 0);
}

TEST(FastcgiResponder, LongAnswerGoesOutInRecordsOfAtMost65535Bytes)
{
    FcgiHost host;
    ASSERT_TRUE(host.Start(false));
    auto c = host.Connect();
    ASSERT_TRUE(c->Send(Request(1, GetParams("big"))));
    FcgiAnswer a;
    ASSERT_TRUE(c->ReadAnswer(1, a, seconds(30)));
    EXPECT_EQ(a.Head(), "Status: 200 OK\r\nContent-Length: 33554432\r\n\r\n");
    EXPECT_EQ(a.Body().size(), 32u << 20);
    // The body is one repeated letter, so a header or padding byte that slipped in between two
    // records would show up here.
    EXPECT_EQ(a.Body().find_first_not_of('w'), std::string::npos);
    // 65535 is the largest length that fits a record's 16-bit length field. Asking for equality
    // also shows that long answers fill their records.
    EXPECT_EQ(*std::max_element(a.out_records.begin(), a.out_records.end()), 65535u);
    EXPECT_EQ(a.out_records.back(), 0u);
}

TEST(FastcgiResponder, AbortEndsTheRequestWithoutAnAnswer)
{
    FcgiHost host;
    // A preload of 2 separates the two cases below: "a" leaves it incomplete, and "ab" completes
    // it and lets the module be called with 8 bytes still to come.
    ASSERT_TRUE(host.Start(false, {"--preload", "2"}));
    auto c = host.Connect();
    std::string abort;
    fcgi::AppendRecord(abort, RecordType::kAbortRequest, 1, "");
    // Before the module call (the preload is not complete), and while the module waits in
    // ReadClient.
    for (const char* first : {"a", "ab"}) {
        SCOPED_TRACE(first);
        // Without its last 8 bytes the stream stays open, so the host still expects more body when
        // the abort arrives.
        std::string stdin_records = StdinRecords(1, first);
        ASSERT_TRUE(c->Send(BeginRecord(1, true) + ParamsRecords(1, Post("echo", 10)) +
                            stdin_records.substr(0, stdin_records.size() - 8)));
        // Gives the host time to take in the records, and in the second round the module time to
        // start waiting.
        std::this_thread::sleep_for(milliseconds(100));
        ASSERT_TRUE(c->Send(abort));
        FcgiAnswer a;
        ASSERT_TRUE(c->ReadAnswer(1, a));
        // The abort is still confirmed: the request is ended with status 0, but nothing goes out
        // on STDOUT. Id 1 can therefore be used again in the next round.
        EXPECT_EQ(a.out, "");
        EXPECT_EQ(a.protocol_status, 0);
    }
    // The connection serves the next request; what still comes for the aborted one is dropped.
    ASSERT_TRUE(c->Send(StdinRecords(1, "late")));
    EXPECT_EQ(Ask(*c, 2, GetParams("pid")).Body(), std::to_string(host.process().Workers().at(0)));
}

TEST(FastcgiResponder, HostAnswersRequestsItRefusesAndKeepsTheConnection)
{
    FcgiHost host;
    ASSERT_TRUE(host.Start(false, {"--max-body", "1000"}));
    struct Case {
        const char* what;
        Params params;
        const char* status;
    };
    // The one header value is 71680 bytes, which is over the 65536 of 64 KB by itself.
    Params too_large = GetParams("pid", {{"HTTP_X_BIG", std::string(70 * 1024, 'b')}});
    Params bad_length = Post("echo", 0);
    // Index 3 is CONTENT_LENGTH in Post. The value begins with digits, so a parser that stopped at
    // the first letter would wrongly read 12.
    bad_length[3].second = "12abc";
    const Case cases[] = {
        {"CONTENT_LENGTH not a number", bad_length, "400 Bad Request"},
        {"body over --max-body", Post("echo", 1001), "413 Payload Too Large"},
        {"PARAMS over 64 KB", too_large, "431 Request Header Fields Too Large"},
        {"module failed", GetParams("error"), "500 Internal Server Error"},
    };
    auto c = host.Connect();
    uint16_t id = 1;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // No body is sent, so the 413 for 1001 bytes has to come from the announced length alone.
        FcgiAnswer a = Ask(*c, id++, k.params, "");
        // The host's error page repeats the status in its title and heading. Its size is computed
        // here, so a wrong Content-Length fails as well.
        std::string page = "<html>\r\n<head><title>" + std::string(k.status) +
                           "</title></head>\r\n<body>\r\n<h1>" + k.status +
                           "</h1>\r\n</body>\r\n</html>\r\n";
        EXPECT_EQ(a.out, "Status: " + std::string(k.status) +
                             "\r\nContent-Type: text/html\r\nContent-Length: " +
                             std::to_string(page.size()) + "\r\n\r\n" + page);
    }
    EXPECT_EQ(Ask(*c, id, GetParams("pid")).protocol_status, 0);
}

TEST(FastcgiResponder, AnswerCutShortEndsTheConnectionWithoutEndRequest)
{
    FcgiHost host;
    ASSERT_TRUE(host.Start(false));
    for (const char* query : {"late-error", "short", "long"}) {
        SCOPED_TRACE(query);
        // A new connection for each query, because the host closes it after an answer that was cut
        // short.
        auto c = host.Connect();
        ASSERT_TRUE(c->Send(Request(1, GetParams(query))));
        FcgiAnswer a;
        // An END_REQUEST would tell the web server that the answer is whole, so its absence is
        // what marks the answer as broken.
        EXPECT_FALSE(c->ReadAnswer(1, a));
        EXPECT_FALSE(a.ended);
    }
    // Without a length the end of the stream is the end of the answer.
    auto c = host.Connect();
    EXPECT_EQ(Ask(*c, 1, GetParams("nolength")).out,
              "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end");
}

TEST(FastcgiResponder, MalformedRecordsCloseTheConnectionWithALogLine)
{
    FcgiHost host;
    ASSERT_TRUE(host.Start(false));
    // Noted before the bad records are sent and compared at the end, so a worker that had been
    // replaced on the way would be noticed.
    const pid_t worker = host.process().Workers().at(0);
    // The first byte of a record is the protocol version, which is 1 in valid records.
    std::string bad_version = BeginRecord(1, true);
    bad_version[0] = 2;
    std::string short_begin;
    // The length is given because the text holds zero bytes, at which a plain C string would end.
    // A proper BEGIN_REQUEST body has 8 bytes, not 4.
    fcgi::AppendRecord(short_begin, RecordType::kBeginRequest, 1, std::string_view("\0\1\1\0", 4));
    std::string bad_pairs;
    // Announces a name and a value of 5 bytes each but carries only two bytes. The literal is
    // split because "\x05ab" would be read as one long hex escape.
    fcgi::AppendRecord(bad_pairs, RecordType::kParams, 1,
                       "\x05\x05"
                       "ab");
    std::string from_server;
    // STDOUT records go only from the application to the web server, so one arriving here has a
    // known type but comes the wrong way.
    fcgi::AppendRecord(from_server, RecordType::kStdout, 1, "x");
    struct Case {
        std::string bytes;
        const char* log;
    };
    // The case with bad pairs also ends the PARAMS stream. The one out of order sends STDIN while
    // PARAMS is still open.
    const Case cases[] = {
        {bad_version, "record of an unknown protocol version"},
        {short_begin, "malformed BEGIN_REQUEST body"},
        {BeginRecord(1, true) + bad_pairs + ParamsRecords(1, {}), "malformed name-value pairs"},
        {BeginRecord(1, true) + StdinRecords(1, "x"), "record out of order"},
        {BeginRecord(1, true) + from_server, "unexpected record type"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.log);
        auto c = host.Connect();
        ASSERT_TRUE(c->Send(k.bytes));
        EXPECT_TRUE(c->ClosedByServer());
        EXPECT_NE(host.process().Log().find(std::string("closed the FastCGI connection from "
                                                        "127.0.0.1: ") +
                                            k.log),
                  std::string::npos)
            << host.process().Log();
    }
    auto c = host.Connect();
    EXPECT_EQ(Ask(*c, 1, GetParams("pid")).Body(), std::to_string(worker)) << "no worker died";
}

TEST(FastcgiUnixSocket, IsRemovedAtExitAndAStaleOneAtStart)
{
    FcgiHost host;
    ASSERT_TRUE(host.Start(true));
    ASSERT_TRUE(std::filesystem::is_socket(host.SocketPath()));
    // A kept connection that waits for its next request does not hold the stop up.
    auto c = host.Connect();
    EXPECT_TRUE(Ask(*c, 1, GetParams("pid")).ended);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(host.process().Stop(seconds(5)), 0);
    // Tighter than the 5 seconds given to Stop, so a server that waited for the idle connection
    // would fail here even if it got out in time.
    EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(3));
    EXPECT_FALSE(std::filesystem::exists(host.SocketPath()));

    // Killed outright, the server leaves its socket file behind; the next start replaces it.
    ASSERT_TRUE(host.Start(true));
    // Listed before the kill, as the pids are needed afterwards to wait for the workers.
    std::vector<pid_t> workers = host.process().Workers();
    // Death by a signal is reported the way a shell does it, so SIGKILL, which is 9, gives 137.
    EXPECT_EQ(host.process().Stop(seconds(5), SIGKILL), 128 + SIGKILL);
    // The workers are separate processes and may live on for a moment. Signal 0 only asks whether
    // a process exists; the wait is at most 2 seconds for each worker.
    for (pid_t w : workers)
        for (int i = 0; i < 200 && kill(w, 0) == 0; i++)
            std::this_thread::sleep_for(milliseconds(10));
    // If the file were gone already, the start below would not show that a stale socket is
    // replaced.
    ASSERT_TRUE(std::filesystem::is_socket(host.SocketPath()));
    ASSERT_TRUE(host.Start(true));
    auto again = host.Connect();
    EXPECT_TRUE(Ask(*again, 1, GetParams("pid")).ended);
}

TEST(FastcgiUnixSocket, RefusesAPathTooLongOrAFileInTheWay)
{
    TempDir dir;
    // An ordinary file with known content, read again at the end to show that it was left alone.
    std::string in_the_way = dir.Write("data", "keep me\n");
    struct Case {
        std::string address;
        int status;
        std::string message;
    };
    // Status 2 goes with an address that is wrong in itself, status 1 with a good one that cannot
    // be used. A name of 120 characters alone exceeds the 108 bytes that Linux has for a socket
    // path.
    const Case cases[] = {
        {"unix:" + dir.path() + "/" + std::string(120, 's'), 2,
         "quorvhost: --fastcgi: unix socket path \"" + dir.path() + "/"},
        {"unix:" + in_the_way, 1, "exists and is not a socket"},
        {"nowhere", 2, "quorvhost: --fastcgi: \"nowhere\" is neither HOST:PORT nor unix:PATH"},
    };
    for (const Case& c : cases) {
        std::string out, err;
        EXPECT_EQ(HostProcess::RunToEnd({"--fastcgi", c.address, "--docroot", dir.path(),
                                         "--module", SCRIPTED_MODULE_PATH, "--workers", "1"},
                                        out, err),
                  c.status)
            << c.address << "\n"
            << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    // The removal of stale sockets at start must not reach a file that is not a socket.
    EXPECT_EQ(dir.Read("data"), "keep me\n");
}

}  // namespace
}  // namespace quorvtest
