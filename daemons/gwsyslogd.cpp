/* gwsyslogd: copies the framework's log records from the log FIFO into the
 * event log file and rotates it by size. */
#include "daemons/daemon.h"

#include "runtime/arg.h"
#include "runtime/config.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/path.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

namespace {

const char *const kLogDir = "/var/log/tessald";

volatile int gQuit;
volatile int gReconfigure;
volatile sig_atomic_t gRestartRequested;

std::string gLogPath;
std::string gLogDir;
FILE *gOut;
volatile int gOutFd = -1;
bool gToStdout;
unsigned gThreshold = 4096u * 1024u;
int gRotations = 25;

/* FIFO input: raw reads into a buffer of our own, so that whatever is still
 * waiting can be saved when a signal ends the daemon. */
char gFifoPath[4096];
int gFifoFd = -1;
char gInBuf[65536];
size_t gInHave;
volatile sig_atomic_t gIdle; /* main loop waits for input; the buffer is consistent */

void setOut(FILE *f)
{
    gOut = f;
    gOutFd = f ? fileno(f) : -1;
}

void writeAllFd(int fd, const char *p, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        len -= (size_t)n;
    }
}

/* Runs in the signal handler: only system calls. Saves the records still
 * waiting in the FIFO when the main loop is idle, then removes the FIFO and
 * the pid file and ends the process. */
void cleanup()
{
    if (gIdle && gFifoFd >= 0 && gOutFd >= 0) {
        writeAllFd(gOutFd, gInBuf, gInHave);
        gInHave = 0;
        int flags = fcntl(gFifoFd, F_GETFL);
        fcntl(gFifoFd, F_SETFL, flags | O_NONBLOCK);
        char buf[4096];
        ssize_t n;
        while ((n = read(gFifoFd, buf, sizeof buf)) > 0)
            writeAllFd(gOutFd, buf, (size_t)n);
    }
    unlink(gFifoPath);
    daemonQuit();
    _exit(0);
}

/* Next line of at most size - 1 characters (a longer line comes in pieces).
 * Returns its length, 0 at end of input (no writer) or -1 on a read error. */
ssize_t readLine(char *line, size_t size)
{
    for (;;) {
        size_t limit = gInHave < size - 1 ? gInHave : size - 1;
        const char *nl = (const char *)memchr(gInBuf, '\n', limit);
        size_t take = nl ? (size_t)(nl - gInBuf) + 1 : (gInHave >= size - 1 ? size - 1 : 0);
        if (take > 0) {
            memcpy(line, gInBuf, take);
            line[take] = 0;
            memmove(gInBuf, gInBuf + take, gInHave - take);
            gInHave -= take;
            return (ssize_t)take;
        }
        gIdle = 1;
        ssize_t n = read(gFifoFd, gInBuf + gInHave, sizeof gInBuf - gInHave);
        if (n > 0)
            gInHave += (size_t)n;
        gIdle = 0;
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 && gInHave > 0) { /* a writer left a line unfinished */
            memcpy(line, gInBuf, gInHave);
            line[gInHave] = 0;
            n = (ssize_t)gInHave;
            gInHave = 0;
            return n;
        }
        return n < 0 ? -1 : 0;
    }
}

void usr1Handler(int)
{
    gRestartRequested = 1;
}

void readSettings()
{
    configReadFile();
    int k = 4096;
    if (sscanf(configValue("syslogThresholdK", "4096"), "%d", &k) != 1)
        k = 4096;
    gThreshold = (unsigned)k * 1024u;
    const char *rot = configValue("syslogRotations", "25");
    int r = 25;
    if (!*rot)
        r = 5;
    else if (sscanf(rot, "%d", &r) != 1)
        r = 25;
    gRotations = r;
}

std::string rotatedPath(int k)
{
    return gLogDir + "/eventlog" + std::to_string(k) + ".csv";
}

/* Moves from to to as "mv -f" would (same directory, so a rename); a failure,
 * such as a missing source, is logged and the caller goes on. */
void moveFile(const std::string &from, const std::string &to)
{
    if (rename(from.c_str(), to.c_str()) < 0) {
        std::string cmd = "/bin/mv -f " + from + " " + to;
        syslog(LOG_WARNING, "Failed to run %s: %s", cmd.c_str(), strerror(errno));
    }
}

