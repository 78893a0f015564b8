/*
 * Runs extension requests in forked children and carries the results back to the test. Within a
 * child, LoadModule opens the module, ControlBlock fills an EXTENSION_CONTROL_BLOCK, and the
 * module calls back into four static functions that find their request and response through
 * ConnID. RunScenario flattens the recorded responses with Serialize, sends them over a pipe and
 * rebuilds them with Deserialize in the parent. InChild and InChildren send no responses back;
 * there the exit status alone tells the parent how the child fared. The parent waits through
 * WaitChild, which bounds how long a stuck child can hold up the test.
 */
#include "fake_host.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef QUORVEXT_MODULE_PATH
#error "QUORVEXT_MODULE_PATH names the built module"
#endif

namespace quorvtest {

// The extern declaration in the header gives this const array external linkage; without it the
// definition would be local to this translation unit. The text closes the pre element that
// PageHead leaves open.
const char kTrailer[] = "\n</pre>\n</body></html>\n";

namespace {

// RunScenario applies this limit to reading the report and WaitChild then starts a fresh one, so a
// silent child can hold a scenario for up to two of these periods.
constexpr auto kChildDeadline = std::chrono::seconds(60);

// Per-request state behind ConnID. It only points at the request and response, so both must
// outlive it; ControlBlock::State keeps all three together.
struct Exchange {
    Request* request;
    Response* response;
    size_t body_offset = 0;  // next body byte ReadClient delivers
    int read_calls = 0;
    int header_calls = 0;
};

// The cast is valid only for a ConnID set by the ControlBlock constructor, which stores the
// address of its Exchange there.
Exchange* Of(HCONN conn)
{
    return static_cast<Exchange*>(conn);
}

// An entry in vars wins over the built-in values, even when it holds an empty optional: that is
// how a test makes REMOTE_ADDR unknown. An unlisted name also yields nullopt, which
// GetServerVariable turns into FALSE.
std::optional<std::string> VariableValue(const Request& request, const std::string& name)
{
    auto it = request.vars.find(name);
    if (it != request.vars.end())
        return it->second;
    if (name == "SERVER_SOFTWARE")
        return std::string("FakeHost/1.0");
    if (name == "SCRIPT_NAME")
        return std::string("/quorvext");
    if (name == "REMOTE_ADDR")
        return std::string("127.0.0.1");
    if (name == "ALL_HTTP")
        return request.all_http;
    if (name == "REQUEST_METHOD")
        return request.method;
    if (name == "QUERY_STRING")
        return request.query;
    return std::nullopt;
}

BOOL GetServerVariable(HCONN conn, char* name, void* buffer, DWORD* size)
{
    Exchange* ex = Of(conn);
    // Recorded before the lookup, so names the host does not know, and calls that fail for lack of
    // room, show up in var_names too.
    ex->response->var_names.push_back(name);
    auto value = VariableValue(*ex->request, name);
    if (!value)
        return FALSE;
    // Like a real host: the value and its NUL must fit the size offered.
    if (value->size() + 1 > *size) {
        *size = static_cast<DWORD>(value->size() + 1);
        return FALSE;
    }
    std::memcpy(buffer, value->c_str(), value->size() + 1);
    *size = static_cast<DWORD>(value->size() + 1);
    return TRUE;
}

// Accepts the full amount each time and returns TRUE. Depending on keep_writes, the bytes go
// either to writes or to first_write and tail, never to both.
BOOL WriteClient(HCONN conn, void* buffer, DWORD* bytes, DWORD)
{
    Exchange* ex = Of(conn);
    Response* r = ex->response;
    r->bytes_written += *bytes;
    if (ex->request->keep_writes) {
        r->writes.emplace_back(static_cast<char*>(buffer), *bytes);
    } else {
        if (r->write_calls == 0)
            r->first_write.assign(static_cast<char*>(buffer), *bytes);
        // Append first, then cut from the front: with 200 bytes held, a write of 100 makes 300,
        // and the oldest 44 are dropped to leave 256.
        r->tail.append(static_cast<char*>(buffer), *bytes);
        if (r->tail.size() > Response::kTailSize)
            r->tail.erase(0, r->tail.size() - Response::kTailSize);
    }
    // Must follow the test for zero above, which picks out the first write.
    r->write_calls++;
    return TRUE;
}

// Delivers the body from body_offset on, limited by the asked size, by what is left and by the
// read_chunks entry for this call. With 6 bytes left and read_chunks {3}, an ask for 100 gets 3,
// the next gets the other 3, and a third gets TRUE with a size of 0.
BOOL ReadClient(HCONN conn, void* buffer, DWORD* size)
{
    Exchange* ex = Of(conn);
    ex->response->read_asks.push_back(*size);
    int call = ex->read_calls++;
    // A negative read_fail_from turns failure off. The call has already been counted and its size
    // recorded, so failing calls appear in read_asks as well.
    if (ex->request->read_fail_from >= 0 && call >= ex->request->read_fail_from) {
        *size = 0;
        return FALSE;
    }
    size_t left = ex->request->body.size() - ex->body_offset;
    size_t n = std::min<size_t>(*size, left);
    if (static_cast<size_t>(call) < ex->request->read_chunks.size())
        n = std::min<size_t>(n, ex->request->read_chunks[call]);
    std::memcpy(buffer, ex->request->body.data() + ex->body_offset, n);
    ex->body_offset += n;
    *size = static_cast<DWORD>(n);
    return TRUE;
}

// Records the call whatever its request code, reading data as NUL-terminated text when it is not
// null.
BOOL ServerSupportFunction(HCONN conn, DWORD request, void* buffer, DWORD* size, DWORD* data)
{
    Exchange* ex = Of(conn);
    HeaderCall call;
    call.request = request;
    call.status_null = buffer == nullptr;
    call.size = size ? *size : 0;
    if (data)
        call.text = reinterpret_cast<const char*>(data);
    ex->response->headers.push_back(call);
    // The counter starts at 0, so the default fail_header_call of -1 matches no call. The failing
    // call has been recorded above like the others.
    return ex->header_calls++ == ex->request->fail_header_call ? FALSE : TRUE;
}

// Changes the environment and may end the process, so it belongs in a forked child. The variable
// is set before dlopen so that code the module runs while loading sees it already.
Module LoadModule(const std::string& docroot)
{
    if (docroot.empty())
        unsetenv("QUORV_DOCROOT");
    else
        setenv("QUORV_DOCROOT", docroot.c_str(), 1);
    Module m;
    m.handle = dlopen(QUORVEXT_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!m.handle) {
        std::fprintf(stderr, "dlopen failed: %s\n", dlerror());
        std::fflush(stderr);
        // Ends the child without running the exit handlers inherited from the test program. The
        // distinct codes (3 and 4 here, 5 and 6 further down) reach the test through Describe.
        _exit(3);
    }
    m.proc = reinterpret_cast<PFN_HTTPEXTENSIONPROC>(dlsym(m.handle, "HttpExtensionProc"));
    m.version = reinterpret_cast<PFN_GETEXTENSIONVERSION>(dlsym(m.handle, "GetExtensionVersion"));
    m.reread = static_cast<int*>(dlsym(m.handle, "REREAD"));
    if (!m.proc || !m.version || !m.reread)
        _exit(4);
    // GetExtensionVersion is called once here, before any request reaches HttpExtensionProc.
    HSE_VERSION_INFO info{};
    m.version(&info);
    return m;
}

// Length-prefixed strings and numbers over the pipe from the child.
void PutNumber(std::string& out, uint64_t v)
{
    // Eight raw bytes in native order, which suffices because writer and reader are forks of one
    // program. PutText of "abc" therefore takes 11 bytes: the length 3, then the text.
    out.append(reinterpret_cast<char*>(&v), sizeof v);
}
void PutText(std::string& out, const std::string& s)
{
    PutNumber(out, s.size());
    out += s;
}

// Cursor over the report. Once ok turns false nothing sets it back, so callers may read several
// fields and check it afterwards. It holds a reference, so the string must outlive it.
struct Reader {
    const std::string& in;
    size_t pos = 0;
    bool ok = true;
    uint64_t Number()
    {
        uint64_t v = 0;
        if (pos + sizeof v > in.size()) {
            ok = false;
            return 0;
        }
        std::memcpy(&v, in.data() + pos, sizeof v);
        pos += sizeof v;
        return v;
    }
    std::string Text()
    {
        uint64_t n = Number();
        if (!ok || pos + n > in.size()) {
            ok = false;
            return {};
        }
        std::string s = in.substr(pos, n);
        pos += n;
        return s;
    }
};

// Field order here must match Deserialize exactly, since the format has no tags. The write
// counters, first_write and tail are not carried, so they can be read only in the process that ran
// Serve.
std::string Serialize(const std::vector<Response>& responses)
{
    std::string out;
    PutNumber(out, responses.size());
    for (const Response& r : responses) {
        PutNumber(out, r.status);
        PutNumber(out, r.headers.size());
        for (const HeaderCall& h : r.headers) {
            PutNumber(out, h.request);
            PutNumber(out, h.status_null);
            PutNumber(out, h.size);
            PutText(out, h.text);
        }
        PutNumber(out, r.writes.size());
        for (const std::string& w : r.writes)
            PutText(out, w);
        PutNumber(out, r.read_asks.size());
        for (uint32_t a : r.read_asks)
            PutNumber(out, a);
        PutNumber(out, r.var_names.size());
        for (const std::string& v : r.var_names)
            PutText(out, v);
    }
    return out;
}

std::vector<Response> Deserialize(const std::string& in, bool& ok)
{
    Reader rd{in};
    std::vector<Response> responses(rd.Number());
    for (Response& r : responses) {
        r.status = static_cast<uint32_t>(rd.Number());
        r.headers.resize(rd.Number());
        for (HeaderCall& h : r.headers) {
            h.request = static_cast<uint32_t>(rd.Number());
            h.status_null = rd.Number() != 0;
            h.size = static_cast<uint32_t>(rd.Number());
            h.text = rd.Text();
        }
        r.writes.resize(rd.Number());
        for (std::string& w : r.writes)
            w = rd.Text();
        r.read_asks.resize(rd.Number());
        for (uint32_t& a : r.read_asks)
            a = static_cast<uint32_t>(rd.Number());
        r.var_names.resize(rd.Number());
        for (std::string& v : r.var_names)
            v = rd.Text();
        if (!rd.ok)
            break;
    }
    // Leftover bytes count as an error too, which catches a mismatch between the two field orders.
    // Empty input fails at the first Number.
    ok = rd.ok && rd.pos == in.size();
    return responses;
}

// Waits for the child within the deadline; kills it when it overstays. Returns its wait status.
int WaitChild(pid_t pid)
{
    auto deadline = std::chrono::steady_clock::now() + kChildDeadline;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // This blocking wait reaps the killed child and fetches its status, which then
            // normally names the signal, so the caller's own check fails as well.
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "scenario child overstayed its deadline";
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return status;
}

std::string Describe(int status)
{
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("signal ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

}  // namespace

std::string Response::Body() const
{
    std::string all;
    for (const std::string& w : writes)
        all += w;
    return all;
}

std::string Response::HeaderText() const
{
    std::string all;
    for (const HeaderCall& h : headers)
        all += h.text;
    return all;
}

// Lives on the heap behind state_ and stays put: exchange points into this object and the control
// block points at exchange, so moving or copying a State would leave both pointing at the old one.
struct ControlBlock::State {
    Request request;
    Response response;
    Exchange exchange{&request, &response};
    std::vector<char> method_text, query_text;
    EXTENSION_CONTROL_BLOCK ecb{};
};

ControlBlock::ControlBlock(Request request) : state_(std::make_unique<State>())
{
    State& s = *state_;
    s.request = std::move(request);
    Request& r = s.request;
    // Separate NUL-terminated buffers give the module writable text. A handler that alters it
    // leaves request.method and request.query, which GetServerVariable reports, as they were.
    s.method_text.assign(r.method.begin(), r.method.end());
    s.query_text.assign(r.query.begin(), r.query.end());
    s.method_text.push_back('\0');
    s.query_text.push_back('\0');

    EXTENSION_CONTROL_BLOCK& ecb = s.ecb;
    ecb.cbSize = sizeof ecb;
    ecb.dwVersion = 0x00050000;
    ecb.ConnID = &s.exchange;
    ecb.lpszMethod = s.method_text.data();
    ecb.lpszQueryString = s.query_text.data();
    ecb.cbTotalBytes = r.total_bytes.value_or(static_cast<uint32_t>(r.body.size()));
    uint32_t available = r.available.value_or(static_cast<uint32_t>(r.body.size()));
    ecb.cbAvailable = available;
    // ReadClient continues where lpbData's share ends: for a body of 10 bytes with available set
    // to 4, the module sees 4 at once and reads the rest from byte 4.
    s.exchange.body_offset = available;
    ecb.lpbData = reinterpret_cast<unsigned char*>(r.body.data());
    ecb.lpszContentType = const_cast<char*>("application/x-www-form-urlencoded");
    ecb.GetServerVariable = GetServerVariable;
    ecb.WriteClient = WriteClient;
    ecb.ReadClient = ReadClient;
    ecb.ServerSupportFunction = ServerSupportFunction;
}

ControlBlock::~ControlBlock() = default;

EXTENSION_CONTROL_BLOCK* ControlBlock::get()
{
    return &state_->ecb;
}

Response& ControlBlock::response()
{
    return state_->response;
}

// The before hook runs ahead of building the block. The response is returned as a copy because the
// block, which owns the recorded one, goes away on return.
Response Serve(Module& module, Request request)
{
    if (request.before)
        request.before(module);
    ControlBlock block(std::move(request));
    block.response().status = module.proc(block.get());
    return block.response();
}

std::vector<Response> RunScenario(const std::string& docroot, std::vector<Request> requests)
{
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return {};
    }
    // Empties the stdio buffers before forking; otherwise the child would inherit pending output
    // and its own flush could print it a second time.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        Module module = LoadModule(docroot);
        std::vector<Response> responses;
        // Moving from requests affects only the child's copy of the vector. All of them go through
        // one loaded module, so state it keeps carries over from one request to the next.
        for (Request& r : requests)
            responses.push_back(Serve(module, std::move(r)));
        std::string out = Serialize(responses);
        for (size_t done = 0; done < out.size();) {
            ssize_t n = write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0)
                _exit(5);
            done += static_cast<size_t>(n);
        }
        _exit(0);
    }
    // While the parent held a write end, read would never report end of file after the child
    // exits.
    close(fds[1]);
    std::string in;
    char chunk[65536];
    auto deadline = std::chrono::steady_clock::now() + kChildDeadline;
    for (;;) {
        // The short poll timeout lets the deadline be checked while the child is silent.
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) == 0) {
            if (std::chrono::steady_clock::now() > deadline)
                break;
            continue;
        }
        ssize_t n = read(fds[0], chunk, sizeof chunk);
        if (n <= 0)
            break;
        in.append(chunk, static_cast<size_t>(n));
    }
    close(fds[0]);
    // Waiting comes after reading on purpose: a report larger than the pipe's capacity would block
    // the child in write, and it could not exit before being drained.
    int status = WaitChild(pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "scenario child ended with " << Describe(status);
        return {};
    }
    bool ok = false;
    std::vector<Response> responses = Deserialize(in, ok);
    if (!ok) {
        ADD_FAILURE() << "scenario child sent a garbled report";
        return {};
    }
    return responses;
}

