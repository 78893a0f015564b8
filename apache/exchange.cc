/*
 * Takes a request's body in and keeps its answer until it can go out. Receive has to finish before
 * Read is used: Append fills the preloaded part first, then rest_ or a file, and Read gives back
 * what follows the preloaded part in the same order. For the answer, Send applies the head and
 * Collect keeps the data; Pass hands the brigade to the output filters, during the calls when
 * streaming and in any case from Finish. Discard takes the head back as long as nothing has been
 * passed.
 */
#include "apache/exchange.h"

#include <apr_strings.h>
#include <http_log.h>
#include <http_protocol.h>
#include <util_filter.h>

#include <cstring>
#include <string_view>

APLOG_USE_MODULE(quorvext);

namespace quorvapache {

namespace {

// How much the input filters are asked for at a time.
constexpr apr_off_t kReadStep = 64 * 1024;

// The sizes are compared first because strncasecmp alone would take a prefix for a match:
// "Content" and "Content-Length" already differ as 7 and 14.
bool NameIs(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view Trimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

apr_file_t* OpenUnlinkedFile(request_rec* r, const char* what)
{
    const char* dir = nullptr;
    apr_status_t rv = apr_temp_dir_get(&dir, r->pool);
    if (rv != APR_SUCCESS) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, rv, r,
                      "apr_temp_dir_get() failed while keeping %s in a temporary file", what);
        return nullptr;
    }
    char* name = apr_pstrcat(r->pool, dir, "/quorvext.XXXXXX", nullptr);
    apr_file_t* file = nullptr;
    rv = apr_file_mktemp(
        &file, name, APR_FOPEN_CREATE | APR_FOPEN_READ | APR_FOPEN_WRITE | APR_FOPEN_EXCL, r->pool);
    if (rv != APR_SUCCESS) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, rv, r,
                      "apr_file_mktemp() \"%s\" failed while keeping %s", name, what);
        return nullptr;
    }
    // Unlinked at once: nothing is left behind by a child that dies.
    apr_file_remove(name, r->pool);
    return file;
}

// --- the body

int Body::Receive()
{
    apr_bucket_brigade* bb = apr_brigade_create(r_->pool, r_->connection->bucket_alloc);
    for (bool ended = false; !ended;) {
        apr_status_t rv =
            ap_get_brigade(r_->input_filters, bb, AP_MODE_READBYTES, APR_BLOCK_READ, kReadStep);
        if (rv != APR_SUCCESS)
            return ap_map_http_request_error(rv, HTTP_BAD_REQUEST);
        for (apr_bucket* b = APR_BRIGADE_FIRST(bb); b != APR_BRIGADE_SENTINEL(bb);
             b = APR_BUCKET_NEXT(b)) {
            if (APR_BUCKET_IS_EOS(b)) {
                ended = true;
                break;
            }
            if (APR_BUCKET_IS_METADATA(b))
                continue;
            const char* data = nullptr;
            apr_size_t size = 0;
            // Reading may split a bucket of unknown length into the part read and the rest, so the
            // next bucket is looked up only after this call.
            rv = apr_bucket_read(b, &data, &size, APR_BLOCK_READ);
            if (rv != APR_SUCCESS)
                return ap_map_http_request_error(rv, HTTP_BAD_REQUEST);
            // The extension counts the body in 32 bits.
            if (length_ + size > UINT32_MAX) {
                // The sum is made in 64 bits and tested before Append adds to length_, so it
                // cannot wrap and length() narrows it without loss; exactly 4294967295 bytes still
                // pass.
                ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r_,
                              "request body is over %u bytes, the most the extension can take",
                              UINT32_MAX);
                return HTTP_REQUEST_ENTITY_TOO_LARGE;
            }
            if (!Append(data, size))
                return HTTP_INTERNAL_SERVER_ERROR;
        }
        apr_brigade_cleanup(bb);
    }
    apr_brigade_destroy(bb);
    return OK;
}

bool Body::Append(const char* data, size_t size)
{
    length_ += size;
    if (head_.size() < kPreload) {
        size_t take = std::min(size, kPreload - head_.size());
        head_.append(data, take);
        data += take;
        size -= take;
    }
    if (size == 0)
        return true;
    // Once there is a file, later pieces go to it however small: Read takes its bytes from one
    // place only, and their order would be lost otherwise.
    if (!file_ && rest_.size() + size <= kBodyInMemory) {
        rest_.append(data, size);
        return true;
    }
    return Spill(data, size);
}

bool Body::Spill(const char* data, size_t size)
{
    if (!file_) {
        file_ = OpenUnlinkedFile(r_, "a request body");
        if (!file_)
            return false;
        // The bytes held in memory come before the new ones, so they are written first. The nested
        // call goes one level deep, as file_ is set by now, and the swap leaves rest_ empty.
        std::string held;
        held.swap(rest_);
        if (!Spill(held.data(), held.size()))
            return false;
    }
    apr_size_t written = 0;
    apr_status_t rv = apr_file_write_full(file_, data, size, &written);
    if (rv != APR_SUCCESS) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, rv, r_,
                      "write() failed while keeping a request body in a temporary file");
        return false;
    }
    return true;
}

