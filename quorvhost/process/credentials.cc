/*
 * Settles which user the workers become, switches a process to that user and tests beforehand what
 * it may do. ResolveCredentials turns the --user text into ids and groups, and the change flag it
 * sets steers the rest: while it is false, TakeCredentials does nothing and the access test runs
 * under the current ids. A switch away from root is final, so CheckWorkerAccess makes it in a
 * forked child and gets the verdict back as text through a pipe, where no text means success.
 */
#include "quorvhost/process/credentials.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quorvhost/core/defaults.h"
#include "quorvhost/core/error.h"

namespace quorvhost::process {

using core::Fail;

namespace {

std::string UserName(uid_t uid)
{
    const passwd* pw = getpwuid(uid);
    return pw ? pw->pw_name : fmt::format("{}", uid);
}

// Runs in the child of CheckWorkerAccess; false with the message in error.
bool TryAccess(const Credentials& c, const std::string& docroot, std::string& error)
{
    std::string who =
        c.change ? c.Describe() : UserName(geteuid()) + fmt::format(" (uid {})", geteuid());
    // The switch comes before the tests, since access() would otherwise answer for the user the
    // master runs as.
    if (c.change && !TakeCredentials(c, error))
        return false;
    const std::string hint =
        c.change ? "give that user write access to it, or name another with --user"
                 : "give this user write access to it, or run quorvhost as another user";
    // access() takes the real ids, which are the workers' ones here.
    if (access(docroot.c_str(), R_OK | W_OK | X_OK) != 0) {
        int err = errno;
        return Fail(
            error,
            fmt::format(
                "the workers' user {} cannot write the document root \"{}\" ({}); the module "
                "writes its post log and the kit's data files there: {}",
                who, docroot, strerror(err), hint));
    }
    std::string log = docroot + "/" + core::kPostLogName;
    struct stat st;
    // A log that does not exist yet is no failure. lstat looks at a symbolic link itself while
    // access follows it, so a link to nowhere is reported rather than taken for a missing log.
    if (lstat(log.c_str(), &st) == 0 && access(log.c_str(), R_OK | W_OK) != 0) {
        int err = errno;
        return Fail(
            error,
            fmt::format(
                "the workers' user {} cannot write the post log \"{}\" ({}); every POST would "
                "fail: {}",
                who, log, strerror(err), hint));
    }
    return true;
}

}  // namespace

std::string Credentials::Describe() const
{
    return fmt::format("{} (uid {})", name, uid);
}

bool ResolveCredentials(const std::string& user, Credentials& out, bool& usage, std::string& error)
{
    usage = false;
    out = Credentials();
    if (user.empty()) {
        // Started as root without --user, the start is refused rather than made under a user
        // picked here: the module writes into the document root (the post log, a Reset's data
        // files) and a Reset starts programs, so an account chosen for the user (such as
        // "nobody") would either fail on every POST or need the document root handed to it;
        // which user owns that is the user's decision. --user root is taken when asked for.
        if (geteuid() == 0) {
            usage = true;
            return Fail(error,
                        "running as root: name the user the workers run the module as with --user "
                        "NAME[:GROUP] (for instance --user nobody, over a document root that user "
                        "can write), or --user root to run it as root");
        }
        return true;
    }
    // Without a colon, substr(0, npos) takes the whole text. "www:web" gives www and web, "www"
    // leaves the group empty, and "www:", ":web" and "a:b:c" are refused below.
    size_t colon = user.find(':');
    std::string name = user.substr(0, colon);
    std::string group_name = colon == std::string::npos ? std::string() : user.substr(colon + 1);
    if (name.empty() || (colon != std::string::npos && group_name.empty()) ||
        group_name.find(':') != std::string::npos) {
        usage = true;
        return Fail(error, fmt::format("--user: \"{}\" is not NAME or NAME:GROUP", user));
    }
    // A null result means either no such user or a failed lookup; errno, cleared first, tells the
    // two apart.
    errno = 0;
    const passwd* pw = getpwnam(name.c_str());
    if (!pw)
        return Fail(error, errno == 0
                               ? fmt::format("--user: there is no user \"{}\"", name)
                               : fmt::format("--user: looking up the user \"{}\" failed ({})", name,
                                             strerror(errno)));
    // Copied out at once, because a later lookup may overwrite the static record pw points to.
    out.name = pw->pw_name;
    out.uid = pw->pw_uid;
    out.gid = pw->pw_gid;
    if (!group_name.empty()) {
        errno = 0;
        const struct group* gr = getgrnam(group_name.c_str());
        if (!gr)
            return Fail(error, errno == 0
                                   ? fmt::format("--user: there is no group \"{}\"", group_name)
                                   : fmt::format("--user: looking up the group \"{}\" failed ({})",
                                                 group_name, strerror(errno)));
        out.gid = gr->gr_gid;
    }
    // Both ids must match the current ones; change then stays false, and TakeCredentials later
    // makes no call that needs root.
    if (geteuid() != 0) {
        // Without root the workers can only be what the master is already.
        if (out.uid == geteuid() && out.gid == getegid())
            return true;
        return Fail(error,
                    fmt::format("--user {}: only root can make the workers another user or group; "
                                "quorvhost runs as {} (uid {})",
                                user, UserName(geteuid()), geteuid()));
    }
    // The groups initgroups would give: every group that lists the user, and the primary one.
    int count = 32;
    std::vector<gid_t> groups;
    for (;;) {
        groups.resize(static_cast<size_t>(count));
        int before = count;
        // getgrouplist returns -1 when the array is too small and puts the number needed in count.
        // Should count not have grown, it is doubled, from 32 to 64 for instance, so each round
        // has more room.
        if (getgrouplist(out.name.c_str(), out.gid, groups.data(), &count) >= 0)
            break;
        if (count <= before)
            count = before * 2;
    }
    groups.resize(static_cast<size_t>(count));
    out.groups = std::move(groups);
    out.change = true;
    return true;
}

bool TakeCredentials(const Credentials& c, std::string& error)
{
    if (!c.change)
        return true;
    // The order matters: setgroups and setgid need root's rights, which setuid gives up. With the
    // user taken first, both group calls would be refused.
    if (setgroups(c.groups.size(), c.groups.data()) != 0 || setgid(c.gid) != 0 ||
        setuid(c.uid) != 0) {
        int err = errno;
        return Fail(error, fmt::format("cannot become the workers' user {}: {}", c.Describe(),
                                       strerror(err)));
    }
    // For --user root the attempt would succeed and prove nothing, so uid 0 is left out.
    if (c.uid != 0 && setuid(0) == 0)
        return Fail(error, fmt::format("became the workers' user {}, yet root could be taken back",
                                       c.Describe()));
    return true;
}

bool CheckWorkerAccess(const Credentials& c, const std::string& docroot, std::string& error)
{
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        return Fail(error, fmt::format("pipe2() failed ({})", strerror(errno)));
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        return Fail(error, fmt::format("fork() failed ({})", strerror(err)));
    }
    if (pid == 0) {
        close(pipe_fds[0]);
        std::string message;
        TryAccess(c, docroot, message);
        const char* at = message.data();
        size_t left = message.size();
        while (left > 0) {
            ssize_t n = write(pipe_fds[1], at, left);
            if (n <= 0)
                break;
            at += n;
            left -= static_cast<size_t>(n);
        }
        // The status is 0 even after a refusal, because the message carries that; any other ending
        // means the child broke off before it had a verdict.
        _exit(0);
    }
    // The parent has to drop its own write end, or read would never report the end of the data.
    close(pipe_fds[1]);
    std::string message;
    char buffer[512];
    ssize_t n;
    while ((n = read(pipe_fds[0], buffer, sizeof buffer)) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        message.append(buffer, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Silence counts as success only if the child ended normally; one killed before it could write
    // must not pass.
    if (message.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        return Fail(error, "the check of the workers' access to the document root did not finish");
    return message.empty() || Fail(error, std::move(message));
}

}  // namespace quorvhost::process
