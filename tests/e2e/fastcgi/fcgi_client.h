// A FastCGI client for the tests that speaks to quorvhost as a web server does, over loopback TCP
// or a unix socket, and the byte streams of the requests it sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host_process.h"
#include "quorvhost/fastcgi/records.h"

namespace quorvtest {

using quorvhost::fastcgi::RecordType;
using Params = std::vector<std::pair<std::string, std::string>>;

// BEGIN_REQUEST for the role (the responder unless another is given).
std::string BeginRecord(uint16_t id, bool keep_conn, uint16_t role = 1);
// The pairs as PARAMS records, cut into records of at most `cut` content bytes, and the empty
// record that ends the stream.
std::string ParamsRecords(uint16_t id, const Params& params, size_t cut = 65535);
// The body as STDIN records of at most `cut` bytes each, and the empty record after them.
std::string StdinRecords(uint16_t id, std::string_view body, size_t cut = 65535);
// A whole responder request.
std::string Request(uint16_t id, const Params& params, std::string_view body = {},
                    bool keep_conn = true);
// The PARAMS a web server sends for a GET of the module's URL with this query string.
Params GetParams(const std::string& query, const Params& extra = {});

struct FcgiRecord {
    RecordType type = RecordType::kStdout;
    uint16_t id = 0;
    std::string content;
};

// The records of one answer, up to its END_REQUEST.
struct FcgiAnswer {
    std::string out;                  // the STDOUT stream
    std::vector<size_t> out_records;  // the content size of each STDOUT record, the empty one too
    bool ended = false;               // END_REQUEST came
    uint32_t app_status = 0;
    uint8_t protocol_status = 0;
    // The head (up to the empty line, CRLFs kept) and what follows it.
    std::string Head() const;
    std::string Body() const;
};

class FcgiClient : public StreamClient {
public:
    explicit FcgiClient(unsigned port) : StreamClient(ConnectLoopback(port)) {}
    explicit FcgiClient(const std::string& path);  // a unix socket

    // The next record; false when none is whole within the timeout, or the connection ended.
    bool ReadRecord(FcgiRecord& record,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads records of request `id` up to its END_REQUEST; false when the connection ended or
    // the time ran out first (`answer` then holds what came). A record of another id fails too.
    bool ReadAnswer(uint16_t id, FcgiAnswer& answer,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
};

}  // namespace quorvtest