ssize_t Body::Read(std::span<unsigned char> out)
{
    if (!file_) {
        size_t n = std::min(out.size(), rest_.size() - rest_read_);
        memcpy(out.data(), rest_.data() + rest_read_, n);
        rest_read_ += n;
        return static_cast<ssize_t>(n);
    }
    // Writing left the position at the end of the file, so the first read goes back to the start;
    // the flag keeps later reads from starting over.
    if (!reading_file_) {
        apr_off_t start = 0;
        if (apr_file_seek(file_, APR_SET, &start) != APR_SUCCESS)
            return -1;
        reading_file_ = true;
    }
    if (out.empty())
        return 0;
    apr_size_t n = out.size();
    apr_status_t rv = apr_file_read(file_, out.data(), &n);
    if (rv == APR_EOF)
        return 0;
    if (rv != APR_SUCCESS) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, rv, r_,
                      "read() failed while reading a request body back from a temporary file");
        return -1;
    }
    return static_cast<ssize_t>(n);
}

// --- the answer

Answer::Answer(request_rec* r, bool stream)
    : r_(r), stream_(stream), bb_(apr_brigade_create(r->pool, r->connection->bucket_alloc))
{
}

void Answer::ApplyHead(const isapi::ResponseHead& head)
{
    std::string_view status = head.status;
    int code = 0;
    // An all-digit status gives npos, which also passes as 3 or more. "200" and "200 OK" give 200,
    // "20" leaves code at 0, and "2000" gives 200 here but fails the test for a space below.
    if (status.size() >= 3 && status.find_first_not_of("0123456789") >= 3)
        code = (status[0] - '0') * 100 + (status[1] - '0') * 10 + (status[2] - '0');
    if (code < 100 || code > 599 || (status.size() > 3 && status[3] != ' ')) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r_,
                      "the extension answered with the status \"%.*s\", which is no HTTP status",
                      static_cast<int>(status.size()), status.data());
        r_->status = HTTP_INTERNAL_SERVER_ERROR;
    } else {
        r_->status = code;
        r_->status_line = apr_pstrmemdup(r_->pool, status.data(), status.size());
    }

    std::string_view lines = head.lines;
    while (!lines.empty()) {
        size_t end = lines.find("\r\n");
        std::string_view line = lines.substr(0, end);
        lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 2);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view name = Trimmed(line.substr(0, colon));
        std::string_view value = Trimmed(line.substr(colon + 1));
        // The length is the bridge's, which has checked it; several differing ones are none,
        // and Apache frames the answer itself.
        if (NameIs(name, "Content-Length"))
            continue;
        // The view need not end in a NUL, so the value is copied into the request's pool. Adding
        // to the table, not setting, keeps repeated fields such as Set-Cookie.
        const char* v = apr_pstrmemdup(r_->pool, value.data(), value.size());
        if (NameIs(name, "Content-Type"))
            ap_set_content_type(r_, v);
        else
            apr_table_add(r_->headers_out, apr_pstrmemdup(r_->pool, name.data(), name.size()), v);
    }
    if (head.has_content_length)
        ap_set_content_length(r_, static_cast<apr_off_t>(head.content_length));
}

bool Answer::Send(const isapi::ResponseHead* head, std::span<const char> data)
{
    if (failed_)
        return false;
    if (head)
        ApplyHead(*head);
    // A HEAD request gets the head only; the extension's body is not kept.
    if (data.empty() || r_->header_only)
        return true;
    // When streaming, two writes of 40000 bytes make held_ 80000, over the step of 65536, so the
    // second one passes both on. A failure is remembered, and later calls return false at once.
    if (!Collect(data) || (stream_ && held_ >= kStreamStep && !Pass())) {
        failed_ = true;
        return false;
    }
    return true;
}

bool Answer::Collect(std::span<const char> data)
{
    // A streamed answer stays in the brigade, which Pass empties. Without a free function the heap
    // bucket takes a copy, so the caller may reuse its buffer.
    if (!file_ && (stream_ || held_ + data.size() <= kAnswerInMemory)) {
        APR_BRIGADE_INSERT_TAIL(bb_, apr_bucket_heap_create(data.data(), data.size(), nullptr,
                                                            r_->connection->bucket_alloc));
        held_ += data.size();
        return true;
    }
    if (!file_) {
        file_ = OpenUnlinkedFile(r_, "an answer");
        if (!file_)
            return false;
    }
    apr_size_t written = 0;
    apr_status_t rv = apr_file_write_full(file_, data.data(), data.size(), &written);
    if (rv != APR_SUCCESS) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, rv, r_,
                      "write() failed while keeping an answer in a temporary file");
        return false;
    }
    file_size_ += static_cast<apr_off_t>(written);
    return true;
}

bool Answer::Pass()
{
    apr_status_t rv = ap_pass_brigade(r_->output_filters, bb_);
    apr_brigade_cleanup(bb_);
    held_ = 0;
    passed_ = true;
    return rv == APR_SUCCESS;
}

void Answer::Finish()
{
    // The file holds what came after the bytes in the brigade, so it goes behind them. The offset
    // is given as 0, so the position left by writing does not matter.
    if (file_ && file_size_ > 0)
        apr_brigade_insert_file(bb_, file_, 0, file_size_, r_->pool);
    APR_BRIGADE_INSERT_TAIL(bb_, apr_bucket_eos_create(r_->connection->bucket_alloc));
    Pass();
}

// Of use only while passed() is false, since headers already sent cannot be taken back; Handle
// tests that first. All of headers_out goes, not just the lines that ApplyHead added.
void Answer::Discard()
{
    apr_brigade_cleanup(bb_);
    held_ = 0;
    apr_table_clear(r_->headers_out);
    r_->status = HTTP_OK;
    r_->status_line = nullptr;
    r_->content_type = nullptr;
}

}  // namespace quorvapache
