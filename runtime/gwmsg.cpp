/*
 * Implements the client side of the router link, where each connection registers once and then
 * exchanges single-line messages over TCP. A shared poll thread runs netPoll, and its callback
 * sets a connection's readable, writable, connected and error flags under that connection's mutex,
 * broadcasts its condition variable and optionally wakes a runtime profile. Senders wait on those
 * flags when a write does not complete, while readers wait on the socket directly. Requests carry
 * an increasing sequence number, and lines for other sequences met while waiting are parked on the
 * pending list for later fetches. A connection comes from gwMsgRemoteInitPayload and is released
 * with gwMsgClose, which stops the poll thread once the last connection closes.
 */
#include "runtime/gwmsg.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/net.h"
#include "runtime/path.h"
#include "runtime/runtime.h"
#include "runtime/string.h"

#include <atomic>
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <time.h>
#include <unistd.h>

#define GWMSG_FILE "gwmsg"
#define LOGM(prio, ...) gwsyslog((prio), GWLOG_MODULE_MSG, __VA_ARGS__)

// Counters: one per complete line read, one per netRead result of -1, and the pending-list length
// seen at the start of each fetch pass.
int runtimeIPCSuccess;
int runtimeIPCDisconnect;
int runtimeIPCBacklog;

namespace {

/* The poll thread is shared by every connection of the process; it runs while
 * at least one connection is open. */
struct PollThread {
    // Guards running and connections, so that starting and stopping the thread from several
    // connections cannot race.
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_t thread;
    int running = 0;
    int connections = 0;
    // Atomic because the poll thread reads it between netPoll calls while another thread sets it.
    std::atomic<int> stop{0};
};
PollThread poller;
// Atomic because the poll thread's callback reads it while gwMsgSetRuntimeWakeup may store it from
// another thread; null means no wakeup.
std::atomic<runtimeProfile *> wakeTarget{nullptr};

void *pollThreadMain(void *)
{
    while (!poller.stop.load()) {
        // The stop flag is only checked between calls, so a stop takes effect once the current
        // netPoll returns; a negative result halts the process.
        if (netPoll(10000000) < 0) {
            LOGM(GWLOG_ERR, "netPoll error %s", strerror(errno));
            gwlogHalt(GWMSG_FILE, __LINE__);
        }
    }
    return nullptr;
}

// Runs on the poll thread. Any event other than the four known ones sets error, so threads waiting
// in msgSend or in connection setup wake up instead of waiting forever.
void eventCallback(int fd, int event, void *arg)
{
    (void)fd;
    gwMsgConnection *conn = static_cast<gwMsgConnection *>(arg);
    LOGM(GWLOG_INFO, "%s event is %d", "eventCallback", event);
    pthread_mutex_lock(&conn->mutex);
    switch (event) {
    case NET_READABLE:
    case NET_ACCEPT:
        conn->readable = 1;
        break;
    case NET_WRITABLE:
        conn->writable = 1;
        break;
    case NET_CONNECTED:
        conn->connected = 1;
        break;
    default:
        conn->error = 1;
        break;
    }
    pthread_cond_broadcast(&conn->cond);
    pthread_mutex_unlock(&conn->mutex);
    runtimeProfile *target = wakeTarget.load();
    if (target) {
        LOGM(GWLOG_INFO, "%s doing wakeup", "eventCallback");
        // Called after the mutex is released, so the runtime can take the mutex while handling the
        // wakeup.
        runtimeWakeup(target);
    }
}

/* Absolute CLOCK_MONOTONIC deadline timeout microseconds from now. */
struct timespec deadlineIn(int usec)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Example: tv_nsec 900000000 plus 250000 us gives ns 1150000000, so one second carries into
    // tv_sec and tv_nsec becomes 150000000.
    long long ns = (long long)ts.tv_nsec + (long long)usec * 1000LL;
    ts.tv_sec += (time_t)(ns / 1000000000LL);
    ts.tv_nsec = (long)(ns % 1000000000LL);
    return ts;
}

