// What went wrong in a run: validation failures by check and errors by cause, each counted and
// kept with its first few examples. Shared by every thread; failures are rare, so a mutex over
// the examples costs nothing on the good path.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorvload {

enum class Check {
    kStatus,
    kContentLength,
    kPageHead,
    kBody,
    kAdCookie,
    kMyCookie,
    kSetCookie,
    kPostLog,
};
inline constexpr int kCheckCount = 8;
inline constexpr std::array<std::string_view, kCheckCount> kCheckNames = {
    "status",    "content-length", "page-head",  "body",
    "ad-cookie", "my-cookie",      "set-cookie", "post-log"};

// dropped: the server closed the connection after taking a request, before any byte of its
// answer; unanswered: a request was still in the air when the run ended.
enum class Error { kConnect, kSend, kReceive, kTimeout, kHttp, kDropped, kUnanswered };
inline constexpr int kErrorCount = 7;
inline constexpr std::array<std::string_view, kErrorCount> kErrorNames = {
    "connect", "send", "receive", "timeout", "http", "dropped", "unanswered"};

struct Tally {
    uint64_t count = 0;
    std::vector<std::string> examples;
};

class Findings {
public:
    explicit Findings(size_t examples_kept) : kept_(examples_kept) {}

    // Whether an example for this check would still be kept (to skip building its text).
    bool WantsExample(Check c) const { return checks_[Index(c)].count.load() < kept_; }
    void Fail(Check c, std::string example);
    void Fail(Error e, std::string example);

    std::array<Tally, kCheckCount> Checks() const;
    std::array<Tally, kErrorCount> Errors() const;
    uint64_t FailureCount() const;
    uint64_t ErrorCount() const;

private:
    struct Slot {
        std::atomic<uint64_t> count{0};
        std::vector<std::string> examples;
    };
    static size_t Index(Check c) { return static_cast<size_t>(c); }
    template <size_t N>
    static std::array<Tally, N> Copy(const std::array<Slot, N>& slots)
    {
        std::array<Tally, N> out;
        for (size_t i = 0; i < N; ++i)
            out[i] = {slots[i].count.load(), slots[i].examples};
        return out;
    }
    void Note(Slot& slot, std::string example);

    size_t kept_;
    mutable std::mutex mutex_;
    std::array<Slot, kCheckCount> checks_;
    std::array<Slot, kErrorCount> errors_;
};

}  // namespace quorvload
