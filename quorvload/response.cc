#include "quorvload/response.h"

#include <fmt/format.h>
#include <strings.h>

#include <charconv>

namespace quorvload {
namespace {

ResponseReader& Self(llhttp_t* p)
{
    return *static_cast<ResponseReader*>(p->data);
}

bool NameIs(const std::string& name, std::string_view want)
{
    return name.size() == want.size() && strncasecmp(name.data(), want.data(), want.size()) == 0;
}

// A field value without the blanks around it (optional whitespace that the value does not hold).
std::string_view Trimmed(const std::string& value)
{
    size_t begin = value.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return {};
    size_t end = value.find_last_not_of(" \t");
    return std::string_view(value).substr(begin, end - begin + 1);
}

bool IsInterim(int status)
{
    // 101 switches protocols: the answer after it is not HTTP; take it as the final one.
    return status >= 100 && status < 200 && status != 101;
}

}  // namespace

const llhttp_settings_t& ResponseReader::Settings()
{
    static const llhttp_settings_t settings = [] {
        llhttp_settings_t s;
        llhttp_settings_init(&s);
        s.on_message_begin = OnMessageBegin;
        s.on_header_field = OnHeaderField;
        s.on_header_value = OnHeaderValue;
        s.on_header_value_complete = OnHeaderValueComplete;
        s.on_headers_complete = OnHeadersComplete;
        s.on_body = OnBody;
        s.on_message_complete = OnMessageComplete;
        return s;
    }();
    return settings;
}

ResponseReader::ResponseReader(BodySink* sink) : sink_(sink)
{
    Reset();
}

void ResponseReader::Reset()
{
    llhttp_init(&parser_, HTTP_RESPONSE, &Settings());
    parser_.data = this;
    in_answer_ = complete_ = keep_alive_ = interim_ = in_trailers_ = false;
    error_.clear();
}

ResponseReader::Result ResponseReader::Feed(const char* data, size_t n, size_t& used)
{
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
    r.field_.clear();
    r.value_.clear();
    r.in_answer_ = true;
    r.in_trailers_ = false;
    return 0;
}

int ResponseReader::OnHeaderField(llhttp_t* p, const char* at, size_t n)
{
    ResponseReader& r = Self(p);
    // A value ended with the previous field: on_header_value_complete has cleared both.
    r.field_.append(at, n);
    return 0;
}

int ResponseReader::OnHeaderValue(llhttp_t* p, const char* at, size_t n)
{
    Self(p).value_.append(at, n);
    return 0;
}

int ResponseReader::OnHeaderValueComplete(llhttp_t* p)
{
    ResponseReader& r = Self(p);
    std::string_view value = Trimmed(r.value_);
    // Trailer fields of a chunked body come after the head the checks were given: none of them
    // changes the answer's status, length or cookies.
    if (r.in_trailers_) {
    } else if (NameIs(r.field_, "content-length")) {
        uint64_t v = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
        r.head_.has_length = ec == std::errc() && end == value.data() + value.size();
        r.head_.content_length = v;
    } else if (NameIs(r.field_, "set-cookie")) {
        if (r.head_.set_cookie_count++ == 0)
            r.head_.set_cookie = value;
    } else if (NameIs(r.field_, "transfer-encoding")) {
        r.head_.chunked = value.find("chunked") != std::string::npos;
    }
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
    return HPE_PAUSED;
}

}  // namespace quorvload