/* Field text for the wire: names lose separators and line ends, payloads
 * line ends, so one message always stays one line of five fields. */
void appendClean(std::string &out, const char *text, bool name)
{
    // A null text adds nothing, which leaves the field empty.
    if (!text)
        return;
    for (const char *p = text; *p; p++) {
        char ch = *p;
        if (ch == '\r' || ch == '\n')
            ch = name ? '_' : ' ';
        else if (name && ch == ',')
            ch = '_';
        // Example: name "a,b\n" becomes "a_b_"; payload "x\r\ny" becomes "x  y", since payload
        // commas are kept.
        out.push_back(ch);
    }
}

/* Formats one line "%s,%s,%d,%d,%s\r\n". */
void formatLine(std::string &line, const char *receiver, const char *sender, int type, int seq, const char *payload)
{
    // The same buffer is reused, so earlier contents must go first.
    line.clear();
    appendClean(line, receiver, true);
    line.push_back(',');
    appendClean(line, sender, true);
    char nums[32];
    snprintf(nums, sizeof nums, ",%d,%d,", type, seq);
    line += nums;
    appendClean(line, payload, false);
    line += "\r\n";
}

/* Sends one line, blocking until the kernel has all of it. fatal: a write
 * failure halts the process (the router is gone); otherwise it returns -1. */
int msgSend(gwMsgConnection *conn, const char *receiver, const char *sender, int type, int seq, int payload,
            bool fatal = true)
{
    // Reused per thread, so calls from different threads never share the buffer.
    thread_local std::string line;
    formatLine(line, receiver, sender ? sender : conn->name, type, seq, payload ? stringText(payload) : "");
    // The size includes the trailing "\r\n".
    if (line.size() >= NET_MAX_LINE) {
        /* The router would drop the connection for it. */
        LOGM(GWLOG_ERR, "%s message of %d bytes to %s is too long, not sent", "msgSend", (int)line.size(), receiver);
        return -1;
    }
    const char *text = line.c_str();
    for (;;) {
        pthread_mutex_lock(&conn->mutex);
        // Cleared before the write, so a writable event that arrives after a partial write is
        // still seen by the wait below.
        conn->writable = 0;
        pthread_mutex_unlock(&conn->mutex);
        // A result of 1 means the whole line went out; other non-negative results send the loop
        // into the wait for writability.
        int r = netWrite(conn->fd, text);
        if (r == 1)
            return 0;
        if (r < 0) {
            if (!fatal)
                return -1;
            LOGM(GWLOG_ERR, "%s write failure - is IPC server running?", "msgSend");
            gwlogHalt(GWMSG_FILE, __LINE__);
        }
        LOGM(GWLOG_NOTICE, "%s netWrite returns %d", "msgSend", r);
        // Later calls pass null instead of the line, so the line text is handed to netWrite only
        // once.
        text = nullptr;
        pthread_mutex_lock(&conn->mutex);
        while (!conn->writable && !conn->error)
            pthread_cond_wait(&conn->cond, &conn->mutex);
        int error = conn->error;
        pthread_mutex_unlock(&conn->mutex);
        // After an error one more netWrite is tried; unless it completes, the send fails or halts.
        if (error && netWrite(conn->fd, nullptr) != 1) {
            if (!fatal)
                return -1;
            LOGM(GWLOG_ERR, "%s write failure - is IPC server running?", "msgSend");
            gwlogHalt(GWMSG_FILE, __LINE__);
        }
    }
}

gwMsgPending *takePending(gwMsgConnection *conn, int awaited)
{
    for (gwMsgPending *p = static_cast<gwMsgPending *>(listHead(&conn->pending)); p;
         p = static_cast<gwMsgPending *>(listNext(&conn->pending, p))) {
        // Returns the first matching entry in list order; awaited -1 takes the oldest.
        if (awaited == -1 || p->seq == awaited) {
            listRemove(&conn->pending, p);
            return p;
        }
    }
    return nullptr;
}

