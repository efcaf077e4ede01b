/*
 * Wraps TCP sockets and other descriptors in per-descriptor contexts that hold growable read and
 * write buffers and readiness flags, driven by a select loop. netPoll watches each context only
 * for the conditions whose flag is clear, sets the flags it sees, and fires the context's
 * callback. Readers and writers clear a flag through rearm once they have used it or a
 * non-blocking call would block, so the loop watches that condition again. A single mutex guards
 * the descriptor table, the context list and the flags. A self-pipe wakes a select already in
 * progress so it rebuilds its sets after contexts or flags change.
 */
#include "runtime/net.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/string.h"

#include <arpa/inet.h>
#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

// Tag passed to the halt and assertion helpers.
#define NET_FILE "net"
#define LOGN(prio, ...) gwsyslog((prio), GWLOG_MODULE_NET, __VA_ARGS__)

namespace {

// The table gives constant-time lookup by descriptor number, while netPoll walks the list.
struct NetState {
    listHeader contexts;
    // Indexed by descriptor; slot 0 stays unused because inRange starts at 1.
    netContext *table[NET_MAX_FD];
    // The largest descriptor select must cover, pipe ends included, so select is passed highest +
    // 1.
    int highest = 0;
    // Both pipe ends stay -1 until netInit opens the rescan pipe.
    int pipeRead = -1;
    int pipeWrite = -1;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    // Guards netInit against running twice and stops netPollRescan from writing before the pipe
    // exists.
    int initialised = 0;
    /* Set while a rescan message sits unread in the pipe: further rescans
     * need no message of their own, the loop rebuilds its sets anyway. */
    std::atomic<int> woken{0};
};

NetState net;

// Scope guard for net.mutex. Copying is deleted so each lock is released exactly once.
struct Lock {
    Lock() { pthread_mutex_lock(&net.mutex); }
    ~Lock() { pthread_mutex_unlock(&net.mutex); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
};

// Descriptor 0 is excluded, so standard input can never be registered.
inline bool inRange(int fd) { return fd >= 1 && fd < NET_MAX_FD; }

// Caller holds the mutex. Besides the range check, the context must still claim the descriptor it
// is filed under.
netContext *lookup(int fd)
{
    if (!inRange(fd))
        return nullptr;
    netContext *c = net.table[fd];
    return (c && c->fd == fd) ? c : nullptr;
}

// The floor is the higher pipe end, and the scan stops at the first occupied slot from the top.
// Example: pipe 3 and 4, contexts on 7 and 12. After slot 12 is cleared the scan finds 7, so
// highest becomes 7.
void recomputeHighest()
{
    int h = net.pipeRead > net.pipeWrite ? net.pipeRead : net.pipeWrite;
    for (int i = NET_MAX_FD - 1; i > 0; i--) {
        if (net.table[i]) {
            if (i > h)
                h = i;
            break;
        }
    }
    net.highest = h;
}

/* Caller holds the mutex. */
void freeContextLocked(netContext *c)
{
    if (!c)
        return;
    // Kept because c is released before highest is checked.
    int closed = c->fd;
    if (c->fd > 0) {
        LOGN(GWLOG_INFO, "%s closing fd %d", "freeContext", c->fd);
        close(c->fd);
        // Clears the slot only if it belongs to this context, so a slot owned by another context
        // is left alone.
        if (inRange(c->fd) && net.table[c->fd] == c)
            net.table[c->fd] = nullptr;
        c->fd = -1;
    }
    if (listIsMember(c))
        listRemove(&net.contexts, c);
    if (c->readBuffer)
        stringFree(c->readBuffer);
    if (c->writeBuffer)
        stringFree(c->writeBuffer);
    memFreePtr(c);
    // Only freeing the top descriptor can lower highest.
    if (closed > 0 && closed >= net.highest)
        recomputeHighest();
}

void freeContext(netContext *c)
{
    Lock lock;
    freeContextLocked(c);
}

/* Creates a context for fd (a new TCP socket when fd < 1). A descriptor that
 * cannot be registered is closed unless it came from outside. */
netContext *allocContext(int fd, int external)
{
    // Runs before taking the lock because netInit locks net.mutex itself, and that mutex is not
    // recursive. It also makes sure the list exists before listAdd.
    netInit();
    netContext *c;
    {
        Lock lock;
        // The context joins the list with fd -1, so every failure path below can use
        // freeContextLocked to release the buffers without closing anything.
        c = static_cast<netContext *>(memAllocPtr(sizeof(netContext)));
        c->fd = -1;
        listAdd(&net.contexts, c);
        c->readBuffer = stringAlloc(NET_BUFFER_STEP - 1);
        c->writeBuffer = stringAlloc(NET_BUFFER_STEP - 1);
        if (fd < 1) {
            fd = socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0) {
                LOGN(GWLOG_ERR, "%s socket failed: %s", "allocContext", strerror(errno));
                freeContextLocked(c);
                return nullptr;
            }
        }
        LOGN(GWLOG_DEBUG, "%s mapped fd %d to context %p", "allocContext", fd, (void *)c);
        // Refuses descriptors that are out of range or already registered.
        if (!inRange(fd) || net.table[fd]) {
            LOGN(GWLOG_ERR, "%s fd %d out of range or in use, refused", "allocContext", fd);
            // External descriptors belong to the caller and are left open.
            if (!external && fd > 0)
                close(fd);
            freeContextLocked(c);
            return nullptr;
        }
        c->fd = fd;
        net.table[fd] = c;
        if (fd > net.highest)
            net.highest = fd;
        // External descriptors keep their own blocking mode and socket options.
        if (!external) {
            int flags = fcntl(fd, F_GETFL, 0);
            if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
                LOGN(GWLOG_ERR, "%s can't set fd %d non-blocking: %s", "allocContext", fd, strerror(errno));
                freeContextLocked(c);
                return nullptr;
            }
            int one = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        }
    }
    // Called outside the lock so the running select picks up the new descriptor.
    netPollRescan(fd);
    return c;
}

