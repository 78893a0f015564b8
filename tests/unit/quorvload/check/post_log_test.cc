// The post log check on small logs written in the log's own format.
#include "quorvload/check/post_log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvload {
namespace {

std::string Record(int64_t number, const PostRecord& p, std::string name = "")
{
    if (name.empty())
        name = fmt::format("/srv/htdocs/file_set/dir{:05d}/class{}_{}", p.dir, p.cls, p.num);
    return fmt::format("{:10d} {:10d} {:10d} {:5d} {:2d} {:2d} {:10d} {:<60.60} {:10d} {:10d}\n",
                       number, 1766000000, 4242, p.dir, p.cls, p.num, p.client, name, 4242, p.user);
}

std::string Header(int64_t n)
{
    return fmt::format("{:10d}\n", n);
}

const PostRecord kA{1, 3, 1, 4, 10012, true};
const PostRecord kB{2, 0, 2, 8, 10040, true};
const PostRecord kC{3, 9, 3, 0, 10001, false};  // sent, never answered

std::vector<std::string> FaultsOf(const std::string& log, std::vector<PostRecord> posts)
{
    Findings f(100);
    CheckPostLog(log, std::move(posts), f);
    return f.Checks()[static_cast<size_t>(Check::kPostLog)].examples;
}

TEST(CheckPostLog, AcceptsEveryAnsweredPostOnceAndAnUnansweredOneAtMostOnce)
{
    EXPECT_TRUE(FaultsOf(Header(2) + Record(1, kB) + Record(2, kA), {kA, kB, kC}).empty());
    EXPECT_TRUE(
        FaultsOf(Header(3) + Record(1, kA) + Record(2, kC) + Record(3, kB), {kA, kB, kC}).empty());
    EXPECT_TRUE(FaultsOf(Header(0), {}).empty());
    // A docroot long enough to cut the name column: the name is not compared.
    std::string cut(60, 'x');
    EXPECT_TRUE(FaultsOf(Header(1) + Record(1, kA, cut), {kA}).empty());
}

TEST(CheckPostLog, LooksOnlyAtItsOwnClientRange)
{
    // Another driver's records (client numbers from 100000001 up) sit between this driver's.
    PostRecord other{100'000'005, 1, 1, 1, 10007, true};
    std::string log = Header(3) + Record(1, kA) + Record(2, other) + Record(3, kB);
    Findings f(10);
    EXPECT_EQ(CheckPostLog(log, {kA, kB}, f), 0u);
    // The other driver checks its own and passes over this one's.
    Findings g(10);
    EXPECT_EQ(CheckPostLog(log, {other}, g, 100'000'000), 0u);
    // Its own record missing is still found.
    Findings h(10);
    EXPECT_EQ(CheckPostLog(Header(2) + Record(1, kA) + Record(2, kB), {other}, h, 100'000'000), 1u);
}

TEST(CheckPostLog, ReportsEachFaultOnce)
{
    PostRecord other_fields = kA;
    other_fields.num = 5;
    struct Case {
        const char* name;
        std::string log;
        std::vector<PostRecord> posts;
        const char* fault;
    } cases[] = {
        {"missing answered POST", Header(1) + Record(1, kA), {kA, kB}, "answered POST of client 2"},
        {"logged twice", Header(2) + Record(1, kA) + Record(2, kA), {kA}, "logged 2 times"},
        {"gap in numbers", Header(2) + Record(1, kA) + Record(3, kB), {kA, kB}, "numbered 3"},
        {"repeated number", Header(2) + Record(1, kA) + Record(1, kB), {kA, kB}, "numbered 1"},
        {"count line", Header(3) + Record(1, kA) + Record(2, kB), {kA, kB}, "says 3"},
        {"other fields", Header(1) + Record(1, other_fields), {kA}, "num=5"},
        {"unknown client", Header(1) + Record(1, {77, 1, 1, 1, 10000, true}), {}, "client 77"},
        {"other file",
         Header(1) + Record(1, kA, "/srv/htdocs/file_set/dir00003/class1_5"),
         {kA},
         "names the file"},
        {"not a record", Header(1) + "garbage\n", {}, "not a record"},
        {"cut last line", Header(1) + Record(1, kA).substr(0, 50), {kA}, "ends inside"},
        {"no count line", Record(1, kA), {kA}, "count line"},
    };
    for (const auto& c : cases) {
        auto faults = FaultsOf(c.log, c.posts);
        ASSERT_FALSE(faults.empty()) << c.name;
        bool found = false;
        for (const auto& f : faults)
            found = found || f.find(c.fault) != std::string::npos;
        EXPECT_TRUE(found) << c.name << ": " << faults[0];
        // One fault, one report: a gap or a repeat does not shift every later number.
        if (std::string(c.name) != "cut last line") {
            EXPECT_EQ(faults.size(), 1u) << c.name << ": " << faults.back();
        }
    }
}

}  // namespace
}  // namespace quorvload
