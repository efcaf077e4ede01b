/*
 * Implements the daemon helpers declared in daemon.h on top of a few process-wide statics.
 * daemonize records the name and the pid file path and sets gPidfileOwner. daemonQuit unlinks that
 * file only while the flag is set, whether it runs from atexit, from quitNow or directly, and
 * daemonFork clears the flag in children. daemonSignalHandlersRegister stores the quit and
 * reconfigure flags and the two callbacks that daemonSignalHandler later uses; the handler writes
 * its messages with raw write calls, not stdio. watchdogTimerSet sends one watchdogRequest per
 * call into the monitor's FIFO and logs a failure only once until a send succeeds again.
 */
#include "daemons/daemon.h"

#include "runtime/log.h"
#include "runtime/path.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

namespace {

// Zero-initialised, so daemonName returns an empty string until daemonize copies a name in,
// truncated to 255 characters.
char gName[256];
char gPidfile[DAEMON_PID_PATH_MAX];
// sig_atomic_t because daemonQuit reads and clears it from signal handlers as well as from normal
// code; the pid file is unlinked only while this is set.
volatile sig_atomic_t gPidfileOwner;
// Guards atexit so repeated daemonize calls register atexitQuit once.
bool gExitHandlerSet;
volatile int *gQuit;
volatile int *gReconfigure;
daemonCleanupFunc gCleanup;
daemonCrashFunc gCrash;
// Keeps watchdog failures from flooding the log: set on the first failure, cleared by the next
// successful send.
bool gWatchdogErrorReported;

/* Async-signal-safe output helpers. */
void sigWrite(const char *text)
{
    // Writes the whole string, looping over partial writes and retrying after EINTR; any other
    // error or a zero-byte write drops the rest silently.
    size_t len = strlen(text);
    while (len > 0) {
        ssize_t n = write(STDOUT_FILENO, text, len);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return;
        }
        text += n;
        len -= (size_t)n;
    }
}

void sigWriteNumber(int value)
{
    char buf[16];
    // Digits are written backwards from the terminator at buf[15], and the loop stops at index 1
    // so index 0 stays free for the sign. Example: -47 puts '7' at 14, '4' at 13 and '-' at 12,
    // then writes "-47".
    int i = (int)sizeof buf - 1;
    buf[i] = 0;
    // Negating in unsigned arithmetic also covers INT_MIN, whose magnitude does not fit in an int.
    unsigned v = value < 0 ? 0u - (unsigned)value : (unsigned)value;
    do {
        buf[--i] = (char)('0' + v % 10);
        v /= 10;
    } while (v && i > 1);
    if (value < 0)
        buf[--i] = '-';
    sigWrite(buf + i);
}

void runCrash()
{
    if (gCrash)
        gCrash();
}

void runCleanup()
{
    if (gCleanup)
        gCleanup();
}

[[noreturn]] void quitNow(int status)
{
    // _exit skips atexit handlers, so the pid file is removed explicitly first.
    daemonQuit();
    _exit(status);
}

void daemonSignalHandler(int sig)
{
    // errno is restored at the end because write may change it under the interrupted code.
    int savedErrno = errno;
    sigWrite(gName);
    sigWrite(" got signal ");
    switch (sig) {
    // SIGHUP only raises the reconfigure flag; the daemon's own loop acts on it.
    case SIGHUP:
        sigWrite("SIGHUP - reconfiguring\n");
        if (gReconfigure)
            *gReconfigure = 1;
        break;
    // SIGINT and SIGTERM set the quit flag and run the cleanup callback, then return; the process
    // keeps running until its loop sees the flag.
    case SIGINT:
    case SIGTERM:
        sigWrite("SIGINT or SIGTERM - doing graceful exit\n");
        if (gQuit)
            *gQuit = 1;
        runCleanup();
        break;
    // SIGQUIT, SIGABRT, SIGFPE and SIGSEGV never return from the handler: each ends in quitNow,
    // which removes the pid file and exits with 0 for SIGQUIT and 1 for the others.
    case SIGQUIT:
        sigWrite("SIGQUIT - doing abrupt exit\n");
        if (gQuit)
            *gQuit = 1;
        runCleanup();
        quitNow(0);
    case SIGABRT:
        sigWrite("SIGABRT!\n\n");
        runCrash();
        runCleanup();
        quitNow(1);
    case SIGFPE:
        sigWrite("SIGFPE!\n\n");
        runCrash();
        runCleanup();
        quitNow(1);
    case SIGSEGV:
        sigWrite("SIGSEGV - aborting program with stack dump\n\n");
        runCrash();
        runCleanup();
        quitNow(1);
    // SIGXCPU and SIGXFSZ set the quit flag and run both callbacks but return, leaving the exit to
    // the daemon's loop.
    case SIGXCPU:
        sigWrite("SIGXCPU\n");
        if (gQuit)
            *gQuit = 1;
        runCrash();
        runCleanup();
        break;
    case SIGXFSZ:
        sigWrite("SIGXFSZ\n");
        if (gQuit)
            *gQuit = 1;
        runCrash();
        runCleanup();
        break;
    default:
        sigWrite("Ignoring unknown signal ");
        sigWriteNumber(sig);
        sigWrite("\n\n");
        break;
    }
    errno = savedErrno;
}