/* Clears a readiness flag under the mutex and rescans when it was set. */
void rearm(netContext *c, int netContext::*flag)
{
    int was;
    {
        Lock lock;
        // Read and cleared together so a concurrent netPoll cannot set the flag in between.
        was = c->*flag;
        c->*flag = 0;
    }
    // A flag that was already clear means the loop is already watching the descriptor, so no
    // wakeup is needed.
    if (was)
        netPollRescan(c->fd);
}

// Snapshot of one flag taken under the lock.
int flagOf(netContext *c, int netContext::*flag)
{
    Lock lock;
    return c->*flag;
}

// lineEnd points into the buffer, so it is recomputed whenever the contents shift or the buffer is
// resized. Only the first readDepth bytes are searched.
void findLineEnd(netContext *c)
{
    char *base = stringText(c->readBuffer);
    c->lineEnd = static_cast<char *>(memchr(base, '\n', (size_t)c->readDepth));
}

/* Moves the unread bytes to the front of the read buffer. */
void dropFront(netContext *c, int n)
{
    // Example: readDepth 10 and n 4 moves the last 6 bytes to the front and leaves readDepth at 6.
    char *base = stringText(c->readBuffer);
    c->readDepth -= n;
    if (c->readDepth > 0)
        memmove(base, base + n, (size_t)c->readDepth);
    findLineEnd(c);
}

// Line mode returns newline-terminated text; raw mode returns bytes as they come.
enum { MODE_LINE, MODE_RAW };

