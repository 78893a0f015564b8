// A host for the extension module inside a test: it loads quorvext.so in a fresh child process
// per scenario (so every scenario starts with the module's context as at load), builds a control
// block for each request, serves the four callbacks, and records every call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/isapi.h"

namespace quorvtest {

struct Module;

// One request as the host hands it over.
struct Request {
    std::string method = "GET";
    std::string query;
    // Request headers as the host reports them in ALL_HTTP ("HTTP_NAME: value\n" lines); the
    // helper Cookie() builds the usual line.
    std::string all_http;
    std::string body;
    // Bytes of the body handed over with the request (lpbData); the rest comes via ReadClient.
    // Unset: the whole body.
    std::optional<uint32_t> available;
    // Overrides cbTotalBytes (to announce more than the body holds, say).
    std::optional<uint32_t> total_bytes;
    // Sizes that successive ReadClient calls deliver at most (the rest of the body after them).
    std::vector<uint32_t> read_chunks;
    // ReadClient answers FALSE from this call on (0 = the first call).
    int read_fail_from = -1;
    // Server variables, over the defaults (SERVER_SOFTWARE, SCRIPT_NAME, REMOTE_ADDR); an empty
    // optional makes the variable unknown.
    std::map<std::string, std::optional<std::string>> vars;
    // The header call with this index (0 = the first of the request) answers FALSE.
    int fail_header_call = -1;
    // false: WriteClient bytes are only counted (Response::bytes_written); the first write and
    // the last bytes are kept, for answers too large to hold.
    bool keep_writes = true;
    // Runs in the child right before the request (to change files, set REREAD, ...).
    std::function<void(Module&)> before;
};

struct HeaderCall {
    uint32_t request = 0;
    bool status_null = true;
    uint32_t size = 0;  // the length the module passed
    std::string text;   // the header text
};

struct Response {
    uint32_t status = 0;
    std::vector<HeaderCall> headers;
    std::vector<std::string> writes;  // each WriteClient call's bytes (when kept)
    uint64_t bytes_written = 0;       // the bytes of every WriteClient call
    uint64_t write_calls = 0;
    // When the writes are not kept: the first write and the last kTailSize bytes written.
    static constexpr size_t kTailSize = 256;
    std::string first_write, tail;
    std::vector<uint32_t> read_asks;     // each ReadClient call's asked size
    std::vector<std::string> var_names;  // each GetServerVariable name, in call order
    std::string Body() const;            // every write joined
    std::string HeaderText() const;      // every header text joined
};

// What the test sees of the loaded module inside the child.
struct Module {
    void* handle = nullptr;
    int* reread = nullptr;
    PFN_HTTPEXTENSIONPROC proc = nullptr;
    PFN_GETEXTENSIONVERSION version = nullptr;
};

// Runs the requests one after the other in a fresh child process that loads the module with
// QUORV_DOCROOT set to docroot (unset when docroot is empty), and returns their responses.
// A child that crashes or hangs fails the calling test and yields no responses.
std::vector<Response> RunScenario(const std::string& docroot, std::vector<Request> requests);

// Runs fn in a fresh child process with the module loaded (for checks that need more than a list
// of requests); fn's gtest failures are reported by the child, and a failing or crashing child
// fails the calling test.
void InChild(const std::string& docroot, const std::function<void(Module&)>& fn);

// Runs fn(module, i) for i from 0 to n - 1 in n child processes at once, each with the module
// loaded; every child has loaded the module before any of them starts fn. A failing, crashing or
// overstaying child fails the calling test.
void InChildren(const std::string& docroot, int n, const std::function<void(Module&, int)>& fn);

// Serves one request through an already loaded module (for use inside InChild).
Response Serve(Module& module, Request request);

// A control block whose callbacks serve `request` and record into response() as Serve does, for
// unit tests that call a handler of the module directly.
class ControlBlock {
public:
    explicit ControlBlock(Request request);
    ~ControlBlock();
    ControlBlock(const ControlBlock&) = delete;
    ControlBlock& operator=(const ControlBlock&) = delete;
    EXTENSION_CONTROL_BLOCK* get();
    Response& response();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// "HTTP_COOKIE: my_cookie=<value>\n".
std::string CookieLine(const std::string& value);

// The page head the module writes for the defaults of Request.
std::string PageHead(const std::string& query, const std::string& remote = "127.0.0.1",
                     const std::string& software = "FakeHost/1.0",
                     const std::string& script = "/quorvext");

extern const char kTrailer[];

}  // namespace quorvtest
