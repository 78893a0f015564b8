// quorvhost's FastCGI connection over a socketpair, with the scripted module of the http target
// (fuzz/http/scripted_proc.h; QUERY_STRING picks what it does). The input is what a web server
// sends on one connection; it is written whole, the web server's side is shut for writing, and
// the worker's event loop runs until the connection is gone.
//
// Checked on every input: no memory error or undefined behaviour; the connection is released
// once the web server has sent everything and read every record; what it receives is whole
// records of version 1 padded to 8; no request ends more often than it began; every request's
// STDOUT stream ends before its END_REQUEST, and, unless the module broke its own length or the
// request was aborted, its head ends with an empty line and its body is as long as its
// Content-Length says.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/http/scripted_proc.h"
#include "isapi/bridge.h"
#include "quorvhost/core/event_loop.h"
#include "quorvhost/core/log.h"
#include "quorvhost/fastcgi/connection.h"
#include "quorvhost/fastcgi/records.h"

namespace {

using namespace quorvhost::fastcgi;

const Settings& TheSettings()
{
    static const Settings* s = [] {
        auto* settings = new Settings;
        settings->preload = 64;
        // Past the 16 KB of a body kept in memory: a longer one goes on in a temporary file.
        settings->max_body = 64 * 1024;
        quorvhost::core::log::SetLevel(quorvhost::core::log::Level::kError);
        return settings;
    }();
    return *s;
}

// How many BEGIN_REQUEST records the web server sent, by request id.
std::map<uint16_t, int> Begun(std::string_view input)
{
    std::map<uint16_t, int> begun;
    RecordParser parser;
    Record rec;
    while (parser.Next(input, rec) == ParseStatus::kRecord)
        if (rec.type == RecordType::kBeginRequest)
            begun[rec.request_id]++;
    return begun;
}

// A response as the STDOUT stream carries it: the head up to the empty line, then the body. A
// request the web server aborted is ended with no response at all.
void CheckResponse(const std::string& stdout_bytes)
{
    if (stdout_bytes.empty())
        return;
    const size_t end = stdout_bytes.find("\r\n\r\n");
    if (end == std::string::npos)
        std::fprintf(stderr, "STDOUT without the empty line behind its head:\n%s\n",
                     stdout_bytes.c_str());
    CHECK(end != std::string::npos);
    const std::string head = stdout_bytes.substr(0, end + 2);
    const size_t at = head.find("Content-Length: ");
    if (at == std::string::npos)
        return;
    const unsigned long length = std::strtoul(head.c_str() + at + 16, nullptr, 10);
    CHECK(length == stdout_bytes.size() - end - 4);
}

void CheckOutput(std::string_view input, std::string_view output, bool broken)
{
    std::map<uint16_t, int> begun = Begun(input);
    std::map<uint16_t, std::string> streams;  // STDOUT bytes of the request in hand, by id
    std::map<uint16_t, bool> stream_ended;
    RecordParser parser;
    std::string_view in = output;
    for (;;) {
        Record rec;
        const ParseStatus st = parser.Next(in, rec);
        CHECK(st != ParseStatus::kError);
        if (st == ParseStatus::kNeedMore)
            break;
        CHECK((rec.content.size() + rec.padding_length) % 8 == 0);
        switch (rec.type) {
            case RecordType::kStdout:
                CHECK(rec.request_id != kNullRequestId);
                if (rec.content.empty())
                    stream_ended[rec.request_id] = true;
                else
                    streams[rec.request_id].append(rec.content);
                break;
            case RecordType::kEndRequest: {
                CHECK(rec.content.size() == 8);
                CHECK(begun[rec.request_id]-- > 0);
                const uint8_t status = uint8_t(rec.content[4]);
                // A refused request (busy, unknown role) gets END_REQUEST alone; an answered
                // one its STDOUT stream and its end first.
                if (status == uint8_t(ProtocolStatus::kRequestComplete)) {
                    CHECK(stream_ended[rec.request_id]);
                    if (!broken)
                        CheckResponse(streams[rec.request_id]);
                }
                streams.erase(rec.request_id);
                stream_ended.erase(rec.request_id);
                break;
            }
            case RecordType::kGetValuesResult:
            case RecordType::kUnknownType:
                CHECK(rec.request_id == kNullRequestId);
                break;
            default:
                CHECK(!"a record type the application does not send");
        }
    }
    CHECK(!parser.HasPartial());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Settings& settings = TheSettings();
    std::string_view input(reinterpret_cast<const char*>(data), size);
    int fds[2];
    quorvfuzz::OpenFedSocketPair(input, fds);
    const int web = fds[0];

    std::string output;
    bool released = false;
    bool broken = false;
    {
        auto loop = std::make_unique<quorvhost::core::EventLoop>();
        CHECK(loop->ok());
        isapi::Bridge bridge(&quorvfuzz::Proc);
        Server server{*loop, settings, bridge};
        sockaddr_storage peer{};
        peer.ss_family = AF_UNIX;
        CHECK(StartConnection(server, fds[1], peer) != nullptr);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!released && std::chrono::steady_clock::now() < deadline) {
            loop->RunOnce(1);
            broken = broken || quorvfuzz::g_broke_answer;
            char buf[65536];
            for (;;) {
                ssize_t n = read(web, buf, sizeof buf);
                if (n <= 0)
                    break;
                output.append(buf, size_t(n));
            }
            released = loop->connection_count() == 0;
        }
        loop.reset();
    }
    char buf[65536];
    for (ssize_t n; (n = read(web, buf, sizeof buf)) > 0;)
        output.append(buf, size_t(n));
    close(web);
    quorvfuzz::g_broke_answer = false;
    CHECK(released);
    CheckOutput(input, output, broken);
    return 0;
}
