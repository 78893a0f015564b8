/*
 * Builds the expected answer from the request's facts and compares the real one with it as the
 * bytes stream through. Begin sets up the expected page; Feed hands bytes to reader_, which calls
 * back into OnHead for status, cookie and length, then OnBody for the content. Both collect
 * failures in failed_ rather than stopping the read, so the end of the answer is still found.
 * Finish must come last, since the body's verdict and the ad's expiry flag are settled only there.
 */
#include "quorvload/check/answer_check.h"

#include <fmt/format.h>

#include "quorvload/check/page_text.h"

namespace quorvload {

// Only a reference is kept, so the config must outlive this object.
AnswerCheck::AnswerCheck(const CheckConfig& config) : config_(config) {}

void AnswerCheck::NewConnection()
{
    reader_.Reset();
}

void AnswerCheck::Begin(const RequestFacts& facts)
{
    facts_ = &facts;
    failed_.clear();
    check_body_ = false;
    close_after_ = false;
    got_ad_.reset();
    Expect();
}

// What the answer must carry: the file, inside the module's page unless it is a static GET.
void AnswerCheck::Expect()
{
    // Must come before the lookup below: without validation the setup's file list may be empty.
    if (!config_.validate)
        return;
    // Starts afresh so that a static GET does not inherit the head, slot or trailer of the module
    // page before it.
    expected_ = ExpectedBody{};
    expected_.file = &config_.setup->files[static_cast<size_t>(facts_->file.Index())];
    if (facts_->kind == Kind::kStatic)
        return;
    BuildPageHead(head_text_, config_.setup->software,
                  config_.remote_addr.empty() ? facts_->local_addr : config_.remote_addr,
                  config_.script_name, facts_->query);
    expected_.head = head_text_;
    expected_.trailer = kTrailer;
}

AnswerCheck::Step AnswerCheck::Feed(const char* data, size_t n, size_t& used)
{
    switch (reader_.Feed(data, n, used)) {
        case ResponseReader::Result::kMore:
            return Step::kMore;
        case ResponseReader::Result::kComplete:
            return Step::kDone;
        case ResponseReader::Result::kError:
            break;
    }
    return Step::kMalformed;
}

AnswerCheck::Step AnswerCheck::Eof()
{
    switch (reader_.Eof()) {
        case ResponseReader::Result::kMore:
            return Step::kMore;
        case ResponseReader::Result::kComplete:
            // The connection is gone, so Reusable must say no whatever the headers promised.
            close_after_ = true;
            return Step::kDone;
        case ResponseReader::Result::kError:
            break;
    }
    return Step::kMalformed;
}

void AnswerCheck::Fail(Check check, std::string detail)
{
    // The first failure of a check wins. A wrong Ad_id found in OnHead thus hides a later Expired
    // mismatch, which is also a kAdCookie failure.
    for (const auto& f : failed_) {
        if (f.check == check)
            return;
    }
    failed_.push_back({check, std::move(detail)});
}

void AnswerCheck::OnBody(const char* data, size_t n)
{
    // Bytes are dropped here when validation is off or the head already failed on status or
    // length.
    if (check_body_)
        body_.Feed(data, n);
}

void AnswerCheck::OnHead(const ResponseHead& h)
{
    const RequestFacts& facts = *facts_;
    if (!config_.validate) {
        if (facts.kind == Kind::kCookie)
            got_ad_ = ParseAdCookie(h.set_cookie);
        return;
    }
    // Returning here leaves check_body_ and got_ad_ unset, so an error page counts as one failure,
    // not also as a bad cookie and body.
    if (h.status != 200) {
        Fail(Check::kStatus, fmt::format("status {}, expected 200", h.status));
        return;
    }
    switch (facts.kind) {
        case Kind::kStatic:
            break;
        case Kind::kDynamic:
            if (h.set_cookie_count > 0)
                Fail(Check::kSetCookie,
                     fmt::format("Set-Cookie \"{}\" on the answer to a request without a cookie",
                                 Printable(h.set_cookie, 80)));
            break;
        case Kind::kCookie: {
            const AdChoice& want = facts.expected_ad;
            if (h.set_cookie_count == 0) {
                Fail(Check::kAdCookie, "no Set-Cookie");
            } else if (h.set_cookie_count > 1) {
                Fail(Check::kAdCookie, fmt::format("{} Set-Cookie headers", h.set_cookie_count));
            } else if (!(got_ad_ = ParseAdCookie(h.set_cookie))) {
                // The assignment inside the condition keeps the parsed cookie even when the next
                // branch finds the wrong ad; the slot below and Finish both use it.
                Fail(Check::kAdCookie, fmt::format("Set-Cookie \"{}\" is not an ad cookie",
                                                   Printable(h.set_cookie, 80)));
            } else if (got_ad_->ad != want.ad || got_ad_->weight != want.weight) {
                Fail(Check::kAdCookie,
                     fmt::format("Ad_id={}&Ad_weight={}, expected Ad_id={}&Ad_weight={}",
                                 got_ad_->ad, got_ad_->weight, want.ad, want.weight));
            }
            // The placeholders must name the ad that the answer's cookie names; whether that is the
            // right ad is the cookie's check, so one wrong choice is one failure.
            bool named = got_ad_ && got_ad_->ad >= 0 && got_ad_->ad < kAdCount;
            // Falls back to the expected ad when the cookie is missing, unreadable or outside 0 to
            // 359. Ad 100, for example, gives /file_set/dir00002/class3_1.
            slot_text_ = AdPath(named ? got_ad_->ad : want.ad);
            expected_.slot = slot_text_;
            break;
        }
        case Kind::kPost: {
            // The whole value must match: for user 10005 exactly "my_cookie=10005", with nothing
            // after it.
            std::string want = fmt::format("my_cookie={}", facts.user_number);
            if (h.set_cookie_count == 0)
                Fail(Check::kMyCookie, "no Set-Cookie");
            else if (h.set_cookie_count > 1)
                Fail(Check::kMyCookie, fmt::format("{} Set-Cookie headers", h.set_cookie_count));
            else if (h.set_cookie != want)
                Fail(Check::kMyCookie, fmt::format("Set-Cookie \"{}\", expected \"{}\"",
                                                   Printable(h.set_cookie, 80), want));
            break;
        }
    }
    // A chunked answer (a front server re-framing the module's page) or one ended by the close
    // carries no Content-Length; its body's length is checked as the body is.
    uint64_t size = expected_.Size();
    if (h.has_length && !h.chunked && h.content_length != size) {
        Fail(Check::kContentLength,
             fmt::format("Content-Length {}, expected {}", h.content_length, size));
        // The answer's framing cannot be trusted: its end is not where the next answer begins.
        close_after_ = true;
        return;
    }
    check_body_ = true;
    // Start copies the slot into the placeholder text, so it has to follow the cookie case above.
    body_.Start(expected_);
}

const std::vector<CheckFailure>& AnswerCheck::Finish(int64_t wall_answered)
{
    if (check_body_ && !body_.Finish())
        Fail(body_.failed_part() == BodyCheck::Part::kHead ? Check::kPageHead : Check::kBody,
             body_.detail());
    check_body_ = false;
    const RequestFacts& facts = *facts_;
    if (config_.validate && facts.kind == Kind::kCookie && got_ad_) {
        // Looks up the expected ad, not the one named; if they differ, kAdCookie has already
        // failed and Fail ignores this result.
        const Ad& ad = config_.setup->ads[static_cast<size_t>(facts.expected_ad.ad)];
        int got = got_ad_->expired;
        // With expiry at 1000, an answer sent for at 1002 must carry 1, one complete by 999 must
        // carry 0, and a span of 1001 to 1002 allows either.
        if (!ExpiryFlagPossible(ad, facts.wall_sent, wall_answered, got))
            Fail(
                Check::kAdCookie,
                fmt::format("Expired={}, but ad {} expires at {} and the answer came between "
                            "{} and {}",
                            got, facts.expected_ad.ad, ad.expires, facts.wall_sent, wall_answered));
    }
    return failed_;
}

}  // namespace quorvload
