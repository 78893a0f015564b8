#include "quorvhost/core/options.h"

#include <fmt/format.h>
#include <limits.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/cli.h"
#include "quorvalen/version.h"
#include "quorvhost/core/error.h"
#include "quorvhost/core/log.h"
#include "quorvhost/core/status_page.h"

// Where the module and the document root are, seen from the executable: in the build tree
// (QUORVHOST_MODULE_FROM_EXE, QUORVHOST_DOCROOT_FROM_EXE) or where `cmake --install` put them
// (QUORVHOST_INSTALLED_MODULE_FROM_EXE, QUORVHOST_INSTALLED_DOCROOT).
#ifndef QUORVHOST_MODULE_FROM_EXE
#define QUORVHOST_MODULE_FROM_EXE "../quorvext/quorvext.so"
#endif
#ifndef QUORVHOST_DOCROOT_FROM_EXE
#define QUORVHOST_DOCROOT_FROM_EXE "../../var/htdocs"
#endif
#ifndef QUORVHOST_INSTALLED_MODULE_FROM_EXE
#define QUORVHOST_INSTALLED_MODULE_FROM_EXE "../lib/quorvalen/quorvext.so"
#endif
#ifndef QUORVHOST_INSTALLED_MODULE
#define QUORVHOST_INSTALLED_MODULE "/usr/lib/quorvalen/quorvext.so"
#endif
#ifndef QUORVHOST_INSTALLED_DOCROOT
#define QUORVHOST_INSTALLED_DOCROOT "/var/lib/quorvalen/htdocs"
#endif

