#include "quorvload/check/response.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>

namespace quorvload {
namespace {

ResponseReader& Self(llhttp_t* p)
{
    return *static_cast<ResponseReader*>(p->data);
}

// The longest name of a field the checks read ("transfer-encoding").
constexpr size_t kLongestField = 17;

// A field value without the blanks around it (optional whitespace that the value does not hold).
std::string_view Trimmed(std::string_view value)
{
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!value.empty() && blank(value.front()))
        value.remove_prefix(1);
    while (!value.empty() && blank(value.back()))
        value.remove_suffix(1);
    return value;
}

bool IsInterim(int status)
{
    // 101 switches protocols: the answer after it is not HTTP; take it as the final one.
    return status >= 100 && status < 200 && status != 101;
}

// Byte classes of the fast path's narrow form of a head: token bytes of a field name, and the
// bytes of a status reason or a field value (visible ASCII, space and tab).
struct ByteClasses {
    bool token[256] = {};
    bool text[256] = {};
    constexpr ByteClasses()
    {
        for (int c = 0; c < 256; ++c) {
            bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            token[c] = alnum ||
                       (c != 0 && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                      std::string_view::npos);
            text[c] = c == '\t' || (c >= 0x20 && c <= 0x7e);
        }
    }
};
constexpr ByteClasses kBytes;

// Whether name is want in any case; want is in lower case, of letters and '-' only. (Setting
// bit 5 lowers a letter and leaves '-' as it is; of the bytes a name or value may hold, only
// the letter's two cases and '-' itself come out as a letter or '-'.)
bool NameIs(std::string_view name, std::string_view want)
{
    if (name.size() != want.size())
        return false;
    for (size_t i = 0; i < want.size(); ++i) {
        if ((name[i] | 0x20) != want[i])
            return false;
    }
    return true;
}

// Whether the eight bytes at p all lie from ' ' to '~': none below 0x20 (borrowing in the
// subtraction leaves a high bit that the byte itself did not have) and none above 0x7e
// (adding one sets the high bit of 0x7f; bytes from 0x80 have it already). A line's CR and a
// tab fail it: the caller takes such a word byte by byte.
bool PlainWord(const char* p)
{
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHighs = 0x8080808080808080ull;
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    uint64_t below = (w - kOnes * 0x20) & ~w;
    uint64_t above = (w + kOnes) | w;
    return ((below | above) & kHighs) == 0;
}

// The pieces of PlainHead below run for every answer: each is inlined into it, so that the
// split costs no call.

// The rest of a line from `from`, up to its CRLF: its end, or npos when a byte is not text.
[[gnu::always_inline]] inline size_t PlainLineEnd(std::string_view text, size_t from)
{
    while (true) {
        while (from + 8 <= text.size() && PlainWord(text.data() + from))
            from += 8;
        // A word with a tab, a CR or another byte: byte by byte to its end.
        size_t stop = std::min(from + 8, text.size());
        while (from < stop && kBytes.text[static_cast<unsigned char>(text[from])])
            ++from;
        if (from < stop || from == text.size())
            break;
    }
    if (from + 1 >= text.size() || text[from] != '\r' || text[from + 1] != '\n')
        return std::string_view::npos;
    return from;
}

// Reads "HTTP/1.1 NNN reason" up to its CRLF, a final status that has a body: the status and
// where the line ends; false for any other line.
[[gnu::always_inline]] inline bool PlainStatusLine(std::string_view text, int& status, size_t& end)
{
    constexpr std::string_view kVersion = "HTTP/1.1 ";
    if (text.size() < kVersion.size() + 6 || text.substr(0, kVersion.size()) != kVersion)
        return false;
    size_t at = kVersion.size();
    auto digit = [&](size_t i) { return text[i] >= '0' && text[i] <= '9'; };
    if (text[at] < '2' || text[at] > '5' || !digit(at + 1) || !digit(at + 2) || text[at + 3] != ' ')
        return false;
    status = (text[at] - '0') * 100 + (text[at + 1] - '0') * 10 + (text[at + 2] - '0');
    if (status == 204 || status == 304)
        return false;
    end = PlainLineEnd(text, at + 4);
    return end != std::string_view::npos;
}

// Takes a field line's name and raw value into h: the Set-Cookie and the Content-Length;
// false when the field makes the head llhttp's (an Upgrade, a Connection but keep-alive, a
// second or unusual Content-Length, a Proxy-Connection, a Transfer-Encoding).
[[gnu::always_inline]] inline bool TakePlainField(std::string_view name, std::string_view raw,
                                                  ResponseHead& h)
{
    std::string_view value = Trimmed(raw);
    // llhttp takes tabs around the value of most fields, but not after a Content-Length or a
    // Connection token: those are llhttp's to judge.
    bool tabbed = raw.find('\t') != std::string_view::npos;
    switch (name.size()) {
        case 7:
            if (NameIs(name, "upgrade"))
                return false;
            break;
        case 10:
            if (NameIs(name, "set-cookie")) {
                if (h.set_cookie_count++ == 0)
                    h.set_cookie = value;
            } else if (NameIs(name, "connection")) {
                // After a close llhttp refuses any further byte but a line end: the answer that
                // ends a connection is llhttp's, which then knows it.
                if (tabbed || !NameIs(value, "keep-alive"))
                    return false;
            }
            break;
        case 14:
            if (NameIs(name, "content-length")) {
                if (h.has_length || tabbed || value.empty() || value.size() > 18)
                    return false;
                uint64_t length = 0;
                for (char c : value) {
                    if (c < '0' || c > '9')
                        return false;
                    length = length * 10 + static_cast<uint64_t>(c - '0');
                }
                h.has_length = true;
                h.content_length = length;
            }
            break;
        case 16:
            if (NameIs(name, "proxy-connection"))
                return false;
            break;
        case 17:
            if (NameIs(name, "transfer-encoding"))
                return false;
            break;
        default:
            break;
    }
    return true;
}

// Reads a whole head at the start of text when it has the narrow form that every server here
// sends: "HTTP/1.1 NNN reason", a final status that has a body (not 1xx, 204 or 304), field
// lines "name: value" ended by CRLF with token names and visible-ASCII values, one
// Content-Length of digits, no Transfer-Encoding or Upgrade, and no Connection but keep-alive:
// an answer the connection goes on after. Anything else (a head cut short included) is
// llhttp's to read: false.
bool PlainHead(std::string_view text, ResponseHead& head, size_t& size)
{
    ResponseHead h;
    size_t end = 0;
    if (!PlainStatusLine(text, h.status, end))
        return false;
    size_t at = end + 2;
    for (;; at = end + 2) {
        if (at + 1 >= text.size())
            return false;
        if (text[at] == '\r') {
            if (text[at + 1] != '\n')
                return false;
            at += 2;
            break;
        }
        size_t colon = at;
        while (colon < text.size() && kBytes.token[static_cast<unsigned char>(text[colon])])
            ++colon;
        if (colon == at || colon >= text.size() || text[colon] != ':')
            return false;
        end = PlainLineEnd(text, colon + 1);
        if (end == std::string_view::npos ||
            !TakePlainField(text.substr(at, colon - at), text.substr(colon + 1, end - colon - 1),
                            h))
            return false;
    }
    if (!h.has_length)
        return false;
    head = std::move(h);
    size = at;
    return true;
}

}  // namespace

