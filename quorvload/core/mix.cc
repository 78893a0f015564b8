/*
 * Reads the weights of the mix, draws files by them and writes the request texts. MixChooser turns
 * the relative weights into cumulative integer bounds once, so that each later draw needs only one
 * random number and a few comparisons. The Append functions add to the end of the caller's string
 * and never clear it, so the caller decides when a buffer starts afresh.
 */
#include "quorvload/core/mix.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <vector>

namespace quorvload {
namespace {

// Neighbouring, leading or trailing separators yield empty parts, and empty text yields one empty
// part; both parsers then refuse such a part, so "35,50,14," is bad text.
std::vector<std::string_view> Split(std::string_view text, char sep)
{
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t end = text.find(sep, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

std::optional<double> Weight(std::string_view text)
{
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars also reads "nan" and "inf": the negated comparison catches NaN, which a plain v <
    // 0 would let through. The end test refuses trailing text such as "5x".
    if (ec != std::errc() || end != text.data() + text.size() || !(v >= 0) || std::isinf(v))
        return std::nullopt;
    return v;
}

}  // namespace

std::optional<std::array<double, kKindCount>> ParseKindWeights(std::string_view text)
{
    std::array<double, kKindCount> w{};
    std::array<bool, kKindCount> seen{};
    for (std::string_view part : Split(text, ',')) {
        size_t eq = part.find('=');
        if (eq == std::string_view::npos)
            return std::nullopt;
        std::string_view name = part.substr(0, eq);
        int k = 0;
        while (k < kKindCount && kKindNames[k] != name)
            ++k;
        auto v = Weight(part.substr(eq + 1));
        // An unknown name leaves k at kKindCount, so that test has to come before seen[k], which
        // would otherwise read past the array. A kind named twice is refused.
        if (k == kKindCount || !v || seen[k])
            return std::nullopt;
        seen[k] = true;
        w[k] = *v;
    }
    return w;
}

std::optional<std::array<double, kClassCount>> ParseClassWeights(std::string_view text)
{
    auto parts = Split(text, ',');
    if (parts.size() != kClassCount)
        return std::nullopt;
    std::array<double, kClassCount> w{};
    for (int i = 0; i < kClassCount; ++i) {
        auto v = Weight(parts[i]);
        if (!v)
            return std::nullopt;
        w[i] = *v;
    }
    return w;
}

FileRef FileRef::FromIndex(int index)
{
    // Index 100 gives directory 2, class 28 / 9 = 3 and number 1. The plain index % kFilesPerClass
    // works because a directory holds a whole number of classes.
    return {index / kFilesPerDir, (index % kFilesPerDir) / kFilesPerClass, index % kFilesPerClass};
}

void AppendFilePath(std::string& out, FileRef f)
{
    // Every request's path: written by hand, as formatting through a back inserter cost a
    // fifth of the driver's instructions per request.
    if (f.dir < 0 || f.dir > 99999 || f.cls < 0 || f.cls > 9 || f.num < 0 || f.num > 9) {
        // Values that don't fit the fixed digit positions below go through the formatter, which
        // widens the field as needed.
        fmt::format_to(std::back_inserter(out), "/file_set/dir{:05d}/class{}_{}", f.dir, f.cls,
                       f.num);
        return;
    }
    char path[] = "/file_set/dir00000/class0_0";
    int dir = f.dir;
    // Positions 13 to 17 are the directory's five digits, filled from the right: 42 puts '2' at
    // 17, '4' at 16 and '0' in the rest. Any change to the template text moves these indices and
    // the two below.
    for (size_t i = 17; i >= 13; --i, dir /= 10)
        path[i] = static_cast<char>('0' + dir % 10);
    path[24] = static_cast<char>('0' + f.cls);
    path[26] = static_cast<char>('0' + f.num);
    // The - 1 leaves out the array's terminating zero.
    out.append(path, sizeof path - 1);
}

uint64_t FileSetSize(FileRef f)
{
    // Class 2, number 4 starts at 500 and is multiplied by ten twice: 50,000 bytes.
    uint64_t size = static_cast<uint64_t>(f.num + 1) * 100;
    for (int k = 0; k < f.cls; ++k)
        size *= 10;
    return size;
}

std::string FilePath(FileRef f)
{
    std::string out;
    AppendFilePath(out, f);
    return out;
}

template <size_t N>
std::array<uint64_t, N> MixChooser::Bounds(const std::array<double, N>& weights)
{
    double total = 0;
    for (double w : weights)
        total += w;
    std::array<uint64_t, N> bounds{};
    uint64_t sum = 0;
    for (size_t i = 0; i < N; ++i) {
        // A million steps in all: finer than any weight a user writes.
        sum += total > 0 ? static_cast<uint64_t>(std::llround(weights[i] / total * 1e6)) : 0;
        // The default kinds 60, 15, 15, 10 become 600000, 750000, 900000, 1000000, so a draw of
        // 750000 falls to the third. Rounding may leave the last bound slightly off a million,
        // which is harmless as Pick draws below that bound itself.
        bounds[i] = sum;
    }
    return bounds;
}

MixChooser::MixChooser(const MixConfig& config)
    : kind_cut_(Bounds(config.kinds)), class_cut_(Bounds(config.classes)), dirs_(config.dirs)
{
}

FileRef MixChooser::NextFile(Rng& rng) const
{
    FileRef f;
    // The draws come in a fixed order, directory, class, number; reordering them would change the
    // files that a given seed produces.
    f.dir = static_cast<int>(rng.Below(static_cast<uint64_t>(dirs_)));
    f.cls = Pick(class_cut_, rng);
    f.num = static_cast<int>(rng.Below(kFilesPerClass));
    return f;
}

namespace {

void AppendNumber(std::string& out, int64_t n)
{
    fmt::format_int text(n);
    out.append(text.data(), text.size());
}

}  // namespace

void AppendCookie(std::string& out, int user_number, int last_ad)
{
    out.append("my_cookie=user_id=");
    AppendNumber(out, user_number);
    out.append("&last_ad=");
    AppendNumber(out, last_ad);
}

void AppendPostForm(std::string& out, FileRef f, int64_t client)
{
    out.append("urlroot=/file_set/&dir=");
    AppendNumber(out, f.dir);
    out.append("&class=");
    AppendNumber(out, f.cls);
    out.append("&num=");
    AppendNumber(out, f.num);
    out.append("&client=");
    AppendNumber(out, client);
}

void AppendGet(std::string& out, std::string_view target, std::string_view host,
               std::string_view cookie)
{
    out.append("GET ").append(target).append(" HTTP/1.1\r\nHost: ").append(host).append("\r\n");
    // Without a cookie the header is left out altogether rather than sent empty.
    if (!cookie.empty())
        out.append("Cookie: ").append(cookie).append("\r\n");
    out.append("\r\n");
}

void AppendPost(std::string& out, std::string_view target, std::string_view host,
                std::string_view cookie, std::string_view form)
{
    out.append("POST ").append(target).append(" HTTP/1.1\r\nHost: ").append(host).append("\r\n");
    if (!cookie.empty())
        out.append("Cookie: ").append(cookie).append("\r\n");
    out.append("Content-Type: application/x-www-form-urlencoded\r\nContent-Length: ");
    // The length is that of the form appended right after the blank line; the two must agree for
    // the server to find the end of the request.
    AppendNumber(out, static_cast<int64_t>(form.size()));
    out.append("\r\n\r\n").append(form);
}

}  // namespace quorvload
