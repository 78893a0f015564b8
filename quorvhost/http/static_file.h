// Files below the document root, answered for every GET or HEAD that is not the module's path.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace quorvhost::http {

enum class FileLookup { kFound, kNotFound, kForbidden, kBadRequest };

struct StaticFile {
    int fd = -1;
    off_t size = 0;
    std::string_view content_type;
};

// Decodes %XX escapes of a request path. false for a bad escape or an encoded NUL.
bool DecodePath(std::string_view raw, std::string& out);

// Resolves "." and ".." segments and collapses repeated "/" of a path that begins with "/".
// false when ".." would climb above the first segment.
bool NormalizePath(std::string_view path, std::string& out);

// The Content-Type for a file name by its suffix; application/octet-stream when unknown.
std::string_view ContentTypeFor(std::string_view path);

// Opens the file a raw request path names below root (absolute, without symbolic links):
// kForbidden for a path that leaves the root (by ".." or through a symbolic link), a folder
// or anything but a regular file, or a file the server may not read; kNotFound when absent.
FileLookup OpenStaticFile(const std::string& root, std::string_view raw_path, StaticFile& out);

}  // namespace quorvhost::http