const llhttp_settings_t& ResponseReader::Settings()
{
    static const llhttp_settings_t settings = [] {
        llhttp_settings_t s;
        llhttp_settings_init(&s);
        s.on_message_begin = OnMessageBegin;
        s.on_header_field = OnHeaderField;
        s.on_header_field_complete = OnHeaderFieldComplete;
        s.on_header_value = OnHeaderValue;
        s.on_header_value_complete = OnHeaderValueComplete;
        s.on_headers_complete = OnHeadersComplete;
        s.on_body = OnBody;
        s.on_message_complete = OnMessageComplete;
        return s;
    }();
    return settings;
}

ResponseReader::ResponseReader(BodySink* sink, bool fast_path) : sink_(sink), fast_path_(fast_path)
{
    Reset();
}

void ResponseReader::Reset()
{
    llhttp_init(&parser_, HTTP_RESPONSE, &Settings());
    parser_.data = this;
    in_answer_ = complete_ = keep_alive_ = interim_ = in_trailers_ = false;
    fresh_ = true;
    fast_body_ = false;
    fast_left_ = 0;
    error_.clear();
}

ResponseReader::Result ResponseReader::FastBody(const char* data, size_t n, size_t before,
                                                size_t& used)
{
    size_t take = static_cast<size_t>(std::min<uint64_t>(n, fast_left_));
    if (take > 0)
        sink_->OnBody(data, take);
    fast_left_ -= take;
    if (fast_left_ > 0) {
        used = before + n;
        return Result::kMore;
    }
    fast_body_ = false;
    in_answer_ = false;
    keep_alive_ = true;
    used = before + take;
    return Result::kComplete;
}

ResponseReader::Result ResponseReader::Feed(const char* data, size_t n, size_t& used)
{
    if (fast_body_)
        return FastBody(data, n, 0, used);
    // llhttp has no answer begun: the fast path may read this one.
    size_t head_size = 0;
    if (fast_path_ && fresh_ && !in_answer_ && !interim_ &&
        PlainHead(std::string_view(data, n), head_, head_size)) {
        in_answer_ = true;
        fast_body_ = true;
        fast_left_ = head_.content_length;
        sink_->OnHead(head_);
        return FastBody(data + head_size, n - head_size, head_size, used);
    }
    complete_ = false;
    llhttp_errno_t err = llhttp_execute(&parser_, data, n);
    if (err == HPE_OK) {
        used = n;
        return Result::kMore;
    }
    if (err == HPE_PAUSED && complete_) {
        used = static_cast<size_t>(llhttp_get_error_pos(&parser_) - data);
        llhttp_resume(&parser_);
        return Result::kComplete;
    }
    used = 0;
    error_ = fmt::format("malformed answer ({}: {})", llhttp_errno_name(err),
                         llhttp_get_error_reason(&parser_));
    return Result::kError;
}

