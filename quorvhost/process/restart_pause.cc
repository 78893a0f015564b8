/*
 * Keeps two doubling backoffs per slot, one for each kind of death.
 */
#include "quorvhost/process/restart_pause.h"

#include <algorithm>

namespace quorvhost::process {

using std::chrono::milliseconds;

milliseconds NextRestartPause(RestartPause& pause, bool was_ready,
                              std::chrono::steady_clock::duration lived)
{
    if (!was_ready) {
        // The lower clamp lifts the initial zero: 1, 2, 4, 8, 16, then 30 s.
        pause.start = std::clamp<milliseconds>(pause.start * 2, kQuickDeath, kLongestStartPause);
        return pause.start;
    }
    // It started, so the start is sound again.
    pause.start = milliseconds(0);
    if (lived >= kQuickDeath) {
        pause.serving = milliseconds(0);
        return pause.serving;
    }
    // Taken before doubling, so successive quick deaths wait 0, 10, 20, 40, 80, then 100 ms.
    milliseconds now = pause.serving;
    pause.serving =
        std::clamp<milliseconds>(pause.serving * 2, kShortestServingPause, kLongestServingPause);
    return now;
}

}  // namespace quorvhost::process
