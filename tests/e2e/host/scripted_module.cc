// An extension module for the host's tests whose behaviour the query string picks, so that
// the host's answers to a module's odd doings can be seen over real sockets:
//   echo          reads the whole body; answers "available=A total=T reads=R\n" and the body
//   partial       takes 2 body bytes (preloaded or through ReadClient) and answers without
//                 the rest
//   vars          answers the server variables and QUORV_DOCROOT, one "NAME=value" a line
//   error         returns HSE_STATUS_ERROR before sending anything
//   late-error    sends a head and part of the body, then returns HSE_STATUS_ERROR
//   short / long  announces 10 bytes and sends 5 / announces 3 and sends 6
//   nolength      sends a body without Content-Length
//   status        answers with the status text "404 Not Found"
//   silent        returns HSE_STATUS_SUCCESS without any call
//   sleep         waits 2 s (signals to the worker do not shorten it), then answers "slept"
//   pid           answers the worker's process id
//   child         starts a child that exits with status 7 at once, leaving the host's SIGCHLD
//                 disposition as it is, works 200 ms, then waits for it and answers "child
//                 exited 7" (or what waitpid said): a host that reaps children behind the
//                 extension's back takes the status away
//   big           answers 32 MB in writes of 1 MB, and "written N" on stderr, N the writes
//                 that succeeded
//   pieces        answers 240,000 bytes in four writes of 60,000
// A build with QUORV_REFUSE returns FALSE from GetExtensionVersion; one with QUORV_NO_PROC
// does not export HttpExtensionProc.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "host/isapi.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

#ifndef QUORV_NO_PROC
namespace {

bool Header(EXTENSION_CONTROL_BLOCK* ecb, const std::string& text, const char* status = nullptr)
{
    DWORD len = static_cast<DWORD>(text.size());
    return ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER,
                                      const_cast<char*>(status), &len,
                                      reinterpret_cast<DWORD*>(const_cast<char*>(text.c_str())));
}

void Write(EXTENSION_CONTROL_BLOCK* ecb, const std::string& data)
{
    DWORD n = static_cast<DWORD>(data.size());
    ecb->WriteClient(ecb->ConnID, const_cast<char*>(data.data()), &n, 0);
}

DWORD Answer(EXTENSION_CONTROL_BLOCK* ecb, const std::string& body)
{
    if (!Header(ecb, "Content-Type: text/plain\nContent-Length: " + std::to_string(body.size()) +
                         "\n\n"))
        return HSE_STATUS_ERROR;
    Write(ecb, body);
    return HSE_STATUS_SUCCESS;
}

std::string Variable(EXTENSION_CONTROL_BLOCK* ecb, const char* name)
{
    char buffer[2048];
    DWORD size = sizeof buffer;
    if (!ecb->GetServerVariable(ecb->ConnID, const_cast<char*>(name), buffer, &size))
        return "(none)";
    return buffer;
}

}  // namespace
#endif

EXPORT BOOL GetExtensionVersion(HSE_VERSION_INFO* version)
{
    version->dwExtensionVersion = 1;
    snprintf(version->lpszExtensionDesc, sizeof version->lpszExtensionDesc, "scripted");
#ifdef QUORV_REFUSE
    return FALSE;
#else
    return TRUE;
#endif
}

