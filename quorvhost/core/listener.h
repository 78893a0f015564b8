// The listening sockets, opened by the master before the workers are forked and shared by them:
// TCP on a host and port, or a unix socket on a path.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <string>

namespace quorvhost {

struct ListenAddress {
    std::string host;  // as given, without brackets
    std::string port;
    std::string unix_path;  // set for a unix socket; host and port are then empty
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
Listener OpenListener(const ListenAddress& address, std::string& error);

// The numeric address of an accepted connection's peer (an IPv4-mapped one as IPv4); "" for a
// peer on a unix socket.
std::string PeerAddress(const sockaddr_storage& peer);

// Removes the socket file of a unix listener, when the path still names the file it bound.
void RemoveSocketFile(const Listener& listener);

}  // namespace quorvhost
