// The listening sockets, opened by the master before the workers are forked and shared by them:
// TCP on a host and port, or a unix socket on a path.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <string>

namespace quorvhost::core {

struct ListenAddress {
    std::string host;  // as given, without brackets
    std::string port;
    std::string unix_path;  // set for a unix socket; host and port are then empty
    // A unix socket file's permission bits and group (-1: the process's own).
    unsigned mode = 0660;
    gid_t group = static_cast<gid_t>(-1);
};

// The longest unix socket path bind() takes: sun_path less its terminating NUL.
size_t UnixPathMax();

// Splits "HOST:PORT" (an IPv6 host in brackets). Returns false when the text has no such form.
bool ParseListenAddress(const std::string& text, ListenAddress& out);

// Takes "unix:PATH" or "HOST:PORT". Returns false with the reason in error (without the
// option's name) when the text is neither or the path does not fit a unix socket address.
bool ParseSocketAddress(const std::string& text, ListenAddress& out, std::string& error);

struct Listener {
    int fd = -1;
    std::string host;   // numeric address bound
    unsigned port = 0;  // port bound (the one chosen when 0 was asked for)
    std::string unix_path;
    // The socket file made by bind(), so that only that file is removed at the end.
    dev_t device = 0;
    ino_t inode = 0;
    // "HOST:PORT" or "unix:PATH", for log lines.
    std::string Describe() const;
};

// Binds and listens, non-blocking and close-on-exec. On failure returns fd -1 and sets error.
// For a unix socket, a socket file left behind by a server that is gone is removed first; a
// socket that still takes connections, or a file of another kind, is left alone and refused.
// The new socket file gets the address's mode and group before anyone can connect to it.
Listener OpenListener(const ListenAddress& address, std::string& error);

// Whether fd is a listening stream socket (as a web server hands one to a FastCGI program on
// descriptor 0).
bool IsListeningSocket(int fd);

// Takes over the listening socket fd: moves it to a close-on-exec descriptor above 2,
// non-blocking, and puts /dev/null in its place. Its socket file, if any, belongs to whoever
// made it and is not removed at the end. On failure returns fd -1 and sets error.
Listener AdoptListener(int fd, std::string& error);

// Reads a group name or number. false with the reason in error when there is no such group.
bool ResolveGroup(const std::string& text, gid_t& gid, std::string& error);

// The numeric address of an accepted connection's peer (an IPv4-mapped one as IPv4); "" for a
// peer on a unix socket.
std::string PeerAddress(const sockaddr_storage& peer);

// Removes the socket file of a unix listener, when the path still names the file it bound.
void RemoveSocketFile(const Listener& listener);

}  // namespace quorvhost::core
