// Files below the document root, answered for every GET or HEAD that is not the module's path:
// finding and opening them, and the answer a request's validators and Range ask for.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvhost::http {

class OpenFiles;

enum class FileLookup { kFound, kNotFound, kForbidden, kBadRequest, kRedirect, kUnavailable };

struct StaticFile {
    int fd = -1;
    bool shared = false;  // fd belongs to an OpenFiles, which closes it: the caller must not
    off_t size = 0;
    time_t mtime = 0;
    std::string_view content_type;
    std::string location;  // kRedirect: the folder's path with its "/", escaped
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
// named with its trailing "/", anything but a regular file or a folder, or a file the server
// may not read; kNotFound when absent; kRedirect for a folder named without its trailing "/"
// (out.location is then set); kUnavailable when the process is out of descriptors. The root is
// held open (one per process, the last one asked for) and each file is opened relative to it.
// With `files`, a small regular file found (one the answer copies at once, kCopiedFileSize) is
// kept there and handed out shared, and a later lookup of the same path takes it from there.
FileLookup OpenStaticFile(const std::string& root, std::string_view raw_path, StaticFile& out,
                          OpenFiles* files = nullptr);

// The files found during one batch of events, held open until the batch ends, so that the
// requests of a batch that ask for the same file cost one open and one stat between them. The
// files are opened after every request of the batch has arrived, so none is answered from a
// file older than itself; a file changed while the batch runs is seen by the next one.
class OpenFiles {
public:
    OpenFiles() = default;
    ~OpenFiles() { Clear(); }
    OpenFiles(const OpenFiles&) = delete;
    OpenFiles& operator=(const OpenFiles&) = delete;

    // Closes every file held; called at the end of each batch.
    void Clear();

private:
    friend FileLookup OpenStaticFile(const std::string&, std::string_view, StaticFile&, OpenFiles*);
    struct Entry {
        std::string path;  // normalized, below the root
        StaticFile file;
    };
    // A batch holds at most a few hundred events; past this many different files a batch's
    // further ones are opened as if there were no cache, so the descriptors held stay few.
    static constexpr size_t kMaxFiles = 16;
    const StaticFile* Find(const std::string& root, std::string_view path) const;
    void Keep(const std::string& root, std::string path, StaticFile& file);

    std::string root_;
    std::vector<Entry> entries_;
};

// Closes the file's descriptor, unless an OpenFiles holds it (shared).
void ReleaseFile(const StaticFile& file);

// Reads an HTTP-date (the IMF fixdate and the two obsolete forms); nullopt when it is none.
std::optional<time_t> ParseHttpDate(std::string_view text);

// Writes time as an IMF fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") into out (30 bytes at
// least); returns its length.
size_t FormatHttpDate(time_t time, char* out);

// The request headers that decide a file's answer, each as sent ("" when absent; repeated
// list headers joined with ",").
struct FileConditions {
    std::string_view range;
    std::string_view if_range;
    std::string if_match;
    std::string if_none_match;
    std::string_view if_modified_since;
    std::string_view if_unmodified_since;
};

// Takes a request header into conditions when it is one of theirs (names without case).
void AddFileCondition(FileConditions& conditions, std::string_view name, std::string_view value);

// What to answer for a file: the status (200, 206, 304, 412 or 416), the header lines that
// describe the file (each ending in CRLF; Content-Length included for 200 and 206), and the
// part of the file that makes the body of a 200 or 206.
struct FileAnswer {
    int status = 200;
    std::string headers;
    off_t offset = 0;
    off_t length = 0;
};

// Decides the answer to a GET or HEAD of file from the conditions, in the order of RFC 9110
// section 13.2.2: If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since, then Range
// with If-Range. A range set of several satisfiable ranges is answered with the whole file.
FileAnswer AnswerFileRequest(const StaticFile& file, const FileConditions& conditions);

}  // namespace quorvhost::http
