// The command line of quorvhost.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quorvhost/core/defaults.h"

namespace quorvhost::core {

struct Options {
    // HTTP's address; empty when only FastCGI is served (--fastcgi without --listen).
    std::string listen = "127.0.0.1:8080";
    // FastCGI's address ("HOST:PORT" or "unix:PATH"); empty for none.
    std::string fastcgi;
    // Set when neither --listen nor --fastcgi was given: the caller then serves FastCGI alone
    // on descriptor 0 if that is a listening socket (as a web server starts a FastCGI program).
    bool no_listener_given = false;
    // The permission bits and group of a unix FastCGI socket (group: empty for the process's).
    unsigned socket_mode = 0660;
    std::string socket_group;
    std::string docroot = "var/htdocs";
    std::string module;
    unsigned workers = 1;
    std::string script_name = "/quorvext";
    uint64_t preload = kDefaultPreload;
    uint64_t max_body = kDefaultMaxBody;
    // What one worker's answers waiting for slow clients may hold in temporary files: room for
    // a whole Fetch of a post log of a few hundred megabytes to a client that reads none of it
    // (one that keeps pace takes a larger log almost straight from the module). More lets the
    // workers spend their time writing copies for clients that never read: at 2 GiB, 16 such
    // clients of a 292 MiB log stopped a loaded machine's workers for whole seconds.
    uint64_t max_spool = uint64_t{512} << 20;
    unsigned header_timeout = kDefaultHeaderTimeout;
    unsigned body_timeout = kDefaultBodyTimeout;
    unsigned idle_timeout = kDefaultIdleTimeout;
    unsigned write_timeout = kDefaultWriteTimeout;
    // --user NAME[:GROUP]: whom the workers run the module as; empty keeps the master's user
    // (refused when that is root).
    std::string user;
    // What the operator sees (see core/ops.h): off unless given.
    std::string access_log;                 // a file, or "-" for stderr
    std::string status_path;                // the status page over HTTP
    std::string ping_path;                  // a liveness check over HTTP
    std::vector<std::string> status_allow;  // CIDR ranges that may read the status page
    unsigned slow_call_ms = 0;              // module calls that take longer are logged
    std::string log_level = "info";
};

struct ParseOutcome {
    enum Kind { kRun, kHelp, kUsageError } kind = kRun;
    std::string text;  // the help text, or the usage error without the program name
};

// Parses the command line over the given defaults into options; kHelp carries the text for
// stdout, kUsageError the message for stderr (exit status 2).
ParseOutcome ParseOptions(int argc, const char* const* argv, Options& options);

// The defaults of this build: the module beside the executable's build folder and one worker
// per processor the process may run on.
Options DefaultOptions();

// Turns the document root into an absolute path without symbolic links. false with the message
// in error; usage is set when the value itself is bad (too long) rather than the file system.
bool ResolveDocRoot(std::string& docroot, bool& usage, std::string& error);

}  // namespace quorvhost::core
