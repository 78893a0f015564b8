/*
 * Reads a post log in one pass from its count line to its last record and matches it against the
 * POSTs sent. Each line is split at blanks and parsed, checked for its number, then looked up by
 * client among the sorted posts, where the record numbers found are gathered per POST. Only after
 * the pass are the count line, duplicates and missing POSTs judged, since these need the whole
 * log. Most faults let the pass go on, so that one call reports as many as it can.
 */
#include "quorvload/check/post_log.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <string>

#include "quorvload/check/file_model.h"
#include "quorvload/core/mix.h"

namespace quorvload {
namespace {

// The file-name column is cut after 60 characters.
constexpr size_t kNameWidth = 60;

// The whole text must be one number in range: "12x" fails although from_chars has stored 12 in out
// by then, so out counts only after true.
bool ToNumber(std::string_view text, int64_t& out)
{
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// Only spaces separate, and runs of them give no empty tokens. The tokens are views into line,
// which ParseLine relies on to span several of them.
std::vector<std::string_view> Tokens(std::string_view line)
{
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ')
            ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ')
            ++i;
        if (i > start)
            out.push_back(line.substr(start, i - start));
    }
    return out;
}

struct LogLine {
    int64_t number = 0, time = 0, pid = 0, dir = 0, cls = 0, num = 0, client = 0, pid2 = 0,
            user = 0;
    std::string name;
};

// "%10d %10d %10d %5d %2d %2d %10d %-60.60s %10d %10d": seven numbers, the file name (blank
// filled, so it is whatever stands between the seventh and the last two numbers), two numbers.
bool ParseLine(std::string_view line, LogLine& out)
{
    auto t = Tokens(line);
    // Seven numbers before the name and two after it: nine tokens are a record with a blank name.
    if (t.size() < 9)
        return false;
    int64_t* first[] = {&out.number, &out.time, &out.pid,   &out.dir,
                        &out.cls,    &out.num,  &out.client};
    for (int i = 0; i < 7; ++i) {
        if (!ToNumber(t[i], *first[i]))
            return false;
    }
    if (!ToNumber(t[t.size() - 2], out.pid2) || !ToNumber(t[t.size() - 1], out.user))
        return false;
    // A name may hold blanks. With 11 tokens it runs from the start of t[7] to the end of t[8],
    // the blanks between them included, and the fill after it is dropped.
    if (t.size() > 9) {
        const char* begin = t[7].data();
        const char* end = t[t.size() - 3].data() + t[t.size() - 3].size();
        out.name.assign(begin, end);
    }
    return true;
}

std::string Fields(int64_t dir, int64_t cls, int64_t num, int64_t user)
{
    return fmt::format("dir={} class={} num={} user={}", dir, cls, num, user);
}

}  // namespace

uint64_t CheckPostLog(std::string_view log, std::vector<PostRecord> posts, Findings& findings,
                      int64_t client_base)
{
    uint64_t faults = 0;
    auto fault = [&](std::string text) {
        ++faults;
        findings.Fail(Check::kPostLog, std::move(text));
    };
    std::sort(posts.begin(), posts.end(),
              [](const PostRecord& a, const PostRecord& b) { return a.client < b.client; });
    // Runs parallel to posts, so it holds indexes of the sorted order: posts must not be reordered
    // from here on.
    std::vector<std::vector<int64_t>> seen(posts.size());

    int64_t header = -1;
    std::vector<std::string_view> count_line;
    if (log.size() >= 11 && log[10] == '\n')
        count_line = Tokens(log.substr(0, 10));
    if (count_line.size() != 1 || !ToNumber(count_line[0], header)) {
        fault(fmt::format("the log does not begin with its 10-character count line: \"{}\"",
                          Printable(log.substr(0, 11))));
        return faults;
    }
    std::string_view rest = log.substr(11);
    int64_t expected = 1;
    int64_t records = 0;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        if (nl == std::string_view::npos) {
            fault(fmt::format("the log ends inside a record: \"{}\"", Printable(rest)));
            break;
        }
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl + 1);
        ++records;
        LogLine r;
        if (!ParseLine(line, r)) {
            fault(fmt::format("line {} is not a record: \"{}\"", records + 1, Printable(line, 80)));
            // An unreadable line still takes up a number: after 1 and a broken line, a record
            // numbered 3 is no further fault.
            ++expected;
            continue;
        }
        if (r.number != expected)
            fault(fmt::format("record {} in file order is numbered {}", expected, r.number));
        // Numbering goes on from what stands there, so that one gap or repeat is one fault.
        expected = r.number + 1;
        // With a base of 0 the own clients are 1 to 100000000, and a base of 100000000 starts at
        // 100000001, so neighbouring ranges do not overlap.
        if (r.client <= client_base || r.client > client_base + kClientRange)
            continue;
        auto it =
            std::lower_bound(posts.begin(), posts.end(), r.client,
                             [](const PostRecord& p, int64_t client) { return p.client < client; });
        if (it == posts.end() || it->client != r.client) {
            fault(fmt::format("record {} names client {}, which this run did not send", r.number,
                              r.client));
            continue;
        }
        const PostRecord& p = *it;
        // Noted before the fields are compared, so that a record with wrong fields is one fault
        // and its POST is not reported missing as well.
        seen[static_cast<size_t>(it - posts.begin())].push_back(r.number);
        if (r.dir != p.dir || r.cls != p.cls || r.num != p.num || r.user != p.user) {
            fault(fmt::format("record {} (client {}) holds {}, the POST sent {}", r.number,
                              r.client, Fields(r.dir, r.cls, r.num, r.user),
                              Fields(p.dir, p.cls, p.num, p.user)));
            continue;
        }
        std::string path = FilePath({p.dir, p.cls, p.num});
        // A name that fills the column may have lost its end to the cut, so only shorter ones are
        // judged. The length test before the compare keeps the start position from wrapping below
        // zero.
        if (r.name.size() < kNameWidth &&
            (r.name.size() < path.size() ||
             r.name.compare(r.name.size() - path.size(), path.size(), path) != 0))
            fault(fmt::format("record {} (client {}) names the file \"{}\", not one ending in {}",
                              r.number, r.client, r.name, path));
    }
    if (header != records)
        fault(fmt::format("the count line says {} records, the log holds {}", header, records));
    for (size_t i = 0; i < posts.size(); ++i) {
        const PostRecord& p = posts[i];
        // An unanswered POST may have reached the log or not: none or one record of it passes, two
        // are a fault.
        if (seen[i].size() > 1)
            fault(fmt::format("client {} is logged {} times (records {})", p.client, seen[i].size(),
                              fmt::join(seen[i], ", ")));
        else if (seen[i].empty() && p.answered)
            fault(fmt::format("the answered POST of client {} ({}) is missing", p.client,
                              Fields(p.dir, p.cls, p.num, p.user)));
    }
    return faults;
}

}  // namespace quorvload
