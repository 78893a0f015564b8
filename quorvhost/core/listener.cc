/*
 * Turns address texts into listening sockets, or takes over one that the process was given, and
 * describes, checks and cleans up the result. A text is parsed into a ListenAddress, which
 * OpenListener sends down the unix or the TCP path depending on whether unix_path is set. Failures
 * are reported through an error string and a Listener whose fd is still -1, so fd is filled in as
 * the last step. For a unix socket the device and inode noted after bind() later decide whether
 * RemoveSocketFile may delete the file.
 */
#include "quorvhost/core/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "quorvhost/core/log.h"

namespace quorvhost::core {

namespace {

constexpr char kUnixPrefix[] = "unix:";

// The path must already be known to fit: the copy takes its bytes and the NUL without a check, so
// callers test it against UnixPathMax first.
sockaddr_un UnixAddress(const std::string& path)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return a;
}

// Counts the bytes before sun_path, the path and its NUL. On Linux, where the family takes 2
// bytes, "/run/a.sock" gives 2 + 11 + 1 = 14.
socklen_t UnixAddressLength(const std::string& path)
{
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
}

// Clears the way for a new socket at the path: nothing there, or a socket file whose server is
// gone (nothing accepts on it), which is then removed. false with the reason otherwise.
bool ClearStaleSocket(const std::string& path, std::string& error)
{
    struct stat st;
    // lstat() looks at the name itself, so a symbolic link is refused as not being a socket, even
    // when it points to one.
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return true;
        error = log::SystemFailure("stat", path, errno);
        return false;
    }
    if (!S_ISSOCK(st.st_mode)) {
        error = fmt::format("\"{}\" exists and is not a socket; it is left alone", path);
        return false;
    }
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        error = log::SystemFailure("socket", path, errno);
        return false;
    }
    sockaddr_un a = UnixAddress(path);
    int rc = connect(probe, reinterpret_cast<sockaddr*>(&a), UnixAddressLength(path));
    // Kept before close(), which may change errno.
    int err = errno;
    close(probe);
    // The probe does not block: EAGAIN means that the backlog is full, so a server still holds the
    // socket even though it did not take this connection.
    if (rc == 0 || err == EAGAIN) {
        error = fmt::format("\"{}\" is the socket of a server that is running", path);
        return false;
    }
    // Only a refused connection shows that nobody listens. Another error, such as a lack of
    // permission, says nothing about the server, so the file stays.
    if (err != ECONNREFUSED) {
        error = log::SystemFailure("connect", path, err);
        return false;
    }
    // A file that vanished since the probe is as good as one removed here.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        error = log::SystemFailure("unlink", path, errno);
        return false;
    }
    return true;
}

// Works in a fixed order: clear the path, bind (which makes the file), note the file's identity,
// set group and mode, then listen. Once the file exists, each failure closes the socket and
// removes the file again.
Listener OpenUnixListener(const std::string& path, unsigned mode, gid_t group, std::string& error)
{
    Listener listener;
    if (path.empty() || path.size() > UnixPathMax()) {
        error =
            fmt::format("unix socket path \"{}\" is not 1 to {} bytes long", path, UnixPathMax());
        return listener;
    }
    if (!ClearStaleSocket(path, error))
        return listener;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = log::SystemFailure("socket", path, errno);
        return listener;
    }
    sockaddr_un a = UnixAddress(path);
    // The file is made open to its owner alone, and opened to others only once its group and
    // mode are set: nobody connects in between with rights the mode does not give.
    mode_t old_mask = umask(0177);
    // A socket file is made with 0777 less the umask, here 0600. The umask belongs to the whole
    // process, so it is put back right after bind(), whether that worked or not.
    int rc = bind(fd, reinterpret_cast<sockaddr*>(&a), UnixAddressLength(path));
    int bind_errno = errno;
    umask(old_mask);
    if (rc != 0) {
        error = log::SystemFailure("bind", path, bind_errno);
        close(fd);
        return listener;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        listener.device = st.st_dev;
        listener.inode = st.st_ino;
    }
    listener.unix_path = path;
    const char* failed = nullptr;
    // The group comes first: if the mode were opened earlier, the process's own group would have
    // access for a moment. A group of -1 skips the change and goes straight to chmod().
    if (group != static_cast<gid_t>(-1) && lchown(path.c_str(), static_cast<uid_t>(-1), group) != 0)
        failed = "chown";
    else if (chmod(path.c_str(), mode) != 0)
        failed = "chmod";
    if (failed) {
        // The message is built first, because close() and the removal make system calls that may
        // overwrite errno.
        error = log::SystemFailure(failed, path, errno);
        close(fd);
        RemoveSocketFile(listener);
        return listener;
    }
    if (listen(fd, 1024) != 0) {
        error = log::SystemFailure("listen", path, errno);
        close(fd);
        RemoveSocketFile(listener);
        return listener;
    }
    listener.fd = fd;
    return listener;
}

}  // namespace

