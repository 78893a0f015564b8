// The extension module through its exports, as a host drives it: quorvext.so is loaded once into
// the fuzzing process over a small document root of its own, and each input is a run of up to
// eight requests served through the fake host's control block, one after the other, with the
// module's state carried from request to request as in a server process.
//
// An input is requests separated by the four bytes NUL, 0xFF, 0xFF, NUL; each request is five
// fields separated by one NUL: control bytes, method, query string, header lines (ALL_HTTP) and
// body. The control bytes pick which header call the host refuses, how much of the body comes with
// the request, the sizes of the ReadClient deliveries, a failing ReadClient and whether REREAD is
// set first.
//
// Checked after every call:
//  - the Content-Length the module announced equals the bytes it wrote;
//  - nothing is sent after a header call the host refused, and the call then reports an error;
//  - every file the module opens during a call lies inside the document root, its path taken
//    lexically ("a/../b" is "b"), and no byte of a file outside the root (a sibling folder whose
//    name extends the root's, a file beside it) reaches the client;
//  - the post log changed only by whole records appended in order (or was replaced by a new,
//    empty log by a Reset).
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fake_host.h"
#include "fuzz/check.h"

namespace {

namespace fs = std::filesystem;

// The paths passed to open() while the module answers a request. The target's own open() and
// open64() stand in for the C library's (the module's calls bind to them, as the executable's
// symbols come first) and pass every call on to the system unchanged.
bool g_in_module = false;
std::vector<std::string>* g_opened = new std::vector<std::string>;

int OpenFile(const char* path, int flags, va_list args)
{
    int mode = 0;
    if (flags & (O_CREAT | __O_TMPFILE))
        mode = va_arg(args, int);
    if (g_in_module)
        g_opened->push_back(path);
    return int(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

// The text of the files outside the document root.
constexpr std::string_view kOutsideMarker = "OUTSIDE-THE-DOCUMENT-ROOT";
constexpr size_t kLogHeader = 11;      // "%10d\n"
constexpr size_t kLogCap = 16 * 1024;  // about 100 records: every call reads the log twice

struct Setup {
    std::string base;
    std::string root;
    std::string log;
    quorvtest::Module module;
};

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& text)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A document root with a few files of the file set (one with ad placeholders), the two data
// files, an empty post log and stub generators; and the marker files outside it.
void MakeDocRoot(Setup& s)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorvfuzz.XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    CHECK(mkdtemp(buf.data()) != nullptr);
    s.base = buf.data();
    s.root = s.base + "/root";
    s.log = s.root + "/post.log";
    const std::string placeholder =
        "<!QUORVADS><IMG SRC=\"/file_set/dirNNNNN/classX_Y\"><!/QUORVADS>";
    for (int dir = 0; dir < 2; dir++)
        for (int cls = 0; cls < 2; cls++)
            for (int num = 0; num < 3; num++) {
                char name[64];
                std::snprintf(name, sizeof name, "/file_set/dir%05d/class%d_%d", dir, cls, num);
                std::string text = std::string("file ") + name + "\n";
                if (num == 1)
                    text += placeholder + "\nbetween\n" + placeholder + "\n";
                text += std::string(size_t(100 * (num + 1)), 'a' + num);
                WriteFile(s.root + name, text);
            }
    std::string users, ads;
    for (int i = 0; i < 50; i++) {
        char line[64];
        std::snprintf(line, sizeof line, "%5d %08x\n", i, 0x40000000u * (i & 1) + 0x00100401u * i);
        users += line;
    }
    for (int i = 0; i < 360; i++) {
        char line[64];
        std::snprintf(line, sizeof line, "%d %08x %05x %d %lld\n", i, 0x41f00fffu >> (i % 5),
                      0x12345 + i, i % 7, (i % 3) ? 4102444800LL : 1000000000LL);
        ads += line;
    }
    WriteFile(s.root + "/User.Personality", users);
    WriteFile(s.root + "/Custom.Ads", ads);
    WriteFile(s.log, "         0\n");
    // Generators that succeed and write nothing, so that a Reset runs to its end (a new post log,
    // the data files reread as they are) instead of stopping at a missing program.
    for (const char* name : {"/profmake", "/spotmake"}) {
        WriteFile(s.root + name, "#!/bin/sh\nexit 0\n");
        CHECK(chmod((s.root + name).c_str(), 0755) == 0);
    }
    WriteFile(s.base + "/secret", std::string(kOutsideMarker) + "\n");
    WriteFile(s.base + "/rootx/secret", std::string(kOutsideMarker) + "\n");
    WriteFile(s.base + "/rootx/file_set/dir00000/class0_0", std::string(kOutsideMarker) + "\n");
}

Setup& State()
{
    static Setup* s = [] {
        auto* setup = new Setup;
        MakeDocRoot(*setup);
        setenv("QUORV_DOCROOT", setup->root.c_str(), 1);
        quorvtest::Module& m = setup->module;
        m.handle = dlopen(QUORVEXT_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!m.handle) {
            std::fprintf(stderr, "dlopen: %s\n", dlerror());
            std::abort();
        }
        m.proc = reinterpret_cast<PFN_HTTPEXTENSIONPROC>(dlsym(m.handle, "HttpExtensionProc"));
        m.version =
            reinterpret_cast<PFN_GETEXTENSIONVERSION>(dlsym(m.handle, "GetExtensionVersion"));
        m.reread = static_cast<int*>(dlsym(m.handle, "REREAD"));
        CHECK(m.proc && m.version && m.reread);
        HSE_VERSION_INFO info{};
        CHECK(m.version(&info));
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(State().base, ec);
        });
        return setup;
    }();
    return *s;
}

