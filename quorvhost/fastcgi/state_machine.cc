// The FastCGI connection state machine and the server variables of its request.
#include "quorvhost/fastcgi/state_machine.h"

#include <algorithm>
#include <charconv>

namespace quorvhost::fastcgi {

void RequestVariables::Assign(std::span<const NameValue> params)
{
    params_ = params;
    all_http_.clear();
    // Each HTTP_ parameter adds one line in the order received, so HTTP_HOST with the value a
    // gives "HTTP_HOST: a" and a newline. Repeated names are all kept here, unlike in Get.
    for (const NameValue& nv : params) {
        if (!nv.name.starts_with("HTTP_"))
            continue;
        all_http_.append(nv.name);
        all_http_.append(": ");
        all_http_.append(nv.value);
        all_http_.push_back('\n');
    }
}

std::optional<std::string_view> RequestVariables::Get(std::string_view name) const
{
    if (name == "ALL_HTTP")
        return std::string_view(all_http_);
    // Searched from the back, so the last of several parameters with the same name wins.
    for (auto it = params_.rbegin(); it != params_.rend(); ++it) {
        if (it->name == name)
            return it->value;
    }
    return std::nullopt;
}

std::optional<uint64_t> RequestVariables::ContentLength() const
{
    const std::optional<std::string_view> text = Get("CONTENT_LENGTH");
    // A missing CONTENT_LENGTH counts as 0, as an empty one does; nullopt is left for text that is
    // not a number.
    return text ? ParseContentLength(*text) : 0;
}

std::optional<uint64_t> ParseContentLength(std::string_view text)
{
    if (text.empty())
        return 0;
    uint64_t n = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, n);
    // The whole text must be digits: "12x" stops at the x, a sign or a leading space fails at
    // once, and a number past 64 bits gives an error code.
    if (ec != std::errc() || ptr != end)
        return std::nullopt;
    return n;
}

const char* ErrorText(Error error)
{
    switch (error) {
        case Error::kNone:
            return "no error";
        case Error::kBadVersion:
            return "record of an unknown protocol version";
        case Error::kBadBeginBody:
            return "malformed BEGIN_REQUEST body";
        case Error::kBadNameValues:
            return "malformed name-value pairs";
        case Error::kOutOfOrder:
            return "record out of order";
        case Error::kBadRecordType:
            return "unexpected record type";
    }
    return "unknown error";
}

Connection::Connection(ConnectionLimits limits) : limits_(limits) {}

Event Connection::Fail(Error error)
{
    // The error is kept so that every later Next reports it again instead of reading on in a
    // stream that has lost its order.
    error_ = error;
    Event ev;
    ev.kind = EventKind::kError;
    ev.request_id = request_id_;
    ev.error = error;
    return ev;
}

Event Connection::TakeStdin(size_t max_stdin)
{
    Event ev;
    ev.kind = EventKind::kStdin;
    ev.request_id = request_id_;
    // At least one byte is handed out even for a max_stdin of 0, so the rest always shrinks. With
    // 10 bytes left and a limit of 4, successive calls give 4, 4 and 2.
    ev.data = stdin_rest_.substr(0, std::max<size_t>(max_stdin, 1));
    stdin_rest_.remove_prefix(ev.data.size());
    return ev;
}

Event Connection::Next(std::string_view& input, size_t max_stdin)
{
    if (error_ != Error::kNone)
        return Fail(error_);
    // The rest is a view of the last record's content, which the parser's next call may
    // invalidate, so it must be used up before the parser runs again.
    if (!stdin_rest_.empty())
        return TakeStdin(max_stdin);
    // Records that yield no event are passed over here until one does or the input runs out.
    for (;;) {
        Record rec;
        switch (parser_.Next(input, rec)) {
            case ParseStatus::kNeedMore:
                return Event{};
            case ParseStatus::kError:
                return Fail(Error::kBadVersion);
            case ParseStatus::kRecord:
                break;
        }
        Event ev;
        if (Handle(rec, max_stdin, ev))
            return ev;
    }
}

bool Connection::Handle(const Record& rec, size_t max_stdin, Event& ev)
{
    // Management records are answered whether or not a request is active, so they come before the
    // checks on the request id.
    if (rec.request_id == kNullRequestId)
        return HandleManagement(rec, ev);
    // BEGIN_REQUEST names a request that is not active yet, so it must be handled before the check
    // below, which would drop it.
    if (rec.type == RecordType::kBeginRequest)
        return HandleBegin(rec, ev);
    // Records of a request that is not active (refused, ended, or never begun) are ignored, so
    // what a web server still sends for a request answered early does no harm.
    if (!busy_ || rec.request_id != request_id_)
        return false;
    switch (rec.type) {
        case RecordType::kAbortRequest:
            if (aborted_)
                return false;
            // The request stays busy after an abort until EndRequest; meanwhile its PARAMS and
            // STDIN are dropped, and so is output given to WriteResponse.
            aborted_ = true;
            ev.kind = EventKind::kAbort;
            ev.request_id = request_id_;
            return true;
        case RecordType::kParams:
            return !aborted_ && HandleParams(rec, ev);
        case RecordType::kStdin:
            return !aborted_ && HandleStdin(rec, max_stdin, ev);
        case RecordType::kData:
            // The data stream belongs to the filter role, which is refused at the start.
            return false;
        default:
            ev = Fail(Error::kBadRecordType);
            return true;
    }
}

