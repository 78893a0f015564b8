/*
 * Checks how long NextRestartPause has the master wait after a worker's death. Each case replays a
 * list of deaths through one RestartPause, which carries the history from call to call, so a
 * wanted pause depends on the deaths listed before it. Failed starts and quick deaths after ready
 * build up separate pauses.
 */
#include "quorvhost/process/restart_pause.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvhost::process {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A slot's deaths in order, each with the pause the master then waits.
TEST(NextRestartPause, GrowsForDeathsBeforeReadyAndStaysShortForWorkersThatServed)
{
    struct Death {
        bool ready;
        milliseconds lived;
        milliseconds pause;
    };
    struct Case {
        const char* what;
        std::vector<Death> deaths;
    };
    // Failed starts wait 1, 2, 4, 8 and 16 s, then 30, as 32 would pass the cap; living 5 s before
    // ready is still a failed start. In the mixed case the first 300 ms life after ready sets the
    // next failed start back to 1 s. That failure leaves the quick deaths counted, so the next one
    // waits 10 ms, not 0.
    const Case cases[] = {
        {"dies before ready: the pause doubles up to 30 s",
         {{false, milliseconds(50), seconds(1)},
          {false, milliseconds(50), seconds(2)},
          {false, seconds(5), seconds(4)},
          {false, milliseconds(50), seconds(8)},
          {false, milliseconds(50), seconds(16)},
          {false, milliseconds(50), seconds(30)},
          {false, milliseconds(50), seconds(30)}}},
        {"killed soon after serving, again and again: at once, then at most 100 ms",
         {{true, milliseconds(200), milliseconds(0)},
          {true, milliseconds(200), milliseconds(10)},
          {true, milliseconds(200), milliseconds(20)},
          {true, milliseconds(200), milliseconds(40)},
          {true, milliseconds(200), milliseconds(80)},
          {true, milliseconds(200), milliseconds(100)},
          {true, milliseconds(200), milliseconds(100)}}},
        {"dies after serving a while: at once, every time",
         {{true, seconds(3), milliseconds(0)},
          {true, seconds(1), milliseconds(0)},
          {true, seconds(60), milliseconds(0)}}},
        {"mixed: a start that works forgets the failed ones, and a long life the quick ones",
         {{false, milliseconds(50), seconds(1)},
          {false, milliseconds(50), seconds(2)},
          {true, milliseconds(300), milliseconds(0)},
          {false, milliseconds(50), seconds(1)},
          {true, milliseconds(300), milliseconds(10)},
          {true, milliseconds(300), milliseconds(20)},
          {true, seconds(2), milliseconds(0)},
          {true, milliseconds(300), milliseconds(0)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a fresh history, or the deaths of the case before would raise its first
        // pauses.
        RestartPause pause;
        for (size_t i = 0; i < c.deaths.size(); i++) {
            const Death& d = c.deaths[i];
            // The call returns the pause and also updates the history, so it has to run exactly
            // once for each death, in list order.
            EXPECT_EQ(NextRestartPause(pause, d.ready, d.lived), d.pause) << "death " << i + 1;
        }
    }
}

}  // namespace
}  // namespace quorvhost::process
