// What a plain run of the load and a capacity search share: the stop signals, the progress
// line, one run of the engine with its progress, its report, the post log's check at the end,
// and the output files.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "quorvload/check/answer_check.h"
#include "quorvload/check/post_log.h"
#include "quorvload/core/findings.h"
#include "quorvload/options.h"
#include "quorvload/report/report.h"
#include "quorvload/run/client.h"
#include "quorvload/run/engine.h"

namespace quorvload {

// Lets SIGINT and SIGTERM stop the load (and then the post log's fetch) rather than the process.
void CatchStopSignals();

// One progress line on stderr: rewritten in place on a terminal, one line each time otherwise.
class ProgressLine {
public:
    explicit ProgressLine(bool quiet) : quiet_(quiet), tty_(isatty(STDERR_FILENO)) {}
    void Show(const std::string& text)
    {
        if (quiet_)
            return;
        if (tty_)
            std::fprintf(stderr, "\r%s\x1b[K", text.c_str());
        else
            std::fprintf(stderr, "%s\n", text.c_str());
        shown_ = true;
    }
    void End()
    {
        if (shown_ && tty_)
            std::fputc('\n', stderr);
        shown_ = false;
    }

private:
    bool quiet_;
    bool tty_;
    bool shown_ = false;
};

// Writes text to the file at path; false when it could not (already reported on stderr).
bool WriteFile(const std::string& path, const std::string& text);

// Whether the output files can be written, found before the run rather than after it: an
// existing file must be writable, a new one creatable (it is created and removed again).
bool OutputsWritable(const Options& o);

// Writes the --json, --plot and --report files asked for; false when one failed (reported).
bool WriteOutputs(const Options& o, const Report& r);

// Prints the report and writes the files it was asked for; the exit status of the run.
int Finish(const Options& o, const Report& r);

// Runs the load once with a progress line per second (each prefixed with `label`); sets
// interrupted when a stop signal ended it early. Throws std::runtime_error when the load
// cannot run.
EngineResult RunEngine(const RunSettings& run, const Target& target, const SetupData& setup,
                       Findings& findings, ProgressLine& line, const std::string& label,
                       bool& interrupted);

// The report of one engine run (its timeline moved out of result).
Report ReportOf(const RunSettings& run, EngineResult& result, const Findings& findings);

// Fetches and checks the post log after the load; false when a signal stopped the fetch.
bool CheckLog(const Options& o, const Target& target, const SetupData& setup,
              std::vector<PostRecord> posts, Findings& findings, ProgressLine& line);

// Everything before the load; nothing when it failed (already reported).
std::optional<SetupData> Prepare(const Options& o, const Target& target, ProgressLine& line);

}  // namespace quorvload