bool Connection::HandleManagement(const Record& rec, Event& ev)
{
    if (rec.type == RecordType::kGetValues) {
        std::vector<NameValue> asked;
        if (!DecodeNameValues(rec.content, asked)) {
            ev = Fail(Error::kBadNameValues);
            return true;
        }
        output_.Encode([&](std::string& s) { AppendGetValuesResult(s, asked, limits_.values); });
        ev.kind = EventKind::kValuesAnswered;
        return true;
    }
    // Any other type under the null id ends up here, a BEGIN_REQUEST included.
    output_.Encode([&](std::string& s) { AppendUnknownType(s, static_cast<uint8_t>(rec.type)); });
    ev.kind = EventKind::kUnknownType;
    return true;
}

bool Connection::HandleBegin(const Record& rec, Event& ev)
{
    const std::optional<BeginRequest> begin = DecodeBeginRequest(rec.content);
    if (!begin) {
        ev = Fail(Error::kBadBeginBody);
        return true;
    }
    // A repeated BEGIN_REQUEST for the request under way changes nothing.
    if (busy_ && rec.request_id == request_id_)
        return false;
    // The event carries the id from the record, which for a refused request differs from
    // request_id_ of the one under way.
    ev.request_id = rec.request_id;
    ev.role = begin->role;
    ev.keep_conn = begin->keep_conn;
    if (busy_ || begin->role != kRoleResponder) {
        // Being busy is reported ahead of a wrong role. The END_REQUEST names the new request
        // only, and the active one goes on undisturbed.
        const ProtocolStatus status =
            busy_ ? ProtocolStatus::kCantMpxConn : ProtocolStatus::kUnknownRole;
        output_.Encode([&](std::string& s) { AppendEndRequest(s, rec.request_id, 0, status); });
        ev.kind = busy_ ? EventKind::kRejectedBusy : EventKind::kRejectedRole;
        return true;
    }
    busy_ = true;
    ended_ = false;
    request_id_ = rec.request_id;
    keep_conn_ = begin->keep_conn;
    aborted_ = false;
    params_too_large_ = false;
    phase_ = Phase::kParams;
    params_bytes_.clear();
    params_.clear();
    // The old variables view text in params_bytes_, which has just been cleared, so they must not
    // stay reachable.
    variables_.Assign({});
    ev.kind = EventKind::kBegin;
    ev.keep_conn = keep_conn_;
    return true;
}

bool Connection::HandleParams(const Record& rec, Event& ev)
{
    if (phase_ != Phase::kParams) {
        ev = Fail(Error::kOutOfOrder);
        return true;
    }
    ev.request_id = request_id_;
    if (!rec.content.empty()) {
        if (params_too_large_)
            return false;
        // Written as a subtraction so that no sum can overflow; params_bytes_ never exceeds the
        // limit, so it cannot wrap either. With a limit of 100 and 60 held, 40 more bytes fit and
        // 41 do not.
        if (rec.content.size() > limits_.max_params_bytes - params_bytes_.size()) {
            params_too_large_ = true;
            std::string().swap(params_bytes_);
            ev.kind = EventKind::kParamsTooLarge;
            return true;
        }
        params_bytes_.append(rec.content);
        return false;
    }
    // The empty record ends PARAMS. The phase moves on even when they were too large, or the STDIN
    // that follows would count as out of order.
    phase_ = Phase::kStdin;
    if (params_too_large_)
        return false;
    // Decoding waits for the end because a pair may be split between records, and because the
    // decoded views point into params_bytes_, which must not grow afterwards.
    if (!DecodeNameValues(params_bytes_, params_)) {
        ev = Fail(Error::kBadNameValues);
        return true;
    }
    variables_.Assign(params_);
    ev.kind = EventKind::kParams;
    return true;
}

bool Connection::HandleStdin(const Record& rec, size_t max_stdin, Event& ev)
{
    if (phase_ != Phase::kStdin) {
        ev = Fail(Error::kOutOfOrder);
        return true;
    }
    // After this empty record, further STDIN for the same request is out of order.
    if (rec.content.empty()) {
        phase_ = Phase::kStdinDone;
        ev.kind = EventKind::kStdinEnd;
        ev.request_id = request_id_;
        return true;
    }
    // Content above max_stdin stays here for the following calls of Next, so the bytes it views
    // must remain unchanged until it is used up.
    stdin_rest_ = rec.content;
    ev = TakeStdin(max_stdin);
    return true;
}

bool Connection::StartResponse(std::string_view status_text, std::string_view header_lines)
{
    if (!busy_)
        return false;
    std::string head;
    head.reserve(status_text.size() + header_lines.size() + 16);
    head.append("Status: ");
    head.append(status_text.empty() ? std::string_view("200 OK") : status_text);
    head.append("\r\n");
    // These lines must bring their own line ends, as the one appended next is the blank line that
    // closes the head.
    head.append(header_lines);
    head.append("\r\n");
    // `head` is a local string, so the queue has to copy it.
    return WriteResponse(head, Bytes::kCopy);
}

bool Connection::WriteResponse(std::string_view data, Bytes how)
{
    if (!busy_)
        return false;
    // After an abort the data is dropped but the call still returns true; false means only that no
    // request is active.
    if (!aborted_)
        QueueStream(output_, RecordType::kStdout, request_id_, data, how);
    return true;
}

bool Connection::EndRequest(uint32_t app_status)
{
    if (!busy_)
        return false;
    output_.Encode([&](std::string& s) {
        // The empty STDOUT record closes the stream and has to come before END_REQUEST. Both are
        // sent for an aborted request too.
        AppendRecord(s, RecordType::kStdout, request_id_, {});
        AppendEndRequest(s, request_id_, app_status, ProtocolStatus::kRequestComplete);
    });
    // With busy_ cleared, the next BEGIN_REQUEST is accepted, and late records of this request are
    // ignored by Handle.
    busy_ = false;
    ended_ = true;
    // Body bytes not yet handed out are discarded, or Next would deliver them as STDIN of a
    // finished request.
    stdin_rest_ = {};
    return true;
}

}  // namespace quorvhost::fastcgi
