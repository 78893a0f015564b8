// The distribution's nginx with ngx_http_quorvext_module, for the tests: a configuration in a
// temporary folder (its logs and temp paths there too), one server on a free loopback port
// with the extension at /quorvext and the document root as its root, started in the foreground
// or only checked with nginx -t.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "host_process.h"
#include "temp_dir.h"

namespace quorvtest {

struct NginxSite {
    std::string extension{};  // what `quorvext` names ("" leaves the directive out)
    std::string docroot{};    // quorvext_docroot and the server's root ("" leaves both out)
    int workers = 2;
    std::string http_lines{};      // further lines for the http block
    std::string location_lines{};  // further lines for the location of the extension
};

class NginxServer {
public:
    // "" when nginx is not installed.
    static std::string Program();

    explicit NginxServer(const NginxSite& site);
    // Starts nginx in the foreground; true once it listens.
    bool Start();
    // nginx -t on the configuration: its exit status, with what it printed in output.
    int Test(std::string& output) const;
    // Replaces the configuration with text (for configurations the site cannot describe).
    void WriteConfig(const std::string& text) const;
    std::string Config() const { return config_; }
    unsigned port() const { return port_; }
    const std::string& dir() const { return dir_.path(); }
    // The worker processes (the master's children).
    std::vector<pid_t> Workers() const;
    std::string ErrorLog() const;
    std::string AccessLog() const { return dir_.Read("access.log"); }

private:
    TempDir dir_;
    unsigned port_ = 0;
    std::string config_;
    ServerProcess process_;
};

}  // namespace quorvtest
