/*
 * Sends each formatted log record to one of three sinks chosen by gwopenlog: the system log, a
 * named FIFO read by a log daemon, or a stdio stream (stdout unless gwsetdefaultlog named
 * another). gwsyslog drops messages above gwlogThreshold, and gwvsyslog drops low-priority
 * messages whose module is not in the mask. gwvsyslog then formats the text, stamps it with local
 * time in formatRecord and writes it. FIFO writes are serialised by a mutex in the shared LogState
 * and fall back to the system log when they fail. The fatal path also lives here: assertion
 * failures and halts log, may stop in an attached debugger, record a backtrace and exit with
 * status 1.
 */
#include "runtime/log.h"
#include "runtime/path.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

namespace {

// Indexed by priority; gwloglevelset matches names against these entries, so it can set thresholds
// up to 9.
const char *const priorityNames[10] = {"!!!!", "ALRT", "CRIT", "ERR ", "WARN",
                                       "NOTE", "INFO", "DBUG", "VDBG", "VVDB"};

// Process-wide logging settings; fifoLock guards fifoFd and lastReopen in writeFifo and
// gwcloselog.
struct LogState {
    int mask = GWLOG_MODULE_ALL;
    int opened = 0;
    int fallback = 0;
    const char *component = nullptr;
    int fifoFd = -1;
    const char *fifoPath = nullptr;
    // The second in which the FIFO was last reopened; 0 lets the next attempt happen at once.
    time_t lastReopen = 0;
    FILE *defaultStream = nullptr;
    // Script name and line set by gwlogPosition and reported by gwlogBackTrace.
    char script[256] = "";
    int scriptLine = 0;
    int forceDebugger = 0;
    std::mutex fifoLock;
};

LogState &logState()
{
    static LogState *state = new LogState; /* never destroyed: logging works during exit */
    return *state;
}

/* Opens the FIFO for appending without blocking on a missing reader. */
int openFifo(const char *path)
{
    int fd = open(path, O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // Non-blocking mode is cleared once open succeeds, so later writes wait for room in the pipe
    // instead of failing.
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

bool writeAll(int fd, const char *buf, size_t len)
{
    // write may accept fewer bytes than asked; the rest goes out in further calls, and an
    // interrupted call is retried rather than treated as a failure.
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        buf += n;
        len -= (size_t)n;
    }
    return true;
}

/* Writes one record to the FIFO. A lost reader (log daemon restarted) makes
 * us reopen it, at most once a second; meanwhile records go to the system log. */
bool writeFifo(LogState &s, const char *rec, size_t len)
{
    std::lock_guard<std::mutex> guard(s.fifoLock);
    if (s.fifoFd >= 0 && writeAll(s.fifoFd, rec, len))
        return true;
    time_t now = time(nullptr);
    // After a failed write the descriptor is dropped and lastReopen reset, so one reopen is tried
    // at once; if that also fails, further attempts wait until the clock second changes.
    if (s.fifoFd >= 0) {
        close(s.fifoFd);
        s.fifoFd = -1;
        s.lastReopen = 0;
    }
    if (now == s.lastReopen)
        return false;
    s.lastReopen = now;
    s.fifoFd = openFifo(s.fifoPath);
    return s.fifoFd >= 0 && writeAll(s.fifoFd, rec, len);
}

void toSyslog(int priority, const char *name, const char *text)
{
    syslog(priority, "%s %s", name, text);
}

/* A message's last line end goes, a leading one becomes a blank. */
void normalise(char *text)
{
    // For "\nabc\n" the result is " abc", which keeps one record per line.
    size_t len = strlen(text);
    if (len > 0 && text[len - 1] == '\n')
        text[--len] = 0;
    if (text[0] == '\n')
        text[0] = ' ';
}

/* One record with the current local time: raw, with a component (the log
 * FIFO's form) or plain; returns its length, cut to the buffer. */
int formatRecord(char *rec, size_t size, int raw, const char *component, const char *name, const char *text)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tmv;
    localtime_r(&tv.tv_sec, &tmv);
    char date[16], clock[16];
    // %F and %T give the date as year-month-day and the time as hours:minutes:seconds;
    // microseconds are appended separately.
    strftime(date, sizeof date, "%F", &tmv);
    strftime(clock, sizeof clock, "%T", &tmv);
    int n;
    if (raw)
        n = snprintf(rec, size, "%s,%s.%06u,%s,%s\n", date, clock, (unsigned)tv.tv_usec, name, text);
    else if (component)
        n = snprintf(rec, size, "\"%s\",\"%s.%06u\",\"%s\",\"%s\",\"%s\"\n", date, clock, (unsigned)tv.tv_usec,
                     component, name, text);
    else
        n = snprintf(rec, size, "%s %s.%06u %s %s\n", date, clock, (unsigned)tv.tv_usec, name, text);
    if (n < 0)
        return -1;
    // snprintf reports the full length even when it truncated, so the result is capped at size -
    // 1, the bytes actually in rec.
    return (size_t)n < size ? n : (int)size - 1;
}

} // namespace

