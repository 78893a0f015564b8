// Starting an outside program directly, with an argument vector and never through a shell, and
// waiting for it.
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "quorvext/quorvext.h"

extern char** environ;

// Runs the program with argv and waits for exactly that process. It is started directly, never
// through a shell, so each value is one argument whatever it holds. SIGCHLD is at its default
// for the wait: a server that ignores it has its children reaped unseen, and a handler of its
// own could reap this child first or be woken for it. 0 with the wait status in *status once the
// program has ended; otherwise the error number of the start (or of the wait) that failed.
int RunProgramAndWait(char* const argv[], int* status)
{
    struct sigaction dfl, old;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGCHLD, &dfl, &old);

    // The program starts with no signal blocked and every signal at its default, whatever the
    // server process has set up for itself; but a hang-up that the server was started to ignore
    // (nohup) stays ignored, as it would for any program started from it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    struct sigaction hup;
    if (sigaction(SIGHUP, NULL, &hup) == 0 && hup.sa_handler == SIG_IGN)
        sigdelset(&defaults, SIGHUP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // In a process group of its own: the signals meant for the server's group (a terminal's
    // Ctrl-C or hang-up, a kill of the whole group) do not end the program halfway. The server
    // decides how it stops, and a graceful stop lets the request that runs it finish.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    pid_t pid;
    // The C library reports a program that cannot be executed (missing, not executable) here,
    // from the new process, which then runs nothing.
    int err = posix_spawn(&pid, argv[0], NULL, &attr, argv, environ);
    if (err == 0) {
        pid_t got;
        while ((got = waitpid(pid, status, 0)) < 0 && errno == EINTR) {
        }
        if (got < 0)
            err = errno;
    }
    posix_spawnattr_destroy(&attr);
    sigaction(SIGCHLD, &old, NULL);
    return err;
}