void freePending(gwMsgPending *p)
{
    stringFree(p->line);
    memFreePtr(p);
}

/* Reads the next line into conn->receive. 0 line, 1 closed, 2 timeout, 3 error. */
int readLine(gwMsgConnection *conn, int timeout)
{
    // A positive timeout sets a deadline, 0 means a single read attempt, and a negative timeout
    // waits without limit (left stays -1).
    bool timed = timeout > 0;
    struct timespec deadline;
    if (timed)
        deadline = deadlineIn(timeout);
    for (;;) {
        LOGM(GWLOG_DEBUG, "calling netRead for %s", conn->name);
        pthread_mutex_lock(&conn->mutex);
        // Cleared before reading, matching how msgSend handles writable.
        conn->readable = 0;
        pthread_mutex_unlock(&conn->mutex);
        // 1 is a whole line in conn->receive, -1 means the peer closed, other negatives are
        // errors, and anything else means no full line yet.
        int r = netRead(conn->fd, conn->receive);
        if (r == 1) {
            runtimeIPCSuccess++;
            return 0;
        }
        if (r == -1) {
            LOGM(GWLOG_NOTICE, "%s netRead returns %d", "msgFetch", r);
            runtimeIPCDisconnect++;
            return 1;
        }
        if (r < 0) {
            LOGM(GWLOG_NOTICE, "%s netRead returns %d", "msgFetch", r);
            return 3;
        }
        if (timeout == 0)
            return 2;
        int left = -1;
        if (timed) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            // Remaining time in microseconds; example: deadline 5.200000000 s and now 5.000000000
            // s give 200000.
            long long us = (long long)(deadline.tv_sec - now.tv_sec) * 1000000LL +
                           (deadline.tv_nsec - now.tv_nsec) / 1000;
            if (us <= 0)
                return 2;
            left = (int)us;
            LOGM(GWLOG_INFO, "%s wait %d", "msgFetch", timeout);
        }
        /* Waiting here rather than for the poll thread's event saves a
         * thread hand-over on every message. */
        if (netWaitReadable(conn->fd, left) < 0)
            return 3;
    }
}

/* Fetches the next message (awaited -1: any, else that sequence). */
int msgFetch(gwMsgConnection *conn, char *receiver, char *sender, int *type, int payload, int awaited,
             int timeout, int *seqOut)
{
    for (;;) {
        // Snapshot for the backlog counter, taken on each pass.
        runtimeIPCBacklog = listCount(&conn->pending);
        gwMsgPending *entry = takePending(conn, awaited);
        const char *line;
        if (entry) {
            line = stringText(entry->line);
        } else {
            int r = readLine(conn, timeout);
            if (r != 0)
                return r;
            line = stringText(conn->receive);
        }
        // Lines starting with '*', such as GW_MSG_GREETING, carry no message and are skipped.
        if (line[0] == '*') {
            if (entry)
                freePending(entry);
            continue;
        }
        int seq = 0, t = 0;
        // Four fields are enough, because the payload may be absent.
        int n = gwMsgParse(line, receiver, sender, &t, &seq, payload);
        if (n < 4) {
            LOGM(GWLOG_ERR, "parse error on '%s', discarding", line);
            if (entry)
                freePending(entry);
            continue;
        }
        LOGM(GWLOG_DEBUG, "%s msg %d seq %d/%d from %s to %s", "msgRecv", t, awaited, seq, sender, receiver);
        if (awaited == -1 || seq == awaited) {
            if (entry)
                freePending(entry);
            /* Data left unread keeps the loop from reporting the next line:
             * re-arm it, or have the runtime come back for what is there. */
            runtimeProfile *target = wakeTarget.load();
            if ((netReadPending(conn->fd) > 0 || !listEmpty(&conn->pending)) && target)
                runtimeWakeup(target);
            *type = t;
            if (seqOut)
                *seqOut = seq;
            return 0;
        }
        /* Kept in arrival order for later fetches. */
        gwMsgPending *p = static_cast<gwMsgPending *>(memAllocPtr(sizeof(gwMsgPending)));
        p->seq = seq;
        p->line = stringDup(line);
        listAdd(&conn->pending, p);
    }
}

