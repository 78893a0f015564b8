// The generators' random numbers: a 64-bit Mersenne Twister, whose output the C++ standard fixes,
// and draws of our own on top of it (the standard library's distributions differ between
// implementations), so one seed gives the same files everywhere.
#pragma once

#include <cstdint>
#include <random>

namespace kit {

class Random {
public:
    explicit Random(uint64_t seed) : engine_(seed) {}

    // A number from 0 to n - 1, every one equally likely; n is at least 1.
    uint64_t Below(uint64_t n)
    {
        // Draws above the last whole multiple of n are thrown back, so no value is favoured.
        const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
        uint64_t x;
        do {
            x = engine_();
        } while (x >= limit);
        return x % n;
    }

    // A number from lo to hi, both included.
    int Between(int lo, int hi) { return lo + static_cast<int>(Below(uint64_t(hi - lo) + 1)); }

    // `count` distinct bits of `bits`, every choice equally likely; count is at most the number
    // of bits set in `bits`.
    uint32_t PickBits(uint32_t bits, int count)
    {
        int positions[32];
        int n = 0;
        for (int b = 0; b < 32; ++b)
            if (bits & (uint32_t{1} << b))
                positions[n++] = b;
        uint32_t picked = 0;
        for (int i = 0; i < count; ++i) {
            int j = i + static_cast<int>(Below(uint64_t(n - i)));
            std::swap(positions[i], positions[j]);
            picked |= uint32_t{1} << positions[i];
        }
        return picked;
    }

private:
    std::mt19937_64 engine_;
};

}  // namespace kit
