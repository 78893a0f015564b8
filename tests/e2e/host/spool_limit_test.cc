// Clients that never read a Fetch of a large post log: what their answers hold in a worker's
// temporary files stays under --max-spool; the answer that would go past it is cut and logged,
// and the room comes back once an answer is out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fake_host.h"
#include "host_process.h"
#include "temp_dir.h"

namespace quorvtest {
namespace {

using std::chrono::seconds;

// Bytes the worker's deleted files (its spools and bodies) take on disk.
uint64_t DeletedFileBytes(pid_t pid)
{
    uint64_t total = 0;
    std::error_code ec;
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
        std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        struct stat st;
        if (target.find(" (deleted)") != std::string::npos && stat(entry.path().c_str(), &st) == 0)
            total += static_cast<uint64_t>(st.st_blocks) * 512;
    }
    return total;
}

TEST(SpoolLimit, AnswersOfClientsThatNeverReadStayUnderTheWorkersLimit)
{
    TempDir dir;
    std::string root = std::filesystem::canonical(dir.path()).string() + "/root";
    std::string out, err;
    ASSERT_EQ(RunProgram({QUORVKIT_PATH, "init", root, "--dirs", "1"}, out, err), 0) << err;
    // A 32 MB post log made at once: its header line, then a hole. Written in the
    // temporary folder's own TMPDIR so that the spool files are the test's.
    constexpr uint64_t kLogSize = 32u << 20;
    std::filesystem::resize_file(root + "/post.log", kLogSize);
    std::filesystem::create_directories(dir.path() + "/tmp");
    setenv("TMPDIR", (dir.path() + "/tmp").c_str(), 1);
    HostProcess host;
    bool started = host.Start({"--docroot", root, "--module", QUORVEXT_MODULE_PATH, "--workers",
                               "1", "--max-spool", "40m"});
    unsetenv("TMPDIR");
    ASSERT_TRUE(started);
    pid_t worker = host.Workers().at(0);

    // Each answer is the log and more; the first fits, the second would go past 40 MB.
    std::vector<std::unique_ptr<HttpClient>> idle;
    for (int i = 0; i < 2; i++) {
        idle.push_back(std::make_unique<HttpClient>(host.port()));
        ASSERT_TRUE(idle.back()->Send(Get("/quorvext?command/Fetch")));
        // Any later answer means the Fetch's module call is over.
        ASSERT_EQ(Fetch(host.port(), Get("/quorvext?/file_set/dir00000/class0_0")).status, 200);
        uint64_t held = DeletedFileBytes(worker);
        EXPECT_LE(held, 40u << 20);
        if (i == 0) {
            EXPECT_GT(held, kLogSize / 2) << "the first answer waits in a file";
        }
    }
    EXPECT_NE(host.Log().find("an answer was cut"), std::string::npos) << host.Log();
    HttpResponse r;
    EXPECT_FALSE(idle[1]->Read(r, false, seconds(30))) << "the cut answer ended as if whole";
    EXPECT_LT(r.body.size(), kLogSize);

    // The first is whole when it reads, and then there is room for the next.
    ASSERT_TRUE(idle[0]->Read(r, false, seconds(30)));
    EXPECT_GT(r.body.size(), kLogSize);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    HttpClient next(host.port());
    ASSERT_TRUE(next.Send(Get("/quorvext?command/Fetch")));
    ASSERT_TRUE(next.Read(r, false, seconds(30)));
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_GT(r.body.size(), kLogSize);
}

}  // namespace
}  // namespace quorvtest
