// A small stand-in for a web server with the module, on loopback, for the load driver's tests: it
// serves the file set, the two data files and the module's requests (dynamic GET, GET with the
// ad cookie, POST with its log, Reset, Fetch) the way the module answers them, and on request
// makes the faults a broken server makes, so that tests can see the driver catch each one.
//
// Its ad choice uses the driver's matcher: what is under test here is the driver's detection,
// and the matcher is checked against hand-worked fixtures of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace quorvtest {

struct FakeFaults {
    int wrong_ad_every = 0;      // every Nth cookie answer names the next ad, in cookie and body
    int wrong_body_every = 0;    // every Nth module answer with a file has one file byte changed
    int short_length_every = 0;  // every Nth static answer announces one byte less than it sends
    int drop_post = 0;           // the Nth POST is answered but not logged
    int stall_after = 0;         // after this many module GETs, answers wait...
    int stall_ms = 0;            // ...until this long after that moment
    int drop_every = 0;          // every Nth module request on a connection is read, then the
                                 // connection is closed without an answer
    int idle_close_ms = 0;       // a kept connection without a request for this long is closed
    int refuse_every = 0;        // every Nth module request on a connection is left unread and
                                 // the connection closed, which resets it
    bool chunked = false;        // module answers come chunked, with a trailer field
    bool interim = false;        // module answers come after a 100 Continue
    bool blanks = false;         // header values carry blanks behind them
    bool damaged_file = false;   // one file of the set lacks its last byte, in every answer
    bool hang_reset = false;     // the Reset command is never answered
    bool hang_fetch = false;     // the Fetch command is never answered
};

class FakeServer {
public:
    explicit FakeServer(FakeFaults faults = {});
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    std::string url() const;
    // The file set has this many directories.
    static constexpr int kDirs = 2;
    uint64_t posts_logged() const;
    // Requests read and dropped (drop_every); kept connections closed for idleness.
    uint64_t dropped() const;
    uint64_t idle_closes() const;
    uint64_t refused() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quorvtest
