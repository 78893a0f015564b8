// quorvhost's HTTP connection over a socketpair, with a scripted module in place of quorvext.
// The input is one option byte, then what a client sends on one connection. The option byte is
// the size of the pieces the client writes, one piece per turn of the worker's event loop (0:
// all at once; at most 256 pieces, so a long input gets larger ones), so that heads and bodies
// arrive cut across reads; then the client's side is shut for writing, and the loop runs until
// the connection closes. The query string of a request to the script name picks what the module
// does (see Proc). The document root's two files have a fixed modification time, so that
// conditional requests can name their validators: /f is "6553f100-e", /dir/g "6553f100-1388",
// both last modified "Tue, 14 Nov 2023 22:13:20 GMT". Bodies may reach 64 KB, past what the host
// keeps in memory.
//
// Checked on every input: no memory error or undefined behaviour; the connection closes once the
// client has sent everything and read every answer (no client holds the worker); what the
// client receives is a run of well-formed HTTP/1.x answers (interim 100 Continue answers aside),
// one per request at most plus one error answer, each body exactly as long as its head says (a HEAD
// answer without a body), with nothing behind an answer that closes the connection. Only when the
// module failed or broke its own length in the middle of an answer may the stream end irregularly.
#include <fcntl.h>
#include <llhttp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/http/scripted_proc.h"
#include "host/isapi.h"
#include "isapi/bridge.h"
#include "quorvhost/core/event_loop.h"
#include "quorvhost/core/log.h"
#include "quorvhost/http/connection.h"

namespace {

using quorvfuzz::g_broke_answer;
using quorvfuzz::OpenSocketPair;
using quorvfuzz::Proc;

struct World {
    std::string docroot;
    quorvhost::http::Settings settings;
};

World& TheWorld()
{
    static World* w = [] {
        auto* world = new World;
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorvfuzz-http.XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        CHECK(mkdtemp(buf.data()) != nullptr);
        world->docroot = buf.data();
        std::filesystem::create_directories(world->docroot + "/dir");
        std::ofstream(world->docroot + "/f") << "a static file\n";
        std::ofstream(world->docroot + "/dir/g") << std::string(5000, 'g');
        const timespec modified[2] = {{1700000000, 0}, {1700000000, 0}};
        for (const char* name : {"/f", "/dir/g"})
            CHECK(utimensat(AT_FDCWD, (world->docroot + name).c_str(), modified, 0) == 0);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(TheWorld().docroot, ec);
        });
        quorvhost::http::Settings& s = world->settings;
        s.docroot = world->docroot;
        s.script_name = "/quorvext";
        s.server_software = "quorvhost-fuzz";
        s.server_name = "localhost";
        s.server_port = "8080";
        s.preload = 64;
        s.max_body = 64 * 1024;
        quorvhost::core::log::SetLevel(quorvhost::core::log::Level::kError);
        return world;
    }();
    return *w;
}

// The methods of the requests in the client's bytes, in order, as far as they parse: a request
// counts once its method has been read, as the host then knows whether it answers a HEAD, even
// when it refuses the rest (an HTTP/0.9 line, a head too long, a bad header).
std::vector<llhttp_method_t> RequestMethods(std::string_view input)
{
    struct Collect {
        static int OnMethodComplete(llhttp_t* p)
        {
            static_cast<std::vector<llhttp_method_t>*>(p->data)->push_back(
                static_cast<llhttp_method_t>(p->method));
            return 0;
        }
        static int OnHeadersComplete(llhttp_t* p)
        {
            // As the host does: an Upgrade request is an ordinary one, and more may follow.
            p->upgrade = 0;
            return 0;
        }
    };
    std::vector<llhttp_method_t> methods;
    llhttp_settings_t settings;
    llhttp_settings_init(&settings);
    settings.on_method_complete = &Collect::OnMethodComplete;
    settings.on_headers_complete = &Collect::OnHeadersComplete;
    llhttp_t parser;
    llhttp_init(&parser, HTTP_REQUEST, &settings);
    parser.data = &methods;
    llhttp_execute(&parser, input.data(), input.size());
    return methods;
}

// Reads the answers as a client would, skipping the body of an answer to HEAD. An interim
// answer (1xx) comes before the final one of its request and is not counted as an answer.
struct Answers {
    const std::vector<llhttp_method_t>* methods;
    size_t count = 0;
    size_t begun = 0;
    size_t interim = 0;

