// The workload mix: which kinds of request a run sends, over which files, and the request texts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvload {

enum class Kind { kStatic, kDynamic, kCookie, kPost };
inline constexpr int kKindCount = 4;
inline constexpr std::array<std::string_view, kKindCount> kKindNames = {"static", "dynamic",
                                                                        "cookie", "post"};

inline constexpr int kClassCount = 4;
inline constexpr int kFilesPerClass = 9;
inline constexpr int kFilesPerDir = kClassCount * kFilesPerClass;

struct MixConfig {
    // Relative weights of the kinds, in the order of Kind.
    std::array<double, kKindCount> kinds = {60, 15, 15, 10};
    // Relative weights of the file classes 0 to 3; directories and files within a class are
    // chosen uniformly.
    std::array<double, kClassCount> classes = {35, 50, 14, 1};
    int dirs = 10;
    bool Has(Kind k) const { return kinds[static_cast<int>(k)] > 0; }
};

// Reads "static=60,dynamic=15,cookie=15,post=10" (kinds left out weigh 0); nothing on bad text.
std::optional<std::array<double, kKindCount>> ParseKindWeights(std::string_view text);
// Reads "35,50,14,1"; nothing on bad text.
std::optional<std::array<double, kClassCount>> ParseClassWeights(std::string_view text);

// A file of the set, by directory, class and number; index = dir × 36 + class × 9 + num.
struct FileRef {
    int dir = 0;
    int cls = 0;
    int num = 0;
    int Index() const { return dir * kFilesPerDir + cls * kFilesPerClass + num; }
    static FileRef FromIndex(int index);
};
// The size that the file set's own rule gives file classK_J: (J + 1) x 100 x 10^K bytes, from
// 100 bytes to 900,000.
uint64_t FileSetSize(FileRef f);
// "/file_set/dir%05d/class%d_%d"
std::string FilePath(FileRef f);
void AppendFilePath(std::string& out, FileRef f);

// A small fast generator (splitmix64): each connection has its own, seeded from the run's seed.
class Rng {
public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t Next()
    {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, n).
    uint64_t Below(uint64_t n)
    {
        return static_cast<uint64_t>((static_cast<unsigned __int128>(Next()) * n) >> 64);
    }

private:
    uint64_t state_;
};

// Draws kinds and files with the configured weights.
class MixChooser {
public:
    explicit MixChooser(const MixConfig& config);
    Kind NextKind(Rng& rng) const { return static_cast<Kind>(Pick(kind_cut_, rng)); }
    FileRef NextFile(Rng& rng) const;

private:
    // Cumulative integer weights: a draw below the total picks the first bound above it, so a
    // kind or class of weight 0 is never chosen.
    template <size_t N>
    static int Pick(const std::array<uint64_t, N>& bounds, Rng& rng)
    {
        uint64_t x = rng.Below(bounds[N - 1]);
        for (size_t i = 0; i + 1 < N; ++i) {
            if (x < bounds[i])
                return static_cast<int>(i);
        }
        return static_cast<int>(N - 1);
    }
    template <size_t N>
    static std::array<uint64_t, N> Bounds(const std::array<double, N>& weights);

    std::array<uint64_t, kKindCount> kind_cut_;
    std::array<uint64_t, kClassCount> class_cut_;
    int dirs_;
};

// Appends the cookie a user's browser sends: "my_cookie=user_id=%d&last_ad=%d".
void AppendCookie(std::string& out, int user_number, int last_ad);

// Appends the POST form for a file: "urlroot=/file_set/&dir=%d&class=%d&num=%d&client=%d".
void AppendPostForm(std::string& out, FileRef f, int64_t client);

// Appends the whole request text. Headers are few and short: the module finds the cookie only
// when all request headers, as it sees them, fit in 256 bytes.
void AppendGet(std::string& out, std::string_view target, std::string_view host,
               std::string_view cookie = {});
void AppendPost(std::string& out, std::string_view target, std::string_view host,
                std::string_view cookie, std::string_view form);

}  // namespace quorvload