void startPollThread()
{
    pthread_mutex_lock(&poller.lock);
    // Counted on every call, even when the thread already runs, so that each gwMsgClose can take
    // one back.
    poller.connections++;
    if (!poller.running) {
        LOGM(GWLOG_INFO, "%s create poll thread", "gwMsgRemoteInit");
        poller.stop.store(0);
        if (pthread_create(&poller.thread, nullptr, pollThreadMain, nullptr) != 0) {
            LOGM(GWLOG_ERR, "%s can't create poll thread", "gwMsgRemoteInit");
            gwlogHalt(GWMSG_FILE, __LINE__);
        }
        usleep(100);
        poller.running = 1;
    }
    pthread_mutex_unlock(&poller.lock);
}

void stopPollThread()
{
    pthread_mutex_lock(&poller.lock);
    // Never drops below zero, so an extra stop call does nothing.
    if (poller.connections > 0)
        poller.connections--;
    if (poller.connections == 0 && poller.running) {
        // The join happens while the lock is held, so a concurrent start waits until the old
        // thread is gone before it creates a new one.
        poller.stop.store(1);
        netPollRescan(0);
        pthread_join(poller.thread, nullptr);
        poller.running = 0;
    }
    pthread_mutex_unlock(&poller.lock);
}

/* One name field: 1..255 characters without ','. */
bool parseName(const char *&p, char *out)
{
    // Stops at a comma, at the end of the text or after 255 characters; a longer name leaves p on
    // a character that is not a comma, so the caller's separator check fails.
    int n = 0;
    while (p[n] && p[n] != ',' && n < GW_MSG_NAME_SIZE - 1)
        n++;
    if (n == 0)
        return false;
    memcpy(out, p, (size_t)n);
    out[n] = 0;
    p += n;
    return true;
}

/* A decimal integer as %d reads it (leading blanks, optional sign). */
bool parseInt(const char *&p, int *out)
{
    const char *q = p;
    while (isspace((unsigned char)*q))
        q++;
    bool neg = false;
    if (*q == '+' || *q == '-')
        neg = *q++ == '-';
    if (!isdigit((unsigned char)*q))
        return false;
    long long v = 0;
    while (isdigit((unsigned char)*q)) {
        // Accumulation stops growing once past INT_MAX, so long digit runs cannot overflow;
        // example: "-2147483648" gives 2147483648, which negates to exactly INT_MIN, and
        // "99999999999" clamps to INT_MAX.
        if (v < (long long)INT_MAX + 1)
            v = v * 10 + (*q - '0');
        q++;
    }
    v = neg ? -v : v;
    if (v > INT_MAX)
        v = INT_MAX;
    if (v < INT_MIN)
        v = INT_MIN;
    *out = (int)v;
    p = q;
    return true;
}

} // namespace

// Returns the number of fields read before the first failure; payload and payloadLength stay ""
// and 0 unless all five fields are read.
extern "C" int gwMsgParseFields(const char *line, char *receiver, char *sender, int *type, int *seq,
                                const char **payload, int *payloadLength)
{
    const char *p = line;
    *payload = "";
    *payloadLength = 0;
    if (!parseName(p, receiver))
        return 0;
    if (*p++ != ',')
        return 1;
    if (!parseName(p, sender))
        return 1;
    if (*p++ != ',')
        return 2;
    if (!parseInt(p, type))
        return 2;
    if (*p++ != ',')
        return 3;
    if (!parseInt(p, seq))
        return 3;
    // An empty payload counts as missing: "a,b,1,7,\r\n" returns 4.
    if (*p++ != ',' || !*p || *p == '\r')
        return 4;
    const char *end = strchr(p, '\r');
    *payload = p;
    *payloadLength = end ? (int)(end - p) : (int)strlen(p);
    return 5;
}