// Returns 1 with data in dest, 0 when nothing is ready yet, -1 when the peer closed, and -2 for an
// unknown descriptor or a read error.
int netReadData(int fd, int dest, int maximum, int mode)
{
    netContext *c;
    {
        Lock lock;
        c = lookup(fd);
    }
    if (!c) {
        LOGN(GWLOG_ERR, "%s fd %d not valid", "netRead", fd);
        return -2;
    }
    if (mode == MODE_RAW) {
        int size = memGetSize(c->readBuffer);
        // Example: a 4096-byte buffer with maximum 100 gives limit 100; maximum 0 gives 4096.
        int limit = (maximum > 0 && maximum < size) ? maximum : size;
        if (flagOf(c, &netContext::readable)) {
            // Keeps reading until the buffer reaches limit or the descriptor would block.
            for (;;) {
                int room = limit - c->readDepth;
                if (room <= 0)
                    break; /* full: hand over what is there, fetch the rest next time */
                ssize_t n = recv(c->fd, stringText(c->readBuffer) + c->readDepth, (size_t)room, 0);
                // Falls back to read for descriptors that are not sockets, such as pipes
                // registered through netExternal.
                if (n == 0 || (n < 0 && errno == ENOTSOCK))
                    n = read(c->fd, stringText(c->readBuffer) + c->readDepth, (size_t)room);
                if (n == 0) {
                    LOGN(GWLOG_INFO, "%s connection closed", "netReadRaw");
                    return -1;
                }
                if (n < 0) {
                    if (errno == EINTR)
                        continue;
                    if (errno == EAGAIN || errno == EWOULDBLOCK) {
                        // Clears readable so the loop watches the descriptor again. Bytes already
                        // buffered stay for the next call.
                        rearm(c, &netContext::readable);
                        return 0;
                    }
                    LOGN(GWLOG_WARNING, "%s failed to read from fd %d errno=%d", "netReadRaw", fd, errno);
                    return -2;
                }
                c->readDepth += (int)n;
            }
        }
        if (c->readDepth > 0) {
            // At most limit - 1 bytes are handed over. Example: readDepth 300 and limit 100 copies
            // 99 bytes and keeps 201. The raw copy gets no terminator.
            int n = c->readDepth < limit - 1 ? c->readDepth : limit - 1;
            if (n < 1)
                n = 1;
            memResize(dest, 1, n);
            memcpy(memGetData(dest), stringText(c->readBuffer), (size_t)n);
            dropFront(c, n);
            return 1;
        }
        LOGN(GWLOG_NOTICE, "%s fd %d not readable d=%d", "netReadRaw", fd, c->readDepth);
        return 0;
    }

    // A line already in the buffer is returned before anything more is read.
    for (;;) {
        if (c->lineEnd) {
            char *base = stringText(c->readBuffer);
            int len = (int)(c->lineEnd - base);
            // One extra byte holds the terminator. Example: "OK\r\n" gives len 3; the '\r' is
            // dropped, out becomes "OK", and dropFront removes all 4 bytes.
            memResize(dest, 1, len + 1);
            char *out = stringText(dest);
            memcpy(out, base, (size_t)len);
            if (len > 0 && out[len - 1] == '\r')
                len--;
            out[len] = 0;
            dropFront(c, (int)(c->lineEnd - base) + 1);
            LOGN(GWLOG_DEBUG, "netRead return %s", out);
            return 1;
        }
        if (!flagOf(c, &netContext::readable)) {
            LOGN(GWLOG_NOTICE, "%s fd %d not readable d=%d", "netRead", fd, c->readDepth);
            return 0;
        }
        // A buffer holding NET_MAX_LINE bytes with no newline is treated as an error.
        if (c->readDepth >= NET_MAX_LINE) {
            LOGN(GWLOG_WARNING, "%s fd %d line longer than %d bytes, giving up", "netRead", fd, NET_MAX_LINE);
            return -2;
        }
        int size = memGetSize(c->readBuffer);
        // Grows by one step whenever less than a step of room remains.
        if (size - c->readDepth < NET_BUFFER_STEP) {
            size += NET_BUFFER_STEP;
            memResize(c->readBuffer, 1, size);
            findLineEnd(c);
            LOGN(GWLOG_INFO, "%s resized read buff to %d", "netRead", size);
        }
        int room = size - c->readDepth;
        // Caps the read so readDepth never passes NET_MAX_LINE.
        if (c->readDepth + room > NET_MAX_LINE)
            room = NET_MAX_LINE - c->readDepth;
        char *at = stringText(c->readBuffer) + c->readDepth;
        ssize_t n = recv(c->fd, at, (size_t)room, 0);
        if (n < 0 && errno == ENOTSOCK)
            n = read(c->fd, at, (size_t)room);
        if (n == 0) {
            LOGN(GWLOG_INFO, "%s connection closed", "netRead");
            return -1;
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                rearm(c, &netContext::readable);
                LOGN(GWLOG_DEBUG, "%s was readable but no line feed seen yet", "netRead");
                return 0;
            }
            LOGN(GWLOG_WARNING, "%s failed to read from fd %d errno=%d", "netRead", fd, errno);
            return -2;
        }
        LOGN(GWLOG_INFO, "%s add %d bytes to %d", "netRead", (int)n, c->readDepth);
        int old = c->readDepth;
        c->readDepth += (int)n;
        // Only the new bytes are searched, because lineEnd was null and the older bytes hold no
        // newline.
        c->lineEnd = static_cast<char *>(memchr(stringText(c->readBuffer) + old, '\n', (size_t)n));
    }
}

// MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. MSG_DONTWAIT makes the send non-blocking
// even on sockets left in blocking mode. EINTR is retried; any other result is returned with errno
// intact.
ssize_t sendSome(int fd, const char *data, size_t len)
{
    for (;;) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == ENOTSOCK)
            n = write(fd, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

// Appends bytes to the write buffer and, when flush is set, tries one send. Returns 1 when the
// buffer is empty, 0 while bytes are pending, and -2 on error.
int netWriteData(int fd, const char *bytes, int length, bool flush)
{
    netContext *c;
    {
        Lock lock;
        c = lookup(fd);
    }
    if (!c) {
        LOGN(GWLOG_ERR, "%s fd %d not valid", "netWrite", fd);
        return -2;
    }
    if (bytes && length > 0) {
        // An oversized chunk is rejected whole, and nothing is queued.
        if (c->writeDepth + length > NET_MAX_WRITE_BUFFER) {
            LOGN(GWLOG_ERR, "%s fd %d write buffer would exceed %d bytes", "netWrite", fd, NET_MAX_WRITE_BUFFER);
            return -2;
        }
        int size = memGetSize(c->writeBuffer);
        if (c->writeDepth + length > size) {
            LOGN(GWLOG_INFO, "%s resizing to %d", "netWrite", c->writeDepth + length);
            memResize(c->writeBuffer, 1, c->writeDepth + length);
        }
        memcpy(stringText(c->writeBuffer) + c->writeDepth, bytes, (size_t)length);
        c->writeDepth += length;
    }
    if (!flush)
        return c->writeDepth ? 0 : 1;
    if (c->writeDepth == 0) {
        LOGN(GWLOG_DEBUG, "%s nothing to write on fd %d", "netWrite", fd);
        return 1;
    }
    int writable, connecting, failed;
    {
        Lock lock;
        writable = c->writable;
        connecting = c->connecting;
        failed = c->failed;
    }
    /* Unless the last send was cut short, the kernel most likely takes more
     * even though the loop has not reported writability since that send; a
     * non-blocking attempt costs less than a round through the loop. */
    if (!writable && (c->blocked || connecting || failed)) {
        LOGN(GWLOG_DEBUG, "%s fd %d not writable", "netWrite", fd);
        return 0;
    }
    LOGN(GWLOG_DEBUG, "writeBuff: attempt to write %d", c->writeDepth);
    ssize_t n = sendSome(c->fd, stringText(c->writeBuffer), (size_t)c->writeDepth);
    // Saved before rearm and logging can overwrite errno.
    int err = errno;
    // This send has used up the writability report, so the loop is set to watch for it again.
    if (writable)
        rearm(c, &netContext::writable);
    // A send of zero bytes counts as an error.
    if (n < 1) {
        if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
            // Later writes then wait for the loop to report writability.
            c->blocked = 1;
            return 0;
        }
        LOGN(GWLOG_DEBUG, "writeBuff: len ret %d", (int)n);
        return -2;
    }
    c->writeDepth -= (int)n;
    // Example: 1000 bytes pending and 600 sent moves the remaining 400 to the front, keeps blocked
    // set, and returns 0.
    c->blocked = c->writeDepth > 0;
    if (c->writeDepth > 0) {
        char *base = stringText(c->writeBuffer);
        memmove(base, base + n, (size_t)c->writeDepth);
    }
    LOGN(GWLOG_DEBUG, "%s ret %d for fd %d", "netWrite", (int)n, fd);
    return c->writeDepth == 0 ? 1 : 0;
}

