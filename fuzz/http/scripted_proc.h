// What the connection targets (http, fastcgi_conn) share: the scripted module, HttpExtensionProc's
// doings picked by the query string, so that a connection meets every odd answer a module can
// give; and the socket pair that carries the fuzzer's input to the connection.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "host/isapi.h"

namespace quorvfuzz {

inline void SetNonBlocking(int fd)
{
    CHECK(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == 0);
}

// A non-blocking socket pair: fds[0] is the peer's end, fds[1] the connection's. Room for every
// input and every answer, so that neither side waits inside a module call.
inline void OpenSocketPair(int fds[2])
{
    CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
    int room = 1 << 20;
    for (int i = 0; i < 2; i++) {
        setsockopt(fds[i], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        setsockopt(fds[i], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        SetNonBlocking(fds[i]);
    }
}

// The socket pair with the whole input sent by the peer, whose end is then shut for writing.
inline void OpenFedSocketPair(std::string_view input, int fds[2])
{
    OpenSocketPair(fds);
    for (size_t done = 0; done < input.size();) {
        ssize_t n = write(fds[0], input.data() + done, input.size() - done);
        CHECK(n > 0);
        done += size_t(n);
    }
    CHECK(shutdown(fds[0], SHUT_WR) == 0);
}

inline bool Header(EXTENSION_CONTROL_BLOCK* ecb, const std::string& text,
                   const char* status = nullptr)
{
    DWORD len = static_cast<DWORD>(text.size());
    return ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER,
                                      const_cast<char*>(status), &len,
                                      reinterpret_cast<DWORD*>(const_cast<char*>(text.c_str())));
}

inline void Write(EXTENSION_CONTROL_BLOCK* ecb, const std::string& data)
{
    DWORD n = static_cast<DWORD>(data.size());
    ecb->WriteClient(ecb->ConnID, const_cast<char*>(data.data()), &n, 0);
}

inline DWORD Answer(EXTENSION_CONTROL_BLOCK* ecb, const std::string& body)
{
    if (!Header(ecb, "Content-Type: text/plain\nContent-Length: " + std::to_string(body.size()) +
                         "\n\n"))
        return HSE_STATUS_ERROR;
    Write(ecb, body);
    return HSE_STATUS_SUCCESS;
}

// Whether the module left its last answer cut short on purpose (the client may then see a
// truncated answer before the connection closes).
inline bool g_broke_answer = false;

// The module's doings, by query string: echo (the whole body read back), partial (2 body bytes
// read), vars (server variables), error, late-error (head and part of the body, then an
// error), short / long (fewer / more body bytes than announced), nolength, status (own status
// text), silent (no call at all), twice (two header calls), pieces (the body in many writes);
// anything else gets a page naming the query.
inline DWORD Proc(EXTENSION_CONTROL_BLOCK* ecb)
{
    const std::string q = ecb->lpszQueryString ? ecb->lpszQueryString : "";
    g_broke_answer = false;
    if (q == "echo") {
        std::string body(reinterpret_cast<char*>(ecb->lpbData), ecb->cbAvailable);
        while (body.size() < ecb->cbTotalBytes) {
            char buf[700];
            DWORD n = sizeof buf;
            if (!ecb->ReadClient(ecb->ConnID, buf, &n) || n == 0)
                break;
            CHECK(n <= sizeof buf);
            body.append(buf, n);
        }
        CHECK(body.size() <= ecb->cbTotalBytes);
        return Answer(ecb, body);
    }
    if (q == "partial") {
        char buf[2];
        DWORD n = 2;
        if (ecb->cbAvailable == 0)
            ecb->ReadClient(ecb->ConnID, buf, &n);
        return Answer(ecb, "partial");
    }
    if (q == "vars") {
        std::string out;
        for (const char* name : {"SERVER_SOFTWARE", "SCRIPT_NAME", "REMOTE_ADDR", "QUERY_STRING",
                                 "REQUEST_METHOD", "CONTENT_LENGTH", "SERVER_NAME", "SERVER_PORT",
                                 "HTTP_COOKIE", "ALL_HTTP", "NO_SUCH_VARIABLE"}) {
            char buffer[300];
            DWORD size = sizeof buffer;
            out += name;
            if (ecb->GetServerVariable(ecb->ConnID, const_cast<char*>(name), buffer, &size)) {
                CHECK(size >= 1 && size <= sizeof buffer && buffer[size - 1] == '\0');
                out += "=" + std::string(buffer) + "\n";
            } else {
                out += " absent\n";
            }
        }
        return Answer(ecb, out);
    }
    if (q == "error")
        return HSE_STATUS_ERROR;
    if (q == "late-error") {
        g_broke_answer = true;
        Header(ecb, "Content-Length: 10\n\n");
        Write(ecb, "12345");
        return HSE_STATUS_ERROR;
    }
    if (q == "short" || q == "long") {
        g_broke_answer = true;
        Header(ecb, q == "short" ? "Content-Length: 10\n\n" : "Content-Length: 3\n\n");
        Write(ecb, q == "short" ? "12345" : "123456");
        return HSE_STATUS_SUCCESS;
    }
    if (q == "nolength") {
        Header(ecb, "Content-Type: text/plain\n\n");
        Write(ecb, "until the end");
        return HSE_STATUS_SUCCESS;
    }
    if (q == "status") {
        Header(ecb, "Content-Length: 4\n\n", "404 Not Found");
        Write(ecb, "gone");
        return HSE_STATUS_SUCCESS;
    }
    if (q == "silent")
        return HSE_STATUS_SUCCESS;
    if (q == "twice") {
        Header(ecb, "Content-Length: 2\n");
        Header(ecb, "Set-Cookie: a=b\n\n");
        Write(ecb, "ok");
        return HSE_STATUS_SUCCESS;
    }
    if (q == "pieces") {
        Header(ecb, "Content-Length: 3000\n\n");
        for (int i = 0; i < 30; i++)
            Write(ecb, std::string(100, char('a' + i % 26)));
        return HSE_STATUS_SUCCESS;
    }
    return Answer(ecb, "query " + q + "\n");
}

}  // namespace quorvfuzz
