// The module's hot path: a dynamic GET through HttpExtensionProc with a host whose callbacks do
// nothing, beside the floor of a bare open+fstat+read+close of the same file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "quorvext/quorvext.h"

namespace {

std::string g_root;

// The connection handle carries the request's header text (ALL_HTTP), or null for none.
BOOL NoVariable(HCONN conn, char* name, void* buffer, DWORD* size)
{
    const char* value = std::strcmp(name, "REMOTE_ADDR") == 0 ? "127.0.0.1" : "bench";
    if (std::strcmp(name, "ALL_HTTP") == 0 && conn != nullptr)
        value = static_cast<const char*>(conn);
    size_t len = std::strlen(value) + 1;
    if (len > *size)
        return FALSE;
    std::memcpy(buffer, value, len);
    *size = static_cast<DWORD>(len);
    return TRUE;
}
BOOL NoWrite(HCONN, void* buffer, DWORD* bytes, DWORD)
{
    benchmark::DoNotOptimize(buffer);
    benchmark::DoNotOptimize(*bytes);
    return TRUE;
}
BOOL NoRead(HCONN, void*, DWORD* size)
{
    *size = 0;
    return FALSE;
}
BOOL NoHeader(HCONN, DWORD, void*, DWORD*, DWORD*)
{
    return TRUE;
}

// A file of the file set's kind: text with two ad placeholders in it.
std::string FileSetText(size_t size)
{
    static const char kPlaceholder[] =
        "<!QUORVADS><IMG SRC=\"/file_set/dirNNNNN/classX_Y\"><!/QUORVADS>";
    std::string text;
    while (text.size() < size)
        text += "The quick brown fox jumps over the lazy dog 0123456789.\n";
    text.resize(size);
    for (size_t at : {size / 3, 2 * size / 3})
        text.replace(at, sizeof kPlaceholder - 1, kPlaceholder);
    return text;
}

// Data files for the ad rotation: 1000 users and the 360 ads, drawn from a fixed seed so that
// every run scans the same ads.
void WriteAdData(const std::string& root)
{
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    std::ofstream users(root + "/User.Personality", std::ios::binary);
    for (int i = 0; i < 1000; i++) {
        char line[32];
        int n = std::snprintf(line, sizeof line, "%d %x", i, next());
        users << line << std::string(14 - n, ' ') << "\n";
    }
    std::ofstream ads(root + "/Custom.Ads", std::ios::binary);
    for (int i = 0; i < 360; i++)
        ads << i << " " << std::hex << next() << " " << (next() & 0xFFFFF) << std::dec << " "
            << 30 + next() % 24 << " 4102444800\n";
}

void Setup()
{
    if (!g_root.empty())
        return;
    char pattern[] = "/tmp/quorvbench.XXXXXX";
    g_root = mkdtemp(pattern);
    for (auto [name, size] : {std::pair{"4k", 4096}, std::pair{"100k", 102400}}) {
        std::filesystem::create_directories(g_root + "/file_set/dir00000");
        std::ofstream(g_root + "/file_set/dir00000/" + name, std::ios::binary) << FileSetText(size);
    }
    WriteAdData(g_root);
    setenv("QUORV_DOCROOT", g_root.c_str(), 1);
    std::atexit([] { std::filesystem::remove_all(g_root); });
}

// A dynamic GET; with a cookie, each request also runs the ad rotation over the unchanged data
// files and rewrites the file's two placeholders.
void ModuleGet(benchmark::State& state, const char* name, const char* allHttp = nullptr)
{
    Setup();
    std::string query = std::string("/file_set/dir00000/") + name;
    std::vector<char> q(query.begin(), query.end());
    q.push_back('\0');
    char method[] = "GET";
    EXTENSION_CONTROL_BLOCK ecb{};
    ecb.cbSize = sizeof ecb;
    ecb.lpszMethod = method;
    ecb.lpszQueryString = q.data();
    ecb.GetServerVariable = NoVariable;
    ecb.WriteClient = NoWrite;
    ecb.ReadClient = NoRead;
    ecb.ServerSupportFunction = NoHeader;
    ecb.ConnID = const_cast<char*>(allHttp);
    for (auto _ : state)
        benchmark::DoNotOptimize(HttpExtensionProc(&ecb));
}

void Floor(benchmark::State& state, const char* name)
{
    Setup();
    std::string path = g_root + "/file_set/dir00000/" + name;
    static std::vector<char> buffer(1310720);
    // The module reads the file right behind the page head, so the floor reads to the same
    // offset: on some machines a copy to a page-aligned destination is several times slower.
    const size_t head = 160 + std::strlen("127.0.0.1") + 2 * std::strlen("bench") +
                        std::strlen("/file_set/dir00000/") + std::strlen(name);
    for (auto _ : state) {
        int fd = open(path.c_str(), O_RDONLY);
        struct stat st;
        fstat(fd, &st);
        benchmark::DoNotOptimize(read(fd, buffer.data() + head, buffer.size() - head));
        close(fd);
    }
}

// The one status call that every ad rotation makes, for the share of the cookie case it explains.
void StatUserFile(benchmark::State& state)
{
    Setup();
    std::string path = g_root + "/User.Personality";
    struct stat st;
    for (auto _ : state)
        benchmark::DoNotOptimize(stat(path.c_str(), &st));
}

BENCHMARK_CAPTURE(ModuleGet, get_4k, "4k");
// User 417 after ad 102: the scan examines 9 ads and chooses ad 111, about the average of these
// data (one ad in seven qualifies).
BENCHMARK_CAPTURE(ModuleGet, get_4k_cookie, "4k",
                  "HTTP_HOST: bench\nHTTP_COOKIE: my_cookie=user_id=10417&last_ad=102\n");
BENCHMARK(StatUserFile)->Name("Floor/stat_user_file");
BENCHMARK_CAPTURE(Floor, floor_4k, "4k");
BENCHMARK_CAPTURE(ModuleGet, get_100k, "100k");
BENCHMARK_CAPTURE(Floor, floor_100k, "100k");

// Collects each run's time per iteration, so that ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
                continue;
            std::string name = run.benchmark_name();
            name = name.substr(name.find('/') + 1);
            name = name.substr(0, name.find("_median"));
            times_[name] = run.GetAdjustedRealTime();
        }
    }
    void PrintRatios() const
    {
        // Each case beside its reference: the floor, or the plain GET for the cookie case.
        const std::pair<const char*, const char*> pairs[] = {
            {"get_4k", "floor_4k"}, {"get_100k", "floor_100k"}, {"get_4k_cookie", "get_4k"}};
        for (auto [name, reference] : pairs) {
            auto a = times_.find(name), b = times_.find(reference);
            if (a != times_.end() && b != times_.end())
                std::printf("ratio %s / %s = %.2f\n", name, reference, a->second / b->second);
        }
        auto cookie = times_.find("get_4k_cookie"), plain = times_.find("get_4k"),
             stat = times_.find("stat_user_file");
        if (cookie != times_.end() && plain != times_.end() && stat != times_.end())
            std::printf("get_4k_cookie adds %.0f ns to get_4k; one user-file stat: %.0f ns\n",
                        cookie->second - plain->second, stat->second);
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
