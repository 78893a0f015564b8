// FastCGI records: their framing, the bodies the host reads (BEGIN_REQUEST, name-value pairs) and
// the records it writes (STDOUT, END_REQUEST, GET_VALUES_RESULT, UNKNOWN_TYPE), and a queue of
// output ranges for writev. Nothing here touches a socket.
//
// Results: malformed input is reported through the result (ParseStatus::kError, an empty
// optional, false); nothing here throws on what a peer sends. Encoders append to the string they
// are given and cannot fail.
#ifndef QUORVHOST_FASTCGI_H
#define QUORVHOST_FASTCGI_H

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvhost::fastcgi {

inline constexpr uint8_t kVersion = 1;
inline constexpr size_t kHeaderSize = 8;
// The most content one record carries; longer streams are split into several records.
inline constexpr size_t kMaxContent = 65535;
// Management records (GET_VALUES and its answer) carry this request id.
inline constexpr uint16_t kNullRequestId = 0;

// Record types. A parsed record may carry any byte value here, known or not.
enum class RecordType : uint8_t {
    kBeginRequest = 1,
    kAbortRequest = 2,
    kEndRequest = 3,
    kParams = 4,
    kStdin = 5,
    kStdout = 6,
    kStderr = 7,
    kData = 8,
    kGetValues = 9,
    kGetValuesResult = 10,
    kUnknownType = 11,
};

inline constexpr uint16_t kRoleResponder = 1;
inline constexpr uint16_t kRoleAuthorizer = 2;
inline constexpr uint16_t kRoleFilter = 3;

// The BEGIN_REQUEST flag that asks the application to keep the connection after the request.
inline constexpr uint8_t kKeepConnFlag = 1;

enum class ProtocolStatus : uint8_t {
    kRequestComplete = 0,
    kCantMpxConn = 1,
    kOverloaded = 2,
    kUnknownRole = 3,
};

// One whole record. `content` refers to the parser's input or to the parser itself (see
// RecordParser::Next); the padding bytes are skipped and only counted.
struct Record {
    RecordType type = RecordType::kBeginRequest;
    uint16_t request_id = 0;
    std::string_view content;
    uint8_t padding_length = 0;
};

enum class ParseStatus {
    kRecord,    // a whole record was taken from the input
    kNeedMore,  // the input is used up; an unfinished record is kept inside the parser
    kError,     // a header with a version other than 1: the stream cannot be framed any further
};

// Splits a byte stream into records, however the stream was cut into slices.
class RecordParser {
public:
    // Takes bytes from the front of `input` and, once a record is whole, fills `record` and
    // returns kRecord. A record that lies whole in `input` is handed out without a copy; one
    // that began in an earlier slice is assembled here. The content stays valid until the next
    // call, provided the bytes of `input` stay unchanged. kNeedMore: `input` is empty now.
    // kError is final: every later call returns it too.
    ParseStatus Next(std::string_view& input, Record& record);

    // Whether bytes of an unfinished record are held.
    bool HasPartial() const { return !partial_.empty() && !partial_done_; }

private:
    std::string partial_;        // the bytes of a record that spans slices
    bool partial_done_ = false;  // the last record handed out lies in partial_
    bool failed_ = false;
};

// Decoded BEGIN_REQUEST body.
struct BeginRequest {
    uint16_t role = 0;
    bool keep_conn = false;
};

// Decodes a BEGIN_REQUEST body: nullopt unless it is exactly the 8 bytes the protocol defines.
std::optional<BeginRequest> DecodeBeginRequest(std::string_view content);

struct NameValue {
    std::string_view name;
    std::string_view value;
};

// Decodes a whole stream of name-value pairs (lengths of 1 byte below 128, else 4 bytes with the
// top bit set), appending views into `content` to `out`. False when a length or a text runs past
// the end of the stream; `out` may then hold the pairs before the fault.
bool DecodeNameValues(std::string_view content, std::vector<NameValue>& out);

// Appends one name-value pair, each length in the shortest form.
void AppendNameValue(std::string& out, std::string_view name, std::string_view value);

// Padding that brings `content_length` to a multiple of 8.
inline uint8_t PaddingFor(size_t content_length)
{
    return static_cast<uint8_t>((8 - content_length % 8) % 8);
}

// Appends a record header.
void AppendHeader(std::string& out, RecordType type, uint16_t request_id, uint16_t content_length,
                  uint8_t padding_length);

// Appends a record with `content` (at most kMaxContent bytes) and zero padding to a multiple
// of 8. An empty content makes the empty record that ends a stream.
void AppendRecord(std::string& out, RecordType type, uint16_t request_id, std::string_view content);

// Appends END_REQUEST.
void AppendEndRequest(std::string& out, uint16_t request_id, uint32_t app_status,
                      ProtocolStatus status);

// What GET_VALUES may learn of this application.
struct ValuesAnswer {
    unsigned max_conns = 1;  // FCGI_MAX_CONNS
    unsigned max_reqs = 1;   // FCGI_MAX_REQS
};

// Appends GET_VALUES_RESULT for the names `asked`: FCGI_MAX_CONNS, FCGI_MAX_REQS and
// FCGI_MPXS_CONNS (always 0: one request at a time per connection), each once and in that
// order, however often it was asked. Other names are left out, as the protocol asks.
void AppendGetValuesResult(std::string& out, std::span<const NameValue> asked,
                           const ValuesAnswer& answer);

// Appends UNKNOWN_TYPE, the answer to a management record of a type this application lacks.
void AppendUnknownType(std::string& out, uint8_t type);

// Bytes waiting to go to the peer, as ranges for writev. Record headers and other small texts
// are copied into the queue; large data may be referenced where it lies, so that a page goes out
// without a copy. Referenced bytes must stay valid and unchanged until the queue has passed them.
class OutputQueue {
public:
    // Runs `encode` on the queue's own buffer; what it appends there is queued.
    template <typename Fn>
    void Encode(Fn&& encode)
    {
        const size_t before = own_.size();
        encode(own_);
        NoteOwned(before);
    }

    // Queues a copy of `bytes`.
    void Append(std::string_view bytes)
    {
        Encode([bytes](std::string& s) { s.append(bytes); });
    }

    // Queues `bytes` where they lie, without a copy.
    void AppendReference(std::string_view bytes);

    // The ranges still to write, in order; at most IOV_MAX of them, so the result can go to one
    // writev as it stands. Valid until the next change of the queue.
    std::span<const iovec> Pending();

    // Drops the first `n` pending bytes, as after a writev that wrote `n`.
    void Consume(size_t n);

    bool empty() const { return size_ == 0; }
    // Bytes pending.
    size_t size() const { return size_; }

private:
    struct Piece {
        const char* ref;  // referenced bytes, or null for bytes of own_ at `offset`
        size_t offset;
        size_t size;
    };
    void NoteOwned(size_t before);

    std::string own_;
    std::vector<Piece> pieces_;
    size_t front_ = 0;       // first piece not wholly written
    size_t front_done_ = 0;  // bytes of that piece already written
    size_t size_ = 0;
    std::vector<iovec> iov_;
};

// How stream data reaches the queue.
enum class Bytes { kReference, kCopy };

// Queues `data` as records of `type` (at most kMaxContent bytes each, padded to a multiple of 8).
// Empty data queues nothing: the empty record that ends a stream is queued by AppendRecord.
void QueueStream(OutputQueue& out, RecordType type, uint16_t request_id, std::string_view data,
                 Bytes how);

}  // namespace quorvhost::fastcgi

#endif
