// quorvload through the web servers users put in front of quorvhost's FastCGI listener: nginx,
// lighttpd and Apache (mod_proxy_fcgi), each serving the file set itself and handing the
// module's path to quorvhost. Every kind of request must pass every check through each, the
// post log included; Apache re-frames the module's answers as chunked, lighttpd and nginx keep
// their Content-Length.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fake_host.h"
#include "processes.h"
#include "quorvload/run/client.h"

namespace quorvtest {
namespace {

// Looks only in these four directories, in this order, so a copy in /usr/sbin wins over one in
// /usr/local/bin, and PATH is not consulted. An empty result means no executable was found, which
// the test turns into a skip.
std::string Find(const std::string& name)
{
    for (const char* dir : {"/usr/sbin", "/usr/local/sbin", "/usr/bin", "/usr/local/bin"}) {
        std::string path = std::string(dir) + "/" + name;
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return "";
}

// A new front needs a case in both switches, the one in Config and the one that builds front_argv;
// without them it gets an empty configuration and no command line.
enum class Front { kNginx, kLighttpd, kApache };

// The name becomes part of the gtest name, while program is the file name that Find looks for; for
// Apache the two differ.
struct FrontCase {
    Front front;
    const char* name;
    const char* program;
};

class QuorvloadThroughAFront : public ::testing::TestWithParam<FrontCase> {};

// The front's configuration: the file set from root, /quorvext to FastCGI on fcgi_port.
std::string Config(Front front, const std::string& d, const std::string& root, int port,
                   int fcgi_port)
{
    std::string listen = "127.0.0.1:" + std::to_string(port);
    std::string fcgi = "127.0.0.1:" + std::to_string(fcgi_port);
    // Decides which account the workers get when the test runs as root: nginx is told to stay
    // root, Apache to switch to www-data.
    bool root_user = geteuid() == 0;
    switch (front) {
        case Front::kNginx:
            // The pid file, log and temporary paths all lie under d, so an ordinary user can run
            // nginx without write access to its built-in paths. Reusing FastCGI connections takes
            // both keepalive in the upstream and fastcgi_keep_conn. The exact location still
            // matches requests with a query, since nginx matches on the path alone.
            return std::string(root_user ? "user root;\n" : "") + "worker_processes 2;\npid " + d +
                   "/nginx.pid;\nerror_log " + d +
                   "/error.log warn;\nevents {\n    worker_connections 1024;\n}\nhttp {\n"
                   "    access_log off;\n    client_body_temp_path " +
                   d + "/client_body;\n    fastcgi_temp_path " + d + "/fastcgi;\n" +
                   "    proxy_temp_path " + d + "/proxy;\n    scgi_temp_path " + d +
                   "/scgi;\n    uwsgi_temp_path " + d + "/uwsgi;\n" +
                   "    upstream quorvhost {\n        server " + fcgi +
                   ";\n        keepalive 16;\n    }\n    server {\n        listen " + listen +
                   ";\n        root " + root +
                   ";\n        location = /quorvext {\n            include "
                   "/etc/nginx/fastcgi_params;\n            fastcgi_keep_conn on;\n"
                   "            fastcgi_pass quorvhost;\n        }\n    }\n}\n";
        case Front::kLighttpd:
            // With check-local left on, lighttpd would look for a file named quorvext under the
            // document root and answer 404 itself instead of passing the request on.
            return "server.document-root = \"" + root + "\"\nserver.bind = \"127.0.0.1\"\n" +
                   "server.port = " + std::to_string(port) + "\nserver.errorlog = \"" + d +
                   "/error.log\"\nserver.pid-file = \"" + d + "/lighttpd.pid\"\n" +
                   "server.modules = (\"mod_fastcgi\")\nfastcgi.server = (\"/quorvext\" => ((" +
                   "\"host\" => \"127.0.0.1\", \"port\" => " + std::to_string(fcgi_port) +
                   ", \"check-local\" => \"disable\")))\n";
        case Front::kApache: {
            std::string config = "ServerRoot \"" + d + "\"\nServerName 127.0.0.1\nListen " +
                                 listen + "\nPidFile " + d + "/httpd.pid\nErrorLog " + d +
                                 "/error.log\nLogLevel warn\nDefaultRuntimeDir " + d +
                                 "\nMutex file:" + d + "\n";
            // Each name gives both the module's identifier and its file: proxy becomes
            // proxy_module and mod_proxy.so. The order matters, as proxy_fcgi builds on proxy.
            for (const char* module : {"mpm_event", "authz_core", "proxy", "proxy_fcgi"})
                config += std::string("LoadModule ") + module +
                          "_module /usr/lib/apache2/modules/mod_" + module + ".so\n";
            // Apache refuses to serve as root in a normal build, so its workers need another
            // account here.
            if (root_user)
                config += "User www-data\nGroup www-data\n";
            return config + "DocumentRoot \"" + root + "\"\n<Directory \"" + root +
                   "\">\n    Require all granted\n</Directory>\n"
                   "ProxyPass \"/quorvext\" \"fcgi://" +
                   fcgi + "/\" enablereuse=on\n";
        }
    }
    return "";
}

TEST_P(QuorvloadThroughAFront, PassesEveryCheckWithTheReset)
{
    const FrontCase& c = GetParam();
    std::string program = Find(c.program);
    if (program.empty())
        GTEST_SKIP() << c.program << " is not installed (scripts/packages.d/fastcgi.test)";
    if (c.front == Front::kApache &&
        access("/usr/lib/apache2/modules/mod_proxy_fcgi.so", R_OK) != 0)
        GTEST_SKIP() << "Apache's mod_proxy_fcgi is not installed";
    TempDir work;
    // The front's workers (www-data for Apache run as root) must read the file set.
    ASSERT_EQ(chmod(work.path().c_str(), 0711), 0);
    std::string d = std::filesystem::canonical(work.path()).string();
    std::string root = d + "/htdocs";
    std::string log = d + "/quorvkit.log";
    // The single directory made here must agree with the --dirs 1 given to the driver below.
    ASSERT_EQ(RunToEnd({QUORVKIT_PATH, "init", root, "--dirs", "1", "--seed", "7"}, log, log,
                       std::chrono::seconds(60)),
              0)
        << ReadAll(log);

    HostProcess host;
    ASSERT_TRUE(host.Start({"--fastcgi", "127.0.0.1:0", "--docroot", root, "--module",
                            QUORVEXT_PATH, "--workers", "2"},
                           false));
    // The host was started on port 0, so the real port is known only after Start has succeeded,
    // and the front's configuration has to wait for it.
    int fcgi_port = static_cast<int>(host.fastcgi_port());

    unsigned port = FreePort();
    std::string config_path =
        work.Write("front.conf", Config(c.front, d, root, static_cast<int>(port), fcgi_port));
    std::vector<std::string> front_argv;
    // Each front is kept in the foreground. One that went to the background would leave
    // front.pid() naming a process that has already exited.
    switch (c.front) {
        case Front::kNginx:
            // The -e option sends to d even what nginx logs before it has read error_log from the
            // configuration.
            front_argv = {program, "-p",         d, "-c", config_path, "-e", d + "/error.log",
                          "-g",    "daemon off;"};
            break;
        case Front::kLighttpd:
            front_argv = {program, "-D", "-f", config_path};
            break;
        case Front::kApache:
            front_argv = {program, "-f", config_path, "-DFOREGROUND"};
            break;
    }
    // Declared after work and host, so it is destroyed before them, while its directory and its
    // backend still exist.
    ServerProcess front;
    ASSERT_TRUE(front.Start(front_argv, [&] { return ListensOn(front.pid(), port); }))
        << ReadAll(d + "/error.log");
    std::string url = "http://127.0.0.1:" + std::to_string(port);

    // How the front frames the module's page.
    quorvload::BlockingClient probe(quorvload::ResolveUrl(url), std::chrono::milliseconds(10000));
    quorvload::Answer page = probe.Get("/quorvext?/file_set/dir00000/class1_2");
    ASSERT_EQ(page.head.status, 200) << page.body;
    if (c.front == Front::kApache) {
        EXPECT_TRUE(page.head.chunked)
            << "Apache no longer re-frames: the chunked path is untested";
    }

    // The empty mode is the closed loop, the other the open loop: 300 a second for 1.5 seconds is
    // about 450 measured requests. Both runs share one host and its post log, so each passes
    // --reset.
    for (const auto& mode : std::vector<std::vector<std::string>>{{}, {"--rate", "300"}}) {
        std::vector<std::string> args = {url, "--reset", "--dirs", "1",  "-c",    "8", "-t",
                                         "2", "-d",      "1500ms", "-w", "300ms", "-q"};
        args.insert(args.end(), mode.begin(), mode.end());
        Outcome r = Drive(work, args);
        ASSERT_EQ(r.status, 0) << c.name << "\n"
                               << r.out << r.err << ReadAll(d + "/error.log") << host.Log();
        // Zero failures alone would not show that the post log was compared at all; nor would they
        // mean anything for a kind of request that was never sent, hence the counts below.
        EXPECT_TRUE(r.report.at("post_log_checked").get<bool>());
        for (const char* kind : {"static", "dynamic", "cookie", "post"})
            EXPECT_GT(r.report.at("kinds").at(kind).at("count").get<uint64_t>(), 0u) << kind;
        EXPECT_EQ(r.report.at("all").at("failures"), 0) << r.out;
        EXPECT_EQ(r.report.at("all").at("errors"), 0) << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Fronts, QuorvloadThroughAFront,
                         ::testing::Values(FrontCase{Front::kNginx, "nginx", "nginx"},
                                           FrontCase{Front::kLighttpd, "lighttpd", "lighttpd"},
                                           FrontCase{Front::kApache, "apache", "apache2"}),
                         [](const ::testing::TestParamInfo<FrontCase>& info) {
                             // gtest appends this to the test's name, as in
                             // PassesEveryCheckWithTheReset/nginx, so it must be unique and hold
                             // only letters, digits and underscores.
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace quorvtest
