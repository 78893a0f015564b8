#include "kit/file_set.h"

#include <array>

namespace quorvkit {
namespace {

constexpr size_t kLineWidth = 72;
constexpr std::array<std::string_view, 24> kWords = {
    "benchmark", "server", "request", "page", "dynamic", "content", "client", "static",
    "response",  "file",   "user",    "ad",   "post",    "log",     "query",  "cookie",
    "the",       "of",     "and",     "to",   "with",    "every",   "one",    "text"};

// A small linear congruential generator: the text needs variety, not statistical quality.
class WordPicker {
public:
    explicit WordPicker(uint64_t seed) : state_(seed * 2862933555777941757ULL + 3037000493ULL) {}
    std::string_view Next()
    {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return kWords[(state_ >> 33) % kWords.size()];
    }

private:
    uint64_t state_;
};

// Appends exactly `n` bytes of words in lines of at most kLineWidth characters; the last byte is
// a line feed. A word that does not fit in the bytes left is cut.
void AppendFiller(std::string& out, size_t n, WordPicker& words)
{
    size_t column = 0;
    while (n > 1) {
        std::string_view word = words.Next();
        if (column > 0) {
            if (column + 1 + word.size() > kLineWidth) {
                out += '\n';
                column = 0;
                --n;
                continue;
            }
            out += ' ';
            ++column;
            if (--n == 1)
                break;
        }
        size_t take = std::min(word.size(), n - 1);
        out.append(word.substr(0, take));
        column += take;
        n -= take;
    }
    if (n == 1)
        out += '\n';
}

}  // namespace

uint64_t ClassFileSize(int cls, int file)
{
    uint64_t size = uint64_t(file + 1) * 100;
    for (int k = 0; k < cls; ++k)
        size *= 10;
    return size;
}

int ClassFilePlaceholders(int cls, int file)
{
    return ClassFileSize(cls, file) < 1000 ? 1 : 3;
}

std::string ClassFileText(int dir, int cls, int file)
{
    const size_t size = ClassFileSize(cls, file);
    const int placeholders = ClassFilePlaceholders(cls, file);
    const size_t room = size - size_t(placeholders) * (kAdPlaceholder.size() + 1);
    const size_t gap = room / size_t(placeholders + 1);
    WordPicker words(uint64_t(dir) * 100 + uint64_t(cls) * 10 + uint64_t(file));
    std::string text;
    text.reserve(size);
    for (int i = 0; i < placeholders; ++i) {
        AppendFiller(text, gap, words);
        text += kAdPlaceholder;
        text += '\n';
    }
    AppendFiller(text, room - size_t(placeholders) * gap, words);
    return text;
}

}  // namespace quorvkit
