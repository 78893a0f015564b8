// POSTs per second through the module with 1, 4 and 8 processes appending to one post log, beside
// the floor: the same processes appending the same record lines with bare open, flock, write and
// close. Prints both rates and their ratio for each process count, and, to show where the time
// goes, the rate of the log writer alone (WriteLog called directly, without the rest of a POST).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "host/isapi.h"
#include "quorvext/quorvext.h"

#ifndef QUORVEXT_MODULE_PATH
#error "QUORVEXT_MODULE_PATH names the built module"
#endif

namespace {

const char kProgram[] = "post_bench";
// These values match dir00012/class1_3, the file created in main, and together with the cookie's
// 10001 they are the numbers that the WriteLog case passes in its fields.
const char kBody[] = "urlroot=/file_set/&dir=12&class=1&num=3&client=7";
const char kCookieHeaders[] = "HTTP_COOKIE: my_cookie=user_id=10001\n";
// What a log holds before its first record: eleven bytes, which are the 11 in the size check in
// main.
const char kNewLog[] = "         0\n";

[[noreturn]] void Fail(const std::string& message)
{
    std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
    std::exit(1);
}

// The host side of one POST: the body arrives whole, the answer is dropped.
BOOL GetServerVariable(HCONN, char* name, void* buffer, DWORD* size)
{
    const char* value = nullptr;
    if (std::strcmp(name, "ALL_HTTP") == 0)
        value = kCookieHeaders;
    else if (std::strcmp(name, "REMOTE_ADDR") == 0)
        value = "127.0.0.1";
    else if (std::strcmp(name, "SERVER_SOFTWARE") == 0)
        value = "post_bench";
    else if (std::strcmp(name, "SCRIPT_NAME") == 0)
        value = "/quorvext";
    if (!value || std::strlen(value) + 1 > *size)
        return FALSE;
    std::memcpy(buffer, value, std::strlen(value) + 1);
    *size = static_cast<DWORD>(std::strlen(value) + 1);
    return TRUE;
}
BOOL WriteClient(HCONN, void*, DWORD*, DWORD)
{
    return TRUE;
}
BOOL ReadClient(HCONN, void*, DWORD* size)
{
    *size = 0;
    return TRUE;
}
BOOL ServerSupportFunction(HCONN, DWORD, void*, DWORD*, DWORD*)
{
    return TRUE;
}

EXTENSION_CONTROL_BLOCK HostBlock(char* method, char* query, std::string& body)
{
    EXTENSION_CONTROL_BLOCK ecb{};
    ecb.cbSize = sizeof ecb;
    ecb.lpszMethod = method;
    ecb.lpszQueryString = query;
    // Both counts are the full size, so the module has the whole body at hand from the start. The
    // block only points into the caller's buffers, which must outlive its use.
    ecb.cbTotalBytes = ecb.cbAvailable = static_cast<DWORD>(body.size());
    ecb.lpbData = reinterpret_cast<unsigned char*>(body.data());
    ecb.GetServerVariable = GetServerVariable;
    ecb.WriteClient = WriteClient;
    ecb.ReadClient = ReadClient;
    ecb.ServerSupportFunction = ServerSupportFunction;
    return ecb;
}

// In the parent proc stays null: load sets it after the fork, in the child's own copy of the
// object, so each process loads the module for itself.
struct Poster {
    PFN_HTTPEXTENSIONPROC proc = nullptr;
    std::vector<char> method{'P', 'O', 'S', 'T', '\0'}, query{'\0'};
    std::string body = kBody;

