// The FastCGI record codec and the per-connection state machine, fed what a web server might
// send. The input is an options byte pair and then the byte stream of one connection.
//
// Checked on every input:
//  - the stream read whole and the same stream cut into slices of random sizes (each slice in a
//    heap block of its own size, so a read past a slice is a memory error) give the same records,
//    the same events (body bytes joined however they were split) and the same output bytes;
//  - every name-value stream decodes as a plain reading of the encoding does (the same pairs, or
//    refused by both), is tiled exactly by its pairs, re-encodes to pairs that decode to the same
//    pairs, and is never read past its end;
//  - after an error the connection stays failed;
//  - what the connection writes is well-framed records of version 1.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "quorvhost/fastcgi/records.h"
#include "quorvhost/fastcgi/state_machine.h"

namespace {

using namespace quorvhost::fastcgi;

// A small deterministic generator for the slice sizes.
struct Rng {
    uint32_t state;
    uint32_t Next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
};

// A copy of bytes in a heap block of exactly their size.
struct Slice {
    std::unique_ptr<char[]> bytes;
    size_t size;
    std::string_view view() const { return {bytes.get(), size}; }
};

Slice Copy(std::string_view s)
{
    Slice out{std::make_unique<char[]>(s.size() ? s.size() : 1), s.size()};
    if (!s.empty())
        std::memcpy(out.bytes.get(), s.data(), s.size());
    return out;
}

std::vector<Slice> Cut(std::string_view stream, uint32_t seed)
{
    Rng rng{seed | 1};
    std::vector<Slice> slices;
    while (!stream.empty()) {
        const uint32_t r = rng.Next();
        // Mostly short slices, so that headers and lengths are split everywhere, now and then
        // a long one.
        size_t n = (r & 3) == 0 ? 1 + r % 4096 : 1 + (r >> 2) % 11;
        n = std::min(n, stream.size());
        slices.push_back(Copy(stream.substr(0, n)));
        stream.remove_prefix(n);
    }
    return slices;
}

std::string Describe(const Record& r)
{
    return std::to_string(static_cast<int>(r.type)) + "/" + std::to_string(r.request_id) + "/" +
           std::to_string(r.padding_length) + ":" + std::string(r.content) + "\n";
}

// The records of the stream, read from the given slices.
std::string Records(const std::vector<Slice>& slices)
{
    RecordParser parser;
    std::string out;
    for (const Slice& s : slices) {
        std::string_view in = s.view();
        for (;;) {
            Record rec;
            ParseStatus st = parser.Next(in, rec);
            if (st == ParseStatus::kError) {
                // Final: later calls say so too.
                std::string_view rest = in;
                CHECK(parser.Next(rest, rec) == ParseStatus::kError);
                return out + "error\n";
            }
            if (st == ParseStatus::kNeedMore) {
                CHECK(in.empty());
                break;
            }
            out += Describe(rec);
        }
    }
    return out + (parser.HasPartial() ? "partial\n" : "end\n");
}

// The name-value encoding read the plain way, as the protocol states it: each length one byte
// below 128, else four bytes big-endian with the top bit set and cleared; names and values
// follow, and nothing may run past the end. nullopt when the stream is malformed.
std::optional<std::vector<std::pair<std::string, std::string>>> ReferenceDecode(std::string_view s)
{
    std::vector<std::pair<std::string, std::string>> out;
    size_t pos = 0;
    auto length = [&](uint64_t& n) {
        if (pos >= s.size())
            return false;
        const uint8_t b = uint8_t(s[pos]);
        if (b < 128) {
            n = b;
            pos += 1;
            return true;
        }
        if (pos + 4 > s.size())
            return false;
        n = uint64_t(b & 0x7f) << 24 | uint64_t(uint8_t(s[pos + 1])) << 16 |
            uint64_t(uint8_t(s[pos + 2])) << 8 | uint64_t(uint8_t(s[pos + 3]));
        pos += 4;
        return true;
    };
    while (pos < s.size()) {
        uint64_t name = 0, value = 0;
        if (!length(name) || !length(value))
            return std::nullopt;
        if (name + value > s.size() - pos)
            return std::nullopt;
        out.emplace_back(std::string(s.substr(pos, name)),
                         std::string(s.substr(pos + name, value)));
        pos += name + value;
    }
    return out;
}

void CheckNameValues(std::string_view content)
{
    Slice exact = Copy(content);
    std::vector<NameValue> pairs;
    const bool decoded = DecodeNameValues(exact.view(), pairs);
    const auto reference = ReferenceDecode(content);
    CHECK(decoded == reference.has_value());
    if (!decoded)
        return;
    CHECK(pairs.size() == reference->size());
    for (size_t i = 0; i < pairs.size(); i++) {
        CHECK(pairs[i].name == (*reference)[i].first);
        CHECK(pairs[i].value == (*reference)[i].second);
    }
    // The pairs tile the stream: each name follows its two lengths (1 or 4 bytes each), each
    // value its name, and the last value ends where the stream does.
    const char* at = exact.bytes.get();
    for (const NameValue& nv : pairs) {
        const ptrdiff_t lengths = nv.name.data() - at;
        CHECK(lengths == 2 || lengths == 5 || lengths == 8);
        CHECK(nv.value.data() == nv.name.data() + nv.name.size());
        at = nv.value.data() + nv.value.size();
    }
    CHECK(at == exact.bytes.get() + exact.size);
    std::string again;
    for (const NameValue& nv : pairs)
        AppendNameValue(again, nv.name, nv.value);
    std::vector<NameValue> back;
    CHECK(DecodeNameValues(again, back));
    CHECK(back.size() == pairs.size());
    for (size_t i = 0; i < pairs.size(); i++) {
        CHECK(back[i].name == pairs[i].name);
        CHECK(back[i].value == pairs[i].value);
    }
}

// What one run of the state machine showed: the events and the bytes it wrote.
struct Trace {
    std::string events;
    std::string output;
};

void Drain(Connection& c, std::string& out)
{
    OutputQueue& q = c.output();
    while (!q.empty()) {
        size_t n = 0;
        for (const iovec& v : q.Pending()) {
            out.append(static_cast<const char*>(v.iov_base), v.iov_len);
            n += v.iov_len;
        }
        CHECK(n > 0);
        q.Consume(n);
    }
}

// Body bytes are joined into one entry however many events carried them.
void Note(std::string& events, std::string& stdin_run, const std::string& line)
{
    if (!stdin_run.empty()) {
        events += "stdin:" + stdin_run + "\n";
        stdin_run.clear();
    }
    events += line;
}

Trace Run(const std::vector<Slice>& slices, size_t max_stdin, uint8_t answer_style)
{
    Connection c;
    Trace t;
    std::string stdin_run;
    bool failed = false;
    for (const Slice& s : slices) {
        std::string_view in = s.view();
        while (!failed) {
            Event ev = c.Next(in, max_stdin);
            if (ev.kind == EventKind::kNeedMore) {
                CHECK(in.empty());
                break;
            }
            switch (ev.kind) {
                case EventKind::kNeedMore:
                    break;
                case EventKind::kError:
                    Note(t.events, stdin_run, "error " + std::string(ErrorText(ev.error)) + "\n");
                    failed = true;
                    // Final: the next call, whatever it is given, says so again.
                    CHECK(c.Next(in, max_stdin).kind == EventKind::kError);
                    break;
                case EventKind::kBegin:
                    CHECK(c.busy());
                    Note(t.events, stdin_run,
                         "begin " + std::to_string(ev.request_id) + " " +
                             std::to_string(ev.keep_conn) + "\n");
                    break;
                case EventKind::kParams: {
                    std::string line = "params";
                    for (const NameValue& nv : c.variables().params())
                        line += " " + std::string(nv.name) + "=" + std::string(nv.value);
                    line += " | " + std::string(c.variables().all_http());
                    auto length = c.variables().ContentLength();
                    line += " | " + (length ? std::to_string(*length) : std::string("bad"));
                    Note(t.events, stdin_run, line + "\n");
                    break;
                }
                case EventKind::kStdin:
                    CHECK(!ev.data.empty());
                    CHECK(ev.data.size() <= std::max<size_t>(max_stdin, 1));
                    stdin_run.append(ev.data);
                    break;
                case EventKind::kParamsTooLarge:
                case EventKind::kStdinEnd:
                case EventKind::kAbort:
                    Note(t.events, stdin_run,
                         "end-of-input " + std::to_string(int(ev.kind)) + "\n");
                    // The answer a responder gives; its shape varies with the options byte so
                    // that long and split STDOUT streams are written too.
                    CHECK(c.StartResponse(answer_style & 1 ? "404 Not Found" : "",
                                          "Content-Type: text/plain\r\n"));
                    CHECK(c.WriteResponse(std::string(size_t(answer_style) * 700, 'x'),
                                          Bytes::kCopy));
                    CHECK(c.EndRequest(answer_style));
                    CHECK(!c.busy());
                    break;
                default:
                    Note(t.events, stdin_run,
                         "event " + std::to_string(int(ev.kind)) + " " +
                             std::to_string(ev.request_id) + " " + std::to_string(ev.role) + " " +
                             std::to_string(ev.keep_conn) + "\n");
                    break;
            }
            Drain(c, t.output);
        }
    }
    Note(t.events, stdin_run, failed ? "failed\n" : c.busy() ? "busy\n" : "idle\n");
    return t;
}

// What the connection wrote must frame as whole records of version 1, padded to 8.
void CheckOutput(const std::string& output)
{
    RecordParser parser;
    std::string_view in = output;
    for (;;) {
        Record rec;
        ParseStatus st = parser.Next(in, rec);
        CHECK(st != ParseStatus::kError);
        if (st == ParseStatus::kNeedMore)
            break;
        CHECK((rec.content.size() + rec.padding_length) % 8 == 0);
    }
    CHECK(!parser.HasPartial());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t seed = data[0];
    const uint8_t options = data[1];
    std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

    std::vector<Slice> whole;
    whole.push_back(Copy(stream));
    std::vector<Slice> sliced = Cut(stream, 0x9e3779b9u * (seed + 1u));

    CHECK(Records(whole) == Records(sliced));

    // Every record's content as a name-value stream, and the stream itself.
    CheckNameValues(stream);
    {
        RecordParser parser;
        std::string_view in = stream;
        Record rec;
        while (parser.Next(in, rec) == ParseStatus::kRecord)
            CheckNameValues(rec.content);
    }

    const size_t max_stdin = options & 0x80 ? 1 + (options & 0x7f) : SIZE_MAX;
    const uint8_t style = options & 0x0f;
    Trace a = Run(whole, SIZE_MAX, style);
    Trace b = Run(sliced, max_stdin, style);
    CHECK(a.events == b.events);
    CHECK(a.output == b.output);
    CheckOutput(a.output);
    return 0;
}
