// The user the workers run the module as (--user): a worker started by root takes the named
// user's ids and groups before the module runs, and a start that could not work (root without
// --user, a user or group that does not exist, a document root or post log the workers' user
// cannot write) is refused with a message that names what to change.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fake_host.h"
#include "host_process.h"
#include "temp_dir.h"

namespace quorvtest {
namespace {

// The line of /proc/PID/status that begins with the key, its fields split at white space.
std::vector<std::string> StatusFields(pid_t pid, const std::string& key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) != 0)
            continue;
        std::istringstream fields(line.substr(key.size() + 1));
        std::vector<std::string> out;
        std::string f;
        while (fields >> f)
            out.push_back(f);
        return out;
    }
    return {};
}

void ChownTree(const std::string& path, uid_t uid, gid_t gid)
{
    ASSERT_EQ(lchown(path.c_str(), uid, gid), 0) << path;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
        ASSERT_EQ(lchown(entry.path().c_str(), uid, gid), 0) << entry.path();
}

// A folder that every user may pass through, for document roots below it.
std::string OpenFolder(const TempDir& dir)
{
    std::string path = std::filesystem::canonical(dir.path()).string();
    chmod(path.c_str(), 0755);
    return path;
}

const char kForm[] = "urlroot=/file_set/&dir=1&class=1&num=2&client=7";

TEST(QuorvhostUser, RootWithUserNobodyRunsTheModuleAsNobody)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can start workers as another user";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    TempDir dir;
    std::string root = OpenFolder(dir) + "/root";
    std::string out, err;
    ASSERT_EQ(RunProgram({QUORVKIT_PATH, "init", root, "--dirs", "2"}, out, err), 0) << err;
    ChownTree(root, uid, gid);

    HostProcess host;
    ASSERT_TRUE(host.Start({"--docroot", root, "--module", QUORVEXT_MODULE_PATH, "--workers", "1",
                            "--user", "nobody"}));
    std::vector<pid_t> workers = host.Workers();
    ASSERT_EQ(workers.size(), 1u);
    const std::string u = std::to_string(uid), g = std::to_string(gid);
    EXPECT_EQ(StatusFields(workers[0], "Uid"), (std::vector<std::string>{u, u, u, u}));
    EXPECT_EQ(StatusFields(workers[0], "Gid"), (std::vector<std::string>{g, g, g, g}));
    // The supplementary groups are nobody's own, not root's.
    int count = 64;
    std::vector<gid_t> expected(64);
    ASSERT_GE(getgrouplist("nobody", gid, expected.data(), &count), 0);
    std::vector<std::string> groups;
    for (int i = 0; i < count; i++)
        groups.push_back(std::to_string(expected[static_cast<size_t>(i)]));
    std::vector<std::string> actual = StatusFields(workers[0], "Groups");
    std::sort(groups.begin(), groups.end());
    std::sort(actual.begin(), actual.end());
    EXPECT_EQ(actual, groups);
    EXPECT_NE(host.Log().find("as nobody (uid " + u + ")"), std::string::npos) << host.Log();

    HttpResponse r = Fetch(host.port(), Post("/quorvext", kForm));
    ASSERT_EQ(r.status, 200) << host.Log();
    std::string log = dir.Read("root/post.log");
    EXPECT_EQ(log.substr(0, 11), "         1\n") << log;
    struct stat st;
    ASSERT_EQ(stat((root + "/post.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    // A Reset rewrites the post log and runs the generators, all as nobody.
    r = Fetch(host.port(), Get("/quorvext?command/Reset?maxload=20&pttime=30&maxthread=2&exp=60,120"
                               "&urlroot=http://127.0.0.1:8080/file_set"));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(dir.Read("root/post.log"), "         0\n") << r.body;
    ASSERT_EQ(stat((root + "/User.Personality").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(host.Stop(), 0);
}

TEST(QuorvhostUser, RefusesAStartThatCouldNotWork)
{
    const bool as_root = geteuid() == 0;
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    TempDir dir;
    std::string base = OpenFolder(dir);
    // A document root that only its owner, root or the test's user, may write.
    std::string own = base + "/own";
    std::filesystem::create_directories(own);
    chmod(own.c_str(), 0755);
    // One that nobody owns, with a post log that nobody may not write.
    std::string nobodys = base + "/nobodys";
    std::filesystem::create_directories(nobodys);
    std::ofstream(nobodys + "/post.log") << "         0\n";
    chmod((nobodys + "/post.log").c_str(), 0644);
    if (as_root) {
        ASSERT_EQ(chown(nobodys.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    // One that nobody, the test's user included, may write.
    std::string read_only = base + "/read-only";
    std::filesystem::create_directories(read_only);
    chmod(read_only.c_str(), 0555);

    struct Case {
        const char* what;
        bool root_only;  // the case needs root (or, when false, a user that is not root)
        bool either;     // runs as root and as another user alike
        std::string docroot;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> message;  // each piece must be in it
    };
    const Case cases[] = {
        {"no such user",
         false,
         true,
         own,
         {"--user", "no-such-user-q"},
         1,
         {"no user \"no-such-user-q\""}},
        {"no such group",
         false,
         true,
         own,
         {"--user", "nobody:no-such-group-q"},
         1,
         {"no group \"no-such-group-q\""}},
        {"malformed", false, true, own, {"--user", "nobody:"}, 2, {"NAME:GROUP"}},
        {"root without --user", true, false, own, {}, 2, {"--user"}},
        {"document root the user cannot write",
         true,
         false,
         own,
         {"--user", "nobody"},
         1,
         {"nobody (uid", "\"" + own + "\"", "document root"}},
        {"post log the user cannot write",
         true,
         false,
         nobodys,
         {"--user", "nobody"},
         1,
         {"nobody (uid", "\"" + nobodys + "/post.log\"", "post log"}},
        {"another user without root", false, false, own, {"--user", "root"}, 1, {"only root"}},
        {"read-only document root",
         false,
         false,
         read_only,
         {},
         1,
         {"\"" + read_only + "\"", "document root"}},
    };
    for (const Case& c : cases) {
        if (!c.either && c.root_only != as_root)
            continue;
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = {HostProcess::Path(), "--listen", "127.0.0.1:0",
                                         "--docroot",         c.docroot,  "--module",
                                         SCRIPTED_MODULE_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string out, err;
        EXPECT_EQ(RunProgram(argv, out, err, std::chrono::seconds(10)), c.status) << err;
        for (const std::string& piece : c.message)
            EXPECT_NE(err.find(piece), std::string::npos) << piece << " not in: " << err;
        EXPECT_EQ(err.rfind("quorvhost: ", 0), 0u) << err;
        EXPECT_EQ(err.find("listening"), std::string::npos) << err;
    }
}

}  // namespace
}  // namespace quorvtest
