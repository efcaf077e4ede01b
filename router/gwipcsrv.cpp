/* gwipcsrv: the message router. Single-threaded: the poll callbacks only flag
 * clients and queue them; the main loop accepts, reads, routes and flushes.
 *
 * Configuration key (tessald.conf):
 *   gwipcsrvListen  address the router listens on; default 127.0.0.1 (local
 *                   processes only). "any" or "0.0.0.0" listens on every
 *                   local address. */
#include "daemons/daemon.h"
#include "runtime/arg.h"
#include "runtime/config.h"
#include "runtime/gwmsg.h"
#include "runtime/list.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/net.h"
#include "runtime/param.h"
#include "runtime/path.h"
#include "runtime/string.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <syslog.h>
#include <time.h>
#include <vector>

namespace {

/* Output a client may leave unread before it is disconnected. */
constexpr int MAX_PENDING_OUTPUT = 2 * 1024 * 1024;
/* Queued output is sent once it reaches this size, else after each batch. */
constexpr int FLUSH_THRESHOLD = 65536;
/* Lines read from one client before the others get their turn. */
constexpr int READ_BATCH = 512;
// Watchdog timer id and timeout. watchdogKick re-arms it from the main loop, so a loop stuck for
// 30 seconds lets it expire.
constexpr int WATCHDOG_ID = 201;
constexpr int WATCHDOG_SECONDS = 30;
// Name given to a client after a deregister request. isRegistered treats it as unnamed, so that
// client may again address only "base" and gets no new-client notices.
constexpr const char *DEFUNCT = "*defunct*";

// Bits OR-ed into Client::attention. A non-zero value means the client sits in the attention
// queue.
enum { ATTN_ACCEPT = 1, ATTN_READ = 2, ATTN_WRITE = 4 };

struct Client;
// A separate link lets a client sit in the registry and the attention queue at once. listPop
// returns this link, and client leads back to its owner.
struct QueueLink {
    listNode node;
    Client *client;
};

// Created by eventCallback on an accept notice and freed only by removeClient. fd stays -1 until
// serviceQueue accepts the connection.
struct Client {
    listNode link;       /* registry */
    char *name;          /* owned, null until named */
    int id;
    int fd;
    // Taken from the registration payload; when non-zero, the client receives new-client
    // broadcasts.
    int notify;
    int attention;
    int line;            /* string handle */
    QueueLink queue;     /* attention queue */
    int dirty;           /* output queued but not yet sent */
    int gone;            /* to be removed after the current pass */
    int moreToRead;      /* stopped reading after a full batch */
};

// All router state sits in one global. quit and reconfigure are volatile because the signal
// handlers write them.
struct Server {
    listHeader registry;
    listHeader attention;
    int listenFd = -1;
    int nextId = 0;
    volatile int quit = 0;
    volatile int reconfigure = 0;
    int reply = 0;    /* work strings */
    int work = 0;
    int debug = 0;
    int verbosity = 1;
    int foreground = 0;
    int console = 0;
    int gdb = 0;
    char *pidFile = nullptr;
    // Clients with output waiting for flushDirty at the end of a pass. Client::dirty keeps each
    // client listed at most once.
    std::vector<Client *> dirty;
};

Server srv;

void trace(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Prints only under -d, and debug-priority lines also need a verbosity above 0. With -c it prints
// to stdout with a newline and a flush; otherwise it goes to syslog.
void trace(int priority, const char *format, ...)
{
    if (!srv.debug || (priority >= GWLOG_DEBUG && srv.verbosity == 0))
        return;
    va_list ap;
    va_start(ap, format);
    if (srv.console) {
        vprintf(format, ap);
        putchar('\n');
        fflush(stdout);
    } else {
        vsyslog(priority, format, ap);
    }
    va_end(ap);
}

// Dumps the registry as a table of names, ids and descriptors, and only in debug mode.
void traceClientTable()
{
    if (!srv.debug)
        return;
    trace(GWLOG_DEBUG, "Name                 index    fd");
    trace(GWLOG_DEBUG, "==================== ===== =====");
    for (Client *c = static_cast<Client *>(listHead(&srv.registry)); c;
         c = static_cast<Client *>(listNext(&srv.registry, c)))
        trace(GWLOG_DEBUG, "%-20.20s %5d %5d", c->name ? c->name : "", c->id, c->fd);
}

// Frees any owned name and keeps a fresh copy instead.
void setName(Client *c, const char *name)
{
    if (c->name)
        stringFreePtr(c->name);
    c->name = stringDupPtr(name);
}

// The client is queued only when it goes from no bits to some, so it appears once in the queue
// however many events arrive.
void pushAttention(Client *c, int bits)
{
    int before = c->attention;
    c->attention |= bits;
    if (!before)
        listPush(&srv.attention, &c->queue);
}

/* Runs inside netPoll with its lock held: only flag and queue. */
void eventCallback(int fd, int event, void *arg)
{
    trace(GWLOG_DEBUG, "%s callback %d for fd %d", "eventCallback", event, fd);
    // An accept notice only records a client with fd -1. netAccept runs later in serviceQueue,
    // outside the poll lock.
    if (event == NET_ACCEPT) {
        trace(GWLOG_INFO, "Accepted new client fd %d", fd);
        Client *c = static_cast<Client *>(memAllocPtr(sizeof(Client)));
        c->id = srv.nextId++;
        c->fd = -1;
        c->line = stringAlloc(255);
        c->queue.client = c;
        listAdd(&srv.registry, c);
        traceClientTable();
        pushAttention(c, ATTN_ACCEPT);
        return;
    }
    // arg is the client given to netSetCallback. The listen socket has a null arg, so its other
    // events are only traced.
    Client *c = static_cast<Client *>(arg);
    if (!c) {
        trace(GWLOG_DEBUG, "%s fd %d event %d", "eventCallback", fd, event);
        return;
    }
    if (event == NET_READABLE)
        pushAttention(c, ATTN_READ);
    else if (event == NET_WRITABLE)
        pushAttention(c, ATTN_WRITE);
    else
        trace(GWLOG_DEBUG, "%s fd %d event %d", "eventCallback", fd, event);
}

// Only sets the flag. The client is removed after the current pass, so loops over the registry
// keep valid pointers, and the warning is logged once.
void markGone(Client *c, const char *why)
{
    if (!c->gone && why)
        gwsyslog(GWLOG_WARNING, GWLOG_MODULE_NET, "%s client %s fd %d disconnected: %s", "gwipcsrv",
                 c->name ? c->name : "(unnamed)", c->fd, why);
    c->gone = 1;
}

// The dirty flag is cleared first so that a later deliver can list the client again. netWrite with
// null sends the queued bytes; if more than 2 MiB remains unsent, the client is dropped.
void flushClient(Client *c)
{
    c->dirty = 0;
    if (c->gone)
        return;
    if (netWrite(c->fd, nullptr) < 0)
        markGone(c, "write failed");
    else if (netWriteDepth(c->fd) > MAX_PENDING_OUTPUT)
        markGone(c, "not reading its messages");
}

void flushDirty()
{
    // Runs at the end of a pass and empties the list.
    for (Client *c : srv.dirty)
        flushClient(c);
    srv.dirty.clear();
}

void deliver(Client *c, const char *line, int length)
{
    // fd below 1 skips clients that have not been accepted yet.
    if (c->gone || c->fd < 1)
        return;
    trace(GWLOG_DEBUG, ">>> %2d : %-50.50s", c->fd, line);
    if (netQueue(c->fd, line, length) < 0) {
        markGone(c, "output buffer full");
        return;
    }
    int depth = netWriteDepth(c->fd);
    // Once 64 KiB is queued, the output is sent at once. Smaller amounts wait for flushDirty, so
    // many short lines to one client go out together.
    if (depth >= FLUSH_THRESHOLD) {
        flushClient(c);
    } else if (!c->dirty) {
        c->dirty = 1;
        srv.dirty.push_back(c);
    }
}

/* Sends a line (with its CR LF) to every client under the name, every
 * "debug" client, or everybody for "all". */
void routeLine(const char *name, const char *line, int length)
{
    // "all" reaches every accepted client, named or not. Any other name reaches every client under
    // that name plus every "debug" client; several clients can share a name, and each of them gets
    // the line.
    bool all = strcmp(name, "all") == 0;
    for (Client *c = static_cast<Client *>(listHead(&srv.registry)); c;
         c = static_cast<Client *>(listNext(&srv.registry, c))) {
        if (all || (c->name && (strcmp(c->name, name) == 0 || strcmp(c->name, "debug") == 0)))
            deliver(c, line, length);
    }
}

void routeText(const char *name, int handle)
{
    // Routes a line already formatted into a string handle.
    routeLine(name, stringText(handle), stringLen(handle));
}

/* Written straight to the connection, not routed. */
void answerDirect(Client *c, const char *text)
{
    // Unlike deliver, this reaches only this connection, never flushes at once, and makes no
    // "debug" copy.
    if (c->fd < 1 || c->gone)
        return;
    if (netQueue(c->fd, text, (int)strlen(text)) < 0) {
        markGone(c, "output buffer full");
        return;
    }
    if (!c->dirty) {
        c->dirty = 1;
        srv.dirty.push_back(c);
    }
}

// A client counts as registered when it has a name that is not the deregistered marker.
bool isRegistered(const Client *c) { return c->name && strcmp(c->name, DEFUNCT) != 0; }

void processLocalRequest(Client *c, const char *sender, int type, int seq, const char *payload)
{
    // The first request to "base" names an unnamed client after its sender field, whatever the
    // request type.
    if (!c->name)
        setName(c, sender);
    switch (type) {
    case GW_MSG_DEREGISTERCLIENT:
        setName(c, DEFUNCT);
        break;
    // Reads index and stat from the payload; only "memhandles" and "memblocks" are known. The
    // reply is "<sender>,base,<success>,<seq>,<text>", routed by the sender's name.
    case GW_MSG_STATSQUERY: {
        int index = 0;
        char stat[100];
        paramGetNumber(payload, "index", &index);
        paramGetString(payload, "stat", stat, sizeof stat);
        gwsyslog(GWLOG_INFO, GWLOG_MODULE_APP, "stats query sender=%s i=%d s=%s", sender, index, stat);
        if (strcmp(stat, "memhandles") == 0)
            memStatsHandleQuery(index, srv.work);
        else if (strcmp(stat, "memblocks") == 0)
            memStatsBlockQuery(index, srv.work);
        else
            stringCopy(srv.work, "index=0,unknown stat");
        gwsyslog(GWLOG_INFO, GWLOG_MODULE_APP, "stats query send reply index %d,%s", index, stringText(srv.work));
        stringPrintf(srv.reply, "%s,base,%d,%d,%s\r\n", sender, GW_MSG_SUCCESS, seq, stringText(srv.work));
        routeText(sender, srv.reply);
        break;
    }
    case GW_MSG_REGISTERCLIENT: {
        // Registration names the client after its sender and reads the notify flag from the
        // payload.
        setName(c, sender);
        trace(GWLOG_INFO, "reg from %s accepted", sender);
        traceClientTable();
        paramGetNumber(payload, "notify", &c->notify);
        // With notify on, the new client's name receives one broadcast for each registered, live
        // client in the registry.
        if (c->notify) {
            for (Client *o = static_cast<Client *>(listHead(&srv.registry)); o;
                 o = static_cast<Client *>(listNext(&srv.registry, o))) {
                if (!isRegistered(o) || o->gone)
                    continue;
                stringPrintf(srv.reply, "%s,base,%d,0,%s\r\n", c->name, GW_MSG_NEWCLIENTBROADCAST, o->name);
                routeText(c->name, srv.reply);
            }
        }
        /* One notice per name: routing reaches every client under it. */
        std::vector<const char *> told;
        // Other notify clients learn the new name. Clients sharing the new client's name,
        // unregistered clients and clients marked gone are skipped.
        for (Client *o = static_cast<Client *>(listHead(&srv.registry)); o;
             o = static_cast<Client *>(listNext(&srv.registry, o))) {
            if (o == c || !o->notify || !isRegistered(o) || o->gone || strcmp(o->name, c->name) == 0)
                continue;
            bool seen = false;
            for (const char *n : told)
                seen = seen || strcmp(n, o->name) == 0;
            if (seen)
                continue;
            told.push_back(o->name);
            stringPrintf(srv.reply, "%s,base,%d,0,%s\r\n", o->name, GW_MSG_NEWCLIENTBROADCAST, c->name);
            routeText(o->name, srv.reply);
        }
        // The success reply follows the notices.
        stringPrintf(srv.reply, "%s,base,%d,%d\r\n", c->name, GW_MSG_SUCCESS, seq);
        routeText(c->name, srv.reply);
        break;
    }
    default:
        // An unknown request type is echoed back as the message type, with the text "unknown!".
        stringPrintf(srv.reply, "%s,base,%d,0,unknown!\r\n", c->name, type);
        routeText(c->name, srv.reply);
        gwsyslog(GWLOG_ERR, GWLOG_MODULE_APP, "%s unknown request %d", "processLocalRequest", type);
        break;
    }
}

/* The sender field up to its first "." must be the registered name; a client
 * that has not registered may only address "base". */
bool senderAllowed(Client *c, const char *receiver, const char *sender)
{
    // A client registered as "modbus" may send as "modbus" or "modbus.2", but not as "modbusx":
    // strcspn gives 7 there, which does not match the name's length of 6.
    if (!isRegistered(c))
        return strcmp(receiver, "base") == 0;
    size_t n = strcspn(sender, ".");
    return strlen(c->name) == n && strncmp(c->name, sender, n) == 0;
}

void processLine(Client *c, char *text)
{
    char receiver[GW_MSG_NAME_SIZE], sender[GW_MSG_NAME_SIZE];
    int type = 0, seq = 0, payloadLength = 0;
    const char *payloadAt = "";
    // At least four fields are needed: receiver, sender, type and seq. Fewer get a direct
    // "malformed" answer that gives the count. payloadAt points into text.
    int n = gwMsgParseFields(text, receiver, sender, &type, &seq, &payloadAt, &payloadLength);
    if (n <= 3) {
        std::string answer = "malformed request '";
        /* cut so the answer stays a line any client accepts */
        answer.append(text, strnlen(text, NET_MAX_LINE - 64));
        answer += "'";
        char tail[32];
        snprintf(tail, sizeof tail, "parsed %d of 4\r\n", n);
        answer += tail;
        answerDirect(c, answer.c_str());
        gwsyslog(GWLOG_ERR, GWLOG_MODULE_APP, "Malformed IPC request");
        return;
    }
    // The receiver is cut at its first '.', so "plc.3" routes to every client named "plc".
    receiver[strcspn(receiver, ".")] = 0;
    if (!senderAllowed(c, receiver, sender)) {
        gwsyslog(GWLOG_ERR, GWLOG_MODULE_APP, "%s fd %d refused line from '%s' to '%s': registered as '%s'",
                 "gwipcsrv", c->fd, sender, receiver, c->name ? c->name : "(none)");
        // The refusal goes to the registered name, or to the claimed sender for an unregistered
        // client. It is written directly and not routed.
        const char *to = isRegistered(c) ? c->name : sender;
        char answer[GW_MSG_NAME_SIZE + 96];
        snprintf(answer, sizeof answer, "%s,base,%d,%d,refused: sender not registered\r\n", to, GW_MSG_FAIL, seq);
        answerDirect(c, answer);
        return;
    }
    // The payload is copied out first, because memResize may move the buffer that text and
    // payloadAt point into; text is fetched again after the resize.
    std::string payload(payloadAt, (size_t)payloadLength);
    /* The line buffer holds the line without its end; route it with CR LF. */
    int length = (int)strlen(text);
    // Leaves room for CR, LF and the terminating NUL.
    memResize(c->line, 1, length + 3);
    text = stringText(c->line);
    memcpy(text + length, "\r\n", 3);
    // The line is routed before local handling, so "debug" clients see requests to "base", and any
    // replies go out after the request.
    routeLine(receiver, text, length + 2);
    if (strcmp(receiver, "base") == 0)
        processLocalRequest(c, sender, type, seq, payload.c_str());
}

/* Reads and handles the client's lines; false when the client went away. */
bool readClient(Client *c)
{
    // netRead returns 0 when no complete line is waiting and a negative value when the connection
    // failed; otherwise the line is in c->line.
    c->moreToRead = 0;
    for (int count = 0;; count++) {
        if (c->gone)
            return false;
        // After 512 lines the client stops and waits for anyMoreToRead, so one busy sender cannot
        // starve the others.
        if (count >= READ_BATCH) {
            c->moreToRead = 1;
            return true;
        }
        int r = netRead(c->fd, c->line);
        if (r == 0)
            return true;
        if (r < 0) {
            c->gone = 1;
            return false;
        }
        char *text = stringText(c->line);
        trace(GWLOG_DEBUG, "<<< %2d : %-50.50s", c->fd, text);
        // Empty lines are skipped, but they still count toward the batch.
        if (!text[0])
            continue;
        processLine(c, text);
    }
}

// Unlinks the client from the attention queue, the dirty list and the registry before freeing it,
// so no later pass reaches freed memory.
void removeClient(Client *c)
{
    if (c->attention) {
        listRemove(&srv.attention, &c->queue);
        c->attention = 0;
    }
    for (auto it = srv.dirty.begin(); it != srv.dirty.end();) {
        if (*it == c)
            it = srv.dirty.erase(it);
        else
            ++it;
    }
    if (c->fd > 0)
        netClose(c->fd);
    listRemove(&srv.registry, c);
    if (c->name)
        stringFreePtr(c->name);
    stringFree(c->line);
    memFreePtr(c);
}

void removeGone()
{
    // next is taken before a possible removal unlinks c.
    Client *c = static_cast<Client *>(listHead(&srv.registry));
    while (c) {
        Client *next = static_cast<Client *>(listNext(&srv.registry, c));
        if (c->gone)
            removeClient(c);
        c = next;
    }
}

// Clients cut off after a full batch go back in the queue with a read bit. listIsMember keeps them
// from being queued twice. The result makes the main loop poll without waiting.
bool anyMoreToRead()
{
    bool any = false;
    for (Client *c = static_cast<Client *>(listHead(&srv.registry)); c;
         c = static_cast<Client *>(listNext(&srv.registry, c))) {
        if (c->moreToRead && !c->gone) {
            c->moreToRead = 0;
            any = true;
            c->attention |= ATTN_READ;
            if (!listIsMember(&c->queue))
                listAdd(&srv.attention, &c->queue);
        }
    }
    return any;
}

// One pass handles queued clients, then sends the deferred output, then removes clients marked
// gone during the pass.
void serviceQueue()
{
    while (!listEmpty(&srv.attention)) {
        trace(GWLOG_DEBUG, "%s list not empty", "main");
        QueueLink *q = static_cast<QueueLink *>(listPop(&srv.attention));
        if (!q)
            break;
        Client *c = q->client;
        // The bits are taken and cleared first, so events that arrive during handling queue the
        // client again.
        int bits = c->attention;
        c->attention = 0;
        trace(GWLOG_DEBUG, "%s popped fd %d", "main", c->fd);
        if (c->gone) {
            removeClient(c);
            continue;
        }
        if (bits & ATTN_ACCEPT) {
            // The accept happens here, outside the poll lock. The client becomes the arg of its
            // own callbacks, and the greeting is the first line it receives.
            c->fd = netAccept(srv.listenFd);
            if (c->fd > 0) {
                netSetCallback(c->fd, eventCallback, c);
                trace(GWLOG_INFO, "Greeting new client fd %d", c->fd);
                answerDirect(c, GW_MSG_GREETING "\r\n");
            }
        }
        // Reading right after the accept catches lines that arrived with the connection.
        if ((bits & (ATTN_ACCEPT | ATTN_READ)) && !readClient(c)) {
            /* Gone: its descriptor is free for the next accept at once. */
            removeClient(c);
            continue;
        }
        if (bits & ATTN_WRITE)
            flushClient(c);
    }
    flushDirty();
    removeGone();
}

/* Re-arms the watchdog at most once a second. */
void watchdogKick()
{
    // Holds the last second in which the watchdog was re-armed, so it is set at most once per
    // second.
    static time_t last = 0;
    time_t now = time(nullptr);
    if (now != last) {
        last = now;
        watchdogTimerSet(WATCHDOG_ID, WATCHDOG_SECONDS);
    }
}

} // namespace

int main(int argc, char **argv)
{
    static const argOption options[] = {
        {&srv.debug, 'd', nullptr, nullptr, "switch on debug output"},
        {&srv.verbosity, 'v', nullptr, nullptr, "increase verbosity"},
        {&srv.foreground, 'f', nullptr, nullptr, "run in foreground, no daemon"},
        {&srv.console, 'c', nullptr, nullptr, "log progress to stdout not log"},
        {nullptr, 'p', nullptr, &srv.pidFile, "PID file to create"},
        {&srv.gdb, 'g', nullptr, nullptr, "running under gdb"},
        ARG_END,
    };
    static const argProgram program = {"gwipcsrv", "gwipcsrv [-fvdcg]"};
    argParse(&argc, &argv, options, &program, 0);

    // Running under gdb implies staying in the foreground.
    if (srv.gdb)
        srv.foreground = 1;
    if (daemonize("gwipcsrv", srv.pidFile, "gwipcsrv.pid", srv.foreground) != 0)
        return 1;
    // The watchdog is armed before setup, so a hang during startup also lets it expire.
    watchdogTimerSet(WATCHDOG_ID, WATCHDOG_SECONDS);
    if (srv.console) {
        setvbuf(stdout, nullptr, _IOLBF, 0);
        gwsetdefaultlog(stdout);
    }
    if (srv.gdb)
        gwlogForceDebugger();
    if (srv.debug) {
        gwloglevelincrease(srv.verbosity);
        gwsyslog(GWLOG_NOTICE, GWLOG_MODULE_APP, "GWIPCSRV: debug level increased by %d", srv.verbosity);
    }
    // The handlers set quit and reconfigure. Under gdb no backtrace handler is installed.
    daemonSignalHandlersRegister(&srv.quit, &srv.reconfigure, nullptr, srv.gdb ? nullptr : gwlogBackTrace);

    memInit();
    netInit();
    listInit(&srv.registry);
    listInit(&srv.attention);
    srv.reply = stringAlloc(255);
    srv.work = stringAlloc(255);

    configReadFile();
    const char *listenAt = configValue("gwipcsrvListen", "127.0.0.1");
    if (strcmp(listenAt, "any") == 0)
        listenAt = "0.0.0.0";
    // A null callback arg marks the listen socket, so eventCallback treats its events as accept
    // notices.
    srv.listenFd = netListenAddress(listenAt, pathIpcPort());
    if (srv.listenFd > 0)
        netSetCallback(srv.listenFd, eventCallback, nullptr);

    if (!srv.console)
        gwopenlog("gwipcsrv", 0, GWLOG_LOCAL0);
    gwsyslog(GWLOG_NOTICE, GWLOG_MODULE_APP, "GWIPCSRV started...");

    // Each turn re-arms the watchdog, runs one queue pass, then polls with a zero wait if any
    // client still has lines left.
    while (!srv.quit) {
        watchdogKick();
        serviceQueue();
        /* Clients cut off after a full batch go round again without waiting. */
        int timeout = anyMoreToRead() ? 0 : 1000000;
        if (!srv.quit && netPoll(timeout) < 0)
            gwsyslog(GWLOG_ERR, GWLOG_MODULE_NET, "%s netPoll error", "gwipcsrv");
    }
    // The watchdog is cancelled on a normal quit.
    watchdogTimerCancel(WATCHDOG_ID);
    return 0;
}
