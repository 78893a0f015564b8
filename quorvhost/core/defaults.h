// The defaults and limits that the command line, the HTTP connections and the FastCGI ones
// share: each of them takes its value from here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvhost::core {

// Body bytes the module gets with its call (--preload).
constexpr uint64_t kDefaultPreload = 48 * 1024;
// The longest request body taken; a longer one gets 413 (--max-body).
constexpr uint64_t kDefaultMaxBody = 16 * 1024 * 1024;
// Seconds allowed for a request head, between body reads, between requests on a kept
// connection, and while a client takes no output.
constexpr unsigned kDefaultHeaderTimeout = 10;
constexpr unsigned kDefaultBodyTimeout = 10;
constexpr unsigned kDefaultIdleTimeout = 60;
constexpr unsigned kDefaultWriteTimeout = 30;

// The longest document root the module takes from QUORV_DOCROOT (the module's kDocRootMax).
constexpr size_t kDocRootMax = 200;
// The file the module appends every POST to, in the document root.
constexpr char kPostLogName[] = "post.log";

}  // namespace quorvhost::core