// Works for any int member, including the read and write depths. Returns -2 for an unknown
// descriptor.
int readFlag(int fd, int netContext::*flag, const char *name)
{
    Lock lock;
    netContext *c = lookup(fd);
    if (!c) {
        LOGN(GWLOG_ERR, "%s fd %d not valid", name, fd);
        return -2;
    }
    return c->*flag;
}

// An unknown but in-range descriptor gets an external context registered, and the call still
// returns -2. netExternal is called without the lock because it takes the lock itself.
int repoll(int fd, int netContext::*flag, const char *name)
{
    netContext *c;
    {
        Lock lock;
        c = lookup(fd);
    }
    if (!c) {
        if (inRange(fd))
            netExternal(fd);
        LOGN(GWLOG_WARNING, "%s invalid handle", name);
        return -2;
    }
    rearm(c, flag);
    return 0;
}

// Caller holds the mutex. fcntl fails on a closed descriptor. Such contexts are marked failed,
// which drops them from the poll sets, but they are not freed.
void checkAllFds()
{
    for (netContext *c = static_cast<netContext *>(listHead(&net.contexts)); c;
         c = static_cast<netContext *>(listNext(&net.contexts, c))) {
        if (c->failed)
            continue;
        if (c->fd < 0 || fcntl(c->fd, F_GETFD) < 0) {
            LOGN(GWLOG_NOTICE, "%s bad fd %d found, removing", "checkAllFds", c->fd);
            c->failed = 1;
        }
    }
}

// IPv4 only. A null or empty address binds to every interface. Returns the listening descriptor or
// -1.
int bindAndListen(const char *address, int port)
{
    netContext *c = allocContext(-1, 0);
    if (!c)
        return -1;
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (address && *address && inet_pton(AF_INET, address, &sa.sin_addr) != 1) {
        fprintf(stderr, "bind: invalid address %s\n", address);
        freeContext(c);
        return -1;
    }
    if (bind(c->fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) < 0) {
        perror("bind");
        freeContext(c);
        return -1;
    }
    {
        Lock lock;
        // listening keeps the descriptor out of the write set and turns read readiness into
        // NET_ACCEPT.
        c->listening = 1;
    }
    if (listen(c->fd, NET_LISTEN_BACKLOG) < 0) {
        perror("listen");
        freeContext(c);
        return -1;
    }
    netPollRescan(c->fd);
    return c->fd;
}

} // namespace

