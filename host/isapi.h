/* The ISAPI extension interface as this kit's module, host server and tests use it.
 *
 * Written from the published interface and sized for Linux on 32-bit and 64-bit processors:
 * DWORD is always 32 bits (never `unsigned long`, which is 64 bits on LP64), BOOL is an int and
 * HCONN is a pointer-sized handle. Members stand in the published order, with the platform's
 * natural alignment and its C calling convention, so any host that follows the published layout
 * can load the module. tests/unit/quorvext/isapi_layout_test.cc pins every offset. */
#ifndef QUORV_HOST_ISAPI_H
#define QUORV_HOST_ISAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t DWORD;
typedef int BOOL;
typedef void* HCONN;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define HSE_MAX_EXT_DLL_NAME_LEN 256
#define HSE_LOG_BUFFER_LEN 80

#define HSE_STATUS_SUCCESS 1
#define HSE_STATUS_SUCCESS_AND_KEEP_CONN 2
#define HSE_STATUS_PENDING 3
#define HSE_STATUS_ERROR 4

#define HSE_REQ_SEND_RESPONSE_HEADER 3

typedef struct _HSE_VERSION_INFO {
    DWORD dwExtensionVersion;
    char lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN];
} HSE_VERSION_INFO;

typedef struct _EXTENSION_CONTROL_BLOCK {
    DWORD cbSize;
    DWORD dwVersion;
    HCONN ConnID;
    DWORD dwHttpStatusCode;
    char lpszLogData[HSE_LOG_BUFFER_LEN];
    char* lpszMethod;
    char* lpszQueryString;
    char* lpszPathInfo;
    char* lpszPathTranslated;
    DWORD cbTotalBytes;
    DWORD cbAvailable;
    unsigned char* lpbData;
    char* lpszContentType;

    /* Copies the named server variable into buffer. *size holds the buffer's size on entry and
     * the bytes stored (NUL included) on success; FALSE when the value is unknown or does not
     * fit, with *size then the size needed. */
    BOOL (*GetServerVariable)(HCONN conn, char* name, void* buffer, DWORD* size);
    /* Sends *bytes bytes of buffer to the client; *bytes holds what was sent afterwards. */
    BOOL (*WriteClient)(HCONN conn, void* buffer, DWORD* bytes, DWORD reserved);
    /* Places up to *size further body bytes into buffer and sets *size to the count placed. */
    BOOL (*ReadClient)(HCONN conn, void* buffer, DWORD* size);
    /* For HSE_REQ_SEND_RESPONSE_HEADER: buffer is the status text (null: the host's default),
     * *size the header text's length and dataType points at the header text itself. */
    /* clang-format's own layout of this declaration is not stable from run to run. */
    /* clang-format off */
    BOOL (*ServerSupportFunction)(HCONN conn, DWORD request, void* buffer, DWORD* size,
                                  DWORD* dataType);
    /* clang-format on */
} EXTENSION_CONTROL_BLOCK;

typedef BOOL (*PFN_GETEXTENSIONVERSION)(HSE_VERSION_INFO* version);
typedef DWORD (*PFN_HTTPEXTENSIONPROC)(EXTENSION_CONTROL_BLOCK* ecb);

#ifdef __cplusplus
}
#endif

#endif
