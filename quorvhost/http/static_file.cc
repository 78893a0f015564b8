#include "quorvhost/http/static_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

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

}  // namespace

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

FileLookup OpenStaticFile(const std::string& root, std::string_view raw_path, StaticFile& out)
{
    std::string decoded, normal;
    if (!DecodePath(raw_path, decoded) || decoded.empty() || decoded[0] != '/')
        return FileLookup::kBadRequest;
    if (!NormalizePath(decoded, normal))
        return FileLookup::kForbidden;
    std::string full = root + normal;
    int fd = open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG)
            return FileLookup::kNotFound;
        return FileLookup::kForbidden;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return FileLookup::kForbidden;
    }
    // The path may pass through a symbolic link; what was opened must still lie below the root.
    char real[PATH_MAX];
    std::string link = fmt::format("/proc/self/fd/{}", fd);
    ssize_t n = readlink(link.c_str(), real, sizeof real - 1);
    if (n <= 0 || static_cast<size_t>(n) <= root.size() ||
        std::string_view(real, root.size()) != root || real[root.size()] != '/') {
        close(fd);
        return FileLookup::kForbidden;
    }
    out.fd = fd;
    out.size = st.st_size;
    out.content_type = ContentTypeFor(normal);
    return FileLookup::kFound;
}

}  // namespace quorvhost::http
