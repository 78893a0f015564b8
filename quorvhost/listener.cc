/*
 * Turns a listen address given as text into a bound, listening TCP socket. The text is first split
 * into host and port without any lookup; the second step resolves that pair, opens the socket and
 * reads back the address the kernel gave it. Failures come back as a message with the descriptor
 * left at -1, and what was opened on the way is released first.
 */
#include "quorvhost/listener.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quorvhost/log.h"

namespace quorvhost {

bool ParseListenAddress(const std::string& text, ListenAddress& out)
{
    size_t colon;
    if (!text.empty() && text[0] == '[') {
        // For "[::1]:8080" the bracket closes at 4, so the host is "::1" and the colon is at 5.
        size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        out.host = text.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = text.rfind(':');
        // A second colon outside brackets is refused, since "::1:80" would not show where the port
        // begins.
        if (colon == std::string::npos || text.find(':') != colon)
            return false;
        out.host = text.substr(0, colon);
    }
    out.port = text.substr(colon + 1);
    // At most five digits reach std::stoul, so it cannot throw; out may already be changed when
    // false is returned.
    if (out.host.empty() || out.port.empty() || out.port.size() > 5 ||
        out.port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(out.port) > 65535)
        return false;
    return true;
}

Listener OpenListener(const ListenAddress& address, std::string& error)
{
    Listener listener;
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    struct addrinfo* found = nullptr;
    int rc = getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found);
    if (rc != 0) {
        error = fmt::format("listen address \"{}\": {}", address.host, gai_strerror(rc));
        return listener;
    }
    std::string shown = fmt::format("{}:{}", address.host, address.port);
    int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = log::SystemFailure("socket", shown, errno);
        freeaddrinfo(found);
        return listener;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
        error = log::SystemFailure("bind", shown, errno);
        close(fd);
        freeaddrinfo(found);
        return listener;
    }
    // The address bind() reads lies inside this list, so it is freed only now.
    freeaddrinfo(found);
    if (listen(fd, 1024) != 0) {
        error = log::SystemFailure("listen", shown, errno);
        close(fd);
        return listener;
    }
    // With port 0 the kernel picks the port, so the real one is asked for here.
    struct sockaddr_storage bound {};
    socklen_t len = sizeof bound;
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

}  // namespace quorvhost