// On Linux sun_path has 108 bytes, which leaves 107 for the path.
size_t UnixPathMax()
{
    return sizeof(sockaddr_un::sun_path) - 1;
}

std::string Listener::Describe() const
{
    if (!unix_path.empty())
        return kUnixPrefix + unix_path;
    // A colon in the host marks an IPv6 address, which needs brackets to keep the port apart: "::"
    // with port 80 becomes "[::]:80".
    if (host.find(':') != std::string::npos)
        return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

// The path alone is not enough, since another server may have put its own socket there by now;
// type, device and inode must match as well. AdoptListener leaves device and inode at 0, so the
// file of an adopted socket does not match and stays.
void RemoveSocketFile(const Listener& listener)
{
    if (listener.unix_path.empty())
        return;
    struct stat st;
    if (lstat(listener.unix_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
        st.st_dev == listener.device && st.st_ino == listener.inode)
        unlink(listener.unix_path.c_str());
}

bool IsListeningSocket(int fd)
{
    int listening = 0, type = 0;
    socklen_t length = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening)
        return false;
    // getsockopt() writes the size of its answer into length, so it is set anew for the second
    // call.
    length = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}

// Reads the bound address, duplicates the socket to a higher number and only then replaces the old
// one. Up to that replacement a failure leaves fd open and still referring to the socket.
Listener AdoptListener(int fd, std::string& error)
{
    Listener listener;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        error = log::SystemFailure("getsockname", fmt::format("descriptor {}", fd), errno);
        return listener;
    }
    if (address.ss_family == AF_UNIX) {
        const auto* a = reinterpret_cast<const sockaddr_un*>(&address);
        // The kernel reports how much of the address it filled in. A socket without a name gives
        // no path bytes, so room is 0; strnlen() also copes with a path that has no NUL.
        size_t room =
            length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
        listener.unix_path = std::string(a->sun_path, strnlen(a->sun_path, room));
        // A non-empty unix_path is what marks a unix listener, so a nameless one gets a
        // placeholder; otherwise Describe would show it as a host and port.
        if (listener.unix_path.empty())
            listener.unix_path = "(unnamed)";
    } else {
        listener.host = PeerAddress(address);
        listener.port = ntohs(address.ss_family == AF_INET6
                                  ? reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port
                                  : reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    }
    // The lower limit of 3 keeps the copy off the standard descriptors.
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
        error = log::SystemFailure("fcntl", fmt::format("descriptor {}", fd), errno);
        return listener;
    }
    // The other flags are read and kept. O_NONBLOCK belongs to the open socket, not to the number,
    // so it also applies to whoever shares that socket.
    int flags = fcntl(moved, F_GETFL);
    if (flags < 0 || fcntl(moved, F_SETFL, flags | O_NONBLOCK) != 0) {
        error = log::SystemFailure("fcntl", fmt::format("descriptor {}", fd), errno);
        close(moved);
        return listener;
    }
    // The old number gets /dev/null, so that nothing later opened or started takes the socket
    // for its standard input.
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) {
        // dup2() closes the socket's old number and does not pass on close-on-exec, so a program
        // started later finds /dev/null open there.
        dup2(null, fd);
        if (null != fd)
            close(null);
    } else {
        close(fd);
    }
    listener.fd = moved;
    return listener;
}

