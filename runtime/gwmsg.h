/* IPC message client: one TCP connection per process to the router, single
 * text lines "receiver,sender,type,sequence,payload\r\n", requests paired with
 * replies by sequence number, and a background poll thread driving every
 * connection of the process. */
#ifndef TESSALD_RUNTIME_GWMSG_H
#define TESSALD_RUNTIME_GWMSG_H

#include <pthread.h>

#include "runtime/list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Message types. */
#define GW_MSG_SUCCESS 0
#define GW_MSG_TIMEOUT 2
#define GW_MSG_FAIL 3
#define GW_MSG_REGISTERCLIENT 100
#define GW_MSG_REGISTERMESSAGE 101
#define GW_MSG_DEREGISTERCLIENT 102
#define GW_MSG_CAPABILITIES 103
#define GW_MSG_NEWCLIENTBROADCAST 104
#define GW_MSG_TICK 200
#define GW_MSG_POST 201
#define GW_MSG_STATSQUERY 202
#define GW_MSG_STATSREPLY 203
#define GW_MSG_EVENTLOG 204
#define GW_MSG_OVERLOAD 205
#define GW_MSG_LOGUPDATE 206
#define GW_MSG_QUEUE_COUNT 207
#define GW_MSG_QUEUE_LIST 208
#define GW_MSG_GETNEXTCONTEXT 209
#define GW_MSG_LUACMD 210
#define GW_MSG_LUAOUTPUT 211
#define GW_MSG_REMOTESET 212
#define GW_MSG_REMOTEGET 213
#define GW_MSG_REMOTETRAPSET 214
#define GW_MSG_REMOTEUPDATE 215
#define GW_MSG_REMOTETRAPCLEAR 216

/* Results of the fetching functions. */
#define GW_MSG_RESULT_OK 0
#define GW_MSG_RESULT_CLOSED 1
#define GW_MSG_RESULT_TIMEOUT 2
#define GW_MSG_RESULT_FAIL 3

/* Name buffers passed to gwMsgGet/gwMsgPoll must hold this many characters. */
#define GW_MSG_NAME_SIZE 256
#define GW_MSG_PORT 4242

#define GW_MSG_WRITE_FORMAT "%s,%s,%d,%d,%s\r\n"
#define GW_MSG_READ_FORMAT "%255[^,],%255[^,],%d,%d,%[^\r]\r\n"
#define GW_MSG_GREETING "* wisp protocol 1.0"

/* A message that arrived while a request waited for another sequence. */
typedef struct gwMsgPending {
    listNode link;
    int seq;
    int line; /* string handle: copy of the line */
} gwMsgPending;

/* One connection to the router. */
typedef struct gwMsgConnection {
    int fd;
    int connected; /* flags set by the poll callback, guarded by mutex */
    int readable;
    int writable;
    int error;
    char name[GW_MSG_NAME_SIZE];
    int receive;   /* string handle of the last line read */
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int lastRequest;
    int lastReceived;
    listHeader pending;
    int timeout;   /* microseconds, -1 forever */
} gwMsgConnection;

extern int runtimeIPCSuccess;
extern int runtimeIPCDisconnect;
extern int runtimeIPCBacklog;

gwMsgConnection *gwMsgInit(const char *name);
/* Connects to the router on host (port pathIpcPort()) and registers; halts the
 * process when the router cannot be reached or refuses the registration. */
gwMsgConnection *gwMsgRemoteInit(const char *name, const char *host);
/* Same with a registration payload (e.g. "notify=1"). */
gwMsgConnection *gwMsgRemoteInitPayload(const char *name, const char *host, const char *registerPayload);

/* sender null = own name; payload is a string handle (0 for none). Sends
 * return 0, or -1 without sending a line of NET_MAX_LINE bytes or more
 * (gwMsgRequest then returns GW_MSG_FAIL). Line ends in payloads become
 * blanks; commas and line ends in names become "_". */
int gwMsgSend(gwMsgConnection *conn, const char *receiver, const char *sender, int type, int payload);
/* Sends with the next request number and waits for the line carrying it; its
 * payload replaces the payload string. Returns a fetch result (1..3) or the
 * reply's type. */
int gwMsgRequest(gwMsgConnection *conn, const char *receiver, const char *sender, int type, int payload);
/* Sends with the sequence number of the last message fetched. */
int gwMsgReply(gwMsgConnection *conn, const char *receiver, const char *sender, int type, int payload);
/* 0 delivered, 1 closed by the router, 2 nothing within the timeout, 3 error. */
int gwMsgGet(gwMsgConnection *conn, char *receiver, char *sender, int *type, int payload);
int gwMsgPoll(gwMsgConnection *conn, char *receiver, char *sender, int *type, int payload, int timeout);
void gwMsgTimeoutSet(gwMsgConnection *conn, int timeout);
/* Every connection event also wakes this runtime profile (runtimeWakeup). */
void gwMsgSetRuntimeWakeup(void *runtime);
void gwMsgClose(gwMsgConnection *conn);

/* Parses one wire line into its fields; returns the number of fields read
 * (a message needs at least 4). receiver and sender hold GW_MSG_NAME_SIZE
 * characters; payload (string handle, may be 0) receives field 5 or "". */
int gwMsgParse(const char *line, char *receiver, char *sender, int *type, int *seq, int payload);
/* Same without copying: payload points into line (payloadLength bytes). */
int gwMsgParseFields(const char *line, char *receiver, char *sender, int *type, int *seq, const char **payload,
                     int *payloadLength);

#ifdef __cplusplus
}
#endif
#endif
