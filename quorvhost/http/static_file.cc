#include "quorvhost/http/static_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <linux/openat2.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "quorvhost/core/spool.h"

namespace quorvhost::http {

namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool IsPathByte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           strchr("-._~!$&'()*+,;=:@/", c) != nullptr;
}

// The path of a Location header: every byte but those a path segment may hold as they are
// is escaped again.
std::string EscapePath(std::string_view path)
{
    std::string out;
    for (char c : path) {
        auto byte = static_cast<unsigned char>(c);
        if (byte != 0 && IsPathByte(byte))
            out += c;
        else
            fmt::format_to(std::back_inserter(out), "%{:02X}", byte);
    }
    return out;
}

std::string_view TrimSpace(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() &&
           strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// Whether an entity-tag list (If-Match, If-None-Match) holds "*" or a tag that matches etag:
// weak comparison ignores the W/ of either; strong comparison takes no weak tag.
bool TagListMatches(std::string_view list, std::string_view etag, bool weak)
{
    if (TrimSpace(list) == "*")
        return true;
    size_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && (list[i] == ' ' || list[i] == '\t' || list[i] == ','))
            i++;
        if (i >= list.size())
            break;
        bool is_weak = list.substr(i, 2) == "W/";
        if (is_weak)
            i += 2;
        if (i >= list.size() || list[i] != '"')
            return false;  // not an entity tag: the list is taken as matching nothing
        size_t close = list.find('"', i + 1);
        if (close == std::string_view::npos)
            return false;
        std::string_view tag = list.substr(i, close + 1 - i);
        if ((weak || !is_weak) && tag == etag)
            return true;
        i = close + 1;
    }
    return false;
}

constexpr uint64_t kNoValue = std::numeric_limits<uint64_t>::max();

// Reads the digits of a range bound; a value too large for 64 bits becomes the largest one.
bool ReadBound(std::string_view text, uint64_t& value)
{
    if (text.empty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc::result_out_of_range)
        value = kNoValue;
    return true;
}

struct ByteRange {
    uint64_t first, last;  // inclusive
};

enum class RangeSet { kIgnored, kUnsatisfiable, kOne, kSeveral };

// Reads a Range value against a file of size bytes. kIgnored for another unit or a value that
// is not a valid range set (the whole file is then sent, as for no Range at all).
RangeSet ParseRange(std::string_view value, uint64_t size, ByteRange& one)
{
    value = TrimSpace(value);
    if (!StartsWithNoCase(value, "bytes="))
        return RangeSet::kIgnored;
    value.remove_prefix(6);
    int satisfiable = 0;
    bool any = false;
    while (!value.empty()) {
        size_t comma = value.find(',');
        std::string_view spec = TrimSpace(value.substr(0, comma));
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        if (spec.empty())
            continue;
        any = true;
        size_t dash = spec.find('-');
        if (dash == std::string_view::npos)
            return RangeSet::kIgnored;
        std::string_view first_text = spec.substr(0, dash), last_text = spec.substr(dash + 1);
        ByteRange range;
        if (first_text.empty()) {
            uint64_t suffix;
            if (!ReadBound(last_text, suffix))
                return RangeSet::kIgnored;
            if (suffix == 0 || size == 0)
                continue;
            range = {suffix >= size ? 0 : size - suffix, size - 1};
        } else {
            uint64_t first, last = kNoValue;
            if (!ReadBound(first_text, first) ||
                (!last_text.empty() && !ReadBound(last_text, last)) || last < first)
                return RangeSet::kIgnored;
            if (first >= size)
                continue;
            range = {first, std::min(last, size - 1)};
        }
        if (satisfiable++ == 0)
            one = range;
    }
    if (!any)
        return RangeSet::kIgnored;
    if (satisfiable == 0)
        return RangeSet::kUnsatisfiable;
    return satisfiable == 1 ? RangeSet::kOne : RangeSet::kSeveral;
}

}  // namespace

