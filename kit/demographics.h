// The demographic groups that the module's ad matching counts, and the bits the generators draw
// from in each.
//
// The module adds an ad's Weight[k] to its match with a user when the user's mask and the ad's
// target share a bit of group k's mask. A profile holds exactly one draw bit of each group (the
// user's answer in five demographic categories); a target holds about half the draw bits of
// groups 1 to 4, and bit 30 or not, so whether an ad matches a random user in one group is
// independent of the other groups.
#pragma once

#include <cstdint>

namespace kit {

constexpr int kGroupCount = 5;

// The module's group masks. Bit 10 belongs to groups 3 and 4 both; bits 8, 9, 28, 29 and 31 to
// none.
constexpr uint32_t kGroupMasks[kGroupCount] = {0x40000000, 0x0F000000, 0x00F00000, 0x000FFC00,
                                               0x000004FF};

// The bits the generators draw from: group 0's bit 30; bits 24-27; bits 20-23; bits 11-19;
// bits 0-7. Bit 10 is left out of every draw: a profile holding it would match an ad holding it
// on groups 3 and 4 at once, and such users would qualify for far more ads than the others.
constexpr uint32_t kDrawBits[kGroupCount] = {0x40000000, 0x0F000000, 0x00F00000, 0x000FF800,
                                             0x000000FF};

}  // namespace kit