void atexitQuit()
{
    daemonQuit();
}

} // namespace

const char *daemonName(void)
{
    return gName;
}

// A null name yields the directory followed by a bare slash; snprintf truncates the result to size
// bytes.
const char *daemonPidfileDefault(const char *pidfileName, char *buffer, int size)
{
    snprintf(buffer, (size_t)size, "%s/%s", pathFixed(DAEMON_PID_DIR), pidfileName ? pidfileName : "");
    return buffer;
}

int pidfileCreate(const char *path)
{
    // O_EXCL makes any existing file, stale or not, stop the start-up.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
        if (errno == EEXIST)
            fprintf(stderr, "PID file %s exists, failing to start\n", path);
        else
            fprintf(stderr, "Failed to create PID file %s for pid %d: %s\n", path, (int)getpid(), strerror(errno));
        return -1;
    }
    char text[32];
    int len = snprintf(text, sizeof text, "%d\n", (int)getpid());
    bool ok = write(fd, text, (size_t)len) == len;
    // errno is captured before close so a write error is not masked; a close failure replaces it
    // only when the write itself succeeded.
    int err = errno;
    if (close(fd) < 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        fprintf(stderr, "Failed to create PID file %s for pid %d: %s\n", path, (int)getpid(), strerror(err));
        // The partly written file is removed so a failed start leaves no pid file behind.
        unlink(path);
        return -1;
    }
    return 0;
}

int daemonize(const char *name, const char *pidfilePath, const char *pidfileName, int foreground)
{
    snprintf(gName, sizeof gName, "%s", name ? name : "");
    if (!foreground) {
        // Buffered stdio output is flushed before fork so the child does not inherit and later
        // write a second copy of it.
        fflush(nullptr);
        pid_t pid = fork();
        if (pid < 0) {
            fprintf(stderr, "Failed to fork daemon process: %s\n", strerror(errno));
            return -1;
        }
        // The parent leaves through _exit, skipping atexit handlers; setsid then detaches the
        // child from the controlling terminal.
        if (pid > 0)
            _exit(0);
        setsid();
    }
    /* Resolve the pid file path before leaving the working directory. */
    char path[DAEMON_PID_PATH_MAX];
    if (pidfilePath)
        snprintf(path, sizeof path, "%s", pidfilePath);
    else
        daemonPidfileDefault(pidfileName, path, sizeof path);
    if (chdir("/") < 0) {
        fprintf(stderr, "Failed to chdir: %s\n", strerror(errno));
        return -1;
    }
    // With a zero umask the pid file gets exactly mode 0644, and files created later get the modes
    // they ask for.
    umask(0);
    if (pidfileCreate(path) < 0)
        return -1;
    snprintf(gPidfile, sizeof gPidfile, "%s", path);
    // Ownership is taken only after the file was created here, so a failed start never unlinks a
    // file that belongs to another instance.
    gPidfileOwner = 1;
    if (!gExitHandlerSet) {
        atexit(atexitQuit);
        gExitHandlerSet = true;
    }
    return 0;
}

int daemonRunning(const char *pidfilePath)
{
    FILE *f = fopen(pidfilePath, "r");
    if (!f) {
        if (errno != ENOENT)
            fprintf(stderr, "Failed to open pid file %s\n", pidfilePath);
        return 0;
    }
    char text[32];
    // At most 31 bytes are read so the terminator always fits.
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = 0;
    char *end = nullptr;
    long pid = strtol(text, &end, 10);
    // Rejects text without leading digits, zero, negative values and anything above the positive
    // int range.
    if (end == text || pid <= 0 || pid > 0x7fffffffL) {
        fprintf(stderr, "Failed to read pid from pid file %s\n", pidfilePath);
        return 0;
    }
    // Signal 0 only probes the pid; EPERM still means a process exists under another user, so only
    // ESRCH counts as not running.
    if (kill((pid_t)pid, 0) == 0 || errno != ESRCH)
        return (int)pid;
    fprintf(stderr, "pid file %s exists, but process doesn't appear to be running\n", pidfilePath);
    return 0;
}