void rotateIfNeeded()
{
    struct stat st;
    if (stat(gLogPath.c_str(), &st) < 0) {
        syslog(LOG_ERR, "logrotate failed to stat reason=%s", strerror(errno));
        return;
    }
    if ((uint32_t)st.st_size <= (uint32_t)gThreshold)
        return;
    int n = gRotations - 1;
    for (int k = n; k >= 1; k--)
        moveFile(rotatedPath(k - 1), rotatedPath(k));
    if (gOut)
        fclose(gOut);
    setOut(nullptr);
    moveFile(gLogPath, rotatedPath(0));
    setOut(fopen(gLogPath.c_str(), "w"));
}

/* Starts a fresh event log; the previous content is kept in "<log>_old". */
void restartLog()
{
    if (gOut)
        fclose(gOut);
    setOut(nullptr);
    std::string old = gLogPath + "_old";
    if (rename(gLogPath.c_str(), old.c_str()) < 0) {
        FILE *f = fopen(old.c_str(), "w");
        if (f)
            fclose(f);
    }
    setOut(fopen(gLogPath.c_str(), "w"));
}

} // namespace

int main(int argc, char **argv)
{
    int foreground = 0;
    int toStdout = 0;
    static const argOption options[] = {
        {&foreground, 'f', nullptr, nullptr, "run in foreground, no daemon"},
        {&toStdout, 's', nullptr, nullptr, "log to standard output"},
        ARG_END,
    };
    static const argProgram program = {"gwsyslogd", "gwsyslogd [-fs]"};
    argParse(&argc, &argv, options, &program, 0);
    gToStdout = toStdout > 0;

    openlog("gwsyslogd", LOG_PID, LOG_DAEMON);

    gLogDir = pathFixed(kLogDir);
    gLogPath = gLogDir + "/eventlog.csv";
    /* Make sure the FIFO path resolves before daemonize leaves the directory. */
    snprintf(gFifoPath, sizeof gFifoPath, "%s", pathFixed(GWLOG_FIFO));
    const char *fifoPath = gFifoPath;

    if (daemonize("gwlog", nullptr, "gwlog.pid", foreground > 0) < 0)
        return 1;
    daemonSignalHandlersRegister(&gQuit, &gReconfigure, cleanup, gwlogBackTrace);

    if (gToStdout) {
        fprintf(stderr, "log to stdout\n");
        setOut(stdout);
    } else {
        fprintf(stderr, "logfile= %s\n", gLogPath.c_str());
        setOut(fopen(gLogPath.c_str(), "a"));
        if (!gOut) {
            fprintf(stderr, "Failed to open log file %s for output\n", gLogPath.c_str());
            return 1;
        }
    }

    memInit();
    configReadFile();

    unlink(fifoPath);
    if (mkfifo(fifoPath, 0666) < 0)
        syslog(LOG_WARNING, "mkfifo failed");
    gFifoFd = open(fifoPath, O_RDONLY | O_CLOEXEC);
    if (gFifoFd < 0) {
        syslog(LOG_ERR, "Failed to open log fifo for input\n");
        return 1;
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = usr1Handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(SIGUSR1, &sa, nullptr) < 0)
        syslog(LOG_ERR, "Failed to register handler for SIGUSR1");

    readSettings();

    char line[1024];
    bool atLineStart = true;
    while (!gQuit) {
        ssize_t got = readLine(line, sizeof line);
        if (got <= 0) {
            /* No writer has the FIFO open (or a read error): wait for one. */
            syslog(LOG_WARNING, "fgets failed");
            gIdle = 1;
            sleep(1);
            gIdle = 0;
        } else {
            if (gRestartRequested && atLineStart) {
                if (!gToStdout)
                    restartLog();
                gRestartRequested = 0;
            }
            size_t len = (size_t)got;
            if (!gOut)
                setOut(fopen(gLogPath.c_str(), "a"));
            if (gOut) {
                fwrite(line, 1, len, gOut);
                fflush(gOut);
            }
            /* A line longer than the buffer arrives in pieces; rotate only
             * between whole lines so no line is split across files. */
            atLineStart = len > 0 && line[len - 1] == '\n';
            if (!gToStdout && atLineStart)
                rotateIfNeeded();
        }
        if (gReconfigure) {
            readSettings();
            gReconfigure = 0;
        }
    }
    cleanup();
    return 0;
}
