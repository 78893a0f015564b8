#include "quorvload/check/file_model.h"

#include <fmt/format.h>
#include <xxhash.h>

#include <algorithm>
#include <cstring>

namespace quorvload {

namespace {

// What a page head that differs in its SERVER_SOFTWARE line most likely means: the module takes
// the value once per process, from the first request, so a backend that two front ends share
// (or a front end and direct HTTP) answers in each worker with whichever came first.
std::string SoftwareHint(std::string_view head, uint64_t at)
{
    constexpr std::string_view kLine = "<p>SERVER_SOFTWARE = ";
    size_t nl = at == 0 ? std::string_view::npos : head.rfind('\n', at - 1);
    size_t line = nl == std::string_view::npos ? 0 : nl + 1;
    if (head.substr(line, kLine.size()) != kLine)
        return {};
    return "; likely cause: a backend shared by two front ends (or a front end and direct "
           "HTTP), whose workers each keep the SERVER_SOFTWARE of the first one that reached them";
}

}  // namespace

struct BodyCheck::HashState {
    XXH3_state_t* state = XXH3_createState();
    ~HashState() { XXH3_freeState(state); }
};

FileModel LearnFile(std::string_view bytes)
{
    FileModel m;
    m.size = bytes.size();
    // The server rewrites the page as text: it stops at the first NUL byte.
    std::string_view text = bytes.substr(0, bytes.find('\0'));
    uint64_t run_start = 0;
    for (size_t at = text.find(kPlaceholder); at != std::string_view::npos;
         at = text.find(kPlaceholder, at + kPlaceholder.size())) {
        m.placeholders.push_back(at);
        m.run_hashes.push_back(XXH3_64bits(bytes.data() + run_start, at - run_start));
        run_start = at + kPlaceholder.size();
    }
    m.run_hashes.push_back(XXH3_64bits(bytes.data() + run_start, bytes.size() - run_start));
    return m;
}

BodyCheck::BodyCheck() : hash_(std::make_unique<HashState>()) {}
BodyCheck::~BodyCheck() = default;

// Segments in order: the head, then the file as run 0, placeholder 0, run 1, ..., the last run,
// then the trailer.
BodyCheck::Segment BodyCheck::SegmentAt(size_t index) const
{
    const FileModel& f = *expected_.file;
    size_t file_segments = 2 * f.placeholders.size() + 1;
    if (index == 0)
        return {expected_.head.data(), expected_.head.size(), 0, 0, Part::kHead};
    if (index > file_segments)
        return {expected_.trailer.data(), expected_.trailer.size(), 0, f.size, Part::kTrailer};
    size_t k = (index - 1) / 2;
    if ((index - 1) % 2 == 1)
        return {placeholder_, kPlaceholder.size(), 0, f.placeholders[k], Part::kFile};
    uint64_t start = k == 0 ? 0 : f.placeholders[k - 1] + kPlaceholder.size();
    uint64_t end = k < f.placeholders.size() ? f.placeholders[k] : f.size;
    return {nullptr, end - start, f.run_hashes[k], start, Part::kFile};
}

void BodyCheck::Start(const ExpectedBody& expected)
{
    expected_ = expected;
    std::memcpy(placeholder_, kPlaceholder.data(), kPlaceholder.size());
    std::memcpy(placeholder_ + kSlotOffset, expected.slot.data(),
                std::min(expected.slot.size(), kSlotLength));
    segment_count_ = 2 * expected.file->placeholders.size() + 3;
    index_ = 0;
    offset_ = 0;
    received_ = 0;
    failed_ = Part::kNone;
    detail_.clear();
    segment_ = SegmentAt(0);
    while (index_ < segment_count_ && segment_.length == 0)
        Advance();
}

void BodyCheck::Advance()
{
    if (++index_ < segment_count_)
        segment_ = SegmentAt(index_);
    offset_ = 0;
}

void BodyCheck::Fail(Part part, std::string detail)
{
    if (failed_ != Part::kNone)
        return;
    failed_ = part;
    detail_ = std::move(detail);
}

void BodyCheck::Feed(const char* data, size_t n)
{
    received_ += n;
    bool whole = false;  // the run now ending came in one piece, and hashed to whole_hash
    uint64_t whole_hash = 0;
    while (n > 0 && failed_ == Part::kNone) {
        if (index_ >= segment_count_)
            return;  // more bytes than expected: Finish reports the length
        uint64_t take = std::min<uint64_t>(n, segment_.length - offset_);
        if (segment_.literal) {
            const char* want = segment_.literal + offset_;
            if (std::memcmp(want, data, take) != 0) {
                size_t i = 0;
                while (want[i] == data[i])
                    ++i;
                uint64_t at = offset_ + i;
                // Show from the start of the line that differs (at most 30 bytes back), so that
                // the message names the field.
                size_t back = std::min<size_t>(i, 30);
                std::string_view before(want + i - back, back);
                size_t nl = before.rfind('\n');
                if (nl != std::string_view::npos)
                    back -= nl + 1;
                std::string_view got(data + i - back, take - i + back);
                std::string_view expect(want + i - back, segment_.length - offset_ - i + back);
                if (segment_.part == Part::kHead)
                    Fail(Part::kHead,
                         fmt::format("page head differs at byte {}: expected \"{}\", "
                                     "got \"{}\"{}",
                                     at, Printable(expect), Printable(got),
                                     SoftwareHint({segment_.literal, segment_.length}, at)));
                else if (segment_.part == Part::kTrailer)
                    Fail(Part::kTrailer,
                         fmt::format("page trailer differs at its byte {}: expected \"{}\", got "
                                     "\"{}\"",
                                     at, Printable(expect), Printable(got)));
                else
                    Fail(Part::kFile,
                         fmt::format("ad placeholder at file byte {} differs at its byte {}: "
                                     "expected \"{}\", got \"{}\"",
                                     segment_.file_offset, at, Printable(expect), Printable(got)));
                return;
            }
        } else if (offset_ == 0 && take == segment_.length) {
            // The whole run in one piece, as most bodies come: hashed at once, without the
            // streaming state's reset, update and digest.
            whole = true;
            whole_hash = XXH3_64bits(data, take);
        } else {
            if (offset_ == 0)
                XXH3_64bits_reset(hash_->state);
            XXH3_64bits_update(hash_->state, data, take);
        }
        offset_ += take;
        data += take;
        n -= take;
        while (index_ < segment_count_ && offset_ == segment_.length) {
            bool hashed = !segment_.literal && segment_.length > 0;
            if (hashed &&
                (whole ? whole_hash : XXH3_64bits_digest(hash_->state)) != segment_.hash) {
                Fail(Part::kFile,
                     fmt::format("file bytes {} to {} differ from the file", segment_.file_offset,
                                 segment_.file_offset + segment_.length - 1));
                return;
            }
            whole = false;
            Advance();
        }
    }
}

bool BodyCheck::Finish()
{
    if (failed_ == Part::kNone && received_ != expected_.Size())
        Fail(Part::kLength,
             fmt::format("body has {} bytes, expected {}", received_, expected_.Size()));
    return failed_ == Part::kNone;
}

std::string Printable(std::string_view text, size_t max)
{
    std::string out;
    for (size_t i = 0; i < text.size() && i < max; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '"' || c == '\\')
            out += fmt::format("\\{}", static_cast<char>(c));
        else if (c < 0x20 || c >= 0x7f)
            out += fmt::format("\\x{:02x}", c);
        else
            out += static_cast<char>(c);
    }
    if (text.size() > max)
        out += "...";
    return out;
}

}  // namespace quorvload