pid_t daemonFork(void)
{
    fflush(nullptr);
    pid_t pid = fork();
    // The child shares gPidfile but must not unlink the parent's file when it quits or is stopped
    // through the common handler.
    if (pid == 0)
        gPidfileOwner = 0;
    return pid;
}

void daemonQuit(void)
{
    // Clearing the flag first makes a second call, such as the atexit one after an explicit call,
    // do nothing.
    if (gPidfileOwner) {
        gPidfileOwner = 0;
        unlink(gPidfile);
    }
}

int daemonSchedRealtime(void)
{
    struct sched_param param;
    // The current parameters are read first so only the priority changes in the struct passed on.
    if (sched_getparam(0, &param) < 0) {
        syslog(LOG_ERR, "sched_getparam failed");
        exit(1);
    }
    param.sched_priority = 10;
    if (sched_setscheduler(0, SCHED_FIFO, &param) < 0) {
        syslog(LOG_ERR,
               "sched_setscheduler failed - unable to set HXP to real time priority.  Disable real-time or restart as root\n");
        exit(1);
    }
    // Always 0, because every failure exits instead.
    return 0;
}

void daemonSignalHandlersRegister(volatile int *quit, volatile int *reconfigure, daemonCleanupFunc cleanup,
                                  daemonCrashFunc crash)
{
    gQuit = quit;
    gReconfigure = reconfigure;
    gCleanup = cleanup;
    gCrash = crash;
    static const struct {
        int sig;
        const char *name;
    } signals[] = {
        {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGSEGV, "SIGSEGV"},
        {SIGABRT, "SIGABRT"}, {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"}, {SIGFPE, "SIGFPE"},
    };
    for (const auto &s : signals) {
        // Without a crash function SIGSEGV keeps its default action instead of being caught.
        if (s.sig == SIGSEGV && !crash)
            continue;
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = daemonSignalHandler;
        sigemptyset(&sa.sa_mask);
        // SA_RESTART restarts most interrupted system calls; nanosleep still returns EINTR, which
        // the monitor's sleep loop relies on.
        sa.sa_flags = SA_RESTART;
        if (sigaction(s.sig, &sa, nullptr) < 0) {
            fprintf(stderr, "%s failed to register handler for %s\n", gName, s.name);
            exit(1);
        }
    }
}

int watchdogTimerSet(int auxid, int timeout)
{
    // Opening a FIFO for writing with O_NONBLOCK fails at once when no process has it open for
    // reading, so a missing monitor costs one failed call, not a hang.
    int fd = open(pathFixed(WATCHDOG_FIFO), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (!gWatchdogErrorReported) {
            gWatchdogErrorReported = true;
            gwsyslog(GWLOG_WARNING, GWLOG_MODULE_APP,
                     "gw watchdog client: Failed to open watchdog request fifo for writing: %m\n");
        }
        return -1;
    }
    watchdogRequest req;
    req.pid = (int32_t)getpid();
    req.auxid = auxid;
    req.timeout = timeout;

    /* A reader that goes away between open and write must not kill us:
     * block SIGPIPE for this thread and swallow one raised by our write. */
    sigset_t pipeSet, oldSet, pending;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
    sigpending(&pending);
    // A SIGPIPE already pending would merge with one raised by this write, so it is consumed below
    // only when none was pending; an earlier one is left to be delivered after the mask is
    // restored.
    bool wasPending = sigismember(&pending, SIGPIPE);
    ssize_t n;
    do {
        n = write(fd, &req, sizeof req);
    } while (n < 0 && errno == EINTR);
    int err = errno;
    if (n < 0 && err == EPIPE && !wasPending) {
        struct timespec zero = {0, 0};
        // A zero timeout takes the pending SIGPIPE without waiting.
        sigtimedwait(&pipeSet, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
    close(fd);
    if (n != (ssize_t)sizeof req) {
        if (!gWatchdogErrorReported) {
            gWatchdogErrorReported = true;
            // A short write leaves no meaningful errno, so EIO is set for the %m in the message.
            errno = n < 0 ? err : EIO;
            gwsyslog(GWLOG_ERR, GWLOG_MODULE_APP, "Failed to set watchdog timer: %m\n");
        }
        return -1;
    }
    gWatchdogErrorReported = false;
    return 0;
}

int watchdogTimerCancel(int auxid)
{
    // A timeout of 0 makes the monitor delete the (pid, auxid) timer.
    return watchdogTimerSet(auxid, 0);
}
