// The requests around the load: the Reset, the data files, learning the file set, and the fetch
// and check of the post log at the end.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "quorvload/check/answer_check.h"
#include "quorvload/check/post_log.h"
#include "quorvload/core/findings.h"
#include "quorvload/options.h"
#include "quorvload/run/client.h"

namespace quorvload {

// The Reset command's query: command/Reset&maxload=..&pttime=..&maxthread=..&exp=A,B&urlroot=...
std::string ResetQuery(const Options& o, const Target& target);

// Sends the Reset command and waits for its answer; the SERVER_SOFTWARE of its page. Throws
// std::runtime_error when the Reset failed.
std::string SendReset(const Options& o, const Target& target,
                      const std::function<void(const std::string&)>& progress);

// Everything the load needs to know before it starts. Throws std::runtime_error with a message
// for the user when the server cannot be used (not reachable, Reset refused, a file missing).
// progress is called now and then with a line to show.
SetupData PrepareRun(const Options& o, const Target& target,
                     const std::function<void(const std::string&)>& progress);

// Fetches the post log and reports its faults under the post-log check.
void CheckFetchedLog(const Options& o, const Target& target, const SetupData& setup,
                     std::vector<PostRecord> posts, Findings& findings);

}  // namespace quorvload