std::vector<std::string_view> Split(std::string_view text, std::string_view sep, size_t most)
{
    std::vector<std::string_view> parts;
    while (parts.size() + 1 < most) {
        size_t at = text.find(sep);
        if (at == std::string_view::npos)
            break;
        parts.push_back(text.substr(0, at));
        text.remove_prefix(at + sep.size());
    }
    parts.push_back(text);
    return parts;
}

uint8_t At(std::string_view s, size_t i)
{
    return i < s.size() ? uint8_t(s[i]) : 0;
}

// The count in a log's header line, and its records; nullopt when the text is no log.
struct Log {
    long count = 0;
    std::vector<std::string> records;
};

std::optional<Log> ParseLog(const std::string& text)
{
    if (text.size() < kLogHeader || text[kLogHeader - 1] != '\n')
        return std::nullopt;
    Log log;
    char* end = nullptr;
    log.count = std::strtol(text.c_str(), &end, 10);
    if (end != text.c_str() + kLogHeader - 1)
        return std::nullopt;
    size_t pos = kLogHeader;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            return std::nullopt;  // a torn record
        log.records.push_back(text.substr(pos, nl + 1 - pos));
        pos = nl + 1;
    }
    return log;
}

// A record's number: its first ten characters, right-aligned.
long RecordNumber(const std::string& record)
{
    if (record.size() < 11 || record[10] != ' ')
        return -1;
    return std::strtol(record.substr(0, 10).c_str(), nullptr, 10);
}

void CheckLogChange(const std::string& before, const std::string& after, bool was_reset)
{
    std::optional<Log> old = ParseLog(before);
    std::optional<Log> now = ParseLog(after);
    CHECK(old && now);
    CHECK(now->count == long(now->records.size()));
    if (was_reset && now->records.empty())
        return;  // a new log
    CHECK(now->records.size() >= old->records.size());
    CHECK(now->records.size() <= old->records.size() + 1);  // one POST, one record at most
    for (size_t i = 0; i < old->records.size(); i++)
        CHECK(now->records[i] == old->records[i]);
    for (size_t i = old->records.size(); i < now->records.size(); i++)
        CHECK(RecordNumber(now->records[i]) == long(i + 1));
}

