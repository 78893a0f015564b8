/*
 * Checks OverShare, which tells whether one worker holds more than its fair share of connections,
 * against a table of small slot lists. Each row brings its own slots, the index of the judged
 * worker and the wanted answer, and one loop runs them all without carrying anything from row to
 * row.
 */
#include "quorvhost/process/balance.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvhost::process {
namespace {

constexpr WorkerState kDead = WorkerState::kDead;
constexpr WorkerState kAccepting = WorkerState::kAccepting;
constexpr WorkerState kNotAccepting = WorkerState::kNotAccepting;
constexpr WorkerState kBusy = WorkerState::kBusy;

TEST(OverShare, AveragesOverTheWorkersThatCanTakeConnections)
{
    struct Case {
        const char* what;
        std::vector<ShareView> slots;
        // Index of the judged worker in slots. It may lie past the end, as 3 does for a list of
        // one, and the wanted answer is then false.
        unsigned mine;
        bool over;
    };
    // With 16 and 12 the average is 14, and 2 above it is still allowed; 18 and 12 give 15, and 3
    // above is too many. At 1130 and 1000 the worker is 65 above 1065, within an eighth (about
    // 133); at 1300 and 1000 it is 150 above 1150, past about 144. Counting the busy 2 beside 60
    // and 55 would pull the average down to 39 and turn that row true.
    const Case cases[] = {
        {"one worker", {{500, kAccepting}}, 0, false},
        {"all equal", {{100, kAccepting}, {100, kAccepting}, {100, kAccepting}}, 1, false},
        {"well over the others", {{100, kAccepting}, {10, kAccepting}, {10, kAccepting}}, 0, true},
        {"within the margin of 2", {{16, kAccepting}, {12, kAccepting}}, 0, false},
        {"just past the margin", {{18, kAccepting}, {12, kAccepting}}, 0, true},
        // 64 keep-alive clients over four workers: one holding 22 answers each of its clients
        // half as often as one holding 12, which showed as a long tail of latencies.
        {"a few over at small counts",
         {{22, kAccepting}, {16, kAccepting}, {14, kAccepting}, {12, kAccepting}},
         0,
         true},
        {"an eighth over at large counts", {{1130, kAccepting}, {1000, kAccepting}}, 0, false},
        {"past an eighth at large counts", {{1300, kAccepting}, {1000, kAccepting}}, 0, true},
        {"the other slot is dead", {{40, kAccepting}, {0, kDead}}, 0, false},
        {"the other worker is busy with a stale count", {{40, kAccepting}, {1, kBusy}}, 0, false},
        {"dead and busy slots beside one that takes its share",
         {{0, kDead}, {60, kAccepting}, {2, kBusy}, {55, kAccepting}},
         1,
         false},
        {"a worker out of descriptors is left out",
         {{300, kNotAccepting}, {40, kAccepting}, {35, kAccepting}},
         1,
         false},
        {"one held back by its share still counts",
         {{300, kAccepting}, {200, kAccepting}, {5, kAccepting}},
         1,
         true},
        {"a busy worker's own count still counts for it", {{90, kBusy}, {10, kAccepting}}, 0, true},
        {"slot out of range", {{90, kAccepting}}, 3, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(OverShare(c.slots, c.mine), c.over) << c.what;
}

}  // namespace
}  // namespace quorvhost::process
