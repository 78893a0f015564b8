/*
 * Builds the byte streams of FastCGI requests and takes the answers apart again. The builders only
 * return strings, so a test can join or cut them before it sends anything. For the way back,
 * ReadRecord cuts whole records out of pending_, which Fill feeds, and ReadAnswer gathers them
 * into an FcgiAnswer until END_REQUEST. Bytes past one record stay in pending_ for the next call.
 */
#include "fcgi_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace quorvtest {

namespace fcgi = quorvhost::fastcgi;
using Clock = std::chrono::steady_clock;

namespace {

std::string Records(RecordType type, uint16_t id, std::string_view data, size_t cut)
{
    std::string out;
    // The cut must be above 0, or the loop would not advance. With 10 bytes and a cut of 4 the
    // records hold 4, 4 and 2 bytes; empty data gives none here, only the closing record below.
    for (size_t at = 0; at < data.size(); at += cut)
        fcgi::AppendRecord(out, type, id, data.substr(at, cut));
    fcgi::AppendRecord(out, type, id, {});
    return out;
}

}  // namespace

std::string BeginRecord(uint16_t id, bool keep_conn, uint16_t role)
{
    // The role goes high byte first, so role 1 becomes 0, 1. The five bytes not listed are zero.
    const char body[8] = {static_cast<char>(role >> 8), static_cast<char>(role & 0xff),
                          static_cast<char>(keep_conn ? fcgi::kKeepConnFlag : 0)};
    std::string out;
    fcgi::AppendRecord(out, RecordType::kBeginRequest, id, std::string_view(body, sizeof body));
    return out;
}

std::string ParamsRecords(uint16_t id, const Params& params, size_t cut)
{
    std::string pairs;
    // The pairs are joined before they are cut, so a small cut can split a name or a value across
    // two records.
    for (const auto& [name, value] : params)
        fcgi::AppendNameValue(pairs, name, value);
    return Records(RecordType::kParams, id, pairs, cut);
}

std::string StdinRecords(uint16_t id, std::string_view body, size_t cut)
{
    return Records(RecordType::kStdin, id, body, cut);
}

std::string Request(uint16_t id, const Params& params, std::string_view body, bool keep_conn)
{
    return BeginRecord(id, keep_conn) + ParamsRecords(id, params) + StdinRecords(id, body);
}

Params GetParams(const std::string& query, const Params& extra)
{
    Params p = {{"QUERY_STRING", query},      {"REQUEST_METHOD", "GET"},
                {"CONTENT_TYPE", ""},         {"CONTENT_LENGTH", ""},
                {"SCRIPT_NAME", "/quorvext"}, {"SERVER_SOFTWARE", "frontserver/2.0"},
                {"REMOTE_ADDR", "192.0.2.7"}, {"SERVER_NAME", "example.test"},
                {"SERVER_PORT", "80"},        {"HTTP_HOST", "example.test"}};
    // Extra pairs are appended and replace nothing: a name that is already in the list is sent
    // twice.
    p.insert(p.end(), extra.begin(), extra.end());
    return p;
}

std::string FcgiAnswer::Head() const
{
    size_t end = out.find("\r\n\r\n");
    // Without an empty line the whole output counts as head and Body() is empty, so Head() +
    // Body() equals out either way.
    return end == std::string::npos ? out : out.substr(0, end + 4);
}

std::string FcgiAnswer::Body() const
{
    size_t end = out.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : out.substr(end + 4);
}

namespace {

int ConnectUnix(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

FcgiClient::FcgiClient(const std::string& path) : StreamClient(ConnectUnix(path)) {}

bool FcgiClient::ReadRecord(FcgiRecord& record, std::chrono::milliseconds timeout)
{
    auto until = Clock::now() + timeout;
    for (;;) {
        if (pending_.size() >= fcgi::kHeaderSize) {
            const auto* h = reinterpret_cast<const unsigned char*>(pending_.data());
            size_t length = static_cast<size_t>(h[4] << 8 | h[5]);
            // The padding length in h[6] counts too: 5 content bytes with 3 of padding after an
            // 8-byte header make 16. The padding is erased with the record but left out of its
            // content.
            size_t total = fcgi::kHeaderSize + length + h[6];
            if (pending_.size() >= total) {
                record.type = static_cast<RecordType>(h[1]);
                record.id = static_cast<uint16_t>(h[2] << 8 | h[3]);
                record.content = pending_.substr(fcgi::kHeaderSize, length);
                pending_.erase(0, total);
                return true;
            }
        }
        if (!Fill(until))
            return false;
    }
}

bool FcgiClient::ReadAnswer(uint16_t id, FcgiAnswer& answer, std::chrono::milliseconds timeout)
{
    answer = FcgiAnswer();
    auto until = Clock::now() + timeout;
    FcgiRecord r;
    // Each read gets only the time left, so the timeout covers the whole answer and not each
    // record.
    while (ReadRecord(
        r, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()))) {
        if (r.id != id)
            return false;
        if (r.type == RecordType::kStdout) {
            answer.out += r.content;
            answer.out_records.push_back(r.content.size());
        } else if (r.type == RecordType::kEndRequest && r.content.size() == 8) {
            const auto* b = reinterpret_cast<const unsigned char*>(r.content.data());
            // The status is big-endian: bytes 0, 0, 1, 2 give 258.
            answer.app_status = static_cast<uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
            answer.protocol_status = b[4];
            answer.ended = true;
            return true;
        } else {
            // Any other record type, or an END_REQUEST whose content is not 8 bytes, ends the read
            // as a failure.
            return false;
        }
    }
    return false;
}

}  // namespace quorvtest