void InChild(const std::string& docroot, const std::function<void(Module&)>& fn)
{
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        Module module = LoadModule(docroot);
        fn(module);
        // _exit does not flush stdio, so without this the text of the child's failures could be
        // lost.
        std::fflush(nullptr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = WaitChild(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "child ended with " << Describe(status);
}

void InChildren(const std::string& docroot, int n, const std::function<void(Module&, int)>& fn)
{
    // Each child reports on `ready` once it has loaded the module, then waits until `go` is
    // closed, so that all of them start their work together.
    int ready[2], go[2];
    if (pipe(ready) != 0 || pipe(go) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    std::fflush(nullptr);
    std::vector<pid_t> pids;
    for (int i = 0; i < n; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            // The child must drop its own copy of the write end, or the read on go below would
            // wait for an end of file that it is itself holding back.
            close(go[1]);
            Module module = LoadModule(docroot);
            char c = 'r';
            if (write(ready[1], &c, 1) != 1)
                _exit(6);
            close(ready[1]);
            while (read(go[0], &c, 1) < 0 && errno == EINTR) {
            }
            close(go[0]);
            fn(module, i);
            std::fflush(nullptr);
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        }
        if (pid < 0) {
            // Children already forked still get their start signal and are waited for below; only
            // the remaining ones are skipped.
            ADD_FAILURE() << "fork: " << std::strerror(errno);
            break;
        }
        pids.push_back(pid);
    }
    // With the parent's copy closed, the children alone hold ready open, so the loop below ends
    // even if one dies without sending its byte.
    close(ready[1]);
    close(go[0]);
    // A child that dies before it is ready closes its end too, so this never waits forever.
    char c;
    for (size_t got = 0; got < pids.size() && read(ready[0], &c, 1) == 1;)
        got++;
    close(ready[0]);
    // Closing the last write end wakes all children at once; no byte is ever sent on this pipe.
    close(go[1]);
    for (pid_t pid : pids) {
        int status = WaitChild(pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "child ended with " << Describe(status);
    }
}

std::string CookieLine(const std::string& value)
{
    return "HTTP_COOKIE: my_cookie=" + value + "\n";
}

std::string PageHead(const std::string& query, const std::string& remote,
                     const std::string& software, const std::string& script)
{
    return "<html>\n<head><title>Quorvalen Dynamic GET & POST Test</title></head>\n<body>\n"
           "<p>SERVER_SOFTWARE = " +
           software + "\n<p>REMOTE_ADDR = " + remote + "\n<p>SCRIPT_NAME = " + script +
           "\n<p>QUERY_STRING = " + query + "\n<pre>\n";
}

}  // namespace quorvtest