    static int OnMessageBegin(llhttp_t* p)
    {
        static_cast<Answers*>(p->data)->begun++;
        return 0;
    }
    static int OnHeadersComplete(llhttp_t* p)
    {
        auto* a = static_cast<Answers*>(p->data);
        CHECK(p->status_code >= 100 && p->status_code <= 599);
        if (p->status_code < 200) {
            a->interim++;
            return 0;
        }
        const size_t i = a->begun - a->interim - 1;
        // 1: the answer has no body.
        return i < a->methods->size() && (*a->methods)[i] == HTTP_HEAD ? 1 : 0;
    }
    static int OnMessageComplete(llhttp_t* p)
    {
        if (p->status_code >= 200)
            static_cast<Answers*>(p->data)->count++;
        return 0;
    }
};

void CheckAnswers(std::string_view input, std::string_view output, bool broken)
{
    const std::vector<llhttp_method_t> methods = RequestMethods(input);
    Answers answers{&methods};
    llhttp_settings_t settings;
    llhttp_settings_init(&settings);
    settings.on_message_begin = &Answers::OnMessageBegin;
    settings.on_headers_complete = &Answers::OnHeadersComplete;
    settings.on_message_complete = &Answers::OnMessageComplete;
    llhttp_t parser;
    llhttp_init(&parser, HTTP_RESPONSE, &settings);
    parser.data = &answers;
    llhttp_errno_t err = llhttp_execute(&parser, output.data(), output.size());
    if (err == HPE_OK)
        err = llhttp_finish(&parser);
    // After a module broke its own length the stream is not checked for framing: the answer is
    // cut short, or its surplus bytes are dropped, and the connection closes.
    if (err != HPE_OK && !broken) {
        std::fprintf(
            stderr, "answer stream refused (%s: %s) at byte %zu of %zu:\n%.*s\n",
            llhttp_errno_name(err), llhttp_get_error_reason(&parser),
            size_t(llhttp_get_error_pos(&parser) ? llhttp_get_error_pos(&parser) - output.data()
                                                 : 0),
            output.size(), int(output.size()), output.data());
        CHECK(!"well-formed answers");
    }
    CHECK(answers.count <= methods.size() + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    World& world = TheWorld();
    if (size == 0)
        return 0;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    size_t piece = input.size();
    if (data[0] != 0)
        piece = std::max<size_t>(data[0], (input.size() + 255) / 256);
    int fds[2];
    OpenSocketPair(fds);
    const int client = fds[0];
    size_t sent = 0;
    bool shut = false;

    std::string output;
    bool eof = false;
    bool released = false;
    bool broken = false;
    {
        // The loop owns the connection, and the connection refers to the server: the loop goes
        // first.
        auto loop = std::make_unique<quorvhost::core::EventLoop>();
        CHECK(loop->ok());
        isapi::Bridge bridge(&Proc);
        quorvhost::http::Server server{*loop, world.settings, bridge};
        sockaddr_storage peer{};
        peer.ss_family = AF_UNIX;
        CHECK(quorvhost::http::StartConnection(server, fds[1], peer) != nullptr);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!released && std::chrono::steady_clock::now() < deadline) {
            // The next piece, until the connection stops taking them (it may close first).
            if (!shut && sent < input.size()) {
                ssize_t n = send(client, input.data() + sent, std::min(piece, input.size() - sent),
                                 MSG_NOSIGNAL);
                if (n > 0)
                    sent += size_t(n);
                else if (errno != EAGAIN)
                    sent = input.size();
            }
            if (!shut && sent == input.size()) {
                shutdown(client, SHUT_WR);
                shut = true;
            }
            loop->RunOnce(shut ? 1 : 0);
            broken = broken || g_broke_answer;
            char buf[65536];
            for (;;) {
                ssize_t n = read(client, buf, sizeof buf);
                if (n > 0) {
                    CHECK(!eof);
                    output.append(buf, size_t(n));
                    continue;
                }
                // A connection closed with bytes of the client's still unread ends in a reset
                // (as over TCP), once the bytes sent before it have been read.
                if (n == 0 || (n < 0 && errno == ECONNRESET))
                    eof = true;
                break;
            }
            released = loop->connection_count() == 0;
        }
        loop.reset();
    }
    close(client);
    g_broke_answer = false;
    // The client sent all it had and read every answer: the connection must be gone.
    CHECK(eof && released);
    CheckAnswers(input.substr(0, sent), output, broken);
    return 0;
}
