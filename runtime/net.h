/* Descriptor polling and buffered sockets: one process-wide select loop with a
 * rescan pipe, per-descriptor contexts with growable line-framing read buffers
 * and write buffers, TCP listen/accept/connect on top.
 *
 * Descriptors are readiness-armed: once the loop has reported a direction it
 * stops watching it until the owner re-arms it (a read that would block, every
 * send, or netReadPoll/netWritePoll). Callbacks run inside netPoll with the
 * module mutex held: they must only record what happened. */
#ifndef TESSALD_RUNTIME_NET_H
#define TESSALD_RUNTIME_NET_H

#include "runtime/list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Event codes passed to callbacks (3 is never delivered; treat it like 4). */
#define NET_READABLE 1
#define NET_WRITABLE 2
#define NET_EXCEPTION 4
#define NET_CONNECTED 5
#define NET_ACCEPT 6

/* Descriptors 1 .. NET_MAX_FD-1 can be registered. */
#define NET_MAX_FD 256
#define NET_BUFFER_STEP 256
#define NET_LISTEN_BACKLOG 5

/* A line (bytes without a newline) longer than this makes netRead fail with -2
 * instead of growing the read buffer further. */
#define NET_MAX_LINE 524288
/* A write buffer never grows beyond this; netWrite then fails with -2. */
#define NET_MAX_WRITE_BUFFER 3145728

typedef void (*netCallback)(int fd, int event, void *arg);

/* One registered descriptor. */
typedef struct netContext {
    listNode link;
    int fd;            /* -1 once closed */
    int readable;      /* set by the loop, cleared by the owner's operations */
    int writable;
    int exception;
    int connected;     /* an outgoing connection has completed */
    int connecting;    /* an outgoing connection is in progress */
    int listening;
    int failed;        /* exception seen or found invalid; no longer polled */
    int readBuffer;    /* string handle */
    int writeBuffer;   /* string handle */
    int readDepth;     /* bytes held in the read buffer */
    int writeDepth;    /* bytes waiting in the write buffer */
    char *lineEnd;     /* first newline in the read buffer, or null */
    netCallback callback;
    void *arg;
    int blocked;       /* the last send left bytes the kernel did not take */
} netContext;

void netInit(void);
/* Listening TCP socket on every local address; fd or -1. */
int netListen(int port);
/* Same, bound to one dotted address (e.g. "127.0.0.1"); null or "" means every
 * local address. */
int netListenAddress(const char *address, int port);
/* fd, 0 (would block) or -2. */
int netAccept(int fd);
/* Non-blocking connect to a dotted address or a resolvable name; fd or -2. */
int netConnect(const char *host, int port);
/* Registers a descriptor opened elsewhere without changing its flags; 0 or -2. */
int netExternal(int fd);
int netSetCallback(int fd, netCallback callback, void *arg);
/* One pass of the loop; timeout in microseconds (negative: wait forever).
 * 1 events handled, 0 timeout/interrupted/bad descriptor removed, -1 error. */
int netPoll(int timeout);
void netPollRescan(int fd);

/* Read and write results: -2 invalid descriptor or hard error, -1 closed by
 * the peer, 0 nothing now, 1 done. */
int netRead(int fd, int handle);
int netReadRaw(int fd, int handle, int maximum);
int netWrite(int fd, const char *text);
int netWriteRaw(int fd, const void *bytes, int length);
/* Appends bytes to the write buffer without sending (a later netWrite(fd,
 * null) sends them); 0 queued, 1 nothing queued, -2 invalid or over the bound. */
int netQueue(int fd, const void *bytes, int length);

int netReadable(int fd);
int netWritable(int fd);
int netConnected(int fd);
int netReadPoll(int fd);
int netWritePoll(int fd);
int netExceptPoll(int fd);
/* Waits in the calling thread until the descriptor is readable (and marks
 * it so) or the timeout in microseconds passes (negative: forever).
 * 1 readable, 0 timeout or interrupted, -2 invalid. */
int netWaitReadable(int fd, int timeout);
/* 1 when a line is buffered or the kernel holds unread bytes (or the end of
 * the stream); otherwise re-arms the read direction and returns 0, so the
 * loop reports the next data. -2 for an invalid descriptor. */
int netReadPending(int fd);
/* Bytes held in the read / write buffer; -2 for an invalid descriptor. */
int netReadDepth(int fd);
int netWriteDepth(int fd);
int netClose(int fd);

#ifdef __cplusplus
}
#endif
#endif
