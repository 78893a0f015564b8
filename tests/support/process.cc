/*
 * Starts test children with fork and exec, reaps them by polling, and finds out from /proc which
 * process listens on a port. Start leaves the child's pid in pid_, and Ended and Wait set it back
 * to -1 once they have reaped it, so a positive pid_ stands for a child still to be reaped; the
 * methods that signal or wait test it first. RunProgram drives one Process to its end and collects
 * its output through temporary files. ListensOn goes from the port to socket inodes, and from
 * those to the descriptors of a process and its descendants.
 */
#include "process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace quorvtest {

namespace {

using Clock = std::chrono::steady_clock;

// Folds both endings into one number as a shell does: exit code 3 gives 3, death by SIGKILL (9)
// gives 128 + 9 = 137.
int StatusOf(int wait_status)
{
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// The inodes of the sockets listening on the port, from the kernel's tables.
std::set<std::string> ListeningInodes(unsigned port)
{
    std::set<std::string> inodes;
    // IPv6 sockets are listed in a table of their own. A table that cannot be opened yields no
    // lines.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            size_t colon = local.rfind(':');
            // 0A is the kernel's hexadecimal code for the listening state; connections on the same
            // port, in other states, are passed over.
            if (state != "0A" || colon == std::string::npos)
                continue;
            // The kernel writes address and port in hexadecimal: 0100007F:1F90 is port 8080.
            if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port)
                inodes.insert(inode);
        }
    }
    return inodes;
}

// A process that has gone, or whose descriptors may not be listed, counts as holding none of the
// sockets.
bool HoldsSocket(pid_t pid, const std::set<std::string>& inodes)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d)
        return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        char target[64];
        // readlink adds no NUL, so the length comes from n. It fails for "." and "..", which are
        // not links.
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        // For "socket:[123]", 12 characters long, the substr below starts after the 8 of the
        // prefix and takes 12 - 9 = 3, leaving "123" without the bracket.
        std::string link(target, static_cast<size_t>(n));
        // "socket:[INODE]"
        if (link.rfind("socket:[", 0) == 0 && inodes.count(link.substr(8, link.size() - 9))) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

}  // namespace

std::vector<pid_t> Children(pid_t pid)
{
    std::vector<pid_t> out;
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t p;
    while (in >> p)
        out.push_back(p);
    return out;
}

Process::~Process()
{
    if (pid_ > 0)
        Stop(std::chrono::seconds(5));
}

bool Process::Start(const std::vector<std::string>& argv, const std::string& out_path,
                    const std::string& err_path, bool own_group)
{
    // A failed fork must not leave the status of an earlier run behind.
    status_ = -1;
    pid_ = fork();
    if (pid_ < 0)
        return false;
    if (pid_ > 0) {
        if (own_group)
            setpgid(pid_, pid_);  // here too, so that it holds before the caller signals the group
        return true;
    }
    // The child does it as well, since either side may run first and the group must exist before
    // the exec.
    if (own_group)
        setpgid(0, 0);
    int out =
        open(out_path.empty() ? "/dev/null" : out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err =
        open(err_path.empty() ? "/dev/null" : err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0)
        dup2(out, STDOUT_FILENO);
    if (err >= 0)
        dup2(err, STDERR_FILENO);
    std::vector<char*> vector;
    for (const std::string& a : argv)
        vector.push_back(const_cast<char*>(a.c_str()));
    vector.push_back(nullptr);
    // execv returns only on failure. _exit then ends the child without running the exit handlers
    // or flushing the stdio buffers copied from the test. Start has already returned true in the
    // parent, so a program that cannot be run shows up as status 127.
    execv(vector[0], vector.data());
    _exit(127);
}

bool Process::Ended()
{
    if (pid_ <= 0)
        return true;
    int status;
    if (waitpid(pid_, &status, WNOHANG) != pid_)
        return false;
    status_ = StatusOf(status);
    // Once reaped, the pid may be given to another process, so it must not be signalled again.
    pid_ = -1;
    return true;
}

int Process::Wait(std::chrono::milliseconds deadline)
{
    // A child reaped earlier, say by Ended, still gets its kept status returned.
    if (pid_ <= 0)
        return status_;
    auto until = Clock::now() + deadline;
    while (Clock::now() < until) {
        if (Ended())
            return status_;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int status;
    // SIGKILL cannot be caught, so the wait without WNOHANG that follows is for a process already
    // bound to end. A deadline of zero comes straight here without asking Ended.
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    status_ = -1;
    return -1;
}

int Process::Stop(std::chrono::milliseconds deadline, int signo)
{
    if (pid_ <= 0)
        return -1;
    // Signal 0 turns Stop into a plain Wait.
    if (signo != 0)
        kill(pid_, signo);
    return Wait(deadline);
}

void Process::Signal(int signo) const
{
    if (pid_ > 0)
        kill(pid_, signo);
}

std::string TempFile(const char* stem)
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + stem + ".XXXXXX";
    // mkstemp replaces the X's in place, so it needs a writable buffer that ends in NUL.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    int fd = mkstemp(buf.data());
    if (fd >= 0)
        close(fd);
    return buf.data();
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int RunProgram(const std::vector<std::string>& argv, std::string& out, std::string& err,
               std::chrono::seconds deadline)
{
    std::string out_path = TempFile("quorvtest-out"), err_path = TempFile("quorvtest-err");
    Process p;
    // Unlike a pipe, a file does not fill up and block the child while the test merely waits.
    int status = p.Start(argv, out_path, err_path) ? p.Wait(deadline) : -1;
    out = ReadFile(out_path);
    err = ReadFile(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return status;
}

unsigned FreePort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    unsigned port = 0;
    socklen_t len = sizeof a;
    // sin_port is still 0, which lets the kernel choose; getsockname then tells the choice. A
    // failure at any step leaves the result 0.
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

bool ListensOn(pid_t pid, unsigned port)
{
    std::set<std::string> inodes = ListeningInodes(port);
    if (inodes.empty() || pid <= 0)
        return false;
    // Walks the process tree with a stack, because the listening socket may be held by a worker
    // and not by pid itself.
    std::vector<pid_t> todo = {pid};
    while (!todo.empty()) {
        pid_t p = todo.back();
        todo.pop_back();
        if (HoldsSocket(p, inodes))
            return true;
        for (pid_t c : Children(p))
            todo.push_back(c);
    }
    return false;
}

unsigned PortAfter(const std::string& log, const std::string& marker)
{
    size_t at = log.find(marker);
    if (at == std::string::npos)
        return 0;
    size_t digits = at + marker.size();
    // The marker may end before the address: skip to the port after the address's last colon.
    size_t end = log.find_first_of(" \n", digits);
    std::string address = log.substr(digits, end == std::string::npos ? end : end - digits);
    size_t colon = address.rfind(':');
    std::string port = colon == std::string::npos ? address : address.substr(colon + 1);
    // A number with no space or newline after it may be half written, "80" of "8080", so it counts
    // as not there yet.
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos ||
        end == std::string::npos)
        return 0;
    return static_cast<unsigned>(std::stoul(port));
}

}  // namespace quorvtest