int gwlogThreshold = GWLOG_WARNING;

int gwlogFormatRecord(char *rec, int size, const char *component, int priority, const char *message)
{
    char text[4096];
    // Copying into a local buffer lets normalise edit the text without touching the caller's
    // string; messages over 4095 bytes are cut.
    snprintf(text, sizeof text, "%s", message);
    normalise(text);
    return formatRecord(rec, (size_t)size, 0, component, gwlogPriorityName(priority), text);
}

const char *gwlogComponent(void) { return logState().component; }

const char *gwlogPriorityName(int priority)
{
    return (priority >= 0 && priority <= 9) ? priorityNames[priority] : "????";
}

// The parenthesised name keeps the gwsyslog macro from expanding here; the threshold test is
// repeated for calls that reach the function directly rather than through the macro.
void(gwsyslog)(int priority, int module, const char *format, ...)
{
    if ((priority & 0xFF) > gwlogThreshold)
        return;
    va_list ap;
    va_start(ap, format);
    gwvsyslog(priority, module, format, ap);
    va_end(ap);
}

void gwvsyslog(int priority, int module, const char *format, va_list ap)
{
    LogState &s = logState();
    // With GWLOG_RAW the format is copied literally and the arguments are ignored; the flag is
    // stripped before the range check.
    int raw = priority & GWLOG_RAW;
    priority &= ~GWLOG_RAW;
    if (!(priority >= GWLOG_EMERG && priority <= GWLOG_DEBUG)) {
        fprintf(stderr, "gwvsyslog: assertion \"priority >= GWLOG_EMERG && priority <= GWLOG_DEBUG\" failed\n");
        abort();
    }
    // The module mask filters only NOTICE, INFO and DEBUG; warnings and more severe messages are
    // logged for every module.
    if (priority >= GWLOG_NOTICE && !(module & s.mask))
        return;

    char text[4096];
    if (raw) {
        snprintf(text, sizeof text, "%s", format);
    } else {
        va_list copy;
        // Formatting consumes a copy of the argument list, so ap itself is left unread.
        va_copy(copy, ap);
        vsnprintf(text, sizeof text, format, copy);
        va_end(copy);
    }
    normalise(text);

    const char *name = priorityNames[priority];
    // Sink order: the system log when fallback is set, else the FIFO when a path was opened, else
    // the default stream.
    if (s.fallback) {
        toSyslog(priority, name, text);
        return;
    }

    char rec[GWLOG_RECORD_SIZE];
    int n = formatRecord(rec, sizeof rec, raw, s.component, name, text);
    if (n < 0)
        return;
    size_t rlen = (size_t)n;

    if (s.fifoPath) {
        // A record the FIFO could not take is still delivered to the system log.
        if (!writeFifo(s, rec, rlen))
            toSyslog(priority, name, text);
        return;
    }
    FILE *out = s.defaultStream ? s.defaultStream : stdout;
    // The stream lock keeps records from concurrent threads whole, and the flush pushes each
    // record out at once.
    flockfile(out);
    fwrite_unlocked(rec, 1, rlen, out);
    fflush_unlocked(out);
    funlockfile(out);
}

void gwopenlog(const char *ident, int options, int facility)
{
    LogState &s = logState();
    // Any other options or facility aborts the process.
    if (!(options == 0 && (facility == GWLOG_LOCAL0 || facility == GWLOG_REMOTE0))) {
        fprintf(stderr, "gwopenlog: assertion \"logopt == 0 && (facility == GWLOG_LOCAL0 || facility == GWLOG_REMOTE0)\" failed\n");
        abort();
    }
    // Only the first call has an effect.
    if (s.opened)
        return;
    bool toSystem = facility == GWLOG_LOCAL0;
    if (facility == GWLOG_REMOTE0) {
        s.component = strdup(ident ? ident : "");
        const char *fifo = pathFixed(GWLOG_FIFO);
        struct stat st;
        // Waits with no time limit, checking once a second, until a FIFO exists at the path; any
        // other kind of file there keeps it waiting.
        while (stat(fifo, &st) < 0 || !S_ISFIFO(st.st_mode)) {
            syslog(LOG_ERR, "No log FIFO %s found, retrying", fifo);
            sleep(1);
        }
        /* A lost reader must make writes fail, never kill the process. */
        struct sigaction old;
        // SIGPIPE is ignored only while it still has its default action, so a handler the program
        // installed is kept.
        sigaction(SIGPIPE, nullptr, &old);
        if (old.sa_handler == SIG_DFL)
            signal(SIGPIPE, SIG_IGN);
        // The path is kept even when open fails, so writeFifo keeps retrying once a second while
        // records go to the system log.
        s.fifoPath = fifo;
        s.fifoFd = openFifo(fifo);
        if (s.fifoFd < 0) {
            /* No reader yet: records go to the system log until one appears. */
            syslog(LOG_ERR, "Failed to open %s for gwsyslog, fallback to syslog", fifo);
            openlog(ident, 0, LOG_LOCAL0);
        }
    }
    if (toSystem) {
        openlog(ident, 0, LOG_LOCAL0);
        s.fallback = 1;
    }
    s.opened = 1;
}