    void Post()
    {
        EXTENSION_CONTROL_BLOCK ecb = HostBlock(method.data(), query.data(), body);
        proc(&ecb);
    }
};

// Runs work(count) in n processes that start together once each has run prepare(); returns the
// seconds from the start until the last one has ended.
double RunProcesses(int n, const std::function<void()>& prepare, const std::function<void()>& work)
{
    // Each worker writes one byte to ready when it is prepared. Nothing is ever written to go: the
    // parent closes its write end, and the waiting reads all return 0.
    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0)
        Fail(std::string("pipe: ") + std::strerror(errno));
    // Output still buffered here would be copied into each child.
    std::fflush(nullptr);
    std::vector<pid_t> pids;
    for (int i = 0; i < n; i++) {
        pid_t pid = fork();
        if (pid < 0)
            Fail(std::string("fork: ") + std::strerror(errno));
        if (pid == 0) {
            close(ready[0]);
            // A pipe ends only when its last write end is closed, so a child that kept this copy
            // open would wait for itself forever.
            close(go[1]);
            prepare();
            char c = 'r';
            if (write(ready[1], &c, 1) != 1)
                _exit(2);
            while (read(go[0], &c, 1) < 0 && errno == EINTR) {
            }
            work();
            // _exit skips the exit handlers and the stream buffers that the child has inherited
            // from the parent.
            _exit(0);
        }
        pids.push_back(pid);
    }
    close(ready[1]);
    close(go[0]);
    char c;
    for (int got = 0; got < n; got++)
        if (read(ready[0], &c, 1) != 1)
            Fail("a worker ended before it was ready");
    auto start = std::chrono::steady_clock::now();
    close(go[1]);
    bool failed = false;
    // Waiting in the order of creation still gives the time of the slowest: workers that take 1, 3
    // and 2 seconds are collected after 1, 3 and 3.
    for (pid_t pid : pids) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        failed |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(ready[0]);
    if (failed)
        Fail("a worker failed");
    return seconds;
}

struct Options {
    int posts = 20000;
    int rounds = 3;
};

void Usage(FILE* out)
{
    std::fprintf(out,
                 "usage: %s [--posts N] [--rounds R]\n"
                 "Measures POSTs per second through the module with 1, 4 and 8 processes\n"
                 "appending to one post log, and the same processes appending the same lines\n"
                 "with bare open+flock+write+close (the floor); prints both and the ratio\n"
                 "floor/module (1.00 means as fast as the floor). The log writer alone\n"
                 "(WriteLog without the rest of a POST) is shown beside them.\n"
                 "  --posts N    POSTs per process in each measurement (default 20000)\n"
                 "  --rounds R   measurements of each kind; the best is shown (default 3)\n",
                 kProgram);
}

int PositiveNumber(const char* text, const char* option)
{
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    // Overflow shows in errno, hence the reset above. "12x" stops short of the end of the text and
    // is refused, and the upper bound keeps both the value and the posts + 1 in main within an
    // int.
    if (errno != 0 || end == text || *end != '\0' || v < 1 || v > 100000000) {
        std::fprintf(stderr, "%s: %s wants a whole number from 1 up, not '%s'\n", kProgram, option,
                     text);
        std::exit(2);
    }
    return static_cast<int>(v);
}

Options ParseOptions(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            Usage(stdout);
            std::exit(0);
        }
        // An option given last has no value to take and falls through to the error below.
        if ((a == "--posts" || a == "--rounds") && i + 1 < argc) {
            (a == "--posts" ? o.posts : o.rounds) = PositiveNumber(argv[++i], a.c_str());
            continue;
        }
        std::fprintf(stderr, "%s: unknown or incomplete option '%s'\n", kProgram, a.c_str());
        Usage(stderr);
        std::exit(2);
    }
    return o;
}

// A record line as the module writes it, for the floor.
std::string RecordLine()
{
    char line[256];
    // The widths add up to 129; 9 spaces and the newline make it 139, the record size used in
    // main's size check. The path is both padded and cut to 60, so its length does not change the
    // sum.
    std::snprintf(line, sizeof line, "%10d %10lld %10d %5d %2d %2d %10d %-60.60s %10d %10d\n", 1,
                  static_cast<long long>(time(nullptr)), static_cast<int>(getpid()), 12, 1, 3, 7,
                  "/htdocs/file_set/dir00012/class1_3", static_cast<int>(getpid()), 10001);
    return line;
}

}  // namespace