std::optional<time_t> ParseHttpDate(std::string_view text)
{
    text = TrimSpace(text);
    if (text.empty() || text.size() > 64)
        return std::nullopt;
    std::string copy(text);
    // The IMF fixdate, then the obsolete RFC 850 and asctime forms that recipients must read.
    for (const char* format :
         {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
        struct tm tm {};
        const char* end = strptime(copy.c_str(), format, &tm);
        if (end != nullptr && *end == '\0')
            return timegm(&tm);
    }
    return std::nullopt;
}

size_t FormatHttpDate(time_t time, char* out)
{
    struct tm gmt;
    gmtime_r(&time, &gmt);
    return strftime(out, 30, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
}

void AddFileCondition(FileConditions& conditions, std::string_view name, std::string_view value)
{
    auto is = [name](std::string_view other) {
        return name.size() == other.size() &&
               strncasecmp(name.data(), other.data(), name.size()) == 0;
    };
    auto add_to_list = [value](std::string& list) {
        if (!list.empty())
            list += ',';
        list += value;
    };
    if (is("Range"))
        conditions.range = value;
    else if (is("If-Range"))
        conditions.if_range = value;
    else if (is("If-Match"))
        add_to_list(conditions.if_match);
    else if (is("If-None-Match"))
        add_to_list(conditions.if_none_match);
    else if (is("If-Modified-Since"))
        conditions.if_modified_since = value;
    else if (is("If-Unmodified-Since"))
        conditions.if_unmodified_since = value;
}

FileAnswer AnswerFileRequest(const StaticFile& file, const FileConditions& conditions)
{
    FileAnswer answer;
    const auto size = static_cast<uint64_t>(file.size);
    // Most requests of a run are for files of a few modification times: the last one's text is
    // kept.
    static time_t modified_at = -1;
    static char modified[32];
    static size_t modified_length = 0;
    if (file.mtime != modified_at) {
        modified_length = FormatHttpDate(file.mtime, modified);
        modified_at = file.mtime;
    }
    std::string_view last_modified(modified, modified_length);
    // The tag nginx gives a file: its modification time and size in hexadecimal.
    char tag[40];
    auto tag_end =
        fmt::format_to_n(tag, sizeof tag, "\"{:x}-{:x}\"", static_cast<uint64_t>(file.mtime), size);
    std::string_view etag(tag, tag_end.size);
    answer.headers.reserve(256);
    auto validators = [&] {
        fmt::format_to(std::back_inserter(answer.headers), "Last-Modified: {}\r\nETag: {}\r\n",
                       last_modified, etag);
    };

    std::optional<time_t> since;
    if (!conditions.if_match.empty()) {
        if (!TagListMatches(conditions.if_match, etag, false)) {
            answer.status = 412;
            return answer;
        }
    } else if (!conditions.if_unmodified_since.empty() &&
               (since = ParseHttpDate(conditions.if_unmodified_since)) && file.mtime > *since) {
        answer.status = 412;
        return answer;
    }
    bool not_modified = false;
    if (!conditions.if_none_match.empty())
        not_modified = TagListMatches(conditions.if_none_match, etag, true);
    else if (!conditions.if_modified_since.empty())
        not_modified =
            (since = ParseHttpDate(conditions.if_modified_since)) && file.mtime <= *since;
    if (not_modified) {
        answer.status = 304;
        validators();
        return answer;
    }

    ByteRange range{};
    RangeSet set = RangeSet::kIgnored;
    if (!conditions.range.empty()) {
        bool fresh = true;
        std::string_view if_range = TrimSpace(conditions.if_range);
        if (!if_range.empty()) {
            // A tag must match strongly; a date must be the file's own modification time.
            if (if_range.front() == '"' || if_range.substr(0, 2) == "W/") {
                fresh = if_range == etag;
            } else {
                since = ParseHttpDate(if_range);
                fresh = since && *since == file.mtime;
            }
        }
        if (fresh)
            set = ParseRange(conditions.range, size, range);
    }
    if (set == RangeSet::kUnsatisfiable) {
        answer.status = 416;
        fmt::format_to(std::back_inserter(answer.headers), "Content-Range: bytes */{}\r\n", size);
        return answer;
    }
    fmt::format_to(std::back_inserter(answer.headers), "Content-Type: {}\r\n", file.content_type);
    if (set == RangeSet::kOne) {
        answer.status = 206;
        answer.offset = static_cast<off_t>(range.first);
        answer.length = static_cast<off_t>(range.last - range.first + 1);
        fmt::format_to(std::back_inserter(answer.headers),
                       "Content-Length: {}\r\nContent-Range: bytes {}-{}/{}\r\n", answer.length,
                       range.first, range.last, size);
    } else {
        answer.length = file.size;
        fmt::format_to(std::back_inserter(answer.headers), "Content-Length: {}\r\n", size);
    }
    validators();
    answer.headers += "Accept-Ranges: bytes\r\n";
    return answer;
}

bool DecodePath(std::string_view raw, std::string& out)
{
    out.clear();
    for (size_t i = 0; i < raw.size(); i++) {
        if (raw[i] != '%') {
            out += raw[i];
            continue;
        }
        if (i + 2 >= raw.size())
            return false;
        int hi = HexValue(raw[i + 1]), lo = HexValue(raw[i + 2]);
        if (hi < 0 || lo < 0)
            return false;
        char c = static_cast<char>(hi * 16 + lo);
        if (c == '\0')
            return false;
        out += c;
        i += 2;
    }
    return true;
}

bool NormalizePath(std::string_view path, std::string& out)
{
    out.clear();
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/')
            i++;
        size_t end = path.find('/', i);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view segment = path.substr(i, end - i);
        i = end;
        if (segment.empty() || segment == ".")
            continue;
        if (segment == "..") {
            if (out.empty())
                return false;
            out.resize(out.rfind('/'));
            continue;
        }
        out += '/';
        out += segment;
    }
    if (out.empty())
        out.push_back('/');
    return true;
}

std::string_view ContentTypeFor(std::string_view path)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes{{
        {"html", "text/html"},        {"htm", "text/html"},       {"txt", "text/plain"},
        {"css", "text/css"},          {"js", "text/javascript"},  {"json", "application/json"},
        {"xml", "application/xml"},   {"png", "image/png"},       {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},       {"gif", "image/gif"},       {"svg", "image/svg+xml"},
        {"ico", "image/x-icon"},      {"webp", "image/webp"},     {"pdf", "application/pdf"},
        {"wasm", "application/wasm"}, {"woff2", "font/woff2"},    {"mp4", "video/mp4"},
        {"zip", "application/zip"},   {"gz", "application/gzip"},
    }};
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        std::string_view suffix = path.substr(dot + 1);
        for (const auto& [ext, type] : kTypes)
            if (suffix.size() == ext.size() &&
                strncasecmp(suffix.data(), ext.data(), ext.size()) == 0)
                return type;
    }
    return "application/octet-stream";
}