namespace quorvhost::core {

namespace {

unsigned ProcessorCount()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

// The default module and document root: the installed ones when this executable sits where it
// was installed (the module is found relative to it, so an unpacked copy of the package runs
// too), otherwise the build tree's module and the checkout's var/htdocs (the one scripts/serve
// makes), both found from the executable so that the current folder does not matter.
void InstalledOrBuildTree(Options& options)
{
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        options.module = "quorvext.so";
        return;
    }
    auto installed = (exe.parent_path() / QUORVHOST_INSTALLED_MODULE_FROM_EXE).lexically_normal();
    if (std::filesystem::exists(installed, ec)) {
        options.module = installed.string();
        options.docroot = QUORVHOST_INSTALLED_DOCROOT;
        return;
    }
    options.module = (exe.parent_path() / QUORVHOST_MODULE_FROM_EXE).lexically_normal().string();
    options.docroot = (exe.parent_path() / QUORVHOST_DOCROOT_FROM_EXE).lexically_normal().string();
}

using quorv::cli::WholeNumber;

// The same for a size in bytes, which starts with its digits (a unit such as k may follow); a
// transform added after the size's own, so that it runs first.
CLI::Validator ByteCount()
{
    return CLI::Validator(
        [](std::string& text) -> std::string {
            if (text.empty() || !isdigit(static_cast<unsigned char>(text[0])))
                return "\"" + text + "\" is not a number";
            return {};
        },
        "");
}

// --- the options, in the order --help lists them (CLI11 lists them as they are added).

// The options whose post-parse checks need more than their value: whether they were given, and
// the text of the socket mode, which is read as octal after the parse.
struct Given {
    CLI::Option* listen = nullptr;
    CLI::Option* socket_mode = nullptr;
    CLI::Option* socket_group = nullptr;
    std::string socket_mode_text;
};

// What the program is, its version, and the signals and exit statuses after the options.
void Describe(CLI::App& app)
{
    quorv::cli::UseHelpFormatter(app);
    app.set_version_flag("--version", "quorvhost " QUORV_VERSION_TEXT,
                         "print the version and exit");
    app.footer(
        R"(Signals, to the master (the workers leave them to it, so that a terminal's Ctrl-C to the
whole process group is one stop):
  SIGTERM, SIGINT   stop gracefully: stop accepting, finish the requests in flight (bodies
                    still arriving included, bounded by the timeouts), exit 0. Another one at
                    least 1 s later stops at once; one sooner is the same stop.
  SIGQUIT           stop at once: the workers are killed, requests in flight are cut off.
  SIGHUP            ignored, by the master and the workers alike (the log is stderr: there
                    is nothing to reopen).
  SIGUSR1           every worker writes what it has buffered of the access log and opens
                    the --access-log file anew (after a log rotation has moved it away).

Exit status:
  0  stopped by SIGTERM or SIGINT once the requests in flight were done (also --help,
     --version)
  1  not started: a listener, the document root, the module, the --user lookup or a
     worker failed, or the workers' user cannot write the document root or its post.log
     (the message says which)
  2  usage error: a bad option or value, or started as root without --user
  3  stopped at once (a second stop signal, or SIGQUIT))");
    // As with most tools, an option given twice takes its last value.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

// Where requests come in: HTTP, FastCGI, and a unix FastCGI socket's permissions.
void AddListeners(CLI::App& app, Options& o, Given& given)
{
    given.listen =
        app.add_option("--listen", o.listen,
                       "address and port for HTTP; not opened when --fastcgi is given without it")
            ->type_name("HOST:PORT")
            ->capture_default_str();
    app.add_option("--fastcgi", o.fastcgi,
                   "address for FastCGI from a web server in front (unix:PATH is a unix socket, "
                   "removed again at exit)")
        ->type_name("HOST:PORT|unix:PATH");
    given.socket_mode =
        app.add_option("--socket-mode", given.socket_mode_text,
                       "permissions of a unix --fastcgi socket, in octal (default: 0660)")
            ->type_name("MODE");
    given.socket_group =
        app.add_option("--socket-group", o.socket_group,
                       "group of a unix --fastcgi socket, a name or number (default: the "
                       "process's own); e.g. the web server's, with the mode letting the group in")
            ->type_name("GROUP");
}

// What is served, by how many workers, and at which path the module is.
void AddServed(CLI::App& app, Options& o)
{
    // The defaults of these three depend on where the program runs from; the help (and the
    // manual page made from it) names the rule rather than this copy's values.
    app.add_option("--docroot", o.docroot,
                   fmt::format("document root; the module's QUORV_DOCROOT (at most {} characters "
                               "once made absolute); default: " QUORVHOST_INSTALLED_DOCROOT
                               " for an installed quorvhost, the checkout's var/htdocs for one "
                               "run from its build folder",
                               kDocRootMax))
        ->type_name("DIR");
    app.add_option("--module", o.module,
                   "the extension module to load; default: " QUORVHOST_INSTALLED_MODULE
                   " for an installed quorvhost, the build's own quorvext/quorvext.so for one "
                   "run from its build folder")
        ->type_name("FILE");
    app.add_option("--workers", o.workers, "worker processes (default: one per processor)")
        ->type_name("N")
        ->check(WholeNumber())
        ->check(CLI::Range(1u, 1024u).description(""));
    app.add_option("--script-name", o.script_name,
                   "path that is routed to the module over HTTP (over FastCGI, every request is)")
        ->type_name("PATH")
        ->capture_default_str();
}

// A size in bytes, with a unit (k, m, g: times 1024) allowed after its digits.
CLI::Option* AddByteCount(CLI::App& app, const char* name, uint64_t& value, std::string text)
{
    return app.add_option(name, value, std::move(text))
        ->type_name("BYTES")
        ->capture_default_str()
        ->transform(CLI::AsSizeValue(false).description(""))
        ->transform(ByteCount());
}

// How much of a request is taken and how much of the answers is kept.
void AddSizes(CLI::App& app, Options& o)
{
    AddByteCount(app, "--preload", o.preload,
                 "body bytes the module gets with the call; the whole body is received first and "
                 "the module reads the rest from it (k, m: times 1024)");
    AddByteCount(app, "--max-body", o.max_body,
                 "largest request body taken, 413 above it (k, m: times 1024)");
    AddByteCount(app, "--max-spool", o.max_spool,
                 "answer bytes one worker keeps in temporary files for clients that read "
                 "slower than it answers, over all its connections; an answer that would go "
                 "past it is cut (the connection closes) and logged (k, m, g: times 1024)");
}

// Whom the workers run the module as.
void AddUser(CLI::App& app, Options& o)
{
    app.add_option("--user", o.user,
                   "user (and group; default the user's own) the workers take, with the user's "
                   "supplementary groups, before they load the module; the listeners are opened "
                   "first. Needed when started as root: --user root runs the module as root")
        ->type_name("NAME[:GROUP]");
}

// What the operator sees: the access log, the status page, the ping and the error log.
void AddLogsAndStatus(CLI::App& app, Options& o)
{
    app.add_option("--access-log", o.access_log,
                   "write one line per request, in the combined format with the request's "
                   "time and the module call's time appended, to FILE (- for stderr); each "
                   "worker buffers its lines and writes them at 64 KB or after 1 s")
        ->type_name("FILE");
    app.add_option("--status-path", o.status_path,
                   "answer GET PATH with the workers' figures: plain text, ?json, ?openmetrics "
                   "(the Prometheus text format), ?ping; over FastCGI when SCRIPT_NAME is PATH")
        ->type_name("PATH");
    app.add_option("--status-allow", o.status_allow,
                   "address ranges that may read the status page (default: loopback only); "
                   "others get 403")
        ->type_name("CIDR")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--ping-path", o.ping_path,
                   "answer GET PATH with \"pong\", to any client: a liveness check")
        ->type_name("PATH");
    app.add_option("--slow-call", o.slow_call_ms,
                   "log a line for every module call that takes longer than MS milliseconds")
        ->type_name("MS")
        ->check(WholeNumber())
        ->check(CLI::Range(1u, 86400000u).description(""));
    app.add_option("--log-level", o.log_level,
                   "the least important lines written to stderr: error, warn, notice, info "
                   "(refused requests, dropped bodies, timeouts), debug (idle connections closed)")
        ->type_name("LEVEL")
        ->capture_default_str();
}

