/*
 * Queues a rate-limited e-mail alert. It reads the wall-clock time, opens the mail request FIFO
 * without blocking, and lets the process-wide window decide whether this alert may go. If it may,
 * it writes a private body file and writes one request line naming that file to the FIFO. Every
 * failure logs to syslog and returns, closing whatever was opened so far. The window state is
 * shared by all calls and cleared by alertReset.
 */
#include "runtime/alert.h"
#include "runtime/config.h"
#include "runtime/log.h"
#include "runtime/path.h"
#include "runtime/timer.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

namespace {

/* Rate limiter: one process-wide window; callers raise alerts from one
 * thread at a time. */
long windowStart;
// Alerts accepted in the current window after the one that opened it; the opening alert leaves it
// at 0.
int alertCount;

// Writes the whole buffer, looping over partial writes and retrying after EINTR; any other error,
// including EAGAIN from the non-blocking FIFO, returns false with part of the data possibly
// already written.
bool writeAll(int fd, const char *buf, size_t len)
{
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

/* Opens the request FIFO for writing without ever waiting for a reader:
 * no reader (ENXIO), no FIFO or something else at the path all fail. */
int openMailer(const char *path)
{
    // O_NONBLOCK makes open fail at once with ENXIO instead of waiting for a reader to appear.
    int fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    // fstat checks the object actually opened, so a regular file or anything else at the path is
    // rejected even though open succeeded.
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Creates the body file exclusively (never through a link left in its
 * place); a stale file of the same name is removed once. */
int createBody(const char *path)
{
    // Two attempts: the first EEXIST unlinks the stale file and retries; a failed unlink, any
    // other error or a second EEXIST gives -1.
    for (int attempt = 0; attempt < 2; attempt++) {
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
            return fd;
        if (errno != EEXIST || unlink(path) != 0)
            return -1;
    }
    return -1;
}

} // namespace

void sendEmailAlert(int priority, const char *timeText, const char *message)
{
    /* Wall clock through the timer module's replaceable clock. */
    timer now{};
    now.options = TIMER_REAL;
    timerReset(&now);
    long sec = (long)now.expiry.tv_sec;
    unsigned usec = (unsigned)(now.expiry.tv_nsec / 1000);

    const char *fifo = pathFixed(ALERT_MAILER_FIFO);
    // The FIFO is opened before the limiter is consulted, so an alert that cannot be delivered
    // does not use up a place in the window.
    int fd = openMailer(fifo);
    if (fd < 0) {
        syslog(LOG_ERR, "%s:%d - Failed to open /tmp/mailerfifo for writing\n", __FILE__, __LINE__);
        return;
    }

    // Count before this call; used only to make body file names differ between alerts in the same
    // microsecond.
    int before = alertCount;
    // A new window starts once ten or more seconds have passed since the current one began. With a
    // maximum of 3, the first alert opens a window at count 0 and the next two raise it to 1 and 2
    // and are sent. A fourth alert in the same window raises it to 3 and is dropped.
    if (sec - windowStart > ALERT_WINDOW_SEC - 1) {
        windowStart = sec;
        alertCount = 0;
    } else if (++alertCount > ALERT_MAX_PER_WINDOW - 1) {
        close(fd);
        syslog(LOG_ERR, "%s:%d - Exceeded email alerts threshold\n", __FILE__, __LINE__);
        return;
    }

    char name[96];
    // Fields are joined without separators: sec 100, usec 42 and count 0 give "/tmp/error_100420".
    snprintf(name, sizeof name, "/tmp/error_%u%u%u", (unsigned)sec, usec, (unsigned)before);
    std::string body = std::string(pathRoot()) + name;
    int bfd = createBody(body.c_str());
    if (bfd < 0) {
        syslog(LOG_ERR, "%s:%d - Failed to open %s for writing\n", __FILE__, __LINE__, body.c_str());
        close(fd);
        return;
    }
    FILE *f = fdopen(bfd, "w");
    if (!f) {
        close(bfd);
        close(fd);
        syslog(LOG_ERR, "%s:%d - Failed to open %s for writing\n", __FILE__, __LINE__, body.c_str());
        return;
    }
    fprintf(f, "The following error was logged on QRN # %s\n\n\tComponent: %s\n\tTime: %s\n\tPriority: %s\n\n\t\"%s\"\n\n",
            ALERT_UNIT_NUMBER, gwlogComponent() ? gwlogComponent() : program_invocation_short_name, timeText ? timeText : "", gwlogPriorityName(priority),
            message ? message : "");
    // True only for the last alert a window allows (count 2 with a maximum of 3), so the recipient
    // learns that later ones are being dropped.
    if (alertCount == ALERT_MAX_PER_WINDOW - 1)
        fprintf(f, "Rate limiter activated (no more than %d alerts within %d seconds)\n\n", ALERT_MAX_PER_WINDOW,
                ALERT_WINDOW_SEC);
    fclose(f);

    char subject[128];
    snprintf(subject, sizeof subject, "Error Notification from %s QRN (#%s)",
             configValue("companyName", "CompanyNotSet"), ALERT_UNIT_NUMBER);
    // Request line: subject, two empty fields and the body path, comma separated and ended by a
    // newline.
    std::string line = std::string(subject) + ",," + "" + "," + body + "\n";
    if (!writeAll(fd, line.data(), line.size()))
        syslog(LOG_ERR, "%s:%d - Failed to write %s\n", __FILE__, __LINE__, fifo);
    close(fd);
}

// Returns the limiter to its start-up state: no window open and no alerts counted.
void alertReset(void)
{
    windowStart = 0;
    alertCount = 0;
}
