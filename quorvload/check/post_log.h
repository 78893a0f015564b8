// The check of the post log fetched after a run that began with a Reset: every POST the run saw
// answered is in it exactly once, one that went unanswered at most once, each with the fields
// sent; the records are numbered 1 to N in file order and the count line says N.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "quorvload/core/findings.h"

namespace quorvload {

struct PostRecord {
    int64_t client = 0;  // unique within the run: it names the POST in the log
    int dir = 0;
    int cls = 0;
    int num = 0;
    int user = 0;
    bool answered = false;
};

// Several drivers may post to one server, each numbering its POSTs' client field from its own
// base: a driver checks the records of its own range and passes over the others'.
inline constexpr int64_t kClientRange = 100'000'000;

// Reports every fault of the log under the post-log check; returns how many it found. Records
// whose client lies outside [client_base + 1, client_base + kClientRange] are another driver's:
// they count in the numbering and the count line only.
uint64_t CheckPostLog(std::string_view log, std::vector<PostRecord> posts, Findings& findings,
                      int64_t client_base = 0);

}  // namespace quorvload
