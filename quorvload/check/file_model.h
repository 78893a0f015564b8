// What the driver knows of each file of the file set, learned from one static fetch of it, and the
// streaming check of an answer's body against it.
//
// A file is kept as its size, the positions of its ad placeholders and a checksum of each run of
// bytes between them, not as its bytes: a large file set costs a few bytes a file. The check then
// needs no copy of the file either: it compares the page texts and the placeholders byte for byte
// and checksums the runs as the body streams in, so a GET with a cookie, whose placeholders name
// the chosen ad, is checked as exactly as a static GET.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvload {

// The ad placeholder of the file set: 62 characters whose path slot, 27 characters from character
// 21 on, the server overwrites with the chosen ad's image path.
inline constexpr std::string_view kPlaceholder =
    "<!QUORVADS><IMG SRC=\"/file_set/dirNNNNN/classX_Y\"><!/QUORVADS>";
inline constexpr size_t kSlotOffset = 21;
inline constexpr size_t kSlotLength = 27;
// The slot as it stands in a file: what an answer without ad rotation carries.
inline constexpr std::string_view kOriginalSlot = kPlaceholder.substr(kSlotOffset, kSlotLength);

struct FileModel {
    uint64_t size = 0;
    // Offsets of the placeholders that the server rewrites: each occurrence of the whole
    // 62-character text before the file's first NUL byte, from left to right.
    std::vector<uint64_t> placeholders;
    // Checksums of the bytes before, between and after the placeholders (one more than them).
    std::vector<uint64_t> run_hashes;
    bool operator==(const FileModel&) const = default;
};

FileModel LearnFile(std::string_view bytes);

// The body an answer must carry: a page head (empty for a static file), the file with every
// placeholder's slot holding `slot`, and a trailer (empty for a static file).
struct ExpectedBody {
    std::string_view head;
    const FileModel* file = nullptr;
    std::string_view slot = kOriginalSlot;
    std::string_view trailer;
    uint64_t Size() const { return head.size() + file->size + trailer.size(); }
};

class BodyCheck {
public:
    enum class Part { kNone, kHead, kFile, kTrailer, kLength };

    BodyCheck();
    ~BodyCheck();
    BodyCheck(const BodyCheck&) = delete;
    BodyCheck& operator=(const BodyCheck&) = delete;

    // Starts checking a new body; expected must stay valid until Finish.
    void Start(const ExpectedBody& expected);
    void Feed(const char* data, size_t n);
    // Ends the body: true when it matched. Otherwise failed_part() says where it first differed
    // and detail() describes it.
    bool Finish();

    Part failed_part() const { return failed_; }
    const std::string& detail() const { return detail_; }

private:
    struct Segment {
        const char* literal;  // nullptr: a checksummed run
        uint64_t length;
        uint64_t hash;
        uint64_t file_offset;  // where the segment starts within the file
        Part part;
    };
    Segment SegmentAt(size_t index) const;
    void Advance();
    void Fail(Part part, std::string detail);

    ExpectedBody expected_;
    char placeholder_[kPlaceholder.size()];
    size_t segment_count_ = 0;
    size_t index_ = 0;
    Segment segment_{};
    uint64_t offset_ = 0;  // within the segment
    uint64_t received_ = 0;
    Part failed_ = Part::kNone;
    std::string detail_;
    struct HashState;
    std::unique_ptr<HashState> hash_;
};

// Shows up to max bytes of text with line ends and other control bytes escaped, for messages.
std::string Printable(std::string_view text, size_t max = 40);

}  // namespace quorvload