int gwMsgParse(const char *line, char *receiver, char *sender, int *type, int *seq, int payload)
{
    const char *text;
    int length;
    int n = gwMsgParseFields(line, receiver, sender, type, seq, &text, &length);
    // With fewer than five fields, length is 0 and the handle becomes "".
    if (payload) {
        memResize(payload, 0, length + 1);
        memcpy(stringText(payload), text, (size_t)length);
        stringText(payload)[length] = 0;
    }
    return n;
}

// Connects to the local host with no registration payload.
gwMsgConnection *gwMsgInit(const char *name) { return gwMsgRemoteInit(name, "localhost"); }

gwMsgConnection *gwMsgRemoteInit(const char *name, const char *host)
{
    return gwMsgRemoteInitPayload(name, host, "");
}

gwMsgConnection *gwMsgRemoteInitPayload(const char *name, const char *host, const char *registerPayload)
{
    GW_ASSERT(name && host, GWMSG_FILE);
    netInit();
    // Counted before the connection exists, so gwMsgClose's stopPollThread keeps the count
    // balanced.
    startPollThread();

    gwMsgConnection *conn = static_cast<gwMsgConnection *>(memAllocPtr(sizeof(gwMsgConnection)));
    snprintf(conn->name, sizeof conn->name, "%s", name);
    pthread_mutex_init(&conn->mutex, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Uses the monotonic clock, the same clock deadlineIn uses.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&conn->cond, &attr);
    pthread_condattr_destroy(&attr);
    listInit(&conn->pending);
    // Default: requests and gwMsgGet wait without limit until gwMsgTimeoutSet changes it.
    conn->timeout = -1;
    conn->receive = stringAlloc(255);

    int port = pathIpcPort();
    LOGM(GWLOG_INFO, "calling netConnect");
    conn->fd = netConnect(host, port);
    if (conn->fd < 0) {
        LOGM(GWLOG_ERR, "%s can't connect to %s port %d - is IPC server running?", "gwMsgInit", host, port);
        gwlogHalt(GWMSG_FILE, __LINE__);
    }
    LOGM(GWLOG_DEBUG, "%s set callbacks", "gwMsgInit");
    // The callback is set before the connected check, so a completion that lands in between still
    // sets the flag the wait loop reads.
    netSetCallback(conn->fd, eventCallback, conn);
    int connected = netConnected(conn->fd);
    pthread_mutex_lock(&conn->mutex);
    if (connected)
        conn->connected = 1;
    // An error also ends the wait; the registration send that follows then fails and halts.
    while (!conn->connected && !conn->error)
        pthread_cond_wait(&conn->cond, &conn->mutex);
    pthread_mutex_unlock(&conn->mutex);

    LOGM(GWLOG_INFO, "gwMsgInit : sending registration request");
    int payload = stringDup(registerPayload ? registerPayload : "");
    // Sent as a request to "base"; any nonzero result, whether a fetch failure or a reply type
    // other than GW_MSG_SUCCESS, halts the process.
    int r = gwMsgRequest(conn, "base", conn->name, GW_MSG_REGISTERCLIENT, payload);
    stringFree(payload);
    if (r != 0) {
        LOGM(GWLOG_ERR, "gwMsgInit : sending registration request failed");
        gwlogHalt(GWMSG_FILE, __LINE__);
    }
    return conn;
}

int gwMsgSend(gwMsgConnection *conn, const char *receiver, const char *sender, int type, int payload)
{
    GW_ASSERT(conn && receiver, GWMSG_FILE);
    // Sequence 0 marks a plain send that expects no reply.
    return msgSend(conn, receiver, sender, type, 0, payload);
}

