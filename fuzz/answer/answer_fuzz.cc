// quorvload's answer check (quorvload/check/answer_check.h), fed answers as a socket delivers them.
//
// The first input byte picks the mode. Mode 0: the rest is what a server sent on a connection,
// checked as the answer to a module GET; it must be read without a memory error, and whatever
// step the check ends in must be one it documents. Other modes build the right answer to one
// request of the run (a static GET, a module GET, a GET with the ad cookie or a POST) in one of
// the valid framings (Content-Length, chunked, or ended by the close), delivered in slices of
// a size the input picks. That answer must pass; the same answer with one byte of its meaning
// changed (the status code, the Content-Length, the Set-Cookie value or any byte of the body)
// must be refused: malformed, cut off, or done with at least one failed check.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "quorvload/check/ad_matcher.h"
#include "quorvload/check/answer_check.h"
#include "quorvload/check/file_model.h"
#include "quorvload/check/page_text.h"
#include "quorvload/core/mix.h"

namespace {

using namespace quorvload;

constexpr std::string_view kSoftware = "quorvhost/1";
constexpr std::string_view kAddress = "127.0.0.1";

struct Run {
    std::vector<std::string> texts;  // the files' bytes, by FileRef::Index()
    SetupData setup;
    CheckConfig config;
};

const Run& TheRun()
{
    static const Run* run = [] {
        auto* r = new Run;
        for (int i = 0; i < kFilesPerDir; i++) {
            std::string text = "file " + std::to_string(i) + "\n";
            if (i % 2)
                text += std::string(kPlaceholder) + "\nbetween\n" + std::string(kPlaceholder);
            text += std::string(size_t(20 + 7 * i), char('a' + i % 26)) + "\n";
            r->texts.push_back(text);
            r->setup.files.push_back(LearnFile(text));
        }
        for (uint32_t u = 0; u < 40; u++)
            r->setup.users.push_back(0x00100401u * u ^ 0x40000000u);
        for (int a = 0; a < kAdCount; a++) {
            Ad& ad = r->setup.ads[size_t(a)];
            ad.demographics = 0x41f00fffu >> (a % 5);
            for (int k = 0; k < 5; k++)
                ad.weights[size_t(k)] = (a + k) % 16;
            ad.min_match = a % 7;
            ad.expires = 4102444800;  // 2100: never expired within the run
        }
        r->setup.software = std::string(kSoftware);
        r->config.setup = &r->setup;
        r->config.remote_addr = kAddress;
        return r;
    }();
    return *run;
}

struct Input {
    std::string_view rest;
    uint8_t Byte()
    {
        if (rest.empty())
            return 0;
        uint8_t b = uint8_t(rest[0]);
        rest.remove_prefix(1);
        return b;
    }
};

// An answer and the positions of its bytes whose change must be refused.
struct Built {
    std::string bytes;
    std::vector<size_t> meaning;
    bool ends_with_close = false;
};

void Add(Built& b, std::string_view text, bool meaningful)
{
    for (size_t i = 0; i < text.size() && meaningful; i++)
        b.meaning.push_back(b.bytes.size() + i);
    b.bytes.append(text);
}

Built BuildAnswer(const std::string& body, const std::string& cookie, int framing, size_t chunk)
{
    Built b;
    Add(b, "HTTP/1.1 ", false);
    Add(b, "200", true);
    Add(b, " OK\r\nContent-Type: text/html\r\n", false);
    if (!cookie.empty()) {
        Add(b, "Set-Cookie: ", false);
        Add(b, cookie, true);
        Add(b, "\r\n", false);
    }
    switch (framing) {
        case 0:
            Add(b, "Content-Length: ", false);
            Add(b, std::to_string(body.size()), true);
            Add(b, "\r\n\r\n", false);
            Add(b, body, true);
            break;
        case 1:
            Add(b, "Transfer-Encoding: chunked\r\n\r\n", false);
            for (size_t at = 0; at < body.size(); at += chunk) {
                std::string piece = body.substr(at, chunk);
                char size[16];
                std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
                Add(b, size, false);
                Add(b, piece, true);
                Add(b, "\r\n", false);
            }
            Add(b, "0\r\n\r\n", false);
            break;
        default:
            Add(b, "Connection: close\r\n\r\n", false);
            Add(b, body, true);
            b.ends_with_close = true;
            break;
    }
    return b;
}

enum class Verdict { kPassed, kRefused, kCutOff };

Verdict Judge(const RequestFacts& facts, std::string_view bytes, size_t slice, bool close)
{
    AnswerCheck check(TheRun().config);
    check.NewConnection();
    check.Begin(facts);
    AnswerCheck::Step step = AnswerCheck::Step::kMore;
    size_t left = 0;
    for (size_t at = 0; at < bytes.size() && step == AnswerCheck::Step::kMore; at += slice) {
        size_t n = std::min(slice, bytes.size() - at), used = 0;
        step = check.Feed(bytes.data() + at, n, used);
        CHECK(used <= n);
        if (step == AnswerCheck::Step::kDone)
            left = bytes.size() - at - used;
    }
    if (step == AnswerCheck::Step::kMore && close)
        step = check.Eof();
    if (step == AnswerCheck::Step::kMalformed)
        return Verdict::kRefused;
    if (step == AnswerCheck::Step::kMore)
        return Verdict::kCutOff;
    const auto& failed = check.Finish(facts.wall_sent);
    return failed.empty() && left == 0 ? Verdict::kPassed : Verdict::kRefused;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Run& run = TheRun();
    Input in{std::string_view(reinterpret_cast<const char*>(data), size)};
    const uint8_t mode = in.Byte();
    if (mode == 0) {
        RequestFacts facts;
        facts.kind = Kind::kDynamic;
        facts.query = "/file_set/dir00000/class0_1";
        const size_t slice = 1 + in.Byte() % 64;
        Judge(facts, in.rest, slice, true);
        return 0;
    }

    FileRef file = FileRef::FromIndex(in.Byte() % kFilesPerDir);
    const std::string& text = run.texts[size_t(file.Index())];
    RequestFacts facts;
    facts.kind = Kind(mode % kKindCount);
    facts.file = file;
    facts.local_addr = kAddress;
    facts.wall_sent = int64_t(std::time(nullptr));
    const std::string path = FilePath(file);
    std::string body, cookie;
    if (facts.kind == Kind::kStatic) {
        body = text;
    } else {
        facts.query = facts.kind == Kind::kPost ? std::string_view() : std::string_view(path);
        BuildPageHead(body, kSoftware, kAddress, "/quorvext", facts.query);
        std::string served = text;
        if (facts.kind == Kind::kCookie) {
            const size_t user = in.Byte() % run.setup.users.size();
            const int last = in.Byte() % kAdCount;
            facts.user_number = kFirstUserNumber + int(user);
            facts.expected_ad = ChooseAd(run.setup.users[user], run.setup.ads, last);
            cookie = "found_cookie=Ad_id=" + std::to_string(facts.expected_ad.ad) +
                     "&Ad_weight=" + std::to_string(facts.expected_ad.weight) + "&Expired=0";
            const std::string slot = AdPath(facts.expected_ad.ad);
            for (size_t at = served.find(kPlaceholder); at != std::string::npos;
                 at = served.find(kPlaceholder, at + kPlaceholder.size()))
                served.replace(at + kSlotOffset, kSlotLength, slot);
        } else if (facts.kind == Kind::kPost) {
            facts.user_number = kFirstUserNumber + in.Byte();
            cookie = "my_cookie=" + std::to_string(facts.user_number);
        }
        body += served;
        body += kTrailer;
    }
    const int framing = in.Byte() % 3;
    const size_t chunk = 1 + in.Byte() % 200;
    const size_t slice = 1 + in.Byte() % 97;
    Built answer = BuildAnswer(body, cookie, framing, chunk);

    CHECK(Judge(facts, answer.bytes, slice, answer.ends_with_close) == Verdict::kPassed);

    // One byte of meaning changed, to any other value.
    if (answer.meaning.empty())
        return 0;
    const size_t pick = size_t(in.Byte()) << 8 | in.Byte();
    const size_t at = answer.meaning[pick % answer.meaning.size()];
    const uint8_t flip = in.Byte();
    if (flip == 0)
        return 0;
    std::string changed = answer.bytes;
    changed[at] = char(uint8_t(changed[at]) ^ flip);
    const Verdict v = Judge(facts, changed, slice, true);
    if (v == Verdict::kPassed) {
        std::fprintf(stderr, "passed with byte %zu changed from 0x%02x to 0x%02x:\n%s\n", at,
                     uint8_t(answer.bytes[at]), uint8_t(changed[at]), changed.c_str());
        CHECK(!"a changed answer is refused");
    }
    return 0;
}
