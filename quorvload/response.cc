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
    in_answer_ = complete_ = keep_alive_ = false;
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
    if (!in_answer_)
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
    if (NameIs(r.field_, "content-length")) {
        uint64_t v = 0;
        auto [end, ec] = std::from_chars(r.value_.data(), r.value_.data() + r.value_.size(), v);
        r.head_.has_length = ec == std::errc() && end == r.value_.data() + r.value_.size();
        r.head_.content_length = v;
    } else if (NameIs(r.field_, "set-cookie")) {
        if (r.head_.set_cookie_count++ == 0)
            r.head_.set_cookie = r.value_;
    } else if (NameIs(r.field_, "transfer-encoding")) {
        r.head_.chunked = r.value_.find("chunked") != std::string::npos;
    }
    r.field_.clear();
    r.value_.clear();
    return 0;
}

int ResponseReader::OnHeadersComplete(llhttp_t* p)
{
    ResponseReader& r = Self(p);
    r.head_.status = llhttp_get_status_code(p);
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
    r.complete_ = true;
    r.in_answer_ = false;
    r.keep_alive_ = llhttp_should_keep_alive(p);
    return HPE_PAUSED;
}

}  // namespace quorvload