#ifndef QUORV_NO_PROC
EXPORT DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb)
{
    std::string q = ecb->lpszQueryString;
    if (q == "echo") {
        std::string body(reinterpret_cast<char*>(ecb->lpbData), ecb->cbAvailable);
        int reads = 0;
        while (body.size() < ecb->cbTotalBytes) {
            char buf[4096];
            DWORD n = sizeof buf;
            if (!ecb->ReadClient(ecb->ConnID, buf, &n) || n == 0)
                break;
            reads++;
            body.append(buf, n);
        }
        return Answer(ecb, "available=" + std::to_string(ecb->cbAvailable) +
                               " total=" + std::to_string(ecb->cbTotalBytes) +
                               " reads=" + std::to_string(reads) + "\n" + body);
    }
    if (q == "partial") {
        if (ecb->cbAvailable >= 2)
            return Answer(ecb, "read " + std::string(reinterpret_cast<char*>(ecb->lpbData), 2));
        char buf[2];
        DWORD n = 2;
        ecb->ReadClient(ecb->ConnID, buf, &n);
        return Answer(ecb, "read " + std::string(buf, n));
    }
    if (q == "vars") {
        std::string out;
        for (const char* name :
             {"SERVER_SOFTWARE", "SCRIPT_NAME", "REMOTE_ADDR", "QUERY_STRING", "REQUEST_METHOD",
              "CONTENT_LENGTH", "SERVER_NAME", "SERVER_PORT", "HTTP_X_TEST_HEADER", "ALL_HTTP"})
            out += std::string(name) + "=" + Variable(ecb, name) + "\n";
        const char* root = getenv("QUORV_DOCROOT");
        out += std::string("QUORV_DOCROOT=") + (root ? root : "(none)") + "\n";
        return Answer(ecb, out);
    }
    if (q == "error")
        return HSE_STATUS_ERROR;
    if (q == "late-error") {
        Header(ecb, "Content-Length: 10\n");
        Write(ecb, "12345");
        return HSE_STATUS_ERROR;
    }
    if (q == "short" || q == "long") {
        Header(ecb, q == "short" ? "Content-Length: 10\n" : "Content-Length: 3\n");
        Write(ecb, q == "short" ? "12345" : "123456");
        return HSE_STATUS_SUCCESS;
    }
    if (q == "nolength") {
        Header(ecb, "Content-Type: text/plain\n");
        Write(ecb, "until the end");
        return HSE_STATUS_SUCCESS;
    }
    if (q == "status") {
        Header(ecb, "Content-Length: 4\n", "404 Not Found");
        Write(ecb, "gone");
        return HSE_STATUS_SUCCESS;
    }
    if (q == "silent")
        return HSE_STATUS_SUCCESS;
    if (q == "sleep") {
        // The whole 2 s, even when a signal to the worker cuts a sleep short.
        struct timespec left = {2, 0};
        while (nanosleep(&left, &left) != 0) {
        }
        return Answer(ecb, "slept");
    }
    if (q == "pid")
        return Answer(ecb, std::to_string(getpid()));
    if (q == "child") {
        pid_t child = fork();
        if (child < 0)
            return Answer(ecb, std::string("fork failed: ") + strerror(errno));
        if (child == 0)
            _exit(7);
        struct timespec left = {0, 200 * 1000 * 1000};
        while (nanosleep(&left, &left) != 0) {
        }
        int status = 0;
        pid_t got;
        while ((got = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
        }
        if (got < 0)
            return Answer(ecb, std::string("waitpid failed: ") + strerror(errno));
        return Answer(ecb, "child exited " + std::to_string(WEXITSTATUS(status)));
    }
    if (q == "big") {
        const int kWrites = 32;
        std::string chunk(1 << 20, 'w');
        Header(ecb, "Content-Length: " + std::to_string(kWrites * chunk.size()) + "\n");
        int written = 0;
        for (int i = 0; i < kWrites; i++) {
            DWORD n = static_cast<DWORD>(chunk.size());
            if (ecb->WriteClient(ecb->ConnID, chunk.data(), &n, 0))
                written++;
        }
        fprintf(stderr, "written %d\n", written);
        return HSE_STATUS_SUCCESS;
    }
    if (q == "pieces") {
        const int kWrites = 4;
        std::string piece(60000, 'p');
        Header(ecb, "Content-Length: " + std::to_string(kWrites * piece.size()) + "\n");
        for (int i = 0; i < kWrites; i++)
            Write(ecb, piece);
        return HSE_STATUS_SUCCESS;
    }
    return Answer(ecb, "unknown " + q);
}
#endif
