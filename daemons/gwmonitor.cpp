/* gwmonitor: starts the configured framework processes, keeps their software
 * watchdog timers and restarts the whole set when one dies or stops checking
 * in. */
#include "daemons/daemon.h"

#include "runtime/arg.h"
#include "runtime/config.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/path.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

namespace {

// Upper limit on arguments after the program name in one config entry; one more makes
// readProcesses fail.
constexpr int kMaxParams = 32;
// stopProcesses checks its children this many times, one tick apart, before giving up and setting
// the quit flag.
constexpr int kStopPasses = 30;
// SIGKILL is added from this pass on, so a child that ignores SIGQUIT gets about five ticks to
// exit.
constexpr int kKillFromPass = 5;
// Ticks waited after a failure before the stop and restart; a quit or reconfigure signal cuts the
// wait short.
constexpr int kFailurePause = 10;

enum ProcState { PROC_STOPPED = 0, PROC_RUNNING = 2, PROC_QUIT_SENT = 3 };
enum MonState { MON_INITIAL = 0, MON_STARTING = 1, MON_RUNNING = 2, MON_STOPPING = 3 };

struct MonProcess {
    std::string name;
    std::string pidfile;
    int state = PROC_STOPPED;
    pid_t pid = 0;
    bool reaped = false; /* collected by waitpid: pid no longer ours */
    std::vector<std::string> params;
};

struct WatchdogTimer {
    int32_t pid;
    int32_t auxid;
    int32_t remaining;
    // Points into gProcs; these addresses hold because gProcs only grows in readProcesses, before
    // any timer exists. Null when the requesting pid is not one of the running children.
    MonProcess *process;
};

// Set by the common daemon handler through the pointers passed in main; gReconfigure (SIGHUP) ends
// the inner loop without counting as a failure.
volatile int gQuit;
volatile int gReconfigure;
// Set by statusHandler; the printing happens later in serviceSignals because printf is not
// async-signal-safe.
volatile sig_atomic_t gStatusRequested;
volatile sig_atomic_t gUnknownSignal;

// Messages with a numerically larger level are dropped; -d lowers the cut to INFO and -dv to
// DEBUG.
int gMaxLevel = GWLOG_NOTICE;
bool gToStdout;
// Length of one tick in milliseconds; every timeout, pause and stop pass counts in ticks.
int gTickMs = 1000;
int gMonState = MON_INITIAL;
std::vector<MonProcess> gProcs;
std::vector<WatchdogTimer> gTimers;

/* Copies a message into the event log when a log daemon reads the FIFO;
 * never blocks and never fails towards the caller. */
void eventLogCopy(int level, const char *msg)
{
    int fd = open(pathFixed(GWLOG_FIFO), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    // Trailing newlines are removed before the record is formatted.
    std::string text(msg);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    char record[GWLOG_RECORD_SIZE];
    int len = gwlogFormatRecord(record, sizeof record, "gwmonitor", level, text.c_str());
    if (len < 0) {
        close(fd);
        return;
    }
    sigset_t pipeSet, oldSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    // SIGPIPE is blocked around the write so a log reader that has gone away cannot kill the
    // monitor; a write failing with EPIPE leaves the signal pending, and sigtimedwait with a zero
    // timeout takes it off again.
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
    ssize_t n = write(fd, record, (size_t)len);
    if (n < 0 && errno == EPIPE) {
        struct timespec zero = {0, 0};
        sigtimedwait(&pipeSet, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
    close(fd);
}

void monLog(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void monLog(int level, const char *format, ...)
{
    if (level > gMaxLevel)
        return;
    char msg[4096];
    va_list ap;
    va_start(ap, format);
    // Longer messages are cut to 4095 characters.
    vsnprintf(msg, sizeof msg, format, ap);
    va_end(ap);
    if (gToStdout) {
        printf("%s\n", msg);
        fflush(stdout);
    } else {
        syslog(level, "%s", msg);
    }
    // NOTICE and more severe levels also go to the event log.
    if (level <= GWLOG_NOTICE)
        eventLogCopy(level, msg);
}

void printStatus()
{
    printf("gwmonitor is ");
    switch (gMonState) {
    case MON_STARTING:
        printf("starting processes\n");
        break;
    case MON_RUNNING:
        printf("running\n");
        break;
    case MON_STOPPING:
        // gQuit tells a shutdown apart from the stop that precedes a restart.
        printf("stopping processes %s\n", gQuit ? "for a shutdown" : "for a restart\n");
        break;
    default:
        printf("confused!\n");
        break;
    }
    for (const auto &p : gProcs) {
        printf("Process %s is ", p.name.c_str());
        switch (p.state) {
        case PROC_RUNNING:
            printf("running with pid %d\n", (int)p.pid);
            break;
        case PROC_QUIT_SENT:
            printf("running with pid %d but has been sent SIGQUIT\n", (int)p.pid);
            break;
        case PROC_STOPPED:
            printf("not running\n");
            break;
        default:
            printf("confused!\n");
            break;
        }
    }
    for (const auto &t : gTimers)
        printf("Timer running for pid %d, name %s has %d seconds remaining\n", t.pid,
               t.process ? t.process->name.c_str() : "(unmonitored)", t.remaining);
    fflush(stdout);
}

void serviceSignals()
{
    if (gStatusRequested) {
        gStatusRequested = 0;
        printStatus();
    }
    if (gUnknownSignal) {
        printf("Unknown signal %d\n", (int)gUnknownSignal);
        fflush(stdout);
        gUnknownSignal = 0;
    }
}

void statusHandler(int sig)
{
    // Only flags are set here; any other signal routed to this handler is recorded by number for
    // serviceSignals to report.
    if (sig == SIGUSR1)
        gStatusRequested = 1;
    else
        gUnknownSignal = sig;
}

/* Sleeps the given number of ticks (one second each unless a test shortens
 * them); returns early once the quit or reconfigure flag is set. */
void tickSleep(int ticks)
{
    // Example: ten ticks of 1000 ms give {10 s, 0 ns}; one tick of 250 ms gives {0 s, 250000000
    // ns}.
    long ms = (long)ticks * gTickMs;
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    // nanosleep stores the unslept time back into ts, so after a signal the loop sleeps only the
    // rest; status requests are served at each interruption.
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
        serviceSignals();
        if (gQuit || gReconfigure)
            break;
    }
    serviceSignals();
}

std::string baseName(const std::string &path)
{
    size_t slash = path.rfind('/');
    // "/usr/sbin/foo" yields "foo"; a name without a slash comes back unchanged.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

/* Builds the process list from every "gwmonitor" entry; false on a bad entry. */
bool readProcesses()
{
    const char *value;
    // Loops until configValueR returns null, building one process from each value.
    while ((value = configValueR("gwmonitor")) != nullptr) {
        std::vector<std::string> words;
        const char *s = value;
        // Splits on spaces and tabs only, with no quoting: "foo -a  -b" yields the words foo, -a
        // and -b.
        while (*s) {
            while (*s == ' ' || *s == '\t')
                s++;
            const char *start = s;
            while (*s && *s != ' ' && *s != '\t')
                s++;
            if (s > start)
                words.emplace_back(start, (size_t)(s - start));
        }
        if (words.empty()) {
            monLog(GWLOG_ERR, "Couldn't find child process' name in config");
            return false;
        }
        MonProcess p;
        p.name = words[0];
        monLog(GWLOG_NOTICE, "Found new child process %s", p.name.c_str());
        for (size_t i = 1; i < words.size(); i++) {
            if (p.params.size() >= kMaxParams) {
                monLog(GWLOG_ERR, "Too many parameters for process %s", p.name.c_str());
                return false;
            }
            monLog(GWLOG_INFO, "Found new parameter of process %s: %s", p.name.c_str(), words[i].c_str());
            p.params.push_back(words[i]);
        }
        // The pid file that stopProcesses later deletes is named after the base name, e.g. foo.pid
        // in the pid directory.
        p.pidfile = std::string(pathFixed(DAEMON_PID_DIR)) + "/" + baseName(p.name) + ".pid";
        gProcs.push_back(std::move(p));
    }
    if (gProcs.empty()) {
        monLog(GWLOG_ERR, "Couldn't find child any processes in config");
        return false;
    }
    return true;
}

[[noreturn]] void execChild(const MonProcess &p)
{
    // One slot for the program name, one per parameter, and a last one left null by calloc as the
    // argv terminator.
    char **args = (char **)calloc(p.params.size() + 2, sizeof(char *));
    if (!args) {
        monLog(GWLOG_ERR, "%s memAllocPtr failed", "execChild");
        _exit(1);
    }
    args[0] = (char *)p.name.c_str();
    for (size_t i = 0; i < p.params.size(); i++)
        args[i + 1] = (char *)p.params[i].c_str();
    monLog(GWLOG_INFO, "executing %s", p.name.c_str());
    // execvp searches PATH when the name has no slash. On failure the child exits with status 1,
    // which checkChildren then reports as a child that is no longer running.
    int rc = execvp(p.name.c_str(), args);
    if (rc < 0)
        monLog(GWLOG_ERR, "exec failed reason=%s", strerror(errno));
    else
        monLog(GWLOG_ERR, "failed to exec (shouldn't return) reason=%s", strerror(errno));
    _exit(1);
}

void startProcesses()
{
    gMonState = MON_STARTING;
    for (auto &p : gProcs) {
        // Only stopped entries are forked, so a later call starts just those that are not running.
        if (p.state != PROC_STOPPED)
            continue;
        monLog(GWLOG_INFO, "Starting forked process %s", p.name.c_str());
        // Each start waits one tick first; a quit during that wait abandons the remaining starts.
        tickSleep(1);
        if (gQuit)
            return;
        // daemonFork clears pid file ownership in the child, so handlers it inherits until exec
        // cannot remove the monitor's own pid file.
        pid_t pid = daemonFork();
        if (pid < 0) {
            monLog(GWLOG_ERR, "failed to fork, reason=%s", strerror(errno));
            exit(1);
        }
        if (pid == 0) {
            /* The child starts with default signal handling and mask. */
            sigset_t none;
            sigemptyset(&none);
            // The signal mask survives exec, so a signal blocked in the monitor at fork time would
            // otherwise stay blocked in the new program.
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execChild(p);
        }
        // Parent only; reaped is reset because the entry may still carry the state of an earlier
        // run.
        p.pid = pid;
        p.reaped = false;
        p.state = PROC_RUNNING;
    }
}

void writeCrashFile(const MonProcess &p)
{
    const char *path = pathFixed("/var/run/tessald/crash");
    // Mode "w" replaces the previous record, so the file describes only the latest child that
    // disappeared.
    FILE *f = fopen(path, "w");
    if (!f) {
        gwsyslog(GWLOG_WARNING, GWLOG_MODULE_APP, "Can't open file %s (%s)", path, strerror(errno));
        return;
    }
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char when[64];
    asctime_r(&tm, when);
    // asctime_r already ends the date with a newline.
    fprintf(f, "name: %s\npid: %d\ndate: %s", p.name.c_str(), (int)p.pid, when);
    fclose(f);
}

MonProcess *processByPid(int32_t pid)
{
    // Stopped entries are skipped so an old pid kept in one of them is not matched.
    for (auto &p : gProcs)
        if (p.state != PROC_STOPPED && p.pid == pid)
            return &p;
    return nullptr;
}

/* Applies every waiting watchdog request; false when the timer table can't
 * grow. */
char gReqBuf[12 * 341];
// Bytes kept from earlier reads. gReqBuf holds exactly 341 whole 12-byte requests, and a request
// split across reads waits here until its remaining bytes arrive.
size_t gReqHave;

bool readRequests(int fd)
{
    char *buf = gReqBuf;
    size_t &have = gReqHave;
    for (;;) {
        // Keeps reading until the FIFO is empty: EAGAIN means no more data for now, and a zero
        // return means no writer has it open. Both end the pass successfully.
        ssize_t n = read(fd, buf + have, sizeof gReqBuf - have);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                monLog(GWLOG_ERR, "Read from watchdog request fifo failed: %m");
            return true;
        }
        if (n == 0)
            return true;
        have += (size_t)n;
        size_t off = 0;
        // Only whole requests are applied; off then marks the start of any incomplete tail.
        for (; have - off >= sizeof(watchdogRequest); off += sizeof(watchdogRequest)) {
            watchdogRequest req;
            memcpy(&req, buf + off, sizeof req);
            monLog(GWLOG_DEBUG, "Read message from watchdog request fifo");
            auto it = gTimers.begin();
            for (; it != gTimers.end(); ++it)
                if (it->pid == req.pid && it->auxid == req.auxid)
                    break;
            // A timeout of 0 deletes the matching timer, a known pair has its countdown reset, and
            // a new pair gets a timer linked to its child when the pid belongs to a running one.
            if (req.timeout == 0) {
                if (it != gTimers.end()) {
                    monLog(GWLOG_DEBUG, "Deleting watchdog timer (pid: %d, auxid: %d)", req.pid, req.auxid);
                    gTimers.erase(it);
                }
            } else if (it != gTimers.end()) {
                monLog(GWLOG_DEBUG, "Resetting watchdog timer (pid: %d, auxid: %d)", req.pid, req.auxid);
                it->remaining = req.timeout;
            } else {
                monLog(GWLOG_DEBUG, "Adding watchdog timer (pid: %d, auxid: %d)", req.pid, req.auxid);
                try {
                    gTimers.push_back({req.pid, req.auxid, req.timeout, processByPid(req.pid)});
                } catch (const std::bad_alloc &) {
                    monLog(GWLOG_ERR, "Failed to allocate memory for new watchdog timer\n");
                    monLog(GWLOG_ERR, "Failed to add new watchdog timer\n");
                    monLog(GWLOG_ERR, "Failed to process requests from watchdog fifo\n");
                    // The buffered bytes are dropped, and false makes main treat this like an
                    // expired timer.
                    have = 0;
                    return false;
                }
            }
        }
        // The incomplete tail moves to the front, so the next read appends after it.
        memmove(buf, buf + off, have - off);
        have -= off;
    }
}

/* Drops whatever is waiting in the FIFO. */
void drainRequests(int fd)
{
    char buf[4096];
    // Reads until empty or until no writer is left; gReqHave is cleared so a partial request from
    // before the FIFO was reopened is not joined with new data.
    while (read(fd, buf, sizeof buf) > 0) {
    }
    gReqHave = 0;
}

bool countDown()
{
    // A timer expires only once remaining is already negative. Example: a timeout of 3 passes the
    // checks at 3, 2, 1 and 0 (reaching -1) and, without a reset, fails at the fifth call; main
    // calls this once per tick, right after readRequests.
    for (auto &t : gTimers) {
        if (t.remaining < 0) {
            monLog(GWLOG_NOTICE, "Timer for pid %d, name %s has expired (remaining %d)", t.pid,
                   t.process ? t.process->name.c_str() : "(unmonitored)", t.remaining);
            monLog(GWLOG_ERR, "One or more watchdog timers expired\n");
            return false;
        }
        t.remaining--;
    }
    return true;
}

/* True when the child is gone; collects its exit status on the way. */
bool childGone(MonProcess &p)
{
    if (p.reaped)
        return true;
    int status;
    // WNOHANG returns 0 while the child still runs; collecting the status here also keeps the
    // child from lingering as a zombie.
    pid_t r = waitpid(p.pid, &status, WNOHANG);
    if (r == p.pid) {
        p.reaped = true;
        return true;
    }
    // ECHILD means the pid is no longer a child of this process, e.g. already collected, so it
    // counts as gone.
    if (r < 0 && (errno == ECHILD || errno == ESRCH)) {
        p.reaped = true;
        return true;
    }
    return false;
}

bool checkChildren()
{
    for (auto &p : gProcs) {
        if (p.state != PROC_RUNNING)
            continue;
        if (childGone(p)) {
            monLog(GWLOG_NOTICE, "Child process %s (%d) is no longer running\n", p.name.c_str(), (int)p.pid);
            // The first missing child ends the check, so only that child is recorded in the crash
            // file.
            writeCrashFile(p);
            return false;
        }
    }
    return true;
}

/* Removes the pid files the programs left behind: their own name's file and
 * any pid file in the pid directory that names one of the stopped children. */
void removePidFiles(const std::vector<pid_t> &stopped)
{
    for (const auto &p : gProcs)
        unlink(p.pidfile.c_str());
    const char *dir = pathFixed(DAEMON_PID_DIR);
    DIR *d = opendir(dir);
    if (!d)
        return;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        // Only names with at least one character before ".pid" are considered.
        if (n.size() < 5 || n.compare(n.size() - 4, 4, ".pid") != 0)
            continue;
        std::string path = std::string(dir) + "/" + n;
        FILE *f = fopen(path.c_str(), "r");
        if (!f)
            continue;
        char text[32] = {0};
        size_t len = fread(text, 1, sizeof text - 1, f);
        fclose(f);
        text[len] = 0;
        // Content that is not a positive number gives a pid of 0 or less, and such files are never
        // removed.
        long pid = strtol(text, nullptr, 10);
        for (pid_t s : stopped)
            if (pid > 0 && pid == s)
                unlink(path.c_str());
    }
    closedir(d);
}

void stopProcesses()
{
    gMonState = MON_STOPPING;
    monLog(GWLOG_INFO, "Stopping all processes ....");
    std::vector<pid_t> stopped;
    // The pids are collected before the passes change the states, so removePidFiles can still
    // match them afterwards.
    for (const auto &p : gProcs)
        if (p.state != PROC_STOPPED)
            stopped.push_back(p.pid);
    int outstanding = 0;
    for (int pass = 0; pass < kStopPasses; pass++) {
        outstanding = 0;
        for (auto &p : gProcs) {
            if (p.state == PROC_RUNNING) {
                // A child already collected as gone needs no signal.
                if (p.reaped) {
                    p.state = PROC_STOPPED;
                    continue;
                }
                kill(p.pid, SIGQUIT);
                p.state = PROC_QUIT_SENT;
                outstanding++;
            } else if (p.state == PROC_QUIT_SENT) {
                // Being collected or no longer existing both count as stopped.
                if (childGone(p) || (kill(p.pid, 0) < 0 && errno == ESRCH)) {
                    p.state = PROC_STOPPED;
                    continue;
                }
                outstanding++;
                // From the sixth pass, about five ticks after SIGQUIT, SIGKILL is sent again on
                // every pass.
                if (pass >= kKillFromPass) {
                    monLog(GWLOG_WARNING, "%s send KILL to %d\n", "stopProcesses", (int)p.pid);
                    kill(p.pid, SIGKILL);
                }
            }
        }
        if (outstanding == 0)
            break;
        // Unlike tickSleep, this wait is not cut short by the quit flag, so a shutdown still waits
        // for the children.
        long ms = gTickMs;
        struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
        while (nanosleep(&ts, &ts) < 0 && errno == EINTR)
            serviceSignals();
        serviceSignals();
    }
    // If children are still alive after all passes, the monitor quits instead of starting a second
    // set beside them, and the pid files stay in place.
    if (outstanding > 0) {
        monLog(GWLOG_ERR, "Can't stop GW processes despite %d second wait - exiting", kStopPasses);
        gQuit = 1;
    } else {
        removePidFiles(stopped);
    }
}

int openWatchdogFifo()
{
    const char *path = pathFixed(WATCHDOG_FIFO);
    struct stat st;
    if (stat(path, &st) < 0) {
        // The FIFO is created only when nothing exists at the path; under the zero umask set by
        // daemonize it keeps mode 0666, so clients of any user can write.
        if (mkfifo(path, 0666) < 0) {
            printf("Failed to create watchdog request fifo: %s\n", strerror(errno));
            exit(1);
        }
        monLog(GWLOG_DEBUG, "Watchdog request fifo created\n");
    }
    // O_NONBLOCK lets the open succeed with no writer and keeps reads from blocking; O_CLOEXEC
    // keeps the read end out of the started programs.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        printf("Failed to open watchdog request fifo for reading: %s\n", strerror(errno));
        exit(1);
    }
    return fd;
}

void readTestSettings()
{
    /* Tests shorten the monitor's second; production never sets this. */
    const char *tick = getenv("TESSALD_MONITOR_TICK_MS");
    if (tick && *tick) {
        int ms = atoi(tick);
        // Values outside 10 to 1000 ms are ignored and the tick stays one second.
        if (ms >= 10 && ms <= 1000)
            gTickMs = ms;
    }
}

} // namespace

int main(int argc, char **argv)
{
    int debug = 0, verbose = 0, foreground = 0, console = 0, noRestart = 0;
    static const argOption options[] = {
        {&debug, 'd', nullptr, nullptr, "switch on debug output"},
        {&verbose, 'v', nullptr, nullptr, "increase verbosity"},
        {&foreground, 'f', nullptr, nullptr, "run in foreground, no daemon"},
        {&console, 'c', nullptr, nullptr, "log progress to stdout not log"},
        {&noRestart, 'p', nullptr, nullptr, "don't restart failed processes"},
        ARG_END,
    };
    static const argProgram program = {"gwmonitor", "gwmonitor [-fcvdp]"};
    argParse(&argc, &argv, options, &program, 0);
    gToStdout = console > 0;
    if (debug > 0)
        gMaxLevel = verbose > 0 ? GWLOG_DEBUG : GWLOG_INFO;
    readTestSettings();
    openlog("gwmonitor", LOG_PID, LOG_DAEMON);

    // Without -f the process forks here, so everything below runs in the daemonized child.
    if (daemonize("gwmonitor", nullptr, "gwmonitor.pid", foreground > 0) < 0) {
        printf("gwmonitor failed to daemonize, exiting\n");
        return -1;
    }
    // Passing a crash function also installs the SIGSEGV handler; no cleanup callback is given.
    daemonSignalHandlersRegister(&gQuit, &gReconfigure, nullptr, gwlogBackTrace);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = statusHandler;
    sigemptyset(&sa.sa_mask);
    // SIGUSR1 gets no SA_RESTART, and it interrupts tickSleep, which then prints the status.
    if (sigaction(SIGUSR1, &sa, nullptr) < 0) {
        printf("gwmonitor failed to add signal handler, exiting\n");
        return -1;
    }

    memInit();
    configReadFile();
    if (!readProcesses())
        return -1;

    monLog(GWLOG_NOTICE, "gwmonitor starting");
    if (!gToStdout) {
        printf("gwmonitor started\n");
        fflush(stdout);
    }

    bool processesRunning = false;
    while (!gQuit) {
        // Each pass of the outer loop reopens the FIFO and drops requests that arrived while no
        // timer table was kept.
        gReconfigure = 0;
        int fd = openWatchdogFifo();
        drainRequests(fd);
        // processesRunning stays true only when -p left the children running after the previous
        // pass, so they are not started twice.
        if (!processesRunning) {
            startProcesses();
            processesRunning = true;
        }
        gMonState = MON_RUNNING;
        bool failed = false;
        while (!gQuit && !gReconfigure) {
            // New requests are applied before the countdown, and a dead child is caught even while
            // its timers are still valid; any false result ends the pass as a failure.
            if (!readRequests(fd) || !countDown() || !checkChildren()) {
                failed = true;
                break;
            }
            tickSleep(1);
        }
        // Timers are discarded at every exit from the inner loop, so children must send new
        // requests once the next pass begins.
        gTimers.clear();
        if (failed) {
            monLog(GWLOG_NOTICE, "One or more monitored processes failed to check in. Initiate restart sequence...");
            tickSleep(kFailurePause);
        }
        // A quit always stops the children; otherwise -p leaves them running after a failure or
        // SIGHUP.
        if (gQuit || !noRestart) {
            stopProcesses();
            processesRunning = false;
        }
        close(fd);
        monLog(GWLOG_INFO, "Watchdog request fifo closed\n");
    }
    // Removes the monitor's pid file before returning, so the atexit handler finds nothing left to
    // do.
    daemonQuit();
    return 0;
}