namespace {

// --- Opening below the root

// The document root, held open so that each file is opened relative to it: one per process,
// for the last root asked for (a worker serves one). O_PATH asks for no read permission on the
// folder, only the search permission a lookup through it needs anyway.
struct HeldRoot {
    std::string path;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
};

HeldRoot held_root;

// Whether openat2() is known to be missing (a kernel before 5.6, or a sandbox that refuses
// system calls it does not know): every lookup then takes the path of CheckedOpen.
bool openat2_missing = false;

// The root's descriptor, opened on first use and again when root names another folder than the
// one held; -1 (errno set) when it cannot be opened.
int RootDescriptor(const std::string& root)
{
    if (held_root.fd >= 0 && held_root.path == root)
        return held_root.fd;
    if (held_root.fd >= 0)
        close(held_root.fd);
    held_root.fd = -1;
    int fd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (fd < 0)
        return -1;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    held_root = {root, fd, st.st_dev, st.st_ino};
    return fd;
}

// Whether the root's path still names the folder held open. A root that was removed and made
// again (a document root rebuilt while the server runs) is served from its new folder, as a
// lookup by path would. This is asked only when a file was not found, so it costs nothing on
// the requests that find theirs; a root moved away whole, not removed, keeps being served from
// where it went until a file is missing there.
bool HeldRootIsCurrent(const std::string& root)
{
    struct stat st;
    return stat(root.c_str(), &st) == 0 && st.st_dev == held_root.dev && st.st_ino == held_root.ino;
}

constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Opens root + path by its name and then asks the kernel where the descriptor lies, for the
// lookups that openat2() cannot settle: where it is missing, and where a symbolic link leaves
// the root on its way, which may still end below it (an absolute link to a file of the root,
// or "../root/x"). A descriptor of a file outside the root is closed and -1 returned with
// errno EXDEV.
int CheckedOpen(const std::string& root, const std::string& path)
{
    std::string full = root + path;
    int fd = open(full.c_str(), kOpenFlags);
    if (fd < 0)
        return -1;
    struct stat st;
    char real[PATH_MAX];
    std::string link = fmt::format("/proc/self/fd/{}", fd);
    ssize_t n = readlink(link.c_str(), real, sizeof real - 1);
    // What was opened must lie below the root, or be the root itself (a folder).
    bool below = n > 0 && static_cast<size_t>(n) >= root.size() &&
                 std::string_view(real, root.size()) == root &&
                 (static_cast<size_t>(n) == root.size() ? fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)
                                                        : real[root.size()] == '/');
    if (!below) {
        close(fd);
        errno = EXDEV;
        return -1;
    }
    return fd;
}

