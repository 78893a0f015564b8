// quorvhost started as web servers start FastCGI programs: with the listening socket as
// descriptor 0 and no address of its own; and the permissions of the unix socket it makes.
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_host.h"
#include "fcgi_client.h"
#include "host_process.h"
#include "temp_dir.h"

namespace quorvtest {
namespace {

// A listening socket (not close-on-exec, so that a child can take it over): TCP on a free
// loopback port, or unix at path.
int ListeningSocket(const std::string& path, unsigned& port)
{
    int fd;
    if (path.empty()) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            return -1;
        port = ntohs(a.sin_port);
    } else {
        fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return -1;
    }
    return listen(fd, 64) == 0 ? fd : -1;
}

TEST(FastcgiOnDescriptorZero, ServesTheInheritedSocketAndNoHttp)
{
    for (bool unix_socket : {false, true}) {
        SCOPED_TRACE(unix_socket ? "unix socket" : "tcp");
        TempDir dir;
        std::string path = unix_socket ? dir.path() + "/web.sock" : "";
        unsigned port = 0;
        int fd = ListeningSocket(path, port);
        ASSERT_GE(fd, 0) << strerror(errno);
        // The shell puts the socket on descriptor 0 and closes its first number, as a web
        // server's spawner does, then becomes quorvhost.
        std::string fd_text = std::to_string(fd);
        std::vector<std::string> argv = {"/bin/sh",
                                         "-c",
                                         "exec \"$0\" \"$@\" 0<&" + fd_text + " " + fd_text + "<&-",
                                         QUORVHOST_PATH,
                                         "--docroot",
                                         dir.path(),
                                         "--module",
                                         SCRIPTED_MODULE_PATH,
                                         "--workers",
                                         "1"};
        // The temporary folders are root's when the tests run as root.
        if (geteuid() == 0)
            argv.insert(argv.end(), {"--user", "root"});
        ServerProcess host;
        ASSERT_TRUE(
            host.Start(argv, [&] { return host.Log().find("listening on") != std::string::npos; }));
        close(fd);
        std::string log = host.Log();
        EXPECT_NE(log.find("(FastCGI, descriptor 0)"), std::string::npos) << log;
        EXPECT_EQ(log.find("HTTP"), std::string::npos) << "no HTTP listener wanted: " << log;
        for (int round = 0; round < 2; round++) {
            std::unique_ptr<FcgiClient> c = unix_socket ? std::make_unique<FcgiClient>(path)
                                                        : std::make_unique<FcgiClient>(port);
            ASSERT_TRUE(c->connected());
            ASSERT_TRUE(c->Send(Request(1, GetParams("vars"), {}, false)));
            FcgiAnswer a;
            ASSERT_TRUE(c->ReadAnswer(1, a)) << a.out;
            EXPECT_TRUE(a.ended);
            EXPECT_NE(a.Body().find("QUERY_STRING=vars\n"), std::string::npos) << a.out;
            EXPECT_NE(a.Body().find("QUORV_DOCROOT="), std::string::npos) << a.out;
        }
        EXPECT_EQ(host.Stop(), 0);
        if (unix_socket) {
            struct stat st;
            EXPECT_EQ(lstat(path.c_str(), &st), 0) << "the web server's socket file is its own";
        }
    }
}

TEST(FastcgiUnixSocket, TakesTheModeAndGroupAsked)
{
    // A group of this process other than its own primary one when there is one; as root,
    // any group can be given.
    gid_t other = getegid();
    std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)) + 1);
    groups.resize(static_cast<size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
    for (gid_t g : groups)
        if (g != getegid())
            other = g;
    if (geteuid() == 0 && getgrnam("nogroup"))
        other = getgrnam("nogroup")->gr_gid;
    struct Case {
        std::vector<std::string> args;
        mode_t mode;
        gid_t group;
    };
    const Case cases[] = {
        {{}, 0660, getegid()},
        {{"--socket-mode", "0666"}, 0666, getegid()},
        {{"--socket-mode", "600", "--socket-group", std::to_string(other)}, 0600, other},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::string path = dir.path() + "/q.sock";
        std::vector<std::string> args = {"--fastcgi", "unix:" + path,       "--docroot", dir.path(),
                                         "--module",  SCRIPTED_MODULE_PATH, "--workers", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        HostProcess host;
        ASSERT_TRUE(host.Start(args, false));
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.mode) << args.back();
        EXPECT_EQ(st.st_gid, c.group) << args.back();
        FcgiClient client(path);
        ASSERT_TRUE(client.Send(Request(1, GetParams("pid"))));
        FcgiAnswer a;
        EXPECT_TRUE(client.ReadAnswer(1, a)) << a.out;
    }
}

TEST(FastcgiUnixSocket, RefusesABadModeOrGroup)
{
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"--fastcgi", "unix:" + dir.path() + "/q.sock", "--socket-mode", "0800"},
         "--socket-mode: \"0800\" is not an octal mode"},
        {{"--fastcgi", "unix:" + dir.path() + "/q.sock", "--socket-mode", "rw"},
         "--socket-mode: \"rw\" is not an octal mode"},
        {{"--fastcgi", "unix:" + dir.path() + "/q.sock", "--socket-group", "no-such-group-q"},
         "--socket-group: no group \"no-such-group-q\""},
        {{"--fastcgi", "127.0.0.1:9", "--socket-mode", "0666"}, "apply to a unix socket"},
        {{"--socket-group", "0"}, "apply to a unix socket"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--docroot", dir.path(), "--module", SCRIPTED_MODULE_PATH});
        std::string out, err;
        EXPECT_EQ(HostProcess::RunToEnd(args, out, err), 2) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

}  // namespace
}  // namespace quorvtest