bool ResolveGroup(const std::string& text, gid_t& gid, std::string& error)
{
    // At most nine digits count as a number, so the value fits gid_t and stoul() cannot overflow.
    // "33" becomes group 33 without a look-up; a text of ten digits is looked up as a name.
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos &&
        text.size() < 10) {
        gid = static_cast<gid_t>(std::stoul(text));
        return true;
    }
    struct group entry, *found = nullptr;
    char buffer[16384];
    // getgrnam_r() returns the error number itself instead of setting errno. A result of 0 with
    // found still null means that there is no such group.
    int rc = getgrnam_r(text.c_str(), &entry, buffer, sizeof buffer, &found);
    if (rc != 0 || !found) {
        error = rc != 0 ? log::SystemFailure("getgrnam", text, rc)
                        : fmt::format("no group \"{}\"", text);
        return false;
    }
    gid = found->gr_gid;
    return true;
}

std::string PeerAddress(const sockaddr_storage& peer)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (peer.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<const sockaddr_in6*>(&peer);
        // A mapped address carries the IPv4 address in its last four bytes, 12 to 15.
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr))
            inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], text, sizeof text);
        else
            inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    } else if (peer.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, text,
                  sizeof text);
    }
    return text;
}

bool ParseSocketAddress(const std::string& text, ListenAddress& out, std::string& error)
{
    // Clears what an earlier parse left and puts mode and group back to their defaults, so a
    // caller sets those two after this call.
    out = ListenAddress();
    if (text.rfind(kUnixPrefix, 0) == 0) {
        // sizeof counts the NUL, hence 6 - 1 = 5 characters to skip.
        out.unix_path = text.substr(sizeof kUnixPrefix - 1);
        if (out.unix_path.empty()) {
            error = fmt::format("\"{}\" names no socket path", text);
            return false;
        }
        if (out.unix_path.size() > UnixPathMax()) {
            error = fmt::format(
                "unix socket path \"{}\" is {} bytes long; a unix socket address holds at most {}",
                out.unix_path, out.unix_path.size(), UnixPathMax());
            return false;
        }
        return true;
    }
    if (!ParseListenAddress(text, out)) {
        error = fmt::format("\"{}\" is neither HOST:PORT nor unix:PATH", text);
        return false;
    }
    return true;
}

// For "[::]:80" the bracket closes at 3, the host is the two characters from 1, the colon is at 4
// and the port is "80". Without brackets a second colon is refused, as the split would be
// ambiguous. When the result is false, out may already hold a host or port.
bool ParseListenAddress(const std::string& text, ListenAddress& out)
{
    size_t colon;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        out.host = text.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = text.rfind(':');
        if (colon == std::string::npos || text.find(':') != colon)
            return false;
        out.host = text.substr(0, colon);
    }
    out.port = text.substr(colon + 1);
    // The length and digit tests come before stoul(), which therefore can neither throw nor
    // overflow. "99999" passes them and fails the range test; "0" is accepted and lets the system
    // choose a port.
    if (out.host.empty() || out.port.empty() || out.port.size() > 5 ||
        out.port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(out.port) > 65535)
        return false;
    return true;
}

Listener OpenListener(const ListenAddress& address, std::string& error)
{
    if (!address.unix_path.empty())
        return OpenUnixListener(address.unix_path, address.mode, address.group, error);
    Listener listener;
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    struct addrinfo* found = nullptr;
    int rc = getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found);
    // getaddrinfo() has its own error codes, so the text comes from gai_strerror() and not from
    // errno.
    if (rc != 0) {
        error = fmt::format("listen address \"{}\": {}", address.host, gai_strerror(rc));
        return listener;
    }
    std::string shown = fmt::format("{}:{}", address.host, address.port);
    // The first address found is the one used; a host name with several is not bound on the rest.
    int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = log::SystemFailure("socket", shown, errno);
        freeaddrinfo(found);
        return listener;
    }
    int one = 1;
    // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
        error = log::SystemFailure("bind", shown, errno);
        close(fd);
        freeaddrinfo(found);
        return listener;
    }
    // Not earlier, since bind() reads the address out of this list.
    freeaddrinfo(found);
    if (listen(fd, 1024) != 0) {
        error = log::SystemFailure("listen", shown, errno);
        close(fd);
        return listener;
    }
    struct sockaddr_storage bound {};
    socklen_t len = sizeof bound;
    // Asks the socket what it was bound to, which gives the real port when 0 was asked for.
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    char text[INET6_ADDRSTRLEN] = "";
    if (bound.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&bound);
        inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        listener.port = ntohs(a->sin6_port);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&bound);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        listener.port = ntohs(a->sin_port);
    }
    listener.host = text;
    listener.fd = fd;
    return listener;
}

}  // namespace quorvhost::core