ResponseReader::Result ResponseReader::Eof()
{
    if (!in_answer_ && !interim_)
        return Result::kMore;
    if (fast_body_) {
        fast_body_ = false;
        error_ = "the server closed the connection before the answer was complete";
        return Result::kError;
    }
    complete_ = false;
    llhttp_errno_t err = llhttp_finish(&parser_);
    if ((err == HPE_OK || err == HPE_PAUSED) && complete_)
        return Result::kComplete;
    error_ = "the server closed the connection before the answer was complete";
    return Result::kError;
}

int ResponseReader::OnMessageBegin(llhttp_t* p)
{
    ResponseReader& r = Self(p);
    r.head_.status = 0;
    r.head_.has_length = false;
    r.head_.content_length = 0;
    r.head_.chunked = false;
    r.head_.set_cookie_count = 0;
    r.head_.set_cookie.clear();
    r.field_kind_ = Field::kOther;
    r.field_.clear();
    r.value_.clear();
    r.in_answer_ = true;
    r.in_trailers_ = false;
    return 0;
}

int ResponseReader::OnHeaderField(llhttp_t* p, const char* at, size_t n)
{
    ResponseReader& r = Self(p);
    // A value ended with the previous field: on_header_value_complete has cleared both. Only
    // the names the checks read are kept whole; a longer one is none of them.
    if (r.field_.size() + n <= kLongestField + 1)
        r.field_.append(at, n);
    else
        r.field_.assign(kLongestField + 1, ' ');
    return 0;
}

int ResponseReader::OnHeaderFieldComplete(llhttp_t* p)
{
    ResponseReader& r = Self(p);
    // Trailer fields of a chunked body come after the head the checks were given: none of them
    // changes the answer's status, length or cookies.
    r.field_kind_ = Field::kOther;
    if (r.in_trailers_)
        return 0;
    if (NameIs(r.field_, "content-length"))
        r.field_kind_ = Field::kContentLength;
    else if (NameIs(r.field_, "set-cookie"))
        r.field_kind_ = Field::kSetCookie;
    else if (NameIs(r.field_, "transfer-encoding"))
        r.field_kind_ = Field::kTransferEncoding;
    return 0;
}

int ResponseReader::OnHeaderValue(llhttp_t* p, const char* at, size_t n)
{
    ResponseReader& r = Self(p);
    if (r.field_kind_ != Field::kOther)
        r.value_.append(at, n);
    return 0;
}

int ResponseReader::OnHeaderValueComplete(llhttp_t* p)
{
    ResponseReader& r = Self(p);
    std::string_view value = Trimmed(r.value_);
    switch (r.field_kind_) {
        case Field::kOther:
            break;
        case Field::kContentLength: {
            uint64_t v = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
            r.head_.has_length = ec == std::errc() && end == value.data() + value.size();
            r.head_.content_length = v;
            break;
        }
        case Field::kSetCookie:
            if (r.head_.set_cookie_count++ == 0)
                r.head_.set_cookie = value;
            break;
        case Field::kTransferEncoding:
            r.head_.chunked = value.find("chunked") != std::string::npos;
            break;
    }
    r.field_kind_ = Field::kOther;
    r.field_.clear();
    r.value_.clear();
    return 0;
}

int ResponseReader::OnHeadersComplete(llhttp_t* p)
{
    ResponseReader& r = Self(p);
    r.head_.status = llhttp_get_status_code(p);
    r.in_trailers_ = true;
    // An interim answer (100 Continue, 103 Early Hints) precedes the real one on the same
    // connection; the checks see only the final answer.
    if (!IsInterim(r.head_.status))
        r.sink_->OnHead(r.head_);
    return 0;
}

int ResponseReader::OnBody(llhttp_t* p, const char* at, size_t n)
{
    Self(p).sink_->OnBody(at, n);
    return 0;
}

int ResponseReader::OnMessageComplete(llhttp_t* p)
{
    ResponseReader& r = Self(p);
    if (IsInterim(r.head_.status)) {
        // The final answer follows: stay in the answer, with its bytes already begun.
        r.interim_ = true;
        return 0;
    }
    r.complete_ = true;
    r.in_answer_ = false;
    r.interim_ = false;
    r.keep_alive_ = llhttp_should_keep_alive(p);
    // After an answer that ends the connection llhttp refuses what follows: the fast path
    // stays out of its way.
    r.fresh_ = r.keep_alive_;
    return HPE_PAUSED;
}

}  // namespace quorvload
