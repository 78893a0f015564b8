// Web servers in front that cannot hold the worker, over real sockets with one worker so that
// every connection shares it: STDIN streamed a byte a second, and a connection that never reads
// the answer to a Fetch of a 64 MB log.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_host.h"
#include "fcgi_client.h"
#include "host_process.h"
#include "temp_dir.h"

namespace quorvtest {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

class FcgiSlowClientTest : public ::testing::Test {
protected:
    void StartHost(const std::string& module, const std::string& docroot,
                   std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"--fastcgi", "127.0.0.1:0", "--docroot", docroot,
                                         "--module",  module,        "--workers", "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(host_.Start(args, false));
        port_ = host_.fastcgi_port();
    }

    // 20 requests while something slow goes on, spread over about 4 s: every other one on a
    // new connection, the rest on `kept`, a connection made before the slow one. Each must be
    // answered whole within kPromptAnswer.
    void ExpectOthersAnsweredPromptly(FcgiClient& kept, const std::string& query)
    {
        for (uint16_t i = 0; i < 20; i++) {
            SCOPED_TRACE(i % 2 ? "kept connection" : "new connection");
            auto start = Clock::now();
            FcgiAnswer answer;
            bool ok;
            if (i % 2) {
                ok = kept.Send(Request(i + 1, GetParams(query))) &&
                     kept.ReadAnswer(i + 1, answer, seconds(5));
            } else {
                FcgiClient fresh(port_);
                ok = fresh.Send(Request(1, GetParams(query), {}, false)) &&
                     fresh.ReadAnswer(1, answer, seconds(5));
            }
            auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
            EXPECT_TRUE(ok && answer.ended) << "request " << i;
            EXPECT_EQ(answer.Head().find("Status: 200"), 0u) << "request " << i;
            EXPECT_LT(took.count(), kPromptAnswer.count())
                << "request " << i << " waited for the slow connection";
            std::this_thread::sleep_for(milliseconds(200));
        }
    }

    TempDir root_;
    HostProcess host_;
    unsigned port_ = 0;
};

TEST_F(FcgiSlowClientTest, StdinStreamedAByteASecondHoldsNoOtherRequest)
{
    StartHost(SCRIPTED_MODULE_PATH, root_.path(), {"--preload", "64"});
    FcgiClient kept(port_);
    FcgiAnswer answer;
    ASSERT_TRUE(kept.Send(Request(1, GetParams("pid"))));
    ASSERT_TRUE(kept.ReadAnswer(1, answer));

    // 64 bytes in the first STDIN records, then the 6 after them in a record a second.
    const std::string body = std::string(64, 'p') + "abcdef";
    const std::string stdin_records = StdinRecords(1, body, 1);
    const size_t kRecord = 16;  // 8 of header, 1 of content, 7 of padding
    FcgiClient slow(port_);
    ASSERT_TRUE(slow.Send(BeginRecord(1, true) +
                          ParamsRecords(1, GetParams("echo", {{"REQUEST_METHOD", "POST"},
                                                              {"CONTENT_LENGTH", "70"}})) +
                          stdin_records.substr(0, 64 * kRecord)));
    std::jthread drip([&] {
        for (size_t i = 64; i < body.size(); i++) {
            std::this_thread::sleep_for(seconds(1));
            EXPECT_TRUE(slow.Send(stdin_records.substr(i * kRecord, kRecord)));
        }
        EXPECT_TRUE(slow.Send(stdin_records.substr(body.size() * kRecord)));
    });
    ExpectOthersAnsweredPromptly(kept, "pid");
    drip.join();

    ASSERT_TRUE(slow.ReadAnswer(1, answer, seconds(5)));
    EXPECT_TRUE(answer.ended);
    std::string text = answer.Body();
    EXPECT_EQ(text.find("available=64 total=70"), 0u) << text;
    EXPECT_EQ(text.substr(text.find('\n') + 1), body);
}

TEST_F(FcgiSlowClientTest, ConnectionThatNeverReadsAFetchOfALargeLogHoldsNoOtherRequest)
{
    std::string root = std::filesystem::canonical(root_.path()).string() + "/root";
    std::string out, err;
    ASSERT_EQ(RunProgram({QUORVKIT_PATH, "init", root, "--dirs", "1"}, out, err), 0) << err;
    // A 64 MB post log made at once: its header line, then a hole.
    constexpr uint64_t kLogSize = 64u << 20;
    std::filesystem::resize_file(root + "/post.log", kLogSize);
    StartHost(QUORVEXT_MODULE_PATH, root);
    const std::string page = "/file_set/dir00000/class0_0";
    FcgiClient kept(port_);
    FcgiAnswer answer;
    ASSERT_TRUE(kept.Send(Request(1, GetParams(page))));
    ASSERT_TRUE(kept.ReadAnswer(1, answer));

    // The socket buffers on both sides hold a few megabytes at most: the rest of the answer
    // waits in the worker.
    FcgiClient never_reads(port_);
    ASSERT_TRUE(never_reads.Send(Request(1, GetParams("command/Fetch"))));
    // The module's call that reads the log may take a while on a slow build (it holds the one
    // worker while it runs); once any other request is answered it is over, and from then on
    // the connection that does not read must hold nobody.
    std::this_thread::sleep_for(milliseconds(500));
    FcgiClient probe(port_);
    FcgiAnswer probed;
    ASSERT_TRUE(probe.Send(Request(1, GetParams(page), {}, false)));
    ASSERT_TRUE(probe.ReadAnswer(1, probed, seconds(30)));
    ExpectOthersAnsweredPromptly(kept, page);

    // The answer held back for it is whole once it reads.
    FcgiAnswer fetched;
    ASSERT_TRUE(never_reads.ReadAnswer(1, fetched, seconds(30)));
    EXPECT_TRUE(fetched.ended);
    std::string head = fetched.Head();
    size_t at = head.find("Content-Length: ");
    ASSERT_NE(at, std::string::npos) << head;
    EXPECT_EQ(std::stoull(head.substr(at + 16)), fetched.Body().size());
    EXPECT_GT(fetched.Body().size(), kLogSize);
}

}  // namespace
}  // namespace quorvtest
