/* A host written in C and linked by the C driver, as a host that knows nothing of C++ is: it
 * loads the module given as its argument with every symbol bound at once (RTLD_NOW), serves one
 * GET with an empty query and checks the answer. In the sanitizer builds it is linked with the
 * sanitizer runtime for C alone, so a module that needs any part of the C++ runtime (the
 * function-type check of clang's -fsanitize=undefined, say) fails here at dlopen. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host/isapi.h"

static char body[4096];
static size_t body_len;
static unsigned long content_length;
static int header_calls;

static BOOL GetVar(HCONN conn, char* name, void* buffer, DWORD* size)
{
    const char* value = NULL;
    (void)conn;
    if (strcmp(name, "SERVER_SOFTWARE") == 0)
        value = "CHost/1.0";
    if (strcmp(name, "SCRIPT_NAME") == 0)
        value = "/quorvext";
    if (strcmp(name, "REMOTE_ADDR") == 0)
        value = "127.0.0.1";
    if (strcmp(name, "ALL_HTTP") == 0)
        value = "";
    if (value == NULL || strlen(value) + 1 > *size)
        return FALSE;
    memcpy(buffer, value, strlen(value) + 1);
    *size = (DWORD)strlen(value) + 1;
    return TRUE;
}

static BOOL Write(HCONN conn, void* buffer, DWORD* bytes, DWORD reserved)
{
    (void)conn;
    (void)reserved;
    if (body_len + *bytes > sizeof body)
        return FALSE;
    memcpy(body + body_len, buffer, *bytes);
    body_len += *bytes;
    return TRUE;
}

static BOOL Read(HCONN conn, void* buffer, DWORD* size)
{
    (void)conn;
    (void)buffer;
    *size = 0;
    return TRUE;
}

static BOOL Support(HCONN conn, DWORD request, void* buffer, DWORD* size, DWORD* data)
{
    const char* text = (const char*)data;
    const char* length;
    (void)conn;
    (void)buffer;
    (void)size;
    header_calls++;
    if (request != HSE_REQ_SEND_RESPONSE_HEADER)
        return FALSE;
    length = strstr(text, "Content-Length: ");
    if (length)
        content_length = strtoul(length + 16, NULL, 10);
    return TRUE;
}

int main(int argc, char** argv)
{
    void* module;
    PFN_GETEXTENSIONVERSION version;
    PFN_HTTPEXTENSIONPROC proc;
    HSE_VERSION_INFO info;
    EXTENSION_CONTROL_BLOCK ecb;
    char method[] = "GET";
    char query[] = "";
    char type[] = "";
    DWORD status;

    if (argc != 2) {
        fprintf(stderr, "usage: %s MODULE\n", argv[0]);
        return 2;
    }
    module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    *(void**)&version = dlsym(module, "GetExtensionVersion");
    *(void**)&proc = dlsym(module, "HttpExtensionProc");
    if (!version || !proc || !version(&info)) {
        fprintf(stderr, "the module lacks its exports or refused to start\n");
        return 1;
    }
    memset(&ecb, 0, sizeof ecb);
    ecb.cbSize = sizeof ecb;
    ecb.lpszMethod = method;
    ecb.lpszQueryString = query;
    ecb.lpszContentType = type;
    ecb.GetServerVariable = GetVar;
    ecb.WriteClient = Write;
    ecb.ReadClient = Read;
    ecb.ServerSupportFunction = Support;
    status = proc(&ecb);
    body[body_len < sizeof body ? body_len : sizeof body - 1] = '\0';
    if (status != HSE_STATUS_SUCCESS || header_calls != 1 || content_length != body_len ||
        strstr(body, "No query string was set") == NULL) {
        fprintf(stderr, "unexpected answer (status %u, %d header calls, length %lu of %lu):\n%s\n",
                (unsigned)status, header_calls, content_length, (unsigned long)body_len, body);
        return 1;
    }
    puts("the module loaded into a C host and answered");
    return 0;
}