// How long a client may take over each part of a request and its answer.
void AddTimeouts(CLI::App& app, Options& o)
{
    const struct {
        const char* name;
        unsigned* value;
        const char* text;
    } timeouts[] = {
        {"--header-timeout", &o.header_timeout,
         "seconds allowed for a whole request head (FastCGI: a request's records up to the end "
         "of its PARAMS)"},
        {"--body-timeout", &o.body_timeout, "seconds allowed between request body bytes"},
        {"--idle-timeout", &o.idle_timeout,
         "seconds a kept-alive HTTP connection may wait for its next request (a FastCGI "
         "connection kept by the web server waits until the web server closes it)"},
        {"--write-timeout", &o.write_timeout,
         "seconds allowed to a client that stops reading the response"},
    };
    for (const auto& t : timeouts)
        app.add_option(t.name, *t.value, t.text)
            ->type_name("SECONDS")
            ->capture_default_str()
            ->check(WholeNumber())
            ->check(CLI::Range(1u, 86400u).description(""));
}

// --- the checks after the parse, of what one option's validator cannot see alone. Each
// returns false with the usage error in `error`.

// Which listeners are opened, and a unix socket's mode and group.
bool CheckListeners(Options& o, const Given& given, std::string& error)
{
    if (!o.fastcgi.empty() && given.listen->count() == 0)
        o.listen.clear();
    o.no_listener_given = o.fastcgi.empty() && given.listen->count() == 0;
    if (given.socket_mode->count() > 0) {
        const std::string& text = given.socket_mode_text;
        char* end = nullptr;
        unsigned long mode = strtoul(text.c_str(), &end, 8);
        if (text.empty() || *end != '\0' || mode > 0777 ||
            text.find_first_not_of("01234567") != std::string::npos)
            return Fail(
                error,
                fmt::format("--socket-mode: \"{}\" is not an octal mode of 0 to 0777", text));
        o.socket_mode = static_cast<unsigned>(mode);
    }
    if ((given.socket_mode->count() > 0 || given.socket_group->count() > 0) &&
        o.fastcgi.rfind("unix:", 0) != 0)
        return Fail(error,
                    "--socket-mode and --socket-group apply to a unix socket: --fastcgi unix:PATH");
    return true;
}

bool CheckScriptName(const Options& o, std::string& error)
{
    if (o.script_name.empty() || o.script_name[0] != '/' ||
        o.script_name.find_first_of("?# \t\r\n") != std::string::npos || o.script_name.size() > 127)
        return Fail(error, fmt::format("--script-name: \"{}\" is not a path of at most 127 "
                                       "characters beginning with \"/\"",
                                       o.script_name));
    return true;
}

// The body's bound, and the preload within it.
bool CheckSizes(Options& o, std::string& error)
{
    // The module's body length is a 32-bit count.
    if (o.max_body > UINT32_MAX)
        return Fail(error,
                    fmt::format("--max-body: {} is over the largest body the module can take, {}",
                                o.max_body, UINT32_MAX));
    if (o.preload > o.max_body)
        o.preload = o.max_body;
    return true;
}

