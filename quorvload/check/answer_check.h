// The check of one answer, apart from any socket: given what the request in hand was, it is fed
// the bytes that came back (in whatever pieces they came) and says when the answer is over,
// whether the connection may carry the next request, and which checks the answer failed. The
// connection loop (connection_loop.h) only moves bytes; everything an answer must be is decided
// here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvload/check/ad_matcher.h"
#include "quorvload/check/file_model.h"
#include "quorvload/check/response.h"
#include "quorvload/core/findings.h"
#include "quorvload/core/mix.h"

namespace quorvload {

// What the run learned before the load, read-only while it runs.
struct SetupData {
    std::vector<FileModel> files;  // by FileRef::Index(); empty when answers are not checked
    std::vector<uint32_t> users;   // demographic masks; user number = 10000 + index
    AdTable ads{};
    std::string software;  // SERVER_SOFTWARE of the module's pages
};

// The run's settings that the checks need.
struct CheckConfig {
    const SetupData* setup = nullptr;
    bool validate = true;
    std::string_view script_name = "/quorvext";
    std::string_view remote_addr;  // expected REMOTE_ADDR; empty: the connection's own address
};

// The request an answer belongs to.
struct RequestFacts {
    Kind kind = Kind::kStatic;
    FileRef file;
    std::string_view query;       // the query string of a module GET (without the "?")
    int user_number = 0;          // cookie and post kinds
    AdChoice expected_ad;         // cookie kind, when validating
    std::string_view local_addr;  // the address the connection was made from
    int64_t wall_sent = 0;        // wall-clock second the request went out
};

struct CheckFailure {
    Check check;
    std::string detail;
};

class AnswerCheck final : private BodySink {
public:
    enum class Step {
        kMore,       // the answer goes on
        kDone,       // the answer is over (see Failures, Reusable)
        kMalformed,  // not HTTP, or cut off: see error()
    };

    explicit AnswerCheck(const CheckConfig& config);
    AnswerCheck(const AnswerCheck&) = delete;
    AnswerCheck& operator=(const AnswerCheck&) = delete;

    // A new connection: no answer has begun on it.
    void NewConnection();
    // The request whose answer comes next; `facts` must stay valid until the answer is over.
    void Begin(const RequestFacts& facts);
    // Bytes from the connection. After kDone, `used` says how many belonged to the answer; any
    // others were sent unasked and the connection cannot be trusted.
    Step Feed(const char* data, size_t n, size_t& used);
    // The server closed the connection: kDone when that ended an answer delimited by the close,
    // kMore when no byte of an answer had come, kMalformed when one was cut off.
    Step Eof();
    // Whether any byte of an answer to the request in hand has come.
    bool InAnswer() const { return reader_.InAnswer(); }

    // After kDone: the checks that failed, each once; wall_answered is the wall-clock second
    // the answer was complete (for the ad's expiry flag).
    const std::vector<CheckFailure>& Finish(int64_t wall_answered);
    // After kDone: whether the next request may go out on this connection.
    bool Reusable() const { return !close_after_ && reader_.keep_alive(); }
    // After kDone: the ad that the answer's cookie names, when it names one.
    const std::optional<AdCookie>& got_ad() const { return got_ad_; }
    const std::string& error() const { return reader_.error(); }

private:
    void OnHead(const ResponseHead& head) override;
    void OnBody(const char* data, size_t n) override;
    void Fail(Check check, std::string detail);
    void Expect();

    const CheckConfig& config_;
    const RequestFacts* facts_ = nullptr;
    ResponseReader reader_{this};
    std::string head_text_;
    std::string slot_text_;
    ExpectedBody expected_;
    BodyCheck body_;
    bool check_body_ = false;
    bool close_after_ = false;
    std::optional<AdCookie> got_ad_;
    std::vector<CheckFailure> failed_;
};

}  // namespace quorvload