void gwcloselog(void)
{
    LogState &s = logState();
    // Afterwards fifoPath and fallback are both clear, so later records go to the default stream.
    std::lock_guard<std::mutex> guard(s.fifoLock);
    if (s.fifoFd >= 0)
        close(s.fifoFd);
    s.fifoFd = -1;
    s.fifoPath = nullptr;
    s.fallback = 0;
}

void gwsetdefaultlog(FILE *stream) { logState().defaultStream = stream; }

void gwloglevelset(const char *ident, const char *name)
{
    LogState &s = logState();
    for (int i = 0; i <= 9; i++) {
        // A name matches when its first four characters equal an entry, e.g. "INFO" sets the
        // threshold to 6; with no match the threshold stays as it was.
        if (strncmp(name, priorityNames[i], 4) == 0) {
            gwlogThreshold = i;
            if (s.opened)
                gwsyslog(GWLOG_INFO, GWLOG_MODULE_ALL, "Changed log level to %s for %s", name, ident);
            return;
        }
    }
    if (s.opened)
        gwsyslog(GWLOG_WARNING, GWLOG_MODULE_ALL, "Failed to map log level %s for %s", name, ident);
}

void gwloglevelincrease(int n) { gwlogThreshold += n; }
int gwloglevelget(void) { return gwlogThreshold; }
void gwlogMaskSet(int mask) { logState().mask = mask; }
int gwcurrentLogMaskGet(void) { return logState().mask; }

void gwlogPosition(const char *script, int line)
{
    LogState &s = logState();
    snprintf(s.script, sizeof s.script, "%s", script ? script : "");
    s.scriptLine = line;
}

int gwlogBackTrace(void)
{
    LogState &s = logState();
    void *frames[10];
    // Captures at most 10 frames; they are logged at ERR level and then written to the backtrace
    // file, replacing its previous contents.
    int count = backtrace(frames, 10);
    char **symbols = backtrace_symbols(frames, count);
    printf("doing backtrace\n");
    fflush(stdout);
    if (s.script[0])
        gwsyslog(GWLOG_ERR, s.mask, "\nWhile executing script %s at line %d\n", s.script, s.scriptLine);
    if (!symbols)
        gwsyslog(GWLOG_ERR, s.mask, "failed to get a backtrace\n");
    else
        for (int i = 0; i < count; i++)
            gwsyslog(GWLOG_ERR, s.mask, "%s\n", symbols[i]);

    const char *file = pathFixed(GWLOG_BACKTRACE_FILE);
    FILE *f = fopen(file, "w");
    if (!f) {
        gwsyslog(GWLOG_WARNING, GWLOG_MODULE_APP, "Can't open backtrace file (%s)", strerror(errno));
        free(symbols);
        return 0;
    }
    if (s.script[0])
        fprintf(f, "While executing script %s at line %d\n", s.script, s.scriptLine);
    for (int i = 0; symbols && i < count; i++)
        fprintf(f, "%s\n", symbols[i]);
    fclose(f);
    free(symbols);
    return 0;
}

int gwlogDebuggerAttached(void)
{
    LogState &s = logState();
    if (s.forceDebugger)
        return 1;
    // Linux reports the tracing process's id on the TracerPid line of this file; any nonzero value
    // counts as attached, and an unreadable file counts as not attached.
    FILE *f = fopen("/proc/self/status", "r");
    if (!f)
        return 0;
    char line[256];
    int traced = 0;
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "TracerPid:", 10) == 0) {
            traced = atoi(line + 10) != 0;
            break;
        }
    }
    fclose(f);
    return traced;
}

int gwlogForceDebugger(void)
{
    // Makes gwlogDebuggerAttached report 1 without reading the status file.
    logState().forceDebugger = 1;
    return 0;
}

void gwlogGdb(void)
{
    volatile int *p = nullptr;
    *p = 0; /* stop here in the debugger */
}

void gwlogAssertFail(const char *file, int line)
{
    // The message is logged first, then an attached debugger gets the chance to stop before the
    // backtrace and the exit.
    gwsyslog(GWLOG_CRIT, GWLOG_MODULE_ALL, "Assertion failed file %s line %d", file, line);
    if (gwlogDebuggerAttached())
        gwlogGdb();
    gwlogBackTrace();
    exit(1);
}

void gwlogHalt(const char *file, int line)
{
    // Unlike gwlogAssertFail, this never stops in a debugger.
    gwsyslog(GWLOG_CRIT, GWLOG_MODULE_ALL, "Program halted in file %s at line %d", file, line);
    gwlogBackTrace();
    exit(1);
}
