// The load driver's check of the fetched post log. The input is the POSTs a run sent (a count
// byte and five bytes each), a mode byte and the rest, which is either a log of its own (mode 0)
// or picks a change to the log that the module would have written for those POSTs.
//
// Checked: any text is read without a memory error; the log the module writes, records numbered
// 1 to N in POST order with the count line N, passes without a fault; the same log with one
// record dropped, repeated, moved, or with its count line, a record number or a client number
// changed, fails with at least one fault.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "quorvload/check/post_log.h"
#include "quorvload/core/findings.h"

namespace {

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

// A record line as the module writes it (the count right-aligned in 10 characters, the time,
// the process id twice, the form's numbers, the file column cut or padded to 60 characters).
std::string Record(int64_t number, const quorvload::PostRecord& p, std::string_view urlroot)
{
    char path[128];
    std::snprintf(path, sizeof path, "/docroot%.*sdir%05d/class%d_%d", int(urlroot.size()),
                  urlroot.data(), p.dir, p.cls, p.num);
    char line[512];
    std::snprintf(line, sizeof line, "%10lld %10lld %10d %5d %2d %2d %10lld %-60.60s %10d %10d\n",
                  (long long)number, 1766000000LL, 4242, p.dir, p.cls, p.num, (long long)p.client,
                  path, 4242, p.user);
    return line;
}

std::string CountLine(int64_t n)
{
    char line[32];
    std::snprintf(line, sizeof line, "%10lld\n", (long long)n);
    return line;
}

uint64_t Faults(std::string_view log, const std::vector<quorvload::PostRecord>& posts)
{
    quorvload::Findings findings(4);
    uint64_t n = quorvload::CheckPostLog(log, posts, findings);
    CHECK(n == findings.FailureCount());
    if (std::getenv("POST_LOG_FUZZ_VERBOSE")) {
        std::fprintf(stderr, "%llu faults in:\n%.*s", (unsigned long long)n, int(log.size()),
                     log.data());
        for (const auto& t : findings.Checks())
            for (const auto& e : t.examples)
                std::fprintf(stderr, "  %s\n", e.c_str());
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input in{std::string_view(reinterpret_cast<const char*>(data), size)};
    const size_t count = in.Byte() % 17;
    std::vector<quorvload::PostRecord> posts;
    for (size_t i = 0; i < count; i++) {
        quorvload::PostRecord p;
        p.client = int64_t(i) + 1 + int64_t(in.Byte()) * 1000;
        p.dir = in.Byte() % 100;
        p.cls = in.Byte() % 4;
        p.num = in.Byte() % 9;
        p.user = 10000 + in.Byte();
        p.answered = true;
        // Clients are unique within a run.
        bool unique = true;
        for (const auto& q : posts)
            unique = unique && q.client != p.client;
        if (unique)
            posts.push_back(p);
    }
    const uint8_t mode = in.Byte();
    if (mode % 8 == 0) {
        Faults(in.rest, posts);
        return 0;
    }

    // The log the module writes for these POSTs, in order.
    // The driver posts with this URL root; the file column must end with the file's path.
    const std::string_view urlroot = "/file_set/";
    std::vector<std::string> records;
    for (size_t i = 0; i < posts.size(); i++)
        records.push_back(Record(int64_t(i) + 1, posts[i], urlroot));
    auto join = [](int64_t n, const std::vector<std::string>& lines) {
        std::string log = CountLine(n);
        for (const auto& l : lines)
            log += l;
        return log;
    };
    CHECK(Faults(join(int64_t(records.size()), records), posts) == 0);
    if (records.empty())
        return 0;

    const size_t at = in.Byte() % records.size();
    const size_t to = in.Byte() % records.size();
    std::vector<std::string> changed = records;
    int64_t header = int64_t(records.size());
    switch (mode % 8) {
        case 1:  // a record lost
            changed.erase(changed.begin() + long(at));
            break;
        case 2:  // a record twice
            changed.insert(changed.begin() + long(to), records[at]);
            break;
        case 3:  // a record moved
            if (at == to)
                return 0;
            changed.erase(changed.begin() + long(at));
            changed.insert(changed.begin() + long(to), records[at]);
            break;
        case 4:  // the count line wrong
            header += 1 + in.Byte();
            break;
        case 5: {  // a record's number changed
            const std::string number = std::to_string(at + 2 + in.Byte());
            changed[at].replace(0, 10, std::string(10 - number.size(), ' ') + number);
            break;
        }
        case 6: {  // a record names another client
            quorvload::PostRecord other = posts[at];
            other.client += 1000000;
            changed[at] = Record(int64_t(at) + 1, other, urlroot);
            break;
        }
        case 7: {  // a record holds other fields
            quorvload::PostRecord other = posts[at];
            other.user += 1 + in.Byte() % 5;
            changed[at] = Record(int64_t(at) + 1, other, urlroot);
            break;
        }
    }
    CHECK(Faults(join(header, changed), posts) > 0);
    return 0;
}