// Opens path (normalized, beginning with "/") below root: the descriptor, or -1 with errno
// (EXDEV for a file that lies outside the root).
int OpenBelowRoot(const std::string& root, const std::string& path)
{
#ifdef SYS_openat2
    if (!openat2_missing) {
        int root_fd = RootDescriptor(root);
        if (root_fd < 0)
            return -1;
        // RESOLVE_BENEATH refuses any step of the lookup that would leave the root ("..", an
        // absolute symbolic link); the magic links of /proc are refused too, as they lead
        // anywhere.
        open_how how{};
        how.flags = static_cast<uint64_t>(kOpenFlags);
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        const char* relative = path.size() > 1 ? path.c_str() + 1 : ".";
        // EAGAIN: a rename or mount raced the lookup, and the kernel asks for another try; a
        // few are made before the lookup by name settles it.
        bool root_checked = false;
        for (int attempt = 0; attempt < 4; attempt++) {
            long fd = syscall(SYS_openat2, root_fd, relative, &how, sizeof how);
            if (fd >= 0)
                return static_cast<int>(fd);
            if (errno == EINTR || errno == EAGAIN)
                continue;
            if (errno == ENOENT && !root_checked) {
                root_checked = true;
                if (HeldRootIsCurrent(root)) {
                    errno = ENOENT;
                    return -1;
                }
                held_root.path.clear();
                if ((root_fd = RootDescriptor(root)) < 0)
                    return -1;
                continue;
            }
            if (errno == ENOSYS)
                openat2_missing = true;
            else if (errno != EXDEV && errno != ELOOP)
                return -1;
            break;  // a link left the root or was magic: settled by where the file lies
        }
    }
#endif
    return CheckedOpen(root, path);
}

}  // namespace

void ReleaseFile(const StaticFile& file)
{
    if (!file.shared && file.fd >= 0)
        close(file.fd);
}

void OpenFiles::Clear()
{
    for (Entry& e : entries_)
        close(e.file.fd);
    entries_.clear();
}

const StaticFile* OpenFiles::Find(const std::string& root, std::string_view path) const
{
    if (entries_.empty() || root != root_)
        return nullptr;
    for (const Entry& e : entries_)
        if (e.path == path)
            return &e.file;
    return nullptr;
}

void OpenFiles::Keep(const std::string& root, std::string path, StaticFile& file)
{
    if (root != root_) {
        Clear();
        root_ = root;
    }
    if (entries_.size() >= kMaxFiles || static_cast<uint64_t>(file.size) > core::kCopiedFileSize)
        return;
    file.shared = true;
    entries_.push_back({std::move(path), file});
}

FileLookup OpenStaticFile(const std::string& root, std::string_view raw_path, StaticFile& out,
                          OpenFiles* files)
{
    std::string decoded, normal;
    if (!DecodePath(raw_path, decoded) || decoded.empty() || decoded[0] != '/')
        return FileLookup::kBadRequest;
    if (!NormalizePath(decoded, normal))
        return FileLookup::kForbidden;
    bool folder_form = decoded.back() == '/';
    if (files && !folder_form) {
        if (const StaticFile* held = files->Find(root, normal)) {
            out = *held;
            return FileLookup::kFound;
        }
    }
    int fd = OpenBelowRoot(root, normal);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG)
            return FileLookup::kNotFound;
        // Out of descriptors is the server's passing trouble, not the file's: worth a retry.
        if (errno == EMFILE || errno == ENFILE)
            return FileLookup::kUnavailable;
        return FileLookup::kForbidden;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        close(fd);
        return FileLookup::kForbidden;
    }
    if (S_ISDIR(st.st_mode) || folder_form) {
        close(fd);
        if (S_ISDIR(st.st_mode) && folder_form)
            return FileLookup::kForbidden;
        if (!S_ISDIR(st.st_mode))
            return FileLookup::kNotFound;  // a file named as a folder, as open() would say
        // The normal form, so that no "//" of the request makes the Location name another host.
        out.location = EscapePath(normal);
        if (out.location.back() != '/')
            out.location += '/';
        return FileLookup::kRedirect;
    }
    out.fd = fd;
    out.size = st.st_size;
    out.mtime = st.st_mtime;
    out.content_type = ContentTypeFor(normal);
    if (files)
        files->Keep(root, std::move(normal), out);
    return FileLookup::kFound;
}

}  // namespace quorvhost::http
