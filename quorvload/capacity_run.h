// --find-capacity: the capacity search and its confirmation, driving the engine once per step.
#pragma once

#include "quorvload/options.h"
#include "quorvload/run/client.h"

namespace quorvload {

// Open-loop steps at rates the search chooses, each a whole run with its warm-up, then the
// confirming runs; prints each step, the capacity step's report, the confirming run's and the
// verdicts, and writes the files asked for (the report is the capacity step's, with every step
// and every confirming run in the JSON). The exit status: 0 when a rate held (and was confirmed
// when asked), 1 otherwise or when the search was interrupted.
int RunCapacity(const Options& o, const Target& target);

}  // namespace quorvload
