// What a worker shows its operator, behind a few calls from the connections: the access log,
// the figures of the status page (scoreboard.h) and the page itself with its ping, the slow-call
// log, and the rate-limited lines for requests the host refuses, bodies it drops and
// connections it cuts for a timeout. All of it is per process: the master prepares it before
// it forks the workers, each worker starts its own part. With nothing asked for, every call
// here comes back at once.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "isapi/bridge.h"
#include "quorvhost/core/access_log.h"
#include "quorvhost/core/event_loop.h"
#include "quorvhost/core/status_page.h"

namespace quorvhost::core::ops {

struct Settings {
    std::string access_log;  // a file, "-" for stderr, empty for none
    std::string status_path;
    std::string ping_path;
    std::vector<AddressRange> status_allow;  // empty: loopback clients only
    unsigned slow_call_ms = 0;               // 0: no slow-call log
};

// In the master, before the workers are forked: keeps the settings and maps the scoreboard when
// a status page is asked for. false with the message in error.
bool Prepare(const Settings& settings, unsigned workers, std::string& error);
// In a worker, once it runs as its user: opens the access log and takes the worker's slot of
// the scoreboard. false with the message in error.
bool StartWorker(unsigned slot, std::string& error);
// The loop's timeout shortened to the next piece of periodic work (the access log's flush, the
// scoreboard's connection counts).
int TickWithin(int timeout_ms);
// The periodic work, after each round of the loop.
void Tick(const EventLoop& loop);
// SIGUSR1 reached the worker: the access log is reopened.
void Reopen();
// The worker stops: what is buffered is written.
void StopWorker();

// Whether requests are recorded at all (an access log or a status page); a connection need not
// fill a record otherwise.
bool Recording();
void NoteAccepted();
// A request's answer is ready: its access log line, its figures, and a line when it was
// refused or its body dropped.
void RequestDone(const RequestRecord& record);
// Calls the module for the request: the worker shows as in a call meanwhile, the time goes to
// the record, the figures and, past --slow-call, the slow-call log.
isapi::Outcome CallModule(isapi::Bridge& bridge, const isapi::Request& request,
                          isapi::Channel& channel, RequestRecord& record);
// A connection was closed for a timeout while in the phase.
void NoteTimeout(ConnectionPhase phase, std::string_view client);

// Whether the path is the status page or the ping.
bool IsOwnPath(std::string_view path);
struct OwnAnswer {
    int status = 200;  // or 403
    std::string_view content_type;
    std::string body;
};
// The status page (in the format the query asks for) or the ping, for the client's address.
OwnAnswer AnswerOwnPath(std::string_view path, std::string_view query, std::string_view client);

// The status code at the front of a status text ("404 Not Found"); 0 when there is none.
int StatusCode(std::string_view status_text);
// The value of the first header of that name (compared without case), or "".
std::string_view HeaderValue(std::span<const isapi::HeaderField> headers, std::string_view name);

}  // namespace quorvhost::core::ops