bool Contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

void CheckAnswer(const quorvtest::Request& req, const quorvtest::Response& r)
{
    // Where the refused header call stands; nothing may follow it.
    int refused = req.fail_header_call;
    if (refused >= 0 && size_t(refused) < r.headers.size()) {
        CHECK(r.headers.size() == size_t(refused) + 1);
        CHECK(r.writes.empty());
        CHECK(r.status == HSE_STATUS_ERROR);
        return;
    }
    CHECK(r.status == HSE_STATUS_SUCCESS);
    CHECK(!r.headers.empty());
    const std::string& first = r.headers[0].text;
    CHECK(r.headers[0].size == first.size());
    size_t at = first.find("Content-Length: ");
    CHECK(at != std::string::npos);
    unsigned long announced = std::strtoul(first.c_str() + at + 16, nullptr, 10);
    CHECK(announced == r.Body().size());
    // The marker reaches the page only when the request itself carried it (its method, query,
    // cookie and body are shown in some answers).
    std::string body = r.Body();
    if (!Contains(req.method, kOutsideMarker) && !Contains(req.query, kOutsideMarker) &&
        !Contains(req.body, kOutsideMarker) && !Contains(req.all_http, kOutsideMarker))
        CHECK(!Contains(body, kOutsideMarker) && !Contains(r.HeaderText(), kOutsideMarker));
}

}  // namespace

extern "C" int open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    int fd = OpenFile(path, flags, args);
    va_end(args);
    return fd;
}

extern "C" int open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    int fd = OpenFile(path, flags | O_LARGEFILE, args);
    va_end(args);
    return fd;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    State();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Setup& s = State();
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // A log that has grown long is started afresh, so that every run stays quick.
    struct stat st;
    if (stat(s.log.c_str(), &st) != 0 || st.st_size > off_t(kLogCap))
        WriteFile(s.log, "         0\n");

    for (std::string_view text : Split(input, std::string_view("\0\xff\xff\0", 4), 8)) {
        std::vector<std::string_view> f = Split(text, std::string_view("\0", 1), 5);
        f.resize(5);
        const std::string_view control = f[0];
        quorvtest::Request req;
        req.method = std::string(f[1]);
        req.query = std::string(f[2]);
        req.all_http = std::string(f[3]);
        req.body = std::string(f[4]);
        const uint8_t c0 = At(control, 0);
        if (c0 & 0x08)
            req.fail_header_call = c0 & 0x01;
        if (c0 & 0x10)
            req.available = uint32_t(req.body.size() * At(control, 1) / 255);
        if (c0 & 0x20)
            req.read_fail_from = At(control, 2) & 3;
        if (c0 & 0x40)
            req.total_bytes = uint32_t(req.body.size() + At(control, 3) % 16);
        for (size_t i = 4; i < control.size() && i < 12; i++)
            req.read_chunks.push_back(At(control, i));
        if (c0 & 0x80)
            *s.module.reread = 1;

        const std::string before = ReadFile(s.log);
        const bool reset = req.method.starts_with("GET") && req.query.starts_with("command/Reset");
        quorvtest::Request shown = req;
        g_opened->clear();
        g_in_module = true;
        quorvtest::Response r = quorvtest::Serve(s.module, std::move(req));
        g_in_module = false;
        for (const std::string& path : *g_opened) {
            const std::string normal = fs::path(path).lexically_normal().string();
            if (normal.rfind(s.root + "/", 0) != 0) {
                std::fprintf(stderr, "the module opened %s outside %s\n", path.c_str(),
                             s.root.c_str());
                CHECK(!"every file opened lies inside the document root");
            }
        }
        if (std::getenv("MODULE_FUZZ_VERBOSE"))
            for (const std::string& path : *g_opened)
                std::fprintf(stderr, "opened %s\n", path.c_str());
        CheckAnswer(shown, r);
        CheckLogChange(before, ReadFile(s.log), reset);
    }
    return 0;
}