int gwMsgRequest(gwMsgConnection *conn, const char *receiver, const char *sender, int type, int payload)
{
    GW_ASSERT(conn && receiver, GWMSG_FILE);
    LOGM(GWLOG_INFO, "%s : sending request %d", "gwMsgRequest", type);
    // Incremented first, so the first request uses 1 and never the 0 of plain sends.
    int seq = ++conn->lastRequest;
    int r = msgSend(conn, receiver, sender, type, seq, payload);
    LOGM(GWLOG_INFO, "%s : send result is %d", "gwMsgRequest", r);
    if (r < 0)
        return GW_MSG_FAIL;
    char rname[GW_MSG_NAME_SIZE], sname[GW_MSG_NAME_SIZE];
    int replyType = 0;
    // A scratch string gives the reply's payload somewhere to go when the caller passed none.
    int scratch = payload ? 0 : stringAlloc(0);
    r = msgFetch(conn, rname, sname, &replyType, payload ? payload : scratch, seq, conn->timeout, nullptr);
    if (scratch)
        stringFree(scratch);
    LOGM(GWLOG_INFO, "%s : recv result is %d", "gwMsgRequest", r);
    // Fetch results 1..3 and reply types share one return value, so a reply typed GW_MSG_TIMEOUT
    // also returns 2.
    return r != 0 ? r : replyType;
}

int gwMsgReply(gwMsgConnection *conn, const char *receiver, const char *sender, int type, int payload)
{
    GW_ASSERT(conn && receiver, GWMSG_FILE);
    // lastReceived changes only on a successful gwMsgPoll or gwMsgGet; requests do not touch it.
    return msgSend(conn, receiver, sender, type, conn->lastReceived, payload);
}

int gwMsgGet(gwMsgConnection *conn, char *receiver, char *sender, int *type, int payload)
{
    return gwMsgPoll(conn, receiver, sender, type, payload, conn->timeout);
}

int gwMsgPoll(gwMsgConnection *conn, char *receiver, char *sender, int *type, int payload, int timeout)
{
    GW_ASSERT(conn && receiver && sender && type && payload, GWMSG_FILE);
    int seq = 0;
    int r = msgFetch(conn, receiver, sender, type, payload, -1, timeout < 0 ? -1 : timeout, &seq);
    if (r == 0)
        conn->lastReceived = seq;
    return r;
}

void gwMsgTimeoutSet(gwMsgConnection *conn, int timeout)
{
    GW_ASSERT(conn, GWMSG_FILE);
    // Every negative value is stored as -1.
    conn->timeout = timeout < 0 ? -1 : timeout;
}

void gwMsgSetRuntimeWakeup(void *runtime)
{
    LOGM(GWLOG_INFO, "%s set %p", "gwMsgSetRuntimeWakeup", runtime);
    // Events from every connection wake this profile from then on; null turns the wakeup off.
    wakeTarget.store(static_cast<runtimeProfile *>(runtime));
}

void gwMsgClose(gwMsgConnection *conn)
{
    if (!conn)
        return;
    /* The router may already be gone; closing must not halt then. */
    msgSend(conn, "base", nullptr, GW_MSG_DEREGISTERCLIENT, 0, 0, false);
    // Closed before the poll thread count drops, and the mutex and condition variable are
    // destroyed only after that.
    netClose(conn->fd);
    stopPollThread();
    pthread_mutex_destroy(&conn->mutex);
    pthread_cond_destroy(&conn->cond);
    // Messages still parked for other sequences are discarded.
    while (gwMsgPending *p = static_cast<gwMsgPending *>(listPop(&conn->pending)))
        freePending(p);
    listDestroy(&conn->pending);
    stringFree(conn->receive);
    memFreePtr(conn);
}
