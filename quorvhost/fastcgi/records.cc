// FastCGI record framing and bodies.
#include "quorvhost/fastcgi/records.h"

#include <limits.h>

#include <algorithm>

namespace quorvhost::fastcgi {
namespace {

// Going through uint8_t keeps a byte above 127 from turning negative where char is signed, which
// would spoil the shifts and comparisons made with it.
uint8_t Byte(std::string_view s, size_t i)
{
    return static_cast<uint8_t>(s[i]);
}

// The header fields of interest; the reserved byte is ignored.
struct Header {
    uint8_t version;
    RecordType type;
    uint16_t request_id;
    uint16_t content_length;
    uint8_t padding_length;

    // Summed as size_t, since the largest record, 8 + 65535 + 255 = 65798 bytes, does not fit the
    // 16-bit fields.
    size_t total() const { return kHeaderSize + content_length + padding_length; }
};

// `h` must hold at least kHeaderSize bytes, which both paths of Next make sure of. Two-byte fields
// come high byte first: 0x01 0x2C is 300.
Header ReadHeader(std::string_view h)
{
    return Header{Byte(h, 0), static_cast<RecordType>(Byte(h, 1)),
                  static_cast<uint16_t>(Byte(h, 2) << 8 | Byte(h, 3)),
                  static_cast<uint16_t>(Byte(h, 4) << 8 | Byte(h, 5)), Byte(h, 6)};
}

// `whole` must hold all h.total() bytes; the record's content is a view into it and lives no
// longer than those bytes.
Record MakeRecord(const Header& h, std::string_view whole)
{
    return Record{h.type, h.request_id, whole.substr(kHeaderSize, h.content_length),
                  h.padding_length};
}

void AppendLength(std::string& out, size_t n)
{
    if (n < 128) {
        out.push_back(static_cast<char>(n));
        return;
    }
    // From 128 up, a length takes four bytes, high byte first, with the top bit as the marker: 300
    // becomes 80 00 01 2C. That leaves 31 bits for the length itself.
    out.push_back(static_cast<char>((n >> 24 & 0x7f) | 0x80));
    out.push_back(static_cast<char>(n >> 16 & 0xff));
    out.push_back(static_cast<char>(n >> 8 & 0xff));
    out.push_back(static_cast<char>(n & 0xff));
}

// Reads one length at `pos`, moving `pos` past it; false when it runs past the end.
bool ReadLength(std::string_view s, size_t& pos, size_t& n)
{
    if (pos >= s.size())
        return false;
    const uint8_t first = Byte(s, pos);
    if (first < 128) {
        n = first;
        pos += 1;
        return true;
    }
    // `pos` is below s.size() here, so the subtraction cannot wrap. The four bytes include the one
    // already read.
    if (s.size() - pos < 4)
        return false;
    // The marker bit is masked off and the bytes are widened before shifting, so 80 00 01 2C gives
    // 300 again.
    n = static_cast<size_t>(first & 0x7f) << 24 | static_cast<size_t>(Byte(s, pos + 1)) << 16 |
        static_cast<size_t>(Byte(s, pos + 2)) << 8 | Byte(s, pos + 3);
    pos += 4;
    return true;
}

}  // namespace

ParseStatus RecordParser::Next(std::string_view& input, Record& record)
{
    if (failed_)
        return ParseStatus::kError;
    // The record handed out by the previous call had its content in partial_, so the buffer could
    // not be cleared then and is cleared now.
    if (partial_done_) {
        partial_.clear();
        partial_done_ = false;
    }
    // Only with nothing held does `input` start at a header; otherwise its front is the middle of
    // a record. A record that is not whole yet leaves `input` untouched here and is gathered
    // below.
    if (partial_.empty() && input.size() >= kHeaderSize) {
        const Header h = ReadHeader(input);
        if (h.version != kVersion) {
            failed_ = true;
            return ParseStatus::kError;
        }
        if (input.size() >= h.total()) {
            record = MakeRecord(h, input);
            input.remove_prefix(h.total());
            return ParseStatus::kRecord;
        }
    }
    if (partial_.size() < kHeaderSize) {
        // Only the header is gathered first, because the record's length is unknown until it is
        // complete. With 3 bytes held, at most 5 are taken.
        const size_t take = std::min(kHeaderSize - partial_.size(), input.size());
        partial_.append(input.substr(0, take));
        input.remove_prefix(take);
        if (partial_.size() < kHeaderSize)
            return ParseStatus::kNeedMore;
        if (ReadHeader(partial_).version != kVersion) {
            failed_ = true;
            return ParseStatus::kError;
        }
    }
    const Header h = ReadHeader(partial_);
    partial_.reserve(h.total());
    // Taking stops at the end of this record, so the bytes of the next one stay in `input`. A
    // record of header alone needs nothing more and is whole at once, even with `input` empty.
    const size_t take = std::min(h.total() - partial_.size(), input.size());
    partial_.append(input.substr(0, take));
    input.remove_prefix(take);
    if (partial_.size() < h.total())
        return ParseStatus::kNeedMore;
    record = MakeRecord(h, partial_);
    // From here until the next call the caller's view points into partial_, and HasPartial no
    // longer counts it as unfinished.
    partial_done_ = true;
    return ParseStatus::kRecord;
}

std::optional<BeginRequest> DecodeBeginRequest(std::string_view content)
{
    if (content.size() != 8)
        return std::nullopt;
    // The role is in the first two bytes and the flags in the third; other flag bits and the last
    // five bytes are ignored.
    return BeginRequest{static_cast<uint16_t>(Byte(content, 0) << 8 | Byte(content, 1)),
                        (Byte(content, 2) & kKeepConnFlag) != 0};
}

bool DecodeNameValues(std::string_view content, std::vector<NameValue>& out)
{
    size_t pos = 0;
    while (pos < content.size()) {
        size_t name_len = 0;
        size_t value_len = 0;
        // Both lengths stand before both texts, so `pos` is at the name once they are read.
        if (!ReadLength(content, pos, name_len) || !ReadLength(content, pos, value_len))
            return false;
        const size_t left = content.size() - pos;
        // The name is checked first so that left - name_len cannot wrap, and no sum of two lengths
        // from the peer is compared. With 10 bytes left and a name of 4, a value of 6 fits and one
        // of 7 is refused.
        if (name_len > left || value_len > left - name_len)
            return false;
        out.push_back(
            NameValue{content.substr(pos, name_len), content.substr(pos + name_len, value_len)});
        pos += name_len + value_len;
    }
    return true;
}

void AppendNameValue(std::string& out, std::string_view name, std::string_view value)
{
    AppendLength(out, name.size());
    AppendLength(out, value.size());
    out.append(name);
    out.append(value);
}

void AppendHeader(std::string& out, RecordType type, uint16_t request_id, uint16_t content_length,
                  uint8_t padding_length)
{
    const char h[kHeaderSize] = {static_cast<char>(kVersion),
                                 static_cast<char>(type),
                                 static_cast<char>(request_id >> 8),
                                 static_cast<char>(request_id & 0xff),
                                 static_cast<char>(content_length >> 8),
                                 static_cast<char>(content_length & 0xff),
                                 static_cast<char>(padding_length),
                                 0};
    out.append(h, kHeaderSize);
}

void AppendRecord(std::string& out, RecordType type, uint16_t request_id, std::string_view content)
{
    // Content of 13 bytes gets 3 of padding, making a record of 8 + 13 + 3 = 24 bytes. Past
    // kMaxContent the cast below would cut the length; QueueStream splits longer data.
    const uint8_t padding = PaddingFor(content.size());
    AppendHeader(out, type, request_id, static_cast<uint16_t>(content.size()), padding);
    out.append(content);
    out.append(padding, '\0');
}

void AppendEndRequest(std::string& out, uint16_t request_id, uint32_t app_status,
                      ProtocolStatus status)
{
    // The status goes out high byte first. The body is 8 bytes, so the record needs no padding.
    const char body[8] = {static_cast<char>(app_status >> 24),
                          static_cast<char>(app_status >> 16 & 0xff),
                          static_cast<char>(app_status >> 8 & 0xff),
                          static_cast<char>(app_status & 0xff),
                          static_cast<char>(status),
                          0,
                          0,
                          0};
    AppendRecord(out, RecordType::kEndRequest, request_id, std::string_view(body, sizeof body));
}

void AppendGetValuesResult(std::string& out, std::span<const NameValue> asked,
                           const ValuesAnswer& answer)
{
    // Each name is answered once however often it was asked, so the answer always fits a record.
    bool conns = false, reqs = false, mpxs = false;
    for (const NameValue& nv : asked) {
        conns |= nv.name == "FCGI_MAX_CONNS";
        reqs |= nv.name == "FCGI_MAX_REQS";
        mpxs |= nv.name == "FCGI_MPXS_CONNS";
    }
    std::string content;
    if (conns)
        AppendNameValue(content, "FCGI_MAX_CONNS", std::to_string(answer.max_conns));
    if (reqs)
        AppendNameValue(content, "FCGI_MAX_REQS", std::to_string(answer.max_reqs));
    if (mpxs)
        AppendNameValue(content, "FCGI_MPXS_CONNS", "0");
    // If none of the names is known, the answer still goes out, with empty content.
    AppendRecord(out, RecordType::kGetValuesResult, kNullRequestId, content);
}

void AppendUnknownType(std::string& out, uint8_t type)
{
    const char body[8] = {static_cast<char>(type), 0, 0, 0, 0, 0, 0, 0};
    AppendRecord(out, RecordType::kUnknownType, kNullRequestId,
                 std::string_view(body, sizeof body));
}

void OutputQueue::NoteOwned(size_t before)
{
    const size_t added = own_.size() - before;
    if (added == 0)
        return;
    size_ += added;
    // Text that directly follows the last owned piece extends it, which saves an iovec: 8 bytes at
    // offset 0 and then 3 more at offset 8 make one piece of 11. A referenced piece in between
    // stops the merge, as the order of the bytes must hold.
    if (!pieces_.empty() && pieces_.back().ref == nullptr &&
        pieces_.back().offset + pieces_.back().size == before) {
        pieces_.back().size += added;
        return;
    }
    // An offset is kept rather than a pointer, because own_ may move when it grows.
    pieces_.push_back(Piece{nullptr, before, added});
}

void OutputQueue::AppendReference(std::string_view bytes)
{
    if (bytes.empty())
        return;
    pieces_.push_back(Piece{bytes.data(), 0, bytes.size()});
    size_ += bytes.size();
}

std::span<const iovec> OutputQueue::Pending()
{
    iov_.clear();
    for (size_t i = front_; i < pieces_.size() && iov_.size() < IOV_MAX; ++i) {
        const Piece& p = pieces_[i];
        // Addresses in own_ are worked out afresh on each call, since an Encode in between may
        // have moved the buffer.
        const char* base = p.ref ? p.ref : own_.data() + p.offset;
        // Only the front piece can be partly written, so only it starts past its beginning.
        const size_t skip = i == front_ ? front_done_ : 0;
        iov_.push_back(iovec{const_cast<char*>(base + skip), p.size - skip});
    }
    return iov_;
}

void OutputQueue::Consume(size_t n)
{
    // A count past the end is cut to what is pending, which keeps the loop from running beyond the
    // last piece.
    n = std::min(n, size_);
    size_ -= n;
    while (n > 0) {
        const size_t left = pieces_[front_].size - front_done_;
        // With pieces of 8, 100 and 4 bytes, consuming 50 passes the first and leaves front_ at 1
        // with front_done_ at 42. A piece written exactly to its end is passed as well.
        if (n < left) {
            front_done_ += n;
            return;
        }
        n -= left;
        ++front_;
        front_done_ = 0;
    }
    // Pieces and buffer are dropped only once everything is written, since the remaining pieces
    // hold offsets into own_ until then.
    if (size_ == 0) {
        pieces_.clear();
        front_ = 0;
        front_done_ = 0;
        // A copied page may have grown the buffer far past what headers need; give that back.
        if (own_.capacity() > 256 * 1024)
            std::string().swap(own_);
        else
            own_.clear();
    }
}

// Each record is queued as header, content, padding. 70000 bytes become a record of 65535 with 1
// byte of padding and one of 4465 with 7.
void QueueStream(OutputQueue& out, RecordType type, uint16_t request_id, std::string_view data,
                 Bytes how)
{
    while (!data.empty()) {
        const std::string_view chunk = data.substr(0, kMaxContent);
        const uint8_t padding = PaddingFor(chunk.size());
        out.Encode([&](std::string& s) {
            AppendHeader(s, type, request_id, static_cast<uint16_t>(chunk.size()), padding);
            if (how == Bytes::kCopy)
                s.append(chunk);
        });
        // The reference must be queued between the two Encode calls, or the padding would go out
        // before the content. The padding and the next record's header then merge into one owned
        // piece.
        if (how == Bytes::kReference)
            out.AppendReference(chunk);
        out.Encode([&](std::string& s) { s.append(padding, '\0'); });
        data.remove_prefix(chunk.size());
    }
}

}  // namespace quorvhost::fastcgi
