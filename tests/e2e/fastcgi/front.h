// What the tests with a web server in front of quorvhost --fastcgi share: finding the server's
// program, and an answer as a client sees it with what may differ between the server in front
// and quorvhost over HTTP left out.
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "host_process.h"

namespace quorvtest {

// The program's path in PATH or an sbin folder (which a user's PATH may lack); "" when it is
// not installed.
std::string FindProgram(const std::string& name);

// An answer with the headers each server adds itself (Date, Server, Connection, Keep-Alive,
// and Accept-Ranges, which lighttpd puts on every answer)
// and the framing (Content-Length, Transfer-Encoding: a server in front may re-frame) left
// out, and the page head's SERVER_SOFTWARE, which the module takes from the first request its
// process serves, made "*".
struct Seen {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, sorted
    std::string body;
    bool operator==(const Seen&) const = default;
};

// The page with its SERVER_SOFTWARE value made "*".
std::string WithoutSoftware(std::string page);

// The answer as Seen; a Content-Length it has must be its body's.
Seen Comparable(const HttpResponse& r);

std::ostream& operator<<(std::ostream& os, const Seen& s);

}  // namespace quorvtest

namespace quorvtest {

// Asks the module through the server in front (front_port) and quorvhost directly over HTTP
// (direct_port) for every request form (the bare URL, a file, a file with ads by cookie, a
// POST larger than one read of either server, the post log) on one connection each, and
// expects the same answer both ways. The module's document root is root.
void ExpectAnsweredAsOverHttp(unsigned front_port, unsigned direct_port, const std::string& root);

}  // namespace quorvtest