// The log level, the host's own paths apart from the module's, and who may read the status.
bool CheckLogsAndStatus(const Options& o, std::string& error)
{
    log::Level level;
    if (!log::ParseLevel(o.log_level, level))
        return Fail(
            error, fmt::format("--log-level: \"{}\" is not one of error, warn, notice, info, debug",
                               o.log_level));
    for (const auto& [name, path] :
         {std::pair<const char*, const std::string*>{"--status-path", &o.status_path},
          {"--ping-path", &o.ping_path}}) {
        if (path->empty())
            continue;
        if ((*path)[0] != '/' || path->find_first_of("?# \t\r\n") != std::string::npos)
            return Fail(error,
                        fmt::format("{}: \"{}\" is not a path beginning with \"/\"", name, *path));
        if (*path == o.script_name)
            return Fail(error,
                        fmt::format("{}: \"{}\" is the module's --script-name", name, *path));
    }
    if (!o.status_allow.empty() && o.status_path.empty())
        return Fail(error, "--status-allow applies to a --status-path");
    for (const std::string& range : o.status_allow) {
        AddressRange parsed;
        if (!ParseAddressRange(range, parsed))
            return Fail(
                error,
                fmt::format("--status-allow: \"{}\" is not an address or ADDRESS/BITS", range));
    }
    return true;
}

}  // namespace

Options DefaultOptions()
{
    Options options;
    InstalledOrBuildTree(options);
    options.workers = ProcessorCount();
    return options;
}

ParseOutcome ParseOptions(int argc, const char* const* argv, Options& o)
{
    CLI::App app{
        "quorvhost: an HTTP/1.1 server that loads the quorvext extension module and serves it "
        "at one path (the script name); every other GET or HEAD is answered with a file below "
        "the document root. With --fastcgi it also (or, without --listen, only) takes FastCGI "
        "connections from a web server in front, and hands every request that comes that way "
        "to the module. Started with neither --listen nor --fastcgi and a listening socket as "
        "descriptor 0 (as web servers start FastCGI programs), it serves FastCGI on that socket "
        "alone and opens no HTTP listener.",
        "quorvhost"};
    Describe(app);
    Given given;
    AddListeners(app, o, given);
    AddServed(app, o);
    AddSizes(app, o);
    AddUser(app, o);
    AddLogsAndStatus(app, o);
    AddTimeouts(app, o);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        return {ParseOutcome::kHelp, app.help()};
    } catch (const CLI::CallForVersion&) {
        return {ParseOutcome::kHelp, app.version() + "\n"};
    } catch (const CLI::ParseError& e) {
        return {ParseOutcome::kUsageError, e.what()};
    }

    std::string error;
    if (!CheckListeners(o, given, error) || !CheckScriptName(o, error) || !CheckSizes(o, error))
        return {ParseOutcome::kUsageError, error};
    if (o.module.empty())
        return {ParseOutcome::kUsageError, "--module: no module given"};
    if (!CheckLogsAndStatus(o, error))
        return {ParseOutcome::kUsageError, error};
    return {};
}

bool ResolveDocRoot(std::string& docroot, bool& usage, std::string& error)
{
    usage = false;
    char resolved[PATH_MAX];
    if (!realpath(docroot.c_str(), resolved)) {
        int err = errno;
        if (err == ENOENT)
            error = fmt::format(
                "document root \"{}\": {}; build one with \"quorvkit init DIR\", "
                "or name an existing one with --docroot DIR",
                docroot, strerror(err));
        else
            error = fmt::format("document root \"{}\": {}", docroot, strerror(err));
        return false;
    }
    struct stat st;
    if (stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = fmt::format("document root \"{}\" is not a directory", resolved);
        return false;
    }
    if (strlen(resolved) > kDocRootMax) {
        usage = true;
        error = fmt::format("document root \"{}\" is {} characters long; at most {} are taken",
                            resolved, strlen(resolved), kDocRootMax);
        return false;
    }
    if (strcmp(resolved, "/") == 0) {
        usage = true;
        error = "document root \"/\" would open the whole file system; give a folder below it";
        return false;
    }
    docroot = resolved;
    return true;
}

}  // namespace quorvhost::core
