// quorvhost: the HTTP/1.1 and FastCGI host server for the extension module.
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "quorvhost/core/listener.h"
#include "quorvhost/core/log.h"
#include "quorvhost/core/ops.h"
#include "quorvhost/core/options.h"
#include "quorvhost/fastcgi/connection.h"
#include "quorvhost/http/connection.h"
#include "quorvhost/process/credentials.h"
#include "quorvhost/process/master.h"

namespace {

// The name the host gives itself in SERVER_SOFTWARE and the Server header.
constexpr const char kServerSoftware[] = "quorvhost/1.0";

// The options as the HTTP and FastCGI connections take them.
void MakeSettings(const quorvhost::core::Options& o, quorvhost::http::Settings& http,
                  quorvhost::fastcgi::Settings& fastcgi)
{
    // The document root is taken as it stands now, so main resolves it before calling this.
    http.docroot = o.docroot;
    http.script_name = o.script_name;
    http.server_software = kServerSoftware;
    http.preload = o.preload;
    http.max_body = o.max_body;
    http.header_timeout = std::chrono::seconds(o.header_timeout);
    http.body_timeout = std::chrono::seconds(o.body_timeout);
    http.idle_timeout = std::chrono::seconds(o.idle_timeout);
    http.write_timeout = std::chrono::seconds(o.write_timeout);
    fastcgi.preload = o.preload;
    fastcgi.max_body = o.max_body;
    // These three reuse the durations already converted above, so the HTTP ones must be set first.
    fastcgi.header_timeout = http.header_timeout;
    fastcgi.body_timeout = http.body_timeout;
    fastcgi.write_timeout = http.write_timeout;
}

}  // namespace

// Checks everything that can be refused before handing over to RunMaster, whose result becomes the
// exit status. A bad command line value exits with 2 and a hint to --help; a document root or
// module that cannot be used exits with 1; failures of credentials, worker access or ops
// preparation exit with kExitNotStarted. The order matters: later checks use the document root and
// credentials that earlier ones settled.
int main(int argc, char** argv)
{
    using namespace quorvhost::core;
    using namespace quorvhost::process;
    Options options = DefaultOptions();
    ParseOutcome parsed = ParseOptions(argc, argv, options);
    if (parsed.kind == ParseOutcome::kHelp) {
        fmt::print("{}", parsed.text);
        return 0;
    }
    auto usage = [](const std::string& message) {
        fmt::print(stderr, "quorvhost: {}\nRun with --help for more information.\n", message);
        return 2;
    };
    if (parsed.kind == ParseOutcome::kUsageError)
        return usage(parsed.text);
    ListenAddress http, fastcgi;
    if (!options.listen.empty() && !ParseListenAddress(options.listen, http))
        return usage(fmt::format("--listen: \"{}\" is not HOST:PORT", options.listen));
    std::string address_error;
    if (!options.fastcgi.empty() && !ParseSocketAddress(options.fastcgi, fastcgi, address_error))
        return usage("--fastcgi: " + address_error);
    // Mode and group come from options of their own, not from the --fastcgi text, and are added to
    // the parsed address here.
    fastcgi.mode = options.socket_mode;
    if (!options.socket_group.empty() &&
        !ResolveGroup(options.socket_group, fastcgi.group, address_error))
        return usage("--socket-group: " + address_error);
    // Started by a web server as FastCGI programs are: the listening socket is descriptor 0.
    int inherited = -1;
    // Only when no listener was asked for is descriptor 0 looked at. Clearing options.listen makes
    // RunMaster get a null HTTP address below, so the inherited socket is served instead of a new
    // HTTP one.
    if (options.no_listener_given && IsListeningSocket(STDIN_FILENO)) {
        options.listen.clear();
        inherited = STDIN_FILENO;
    }
    bool bad_value = false;
    std::string error;
    if (!ResolveDocRoot(options.docroot, bad_value, error)) {
        // bad_value tells a wrong option value, which earns the usage hint, from a failure of the
        // system.
        if (bad_value)
            return usage(error);
        fmt::print(stderr, "quorvhost: {}\n", error);
        return 1;
    }
    // Tested with the real user and group of the starting process; strerror must read errno before
    // another call changes it.
    if (access(options.module.c_str(), R_OK) != 0) {
        fmt::print(stderr, "quorvhost: module \"{}\": {}\n", options.module, strerror(errno));
        return 1;
    }
    Credentials credentials;
    if (!ResolveCredentials(options.user, credentials, bad_value, error)) {
        if (bad_value)
            return usage(error);
        fmt::print(stderr, "quorvhost: {}\n", error);
        return kExitNotStarted;
    }
    // Needs both the resolved credentials and the resolved document root, so it comes after them.
    if (!CheckWorkerAccess(credentials, options.docroot, error)) {
        fmt::print(stderr, "quorvhost: {}\n", error);
        return kExitNotStarted;
    }
    log::Level level;
    log::ParseLevel(options.log_level, level);
    log::SetLevel(level);
    ops::Settings ops{
        options.access_log, options.status_path, options.ping_path, {}, options.slow_call_ms};
    // emplace_back returns the new element, so each range is parsed straight into its place in the
    // list, which has to be full before Prepare sees it.
    for (const std::string& text : options.status_allow)
        ParseAddressRange(text, ops.status_allow.emplace_back());
    if (!ops::Prepare(ops, options.workers, error)) {
        fmt::print(stderr, "quorvhost: {}\n", error);
        return kExitNotStarted;
    }
    quorvhost::http::Settings http_settings;
    quorvhost::fastcgi::Settings fastcgi_settings;
    MakeSettings(options, http_settings, fastcgi_settings);
    // A null address stands for a listener that is not wanted. The addresses and settings are
    // locals of main, which stay alive for the whole call.
    return RunMaster(options, credentials, options.listen.empty() ? nullptr : &http,
                     options.fastcgi.empty() ? nullptr : &fastcgi, http_settings, fastcgi_settings,
                     inherited);
}
