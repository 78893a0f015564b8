// The listening socket, opened by the master before the workers are forked and shared by them.
#pragma once

#include <string>

namespace quorvhost {

struct ListenAddress {
    std::string host;  // as given, without brackets
    std::string port;
};

// Splits "HOST:PORT" (an IPv6 host in brackets). Returns false when the text has no such form.
bool ParseListenAddress(const std::string& text, ListenAddress& out);

struct Listener {
    int fd = -1;
    std::string host;   // numeric address bound
    unsigned port = 0;  // port bound (the one chosen when 0 was asked for)
};

// Binds and listens, non-blocking and close-on-exec. On failure returns fd -1 and sets error.
Listener OpenListener(const ListenAddress& address, std::string& error);

}  // namespace quorvhost
