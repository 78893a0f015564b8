#include "processes.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "temp_dir.h"

namespace quorvtest {
namespace {

sockaddr_in Loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

bool CanConnect(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(port);
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

// Forks and execs argv with stdout and stderr sent to the given files.
pid_t Spawn(std::vector<std::string> argv, const std::string& out, const std::string& err)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

// SIGTERM, up to `grace` to end, then SIGKILL; returns the wait status.
int Terminate(pid_t pid, std::chrono::milliseconds grace)
{
    int status = 0;
    kill(pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return status;
}

}  // namespace

int FreePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    int port = -1;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

::testing::AssertionResult ServerProcess::Start(const std::vector<std::string>& argv, int port,
                                                const std::string& log_path)
{
    pid_ = Spawn(argv, "/dev/null", log_path);
    if (pid_ < 0)
        return ::testing::AssertionFailure() << "fork: " << std::strerror(errno);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return ::testing::AssertionFailure()
                   << argv[0] << " ended at start: " << ReadAll(log_path);
        }
        if (CanConnect(port))
            return ::testing::AssertionSuccess();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ::testing::AssertionFailure() << argv[0] << " did not listen within 10 s";
}

void ServerProcess::Stop()
{
    if (pid_ > 0)
        Terminate(pid_, std::chrono::seconds(5));
    pid_ = -1;
}

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int RunToEnd(const std::vector<std::string>& argv, const std::string& out, const std::string& err,
             std::chrono::seconds limit)
{
    pid_t pid = Spawn(argv, out, err);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            Terminate(pid, std::chrono::seconds(2));
            ADD_FAILURE() << argv[0] << " did not end within " << limit.count() << " s";
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Outcome Drive(const TempDir& dir, std::vector<std::string> args, bool json_report)
{
    std::string report = dir.path() + "/report.json";
    std::remove(report.c_str());
    if (json_report)
        args.insert(args.end(), {"--json", report});
    args.insert(args.begin(), QUORVLOAD_PATH);
    std::string out = dir.path() + "/stdout", err = dir.path() + "/stderr";
    Outcome r;
    r.status = RunToEnd(args, out, err, std::chrono::seconds(60));
    r.out = ReadAll(out);
    r.err = ReadAll(err);
    std::string text = ReadAll(report);
    if (!text.empty())
        r.report = nlohmann::json::parse(text);
    return r;
}

}  // namespace quorvtest

namespace quorvtest {

DriverProcess::DriverProcess(const TempDir& dir, std::string name, std::vector<std::string> args)
    : base_(dir.path() + "/" + name)
{
    std::remove(report_path().c_str());
    args.insert(args.end(), {"--json", report_path()});
    args.insert(args.begin(), QUORVLOAD_PATH);
    pid_ = Spawn(args, base_ + ".out", base_ + ".err");
}

DriverProcess::~DriverProcess()
{
    if (pid_ > 0)
        Terminate(pid_, std::chrono::seconds(2));
}

void DriverProcess::Signal(int sig)
{
    if (pid_ > 0)
        kill(pid_, sig);
}

bool DriverProcess::WaitForText(const std::string& text, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (ReadAll(base_ + ".err").find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

Outcome DriverProcess::Wait(std::chrono::milliseconds limit)
{
    Outcome r;
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            Terminate(pid_, std::chrono::seconds(2));
            pid_ = -1;
            ADD_FAILURE() << "quorvload did not end within " << limit.count() << " ms";
            return r;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadAll(base_ + ".out");
    r.err = ReadAll(base_ + ".err");
    std::string text = ReadAll(report_path());
    if (!text.empty())
        r.report = nlohmann::json::parse(text);
    return r;
}

}  // namespace quorvtest
