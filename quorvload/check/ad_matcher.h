// The driver's own model of the server's ad rotation: it reads the user-profile and ad files as
// the server fetched them and predicts, for a user and the ad shown last, which ad the server must
// choose, with which weight, and whether that ad has expired. It is written from the rules of the
// rotation, not from the server's code, so that a fault in the server shows up as a difference.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvload {

inline constexpr int kAdCount = 360;
inline constexpr int kFirstUserNumber = 10000;

struct Ad {
    uint32_t demographics = 0;
    std::array<int, 5> weights{};
    int64_t expires = 0;
    int64_t min_match = 0;
};

// Every field 0 until a line sets it, as the server's table starts out.
using AdTable = std::array<Ad, kAdCount>;

// Reads "User.Personality": line n holds the index n and the user's demographic mask in hex.
// Returns an error text, or nothing when the whole file was read. The server keeps at most
// (file size / 15) users, so a file with more lines than that is an error, as is a line out of
// sequence. Lines are taken in pieces of at most 63 characters, newline included, each piece
// counting as a line of its own, as the server reads them.
std::optional<std::string> ParseUserProfiles(std::string_view text, std::vector<uint32_t>& users);

// Reads "Custom.Ads" into ads: per line the index, the target mask (hex), five 4-bit weights
// (hex), the minimum match and the expiry time. Same line rules; at most 360 ads.
std::optional<std::string> ParseAds(std::string_view text, AdTable& ads);

struct AdChoice {
    int ad = 0;
    int weight = 0;
    bool operator==(const AdChoice&) const = default;
};

// The weight with which ad matches a user of this demographic mask.
int MatchWeight(uint32_t user_mask, const Ad& ad);

// The ad the server must choose after last_ad: the first ad after it, in ascending order around
// the table, whose weight reaches its minimum match. When none does, last_ad is reported again
// with the weight of the last ad examined (ad 0 instead when last_ad is not an ad number).
AdChoice ChooseAd(uint32_t user_mask, const AdTable& ads, int last_ad);

// Whether the ad has expired at the given second: the present is later than its expiry time.
inline bool IsExpired(const Ad& ad, int64_t now)
{
    return now > ad.expires;
}

// Whether an answer that came between the seconds `sent` and `answered` may carry this expiry
// flag: the server takes the present at some second of that span, so near the expiry second
// either flag is right. A second of slack on each side allows for clocks read at another grain.
bool ExpiryFlagPossible(const Ad& ad, int64_t sent, int64_t answered, int flag);

// The image path of ad n (0 to 359): "/file_set/dir%05d/class%d_%d", always 27 characters.
std::string AdPath(int ad);

// The fields of an ad cookie "found_cookie=Ad_id=%d&Ad_weight=%d&Expired=%d"; nothing when the
// text is not exactly of that form.
struct AdCookie {
    int ad = 0;
    int weight = 0;
    int expired = 0;
};
std::optional<AdCookie> ParseAdCookie(std::string_view text);

}  // namespace quorvload