int main(int argc, char** argv)
{
    Options opt = ParseOptions(argc, argv);
    const char* base = std::getenv("TMPDIR");
    // TMPDIR decides which file system is measured, as both logs lie in this directory; unset or
    // empty means /tmp.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/post_bench.XXXXXX";
    std::vector<char> dir(pattern.begin(), pattern.end());
    dir.push_back('\0');
    if (!mkdtemp(dir.data()))
        Fail(std::string("mkdtemp: ") + std::strerror(errno));
    const std::string root = dir.data();
    const std::string log = root + "/post.log", floor_log = root + "/floor.log";
    std::filesystem::create_directories(root + "/file_set/dir00012");
    std::ofstream(root + "/file_set/dir00012/class1_3") << std::string(1024, 'f');
    auto fresh = [](const std::string& path) { std::ofstream(path, std::ios::trunc) << kNewLog; };

    const std::string line = RecordLine();
    Poster poster;
    // Runs in each child before the clock starts, so loading and the first request are not timed.
    // That request is logged all the same, which is why the size check expects posts + 1 records
    // per process.
    auto load = [&] {
        setenv("QUORV_DOCROOT", root.c_str(), 1);
        void* h = dlopen(QUORVEXT_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!h)
            _exit(3);
        poster.proc = reinterpret_cast<PFN_HTTPEXTENSIONPROC>(dlsym(h, "HttpExtensionProc"));
        if (!poster.proc)
            _exit(4);
        poster.Post();  // the first request sets the context up
    };
    auto post_all = [&] {
        for (int i = 0; i < opt.posts; i++)
            poster.Post();
    };
    // The log writer alone, on a context of its own set up as the module's first request does.
    RequestContext* ctx = nullptr;
    const PostFields fields{12, 1, 3, 7, 10001};
    const std::string file_name = root + "/file_set/dir00012/class1_3";
    auto set_up = [&] {
        setenv("QUORV_DOCROOT", root.c_str(), 1);
        // Allocated after the fork, so each process works on a context of its own and the parent's
        // pointer stays null.
        ctx = static_cast<RequestContext*>(std::calloc(1, sizeof(RequestContext)));
        std::string none;
        char text[] = "";
        EXTENSION_CONTROL_BLOCK ecb = HostBlock(text, text, none);
        if (!ctx || Initialize(&ecb, ctx) != 0)
            _exit(6);
    };
    auto log_all = [&] {
        for (int i = 0; i < opt.posts; i++)
            if (WriteLog(ctx, &fields, file_name.c_str()) < 0)
                _exit(7);
    };
    auto append_all = [&] {
        for (int i = 0; i < opt.posts; i++) {
            int fd = open(floor_log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (fd < 0 || flock(fd, LOCK_EX) != 0 ||
                write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                _exit(5);
            // Closing the only descriptor of this open file also drops the flock, so the next
            // process can go on without an explicit unlock.
            close(fd);
        }
    };

    std::printf("%s: %d POSTs per process, best of %d rounds, log in %s\n", kProgram, opt.posts,
                opt.rounds, root.c_str());
    std::printf("%9s %12s %12s %8s %12s %8s\n", "processes", "module/s", "floor/s", "ratio",
                "WriteLog/s", "ratio");
    // The three kinds take turns within a round and each keeps its own best rate, so the figures
    // in one row may come from different rounds.
    for (int n : {1, 4, 8}) {
        double module_best = 0, floor_best = 0, log_best = 0;
        for (int r = 0; r < opt.rounds; r++) {
            fresh(log);
            double t = RunProcesses(n, load, post_all);
            // Every POST must have been logged, or the figure measures something else.
            auto want = 11 + static_cast<uintmax_t>(n) * (opt.posts + 1) * 139;
            // With 4 processes and 20000 posts the size is 11 + 4 * 20001 * 139 = 11120567 bytes;
            // a single missing record ends the run.
            if (std::filesystem::file_size(log) != want)
                Fail("the module did not log every POST (is the log writable?)");
            // Only the timed posts count: 4 processes with 20000 each in 0.5 seconds make 160000
            // per second.
            module_best = std::max(module_best, n * static_cast<double>(opt.posts) / t);
            fresh(floor_log);
            // There is nothing to prepare, as the line was made once before the fork.
            t = RunProcesses(
                n, [] {}, append_all);
            floor_best = std::max(floor_best, n * static_cast<double>(opt.posts) / t);
            fresh(log);
            t = RunProcesses(n, set_up, log_all);
            log_best = std::max(log_best, n * static_cast<double>(opt.posts) / t);
        }
        std::printf("%9d %12.0f %12.0f %8.2f %12.0f %8.2f\n", n, module_best, floor_best,
                    floor_best / module_best, log_best, floor_best / log_best);
    }
    std::error_code ec;
    // With an error_code the removal does not throw, so a directory that cannot be deleted leaves
    // the exit status at 0.
    std::filesystem::remove_all(root, ec);
    return 0;
}
