/* gwexec: runs an application on pipes and turns each tag=value line of its
 * output into a tag write in the script runtime. */
#include "runtime/arg.h"
#include "runtime/gwmsg.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/string.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Printed when -a is missing; -r picks the receiver of every tag write and -S gives text put
// before each line.
const char kUsage[] = "gwexec [-d] [-v] [-r <proc-name>] [-S sensor_id_prefix] -a <app-path> ";

// Retries dup2 while a signal interrupts it, so a standard descriptor is not left unset; any other
// failure returns dup2's negative result.
int dupRetry(int from, int to)
{
    int r;
    do {
        r = dup2(from, to);
    } while (r < 0 && errno == EINTR);
    return r;
}

/* Child side: pipe ends onto standard input and output, then the application. */
[[noreturn]] void runChild(const char *app, int toChild[2], int fromChild[2])
{
    // Drops the parent's ends so each pipe has one reader and one writer, letting either side see
    // end of file when the other closes.
    close(toChild[1]);
    close(fromChild[0]);
    close(0);
    close(1);
    if (dupRetry(toChild[0], 0) < 0)
        perror("dup2 fail");
    if (dupRetry(fromChild[1], 1) < 0)
        perror("dup2 fail");
    // After duplication these are surplus copies; only descriptors 0 and 1 keep referencing the
    // pipes.
    close(toChild[0]);
    close(fromChild[1]);
    /* Nothing else of ours (the router connection) reaches the application. */
    closefrom(3);
    char *const args[] = {const_cast<char *>(app), nullptr};
    // execvp returns only on failure and searches PATH when app has no slash; the argument list
    // holds just the program name.
    execvp(app, args);
    fprintf(stderr, "Failed to execute %s, exiting\n", app);
    // _exit skips stdio flushing and exit handlers, so nothing buffered in the parent's copy is
    // written a second time.
    _exit(1);
}

} // namespace

int main(int argc, char **argv)
{
    int debug = 0, verbose = 1;
    char *target = (char *)"gwrun";
    char *prefix = (char *)"";
    char *app = nullptr;
    const argOption options[] = {
        {&debug, 'd', nullptr, nullptr, "switch on debug output"},
        {&verbose, 'v', nullptr, nullptr, "increase verbosity"},
        {nullptr, 'r', nullptr, &target, "connect to alternate gwrun process"},
        {nullptr, 'S', nullptr, &prefix, "sensor ID prefix"},
        {nullptr, 'a', nullptr, &app, "path to app to exec"},
        ARG_END,
    };
    const argProgram program = {"gwexec", kUsage};
    // String options replace the defaults above, and the flags set the ints.
    argParse(&argc, &argv, options, &program, 0);
    memInit();
    if (!app) {
        printf("Usage:\n\t%s\n", kUsage);
        return 255;
    }
    if (debug)
        gwloglevelincrease(verbose);

    char name[64];
    // The pid keeps several instances apart at the router, e.g. "gwexec-4242".
    snprintf(name, sizeof name, "gwexec-%d", (int)getpid());
    gwMsgConnection *conn = gwMsgInit(name);
    if (!conn) {
        printf("gwexec failed to connect to IPC server\n");
        return 255;
    }

    int toChild[2], fromChild[2];
    GW_ASSERT(pipe(toChild) == 0, "gwexec");
    GW_ASSERT(pipe(fromChild) == 0, "gwexec");
    gwsyslog(GWLOG_INFO, GWLOG_MODULE_APP, "pipeExec: %d/%d and %d/%d\n", toChild[0], toChild[1], fromChild[0],
             fromChild[1]);
    // Flushing before fork keeps buffered output from being emitted by both processes.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    GW_ASSERT(pid >= 0, "gwexec");
    if (pid == 0)
        runChild(app, toChild, fromChild);

    close(toChild[0]);
    close(fromChild[1]);
    // The application's output now becomes standard input, so fgets below reads it line by line.
    close(0);
    dupRetry(fromChild[0], 0);
    close(fromChild[0]);

    int text = stringAlloc(1100);
    char line[1023];
    // A line longer than 1022 characters arrives in several pieces, each sent as its own write;
    // the loop ends at end of file, when the application closes its output.
    while (fgets(line, sizeof line, stdin)) {
        /* The line end stays out of the payload: a message is one wire line. */
        size_t n = strlen(line);
        // E.g. "temp=21\r\n" becomes "temp=21" with n at 7; a line of only line-end characters
        // becomes empty and is skipped.
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
            line[--n] = '\0';
        if (n == 0)
            continue;
        // With -S "s1." the payload becomes "s1.temp=21".
        stringPrintf(text, "%s%s", prefix, line);
        // Sent without waiting for a reply; a nonzero result stops reading.
        int res = gwMsgSend(conn, target, nullptr, GW_MSG_REMOTESET, text);
        if (res != 0) {
            printf("Failed clearing exec trap. Error code: %d\n", res);
            break;
        }
    }
    stringFree(text);

    gwsyslog(GWLOG_INFO, GWLOG_MODULE_APP, "sending kill to %d\n", (int)pid);
    // The signal goes out even if the application has already ended; waitpid then reaps it,
    // retrying when interrupted.
    kill(pid, SIGQUIT);
    gwsyslog(GWLOG_INFO, GWLOG_MODULE_APP, "do waitpid() for %d\n", (int)pid);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The write end to the application is closed only after it is reaped; nothing was ever written
    // to it.
    close(toChild[1]);
    gwsyslog(GWLOG_INFO, GWLOG_MODULE_APP, "pipe cleanup\n");
    gwMsgClose(conn);
    return 0;
}
