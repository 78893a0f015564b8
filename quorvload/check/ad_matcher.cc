#include "quorvload/check/ad_matcher.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>

namespace quorvload {
namespace {

// The server reads a data file line by line into a 64-byte buffer: a line longer than 62
// characters plus its newline arrives in pieces, and every piece counts as a line.
constexpr size_t kPieceLength = 63;

class Pieces {
public:
    explicit Pieces(std::string_view text) : text_(text) {}
    bool Next(std::string_view& piece)
    {
        if (pos_ >= text_.size())
            return false;
        size_t end = std::min(text_.size(), pos_ + kPieceLength);
        size_t nl = text_.find('\n', pos_);
        if (nl != std::string_view::npos && nl < end)
            end = nl + 1;
        piece = text_.substr(pos_, end - pos_);
        pos_ = end;
        return true;
    }

private:
    std::string_view text_;
    size_t pos_ = 0;
};

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The value of one digit in the given base, or -1.
int DigitValue(char c, int base)
{
    int v = -1;
    auto [end, ec] = std::from_chars(&c, &c + 1, v, base);
    return ec == std::errc() && end == &c + 1 ? v : -1;
}

// Reads one number of a line the way a formatted scan does: white space skipped, a sign allowed,
// then at least one digit (hex digits after an optional 0x for a hex field). A field that cannot
// be read ends the conversion: it and every field after it count as absent.
class Fields {
public:
    explicit Fields(std::string_view s) : s_(s) {}

    bool Decimal(int64_t& out) { return Number(out, false); }
    bool Hex(uint32_t& out)
    {
        int64_t v = 0;
        if (!Number(v, true))
            return false;
        out = static_cast<uint32_t>(v);
        return true;
    }

private:
    bool Number(int64_t& out, bool hex)
    {
        if (failed_)
            return false;
        while (pos_ < s_.size() && IsSpace(s_[pos_]))
            ++pos_;
        bool negative = false;
        if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-'))
            negative = s_[pos_++] == '-';
        if (hex && pos_ + 2 < s_.size() && s_[pos_] == '0' &&
            (s_[pos_ + 1] == 'x' || s_[pos_ + 1] == 'X') && DigitValue(s_[pos_ + 2], 16) >= 0)
            pos_ += 2;
        uint64_t v = 0;
        size_t digits = 0;
        while (pos_ < s_.size()) {
            int d = DigitValue(s_[pos_], hex ? 16 : 10);
            if (d < 0)
                break;
            // Saturate instead of wrapping: such values are out of every range the data uses.
            v = v > (uint64_t{1} << 56) ? v : v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
            ++pos_;
            ++digits;
        }
        if (digits == 0) {
            failed_ = true;
            return false;
        }
        int64_t value = static_cast<int64_t>(v);
        out = negative ? -value : value;
        return true;
    }

    std::string_view s_;
    size_t pos_ = 0;
    bool failed_ = false;
};

std::string Sequence(const char* file, size_t line, std::string_view piece)
{
    std::string shown(piece.substr(0, piece.find('\n')));
    return fmt::format("{} line {}: \"{}\" does not begin with the index {}", file, line + 1, shown,
                       line);
}

// The five demographic groups: an ad earns a group's weight when the user's mask and its own
// share a bit of that group. Bit 10 is in groups 3 and 4 both; bits 8, 9, 28, 29 and 31 count in
// none.
constexpr std::array<uint32_t, 5> kGroupMasks = {0x40000000, 0x0F000000, 0x00F00000, 0x000FFC00,
                                                 0x000004FF};

// Runs each line (piece) of a data file through `take` after checking that it begins with its
// own index; `limit` is the most lines the server's table holds.
template <typename Take>
std::optional<std::string> ForEachLine(std::string_view text, const char* file, size_t limit,
                                       const std::string& too_many, Take take)
{
    Pieces pieces(text);
    std::string_view piece;
    for (size_t line = 0; pieces.Next(piece); ++line) {
        Fields f(piece);
        int64_t index = -1;
        if (!f.Decimal(index) || index != static_cast<int64_t>(line))
            return Sequence(file, line, piece);
        if (line >= limit)
            return too_many;
        take(line, f);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> ParseUserProfiles(std::string_view text, std::vector<uint32_t>& users)
{
    users.clear();
    size_t capacity = text.size() / 15;
    return ForEachLine(text, "User.Personality", capacity,
                       fmt::format("User.Personality has more lines than its size allows ({} "
                                   "bytes hold at most {} users at 15 bytes a line)",
                                   text.size(), capacity),
                       [&users](size_t, Fields& f) {
                           uint32_t mask = 0;
                           f.Hex(mask);
                           users.push_back(mask);
                       });
}

std::optional<std::string> ParseAds(std::string_view text, AdTable& ads)
{
    ads = AdTable{};
    return ForEachLine(text, "Custom.Ads", kAdCount,
                       fmt::format("Custom.Ads has more than {} lines", kAdCount),
                       [&ads](size_t line, Fields& f) {
                           Ad ad;
                           uint32_t weights = 0;
                           f.Hex(ad.demographics);
                           f.Hex(weights);
                           f.Decimal(ad.min_match);
                           f.Decimal(ad.expires);
                           for (int k = 0; k < 5; ++k)
                               ad.weights[k] = static_cast<int>((weights >> (16 - 4 * k)) & 0xF);
                           ads[line] = ad;
                       });
}

int MatchWeight(uint32_t user_mask, const Ad& ad)
{
    uint32_t shared = user_mask & ad.demographics;
    int weight = 0;
    for (int k = 0; k < 5; ++k) {
        if (shared & kGroupMasks[k])
            weight += ad.weights[k];
    }
    return weight;
}

AdChoice ChooseAd(uint32_t user_mask, const AdTable& ads, int last_ad)
{
    bool valid_last = last_ad >= 0 && last_ad < kAdCount;
    int candidate = valid_last && last_ad + 1 < kAdCount ? last_ad + 1 : 0;
    int weight = 0;
    for (int examined = 0; candidate != last_ad && examined < kAdCount; ++examined) {
        weight = MatchWeight(user_mask, ads[candidate]);
        if (weight >= ads[candidate].min_match)
            return {candidate, weight};
        candidate = candidate + 1 < kAdCount ? candidate + 1 : 0;
    }
    return {valid_last ? last_ad : 0, weight};
}

bool ExpiryFlagPossible(const Ad& ad, int64_t sent, int64_t answered, int flag)
{
    if (flag != 0 && flag != 1)
        return false;
    if (ad.expires < sent - 1)
        return flag == 1;
    if (ad.expires >= answered + 1)
        return flag == 0;
    return true;
}

std::string AdPath(int ad)
{
    char path[40];
    std::snprintf(path, sizeof path, "/file_set/dir%05d/class%d_%d", ad / 36, (ad % 36) / 9,
                  ad % 9);
    return path;
}

std::optional<AdCookie> ParseAdCookie(std::string_view text)
{
    AdCookie c;
    auto take = [&text](std::string_view prefix, int& out) {
        if (text.substr(0, prefix.size()) != prefix)
            return false;
        text.remove_prefix(prefix.size());
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
        if (ec != std::errc() || end == text.data())
            return false;
        text.remove_prefix(static_cast<size_t>(end - text.data()));
        return true;
    };
    if (!take("found_cookie=Ad_id=", c.ad) || !take("&Ad_weight=", c.weight) ||
        !take("&Expired=", c.expired) || !text.empty())
        return std::nullopt;
    return c;
}

}  // namespace quorvload
