/*
 * Builds an nginx configuration once, in the constructor, and then either runs nginx on it in the
 * foreground or only has nginx check it. The temporary folder, the port and nginx.conf inside the
 * folder are what the methods share. Start and Test both read that file from disk, so a text given
 * to WriteConfig takes effect only if it is written before them. Workers depends on the process
 * that Start launches.
 */
#include "nginx_server.h"

#include <unistd.h>

#include <fstream>

#include "front.h"

namespace quorvtest {

std::string NginxServer::Program()
{
    return FindProgram("nginx");
}

NginxServer::NginxServer(const NginxSite& site) : port_(FreePort())
{
    const std::string d = dir_.path();
    // As root, nginx's workers would otherwise run as a user that cannot reach the temporary
    // folder.
    std::string user = geteuid() == 0 ? "user root;\n" : "";
    std::string docroot, root;
    if (!site.docroot.empty()) {
        docroot = "    quorvext_docroot " + site.docroot + ";\n";
        root = "        root " + site.docroot + ";\n";
    }
    // An empty extension leaves a blank line in the location block, which nginx accepts, so the
    // block itself is present either way.
    std::string extension = site.extension.empty() ? "" : "quorvext " + site.extension + ";";
    config_ = "load_module " NGINX_MODULE_PATH ";\n" + user + "worker_processes " +
              std::to_string(site.workers) + ";\npid " + d + "/nginx.pid;\nerror_log " + d +
              "/error.log info;\nevents {\n    worker_connections 1024;\n}\nhttp {\n" +
              "    access_log " + d + "/access.log;\n    client_body_temp_path " + d +
              "/client_body;\n    proxy_temp_path " + d + "/proxy;\n    fastcgi_temp_path " + d +
              "/fastcgi;\n    scgi_temp_path " + d + "/scgi;\n    uwsgi_temp_path " + d +
              "/uwsgi;\n" + docroot + site.http_lines + "    server {\n" +
              "        listen 127.0.0.1:" + std::to_string(port_) + ";\n" + root +
              "        location = /quorvext {\n            " + extension + "\n" +
              site.location_lines + "        }\n    }\n}\n";
    WriteConfig(config_);
}

// Only the file changes: config_, and with it Config(), keeps the text that the constructor built.
void NginxServer::WriteConfig(const std::string& text) const
{
    dir_.Write("nginx.conf", text);
}

bool NginxServer::Start()
{
    const std::string d = dir_.path();
    // With "daemon off" the master stays the process launched here instead of forking away, so
    // process_.pid() serves both the listen check and Workers.
    return process_.Start(
        {Program(), "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log", "-g", "daemon off;"},
        [this] { return ListensOn(process_.pid(), port_); });
}

int NginxServer::Test(std::string& output) const
{
    const std::string d = dir_.path();
    std::string out, err;
    int status =
        RunProgram({Program(), "-t", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/test.log"}, out,
                   err, std::chrono::seconds(30));
    // Standard output comes first, then standard error, whatever order nginx printed them in.
    output = out + err;
    return status;
}

std::vector<pid_t> NginxServer::Workers() const
{
    return Children(process_.pid());
}

std::string NginxServer::ErrorLog() const
{
    return dir_.Read("error.log") + process_.Log();
}

}  // namespace quorvtest
