// The listening sockets: the two address forms, and a unix socket's file at start and at the
// end (a stale one replaced, a live one or another kind of file left alone).
#include "quorvhost/core/listener.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "fake_host.h"
#include "temp_dir.h"

namespace quorvhost::core {
namespace {

// The port is not compared here. A refused text is judged by one telling piece of its message, so
// the rest of the wording may change.
TEST(ParseSocketAddress, TakesAUnixPathOrAHostAndPort)
{
    // The longest path that is taken. One more "p" is refused, and the message must give both
    // numbers: UnixPathMax() + 1 for the path and UnixPathMax() for the limit. The "unix:" prefix
    // is not counted.
    const std::string longest(UnixPathMax(), 'p');
    struct Case {
        std::string text;
        bool ok;
        std::string unix_path;
        std::string host;
        std::string error_part;
    };
    const Case cases[] = {
        {"unix:/run/q.sock", true, "/run/q.sock", "", ""},
        {"unix:relative.sock", true, "relative.sock", "", ""},
        {"unix:" + longest, true, longest, "", ""},
        {"unix:" + longest + "p", false, "", "",
         "is " + std::to_string(UnixPathMax() + 1) +
             " bytes long; a unix socket address holds "
             "at most " +
             std::to_string(UnixPathMax())},
        {"unix:", false, "", "", "names no socket path"},
        {"127.0.0.1:9000", true, "", "127.0.0.1", ""},
        {"/run/q.sock", false, "", "", "is neither HOST:PORT nor unix:PATH"},
        {"9000", false, "", "", "is neither HOST:PORT nor unix:PATH"},
    };
    for (const Case& c : cases) {
        ListenAddress a;
        std::string error;
        EXPECT_EQ(ParseSocketAddress(c.text, a, error), c.ok) << c.text << ": " << error;
        // The form that was not given must leave its field empty: a unix path sets no host, and a
        // host and port set no unix_path.
        if (c.ok) {
            EXPECT_EQ(a.unix_path, c.unix_path) << c.text;
            EXPECT_EQ(a.host, c.host) << c.text;
        } else {
            EXPECT_NE(error.find(c.error_part), std::string::npos) << c.text << ": " << error;
        }
    }
}

// A unix socket bound at the path; listening or not (a server that is gone leaves the file of
// a socket nothing accepts on).
int BindUnix(const std::string& path, bool listening)
{
    // The caller owns the descriptor. Closing it does not remove the file, which is how the tests
    // make a stale socket.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The address starts zeroed and the copy stops one byte short of the array, so the path stays
    // null-terminated even if it is cut.
    strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    if (listening) {
        EXPECT_EQ(listen(fd, 4), 0);
    }
    return fd;
}

// Each case prepares the path in a folder of its own, then opens a listener there. When it opens,
// the socket is used and removed; when it is refused, the file must be the same one as before.
TEST(OpenListener, ReplacesOnlyTheSocketFileOfAServerThatIsGone)
{
    struct Case {
        const char* what;
        std::function<int(const std::string&)> prepare;  // returns a descriptor to close, or -1
        bool opens;
        const char* error_part;
    };
    const Case cases[] = {
        {"nothing there", [](const std::string&) { return -1; }, true, ""},
        {"a stale socket file",
         [](const std::string& path) {
             // With its descriptor closed, the socket has no owner left, but its file stays at the
             // path.
             close(BindUnix(path, false));
             return -1;
         },
         true, ""},
        {"a socket a server listens on",
         [](const std::string& path) { return BindUnix(path, true); }, false,
         "is the socket of a server that is running"},
        {"a plain file",
         [](const std::string& path) {
             FILE* f = fopen(path.c_str(), "w");
             fputs("data", f);
             fclose(f);
             return -1;
         },
         false, "exists and is not a socket"},
    };
    for (const Case& c : cases) {
        quorvtest::TempDir dir;
        const std::string path = dir.path() + "/q.sock";
        // A listening socket must stay open across OpenListener, or the case would turn into the
        // stale one.
        int held = c.prepare(path);
        struct stat before {};
        // False for the case with nothing there, which expects success and so never reads the
        // earlier state.
        bool existed = lstat(path.c_str(), &before) == 0;
        ListenAddress address;
        address.unix_path = path;
        std::string error;
        Listener l = OpenListener(address, error);
        EXPECT_EQ(l.fd >= 0, c.opens) << c.what << ": " << error;
        if (c.opens) {
            EXPECT_EQ(l.Describe(), "unix:" + path) << c.what;
            // The new socket takes connections.
            int probe = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
            // Nothing calls accept: the kernel completes the connection into the listen queue, so
            // this shows that the socket is bound and listening.
            EXPECT_EQ(connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << c.what;
            close(probe);
            // The descriptor is closed first, so the removal has to work from what the Listener
            // still holds, not from an open socket.
            close(l.fd);
            RemoveSocketFile(l);
            EXPECT_FALSE(std::filesystem::exists(path)) << c.what << ": removed at the end";
        } else {
            EXPECT_NE(error.find(c.error_part), std::string::npos) << c.what << ": " << error;
            struct stat after {};
            ASSERT_TRUE(existed);
            ASSERT_EQ(lstat(path.c_str(), &after), 0) << c.what << ": left alone";
            // A path that still exists could hold a new file; another inode number would show that
            // it was replaced.
            EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
        }
        if (held >= 0)
            close(held);
    }
}

// The file that takes the place is also a unix socket at the same path, so neither the name nor
// the kind of file tells the two apart.
TEST(RemoveSocketFile, LeavesAFileThatTookTheSocketsPlace)
{
    quorvtest::TempDir dir;
    const std::string path = dir.path() + "/q.sock";
    ListenAddress address;
    address.unix_path = path;
    std::string error;
    Listener l = OpenListener(address, error);
    ASSERT_GE(l.fd, 0) << error;
    // Another server's socket at the same path. The first one stays open until then, which
    // keeps its file's inode from being given to the new one.
    unlink(path.c_str());
    // Just the file matters here, so the second socket is closed at once and its file stays
    // behind.
    close(BindUnix(path, false));
    close(l.fd);
    RemoveSocketFile(l);
    EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace quorvhost::core