void netInit(void)
{
    Lock lock;
    // Safe to call repeatedly; only the first call does any work.
    if (net.initialised)
        return;
    listInit(&net.contexts);
    int fds[2];
    if (pipe(fds) < 0) {
        LOGN(GWLOG_ERR, "%s can't open pipe", "netInit");
        gwlogHalt(NET_FILE, __LINE__);
    }
    /* select only handles descriptors below FD_SETSIZE. */
    for (int &fd : fds) {
        // A pipe end at or above FD_SETSIZE is duplicated onto the lowest free descriptor from 3
        // up and the original is closed.
        if (fd >= FD_SETSIZE) {
            int low = fcntl(fd, F_DUPFD_CLOEXEC, 3);
            GW_ASSERT(low >= 0 && low < FD_SETSIZE, NET_FILE);
            close(fd);
            fd = low;
        }
        // Non-blocking, so a full pipe cannot stall netPollRescan and the drain in netPoll cannot
        // hang.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    net.pipeRead = fds[0];
    net.pipeWrite = fds[1];
    // highest now covers the pipe ends.
    recomputeHighest();
    net.initialised = 1;
}

int netListen(int port) { return bindAndListen(nullptr, port); }

int netListenAddress(const char *address, int port) { return bindAndListen(address, port); }

// Returns the accepted descriptor, 0 when no connection is waiting, and -2 on error.
int netAccept(int fd)
{
    LOGN(GWLOG_INFO, "Socket %d accepting connection", fd);
    netContext *l;
    {
        Lock lock;
        l = lookup(fd);
    }
    if (!l)
        return -2;
    // Cleared first so the loop watches the listener again whether or not accept succeeds.
    rearm(l, &netContext::readable);
    int s;
    do {
        s = accept(fd, nullptr, nullptr);
    } while (s < 0 && errno == EINTR);
    if (s < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            LOGN(GWLOG_INFO, "Socket %d accept EGAIN", fd);
            return 0;
        }
        perror("accept");
        return -2;
    }
    // Because the context is not external, allocContext closes s itself if registration fails.
    netContext *c = allocContext(s, 0);
    if (!c)
        return -2;
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

// A dotted IPv4 address is parsed directly; anything else goes through getaddrinfo and the first
// IPv4 result is used. Returns the descriptor even while the connection is still pending, or -2.
int netConnect(const char *host, int port)
{
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    if (!host || inet_pton(AF_INET, host, &sa.sin_addr) != 1) {
        struct addrinfo hints, *res = nullptr;
        memset(&hints, 0, sizeof hints);
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        if (!host || getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) {
            LOGN(GWLOG_WARNING, "DNS lookup failure on %s", host ? host : "(null)");
            return -2;
        }
        sa.sin_addr = reinterpret_cast<struct sockaddr_in *>(res->ai_addr)->sin_addr;
        freeaddrinfo(res);
    }
    netContext *c = allocContext(-1, 0);
    if (!c)
        return -2;
    int one = 1;
    setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int r;
    do {
        r = connect(c->fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa);
    } while (r < 0 && errno == EINTR);
    // writable is cleared so the socket enters the write set; netPoll turns the first writability
    // into NET_CONNECTED.
    if (r < 0 && errno == EINPROGRESS) {
        LOGN(GWLOG_INFO, "connect in progress");
        {
            Lock lock;
            c->connecting = 1;
            c->writable = 0;
        }
        netPollRescan(c->fd);
    } else if (r == 0) {
        Lock lock;
        c->connected = 1;
    } else {
        LOGN(GWLOG_WARNING, "%s failed: %s", "netConnect", strerror(errno));
        freeContext(c);
        return -2;
    }
    return c->fd;
}

// Returns 0 on success or -2. The descriptor is neither made non-blocking nor closed on refusal.
int netExternal(int fd)
{
    LOGN(GWLOG_INFO, "%s allocate context for fd %d", "netExternal", fd);
    if (!inRange(fd)) {
        LOGN(GWLOG_ERR, "%s fd %d out of range, refused", "netExternal", fd);
        return -2;
    }
    return allocContext(fd, 1) ? 0 : -2;
}

// Callbacks run inside netPoll while net.mutex is held, so they must not call functions here that
// take the lock.
int netSetCallback(int fd, netCallback callback, void *arg)
{
    Lock lock;
    netContext *c = lookup(fd);
    if (!c)
        return -2;
    c->callback = callback;
    c->arg = arg;
    return 1;
}

// timeout is in microseconds, and a negative value waits forever. Example: 2500000 waits 2 s plus
// 500000 us. Returns 1 after dispatching events, 0 on timeout, EINTR or EBADF, and -1 on any other
// error.
int netPoll(int timeout)
{
    netInit();
    LOGN(GWLOG_DEBUG, "%s poll all", "netPoll");
    fd_set rs, ws, es;
    FD_ZERO(&rs);
    FD_ZERO(&ws);
    FD_ZERO(&es);
    int highest;
    {
        Lock lock;
        // The pipe is always watched so netPollRescan can interrupt the wait.
        FD_SET(net.pipeRead, &rs);
        for (netContext *c = static_cast<netContext *>(listHead(&net.contexts)); c;
             c = static_cast<netContext *>(listNext(&net.contexts, c))) {
            if (c->failed)
                continue;
            GW_ASSERT(c->fd >= 0, NET_FILE);
            if (!c->readable)
                FD_SET(c->fd, &rs);
            if (!c->writable && !c->listening)
                FD_SET(c->fd, &ws);
            if (!c->exception)
                FD_SET(c->fd, &es);
        }
        highest = net.highest;
    }
    struct timeval tv, *tvp = nullptr;
    if (timeout >= 0) {
        tv.tv_sec = timeout / 1000000;
        tv.tv_usec = timeout % 1000000;
        tvp = &tv;
    }
    LOGN(GWLOG_DEBUG, "select for %d usec", timeout);
    // select runs without the lock, so other threads may change contexts meanwhile; the rescan
    // pipe makes their changes take effect on the next round.
    int r = select(highest + 1, &rs, &ws, &es, tvp);
    int err = errno;
    LOGN(GWLOG_DEBUG, "select returns %d", r);
    if (r == 0)
        return 0;
    if (r < 0) {
        if (err == EINTR)
            return 0;
        // A descriptor was closed behind its context's back; the bad ones are marked failed and
        // the next call retries.
        if (err == EBADF) {
            Lock lock;
            checkAllFds();
            return 0;
        }
        errno = err;
        return -1;
    }
    Lock lock;
    if (FD_ISSET(net.pipeRead, &rs)) {
        char msg[100];
        // Several rescan messages may arrive together and are read at once. Resetting woken lets
        // the next rescan write again.
        ssize_t n = read(net.pipeRead, msg, 99);
        msg[n > 0 ? n : 0] = 0;
        net.woken.store(0);
        LOGN(GWLOG_DEBUG, "%s select woken up by rescan pipe msg=%s", "netPoll", msg);
    }
    for (netContext *c = static_cast<netContext *>(listHead(&net.contexts)); c;
         c = static_cast<netContext *>(listNext(&net.contexts, c))) {
        if (c->failed || c->fd < 0)
            continue;
        int fd = c->fd;
        if (FD_ISSET(fd, &rs)) {
            c->readable = 1;
            if (c->callback)
                c->callback(fd, c->listening ? NET_ACCEPT : NET_READABLE, c->arg);
        }
        if (FD_ISSET(fd, &ws)) {
            c->writable = 1;
            if (c->connecting) {
                c->connecting = 0;
                c->connected = 1;
                if (c->callback)
                    c->callback(fd, NET_CONNECTED, c->arg);
            } else if (c->callback) {
                c->callback(fd, NET_WRITABLE, c->arg);
            }
        }
        if (FD_ISSET(fd, &es)) {
            c->exception = 1;
            // Failed contexts are left out of every later poll until they are closed.
            c->failed = 1;
            LOGN(GWLOG_INFO, "select %d has an error", fd);
            if (c->callback)
                c->callback(fd, NET_EXCEPTION, c->arg);
        }
    }
    return 1;
}

void netPollRescan(int fd)
{
    // exchange returns the old value, so only the first rescan since the last drain writes to the
    // pipe. The descriptor in the message is only for logging.
    if (!net.initialised || net.woken.exchange(1))
        return;
    char msg[32];
    int n = snprintf(msg, sizeof msg, "ifd=%d", fd);
    ssize_t w = write(net.pipeWrite, msg, (size_t)n);
    if (w != n)
        LOGN(GWLOG_WARNING, "%s failed to write %d bytes", "netPollRescan", n);
}

// netRead reads lines and netReadRaw reads bytes; netQueue below buffers without sending.
int netRead(int fd, int handle) { return netReadData(fd, handle, 0, MODE_LINE); }

int netReadRaw(int fd, int handle, int maximum) { return netReadData(fd, handle, maximum, MODE_RAW); }

int netWrite(int fd, const char *text)
{
    return netWriteData(fd, text, text ? (int)strlen(text) : 0, true);
}

int netWriteRaw(int fd, const void *bytes, int length)
{
    return netWriteData(fd, static_cast<const char *>(bytes), length, true);
}

int netQueue(int fd, const void *bytes, int length)
{
    return netWriteData(fd, static_cast<const char *>(bytes), length, false);
}

int netReadable(int fd) { return readFlag(fd, &netContext::readable, "netReadable"); }
int netWritable(int fd) { return readFlag(fd, &netContext::writable, "netWritable"); }

int netConnected(int fd)
{
    int r = readFlag(fd, &netContext::connected, "netConnected");
    // An unknown descriptor is reported as connected.
    return r == -2 ? 1 : r;
}

int netReadPoll(int fd) { return repoll(fd, &netContext::readable, "netReadPoll"); }
int netWritePoll(int fd) { return repoll(fd, &netContext::writable, "netWritePoll"); }
int netExceptPoll(int fd) { return repoll(fd, &netContext::exception, "netExceptPoll"); }

int netWaitReadable(int fd, int timeout)
{
    netContext *c;
    {
        Lock lock;
        c = lookup(fd);
    }
    if (!c)
        return -2;
    if (flagOf(c, &netContext::readable))
        return 1;
    struct pollfd p;
    p.fd = fd;
    p.events = POLLIN;
    p.revents = 0;
    // Microseconds are rounded up to milliseconds: 1500 becomes 2 ms, and 0 polls without waiting.
    int ms = timeout < 0 ? -1 : (timeout + 999) / 1000;
    if (poll(&p, 1, ms) <= 0)
        return 0;
    Lock lock;
    // The lock was dropped around poll, so the context may have been closed or replaced meanwhile.
    if (lookup(fd) != c)
        return -2;
    c->readable = 1;
    return 1;
}

int netReadPending(int fd)
{
    netContext *c;
    {
        Lock lock;
        c = lookup(fd);
    }
    if (!c)
        return -2;
    if (c->lineEnd)
        return 1;
    if (!flagOf(c, &netContext::readable))
        return 0;
    char b;
    // Returns 1 for data, a peer close, or a hard error alike, so the next read reports which one
    // it was.
    ssize_t n = recv(c->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        rearm(c, &netContext::readable);
        return 0;
    }
    return 1;
}

int netReadDepth(int fd) { return readFlag(fd, &netContext::readDepth, "netReadDepth"); }
int netWriteDepth(int fd) { return readFlag(fd, &netContext::writeDepth, "netWriteDepth"); }

// Always returns 1; unknown descriptors are ignored. The rescan stops select from waiting on the
// closed descriptor.
int netClose(int fd)
{
    bool found;
    {
        Lock lock;
        netContext *c = lookup(fd);
        found = c != nullptr;
        if (c)
            freeContextLocked(c);
    }
    if (found)
        netPollRescan(fd);
    return 1;
}
