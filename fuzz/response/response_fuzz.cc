// quorvload's answer reader (quorvload/check/response.h) with its fast path for plain heads against
// the same reader with llhttp alone, fed the same bytes in the same slices: every step must come
// out the same (the result, the bytes used, the head, the body, whether the connection is kept
// and the error), so that the fast path reads nothing that llhttp would read otherwise or refuse.
//
// The first input byte picks the slice size; the rest is what a server sent on a connection,
// followed by its close.
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "quorvload/check/response.h"

namespace {

using namespace quorvload;

struct Collect : BodySink {
    void OnHead(const ResponseHead& h) override
    {
        head = h;
        ++heads;
    }
    void OnBody(const char* d, size_t n) override { body.append(d, n); }
    ResponseHead head;
    int heads = 0;
    std::string body;
};

bool Same(const ResponseHead& a, const ResponseHead& b)
{
    return a.status == b.status && a.has_length == b.has_length &&
           a.content_length == b.content_length && a.chunked == b.chunked &&
           a.set_cookie_count == b.set_cookie_count && a.set_cookie == b.set_cookie;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t slice = data[0] == 0 ? size : data[0];
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    Collect fast_sink, plain_sink;
    ResponseReader fast(&fast_sink, true), plain(&plain_sink, false);
    for (size_t at = 0; at < bytes.size();) {
        size_t n = std::min(slice, bytes.size() - at), fast_used = 0, plain_used = 0;
        auto a = fast.Feed(bytes.data() + at, n, fast_used);
        auto b = plain.Feed(bytes.data() + at, n, plain_used);
        CHECK(a == b);
        CHECK(fast_sink.heads == plain_sink.heads);
        CHECK(Same(fast_sink.head, plain_sink.head));
        CHECK(fast_sink.body == plain_sink.body);
        CHECK(fast.InAnswer() == plain.InAnswer());
        if (a == ResponseReader::Result::kError) {
            CHECK(fast.error() == plain.error());
            return 0;
        }
        if (a == ResponseReader::Result::kComplete) {
            CHECK(fast_used == plain_used);
            CHECK(fast.keep_alive() == plain.keep_alive());
            at += fast_used;
        } else {
            at += n;
        }
    }
    auto a = fast.Eof();
    auto b = plain.Eof();
    CHECK(a == b);
    CHECK(fast.error() == plain.error());
    CHECK(fast_sink.body == plain_sink.body);
    if (a == ResponseReader::Result::kComplete)
        CHECK(fast.keep_alive() == plain.keep_alive());
    return 0;
}
