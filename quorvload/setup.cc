/*
 * Makes the blocking requests before and after the load. PrepareRun sends the Reset first when
 * asked to, so that the data files it reads next are those the Reset left; it then reads only what
 * the mix's kinds need and, for a validated run, learns the file set on several threads.
 * CheckFetchedLog later takes the server software from the resulting SetupData. A bad answer
 * during preparation is thrown as std::runtime_error, while a failed Fetch after the load becomes
 * a finding.
 */
#include "quorvload/setup.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "quorvload/check/page_text.h"
#include "quorvload/check/post_log.h"

namespace quorvload {
namespace {

using std::chrono::milliseconds;

// The Reset waits for both generators before it answers; give it time.
constexpr milliseconds kResetTimeout{300'000};
// Learning the file set uses this many connections at most.
constexpr int kLearners = 8;

// The cast cuts toward zero, so a timeout of 400 us would become 0 ms; the lower bound makes it 1
// ms.
milliseconds Timeout(const Options& o)
{
    return std::max(milliseconds(1), std::chrono::duration_cast<milliseconds>(o.run.timeout));
}

std::string Shown(std::string_view body)
{
    return Printable(body, 200);
}

// Fetches every file of the set in use once and keeps its size, placeholders and checksums.
void LearnFiles(const Options& o, const Target& target, SetupData& s,
                const std::function<void(const std::string&)>& progress)
{
    size_t total = static_cast<size_t>(o.run.mix.dirs) * kFilesPerDir;
    // Sized before the threads start: each worker writes only the elements whose index it drew,
    // and nothing reallocates under the others.
    s.files.assign(total, FileModel{});
    std::atomic<size_t> next{0};
    std::atomic<size_t> learned{0};
    std::atomic<int> running{0};
    std::mutex error_mutex;
    std::string error;
    // At least one worker runs even for 0 connections; 3 connections give 3 workers and 100 give
    // 8.
    int workers = std::min<int>(kLearners, std::max<int>(1, o.run.connections));
    std::vector<std::thread> threads;
    // Set before the first thread starts: a later store could overwrite a worker's fetch_sub and
    // leave the wait loop below without an end.
    running = workers;
    for (int w = 0; w < workers; ++w) {
        threads.emplace_back([&] {
            try {
                BlockingClient client(target, Timeout(o));
                // The atomic counter hands out each index once. With a total of 72, a worker that
                // draws 72 or more leaves the loop.
                for (size_t i; (i = next.fetch_add(1)) < total;) {
                    {
                        // After one worker's failure the others stop before their next file. The
                        // inner block frees the lock before the GET, so requests still run in
                        // parallel.
                        std::lock_guard lock(error_mutex);
                        if (!error.empty())
                            break;
                    }
                    std::string path = FilePath(FileRef::FromIndex(static_cast<int>(i)));
                    Answer a = client.Get(path);
                    if (a.head.status != 200)
                        throw std::runtime_error(fmt::format(
                            "GET {} was answered with status {}: the file set must have the "
                            "{} directories of --dirs",
                            path, a.head.status, o.run.mix.dirs));
                    // The file set's rule, not the server, says how long a file is: a file
                    // set damaged on the server's disk fails here, before any figure counts.
                    FileRef ref = FileRef::FromIndex(static_cast<int>(i));
                    // By the formula in the message, class1_2 must hold (2+1) x 100 x 10 = 3000
                    // bytes.
                    if (a.body.size() != FileSetSize(ref))
                        throw std::runtime_error(fmt::format(
                            "the file set is damaged: GET {} gave {} bytes, but class{}_{} "
                            "holds ({}+1) x 100 x 10^{} = {} bytes",
                            path, a.body.size(), ref.cls, ref.num, ref.num, ref.cls,
                            FileSetSize(ref)));
                    s.files[i] = LearnFile(a.body);
                    learned.fetch_add(1);
                }
            } catch (const std::runtime_error& e) {
                // An exception leaving a thread's function would end the program, so the text is
                // kept for the calling thread to throw. Only the first failure is kept.
                std::lock_guard lock(error_mutex);
                if (error.empty())
                    error = e.what();
            } catch (const Interrupted&) {
                // Seen below, through the stop flag.
            }
            // Stands after the handlers so that a worker that failed or was interrupted also
            // counts as finished.
            running.fetch_sub(1);
        });
    }
    auto last = std::chrono::steady_clock::now();
    // Polling instead of joining at once lets the calling thread report progress about once a
    // second; the workers never call progress themselves.
    while (running.load() > 0) {
        std::this_thread::sleep_for(milliseconds(50));
        if (std::chrono::steady_clock::now() - last >= std::chrono::seconds(1)) {
            last = std::chrono::steady_clock::now();
            progress(fmt::format("learning the file set: {}/{} files", learned.load(), total));
        }
    }
    // The workers use this function's locals by reference, so they must be joined before any throw
    // below. After the joins, error can be read without the lock.
    for (auto& t : threads)
        t.join();
    // Checked before error, so a stop request wins over a worker's failure. Returning normally
    // here could pass on files that were never learned.
    if (StopRequested())
        throw Interrupted("interrupted while learning the file set");
    if (!error.empty())
        throw std::runtime_error(error);
}

}  // namespace

std::string ResetQuery(const Options& o, const Target& target)
{
    return fmt::format("command/Reset&maxload={}&pttime={}&maxthread={}&exp={}&urlroot={}/file_set",
                       o.maxload, o.pttime, o.maxthread, o.exp, target.origin);
}

std::string SendReset(const Options& o, const Target& target,
                      const std::function<void(const std::string&)>& progress)
{
    progress("sending the Reset command and waiting for the generators");
    // The longer limit wins: a run timeout of 30 s is raised to 300 s, one of 600 s stays.
    BlockingClient reset(target, std::max(Timeout(o), kResetTimeout));
    Answer a = reset.Get(o.run.script_name + "?" + ResetQuery(o, target));
    if (a.head.status != 200)
        throw std::runtime_error(
            fmt::format("the Reset command was answered with status {}", a.head.status));
    // Status 200 alone does not count as success; the page must also confirm the saved root.
    if (a.body.find("UrlRoot saved as ") == std::string::npos)
        throw std::runtime_error(fmt::format("the Reset command failed: \"{}\"", Shown(a.body)));
    return SoftwareOf(a.body).value_or("");
}

SetupData PrepareRun(const Options& o, const Target& target,
                     const std::function<void(const std::string&)>& progress)
{
    SetupData s;
    BlockingClient client(target, Timeout(o));
    // Each flag includes the one before it: cookie implies users, and users implies pages. A
    // purely static mix leaves all three false and reads neither data file.
    bool cookie = o.run.mix.Has(Kind::kCookie);
    bool users = cookie || o.run.mix.Has(Kind::kPost);
    bool pages = users || o.run.mix.Has(Kind::kDynamic);
    if (o.reset)
        s.software = SendReset(o, target, progress);
    if (users) {
        Answer a = client.Get("/User.Personality");
        if (a.head.status != 200)
            throw std::runtime_error(
                fmt::format("GET /User.Personality was answered with status {}: the cookie and "
                            "post kinds need the data files of the server's document root",
                            a.head.status));
        if (auto error = ParseUserProfiles(a.body, s.users))
            throw std::runtime_error(*error);
        if (s.users.empty())
            throw std::runtime_error(
                "User.Personality holds no users (run with --reset to have "
                "them generated)");
    }
    if (cookie) {
        Answer a = client.Get("/Custom.Ads");
        if (a.head.status != 200)
            throw std::runtime_error(fmt::format(
                "GET /Custom.Ads was answered with status {}: the cookie kind needs the data "
                "files of the server's document root",
                a.head.status));
        if (auto error = ParseAds(a.body, s.ads))
            throw std::runtime_error(*error);
    }
    // Needed only if module pages will be validated and no Reset page has already shown the
    // software.
    if (o.run.validate && pages && s.software.empty()) {
        std::string path = o.run.script_name + "?" + FilePath({0, 0, 0});
        Answer a = client.Get(path);
        auto software = SoftwareOf(a.body);
        if (a.head.status != 200 || !software)
            throw std::runtime_error(
                fmt::format("GET {} was not answered with the module's page (status {}): \"{}\"",
                            path, a.head.status, Shown(a.body)));
        s.software = *software;
    }
    if (o.run.validate)
        LearnFiles(o, target, s, progress);
    return s;
}

// Builds the page head expected around the log, uses it to cut the log out of the answer, and
// compares that with posts. A failed step adds one finding and returns, so records are not checked
// against a log that did not arrive.
void CheckFetchedLog(const Options& o, const Target& target, const SetupData& setup,
                     std::vector<PostRecord> posts, Findings& findings)
{
    BlockingClient client(target, std::max(Timeout(o), milliseconds(60'000)));
    // Also goes into the expected page head below, so the text sent and the text compared must
    // stay the same.
    std::string query = "command/Fetch";
    Answer a;
    try {
        a = client.Get(o.run.script_name + "?" + query);
    } catch (const std::runtime_error& e) {
        findings.Fail(Check::kPostLog,
                      fmt::format("the Fetch of the post log failed: {}", e.what()));
        return;
    }
    if (a.head.status != 200) {
        findings.Fail(Check::kPostLog,
                      fmt::format("the Fetch was answered with status {}", a.head.status));
        return;
    }
    std::string head;
    // Setup leaves this empty if it neither sent a Reset nor validated module pages; the Fetch
    // page then supplies it.
    std::string software =
        setup.software.empty() ? SoftwareOf(a.body).value_or("") : setup.software;
    std::string addr;
    // A configured address takes precedence over the connection's own local one. If that cannot be
    // read, addr stays empty and the check goes on.
    try {
        addr = o.run.remote_addr.empty() ? client.local_address() : o.run.remote_addr;
    } catch (const std::runtime_error&) {
    }
    BuildPageHead(head, software, addr, o.run.script_name, query);
    auto log = PageContent(a.body, head);
    if (!log) {
        findings.Fail(Check::kPostLog,
                      fmt::format("the Fetch answer is not the post log inside the module's "
                                  "page: \"{}\"",
                                  Shown(a.body)));
        return;
    }
    CheckPostLog(*log, std::move(posts), findings, o.run.client_base);
}

}  // namespace quorvload
