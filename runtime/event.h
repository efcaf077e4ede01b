/* Events: a process-wide registry of names (numbers are hash slots), per
 * event interest lists, per-context pending queues, blocking posts,
 * request/reply and per-task-state handlers. Main thread only. */
#ifndef TESSALD_RUNTIME_EVENT_H
#define TESSALD_RUNTIME_EVENT_H

#include "runtime/list.h"

#ifdef __cplusplus
extern "C" {
#endif

#define EVENT_HASH_SIZE 70001   /* roundUpToPrime(65536) */
#define EVENT_QUEUE_SIZE 200    /* pending events per context */
#define EVENT_TASK_STATES 32    /* handler slots per interest */
#define EVENT_HANDLER_BASE 1000 /* handler slot = function reference + 1000 */

/* Block kinds (the context state they set). */
#define EVENT_BLOCK_ANY 3
#define EVENT_BLOCK_NAMED 4

/* Result kinds pushed to a blocked context when its event arrives. */
#define EVENT_RESULT_NONE 0
#define EVENT_RESULT_STRING 1    /* parameter text */
#define EVENT_RESULT_INTEGER 3   /* parameter points to an int */
#define EVENT_RESULT_BOOLEAN 4   /* parameter points to an int, non-zero true */
#define EVENT_RESULT_TABLE 5     /* parameter is a table builder, consumed */
#define EVENT_RESULT_BYTES 6     /* parameter points to an int memory handle, consumed */

typedef struct context context;

/* On an event's interest list. */
typedef struct eventInterest {
    listNode node;
    context *ctx;
    int blocked;
    int handlers[EVENT_TASK_STATES]; /* reference + 1000, 0 = none */
} eventInterest;

/* On a context's interest entries. */
typedef struct eventInterestEntry {
    listNode node;
    int event;
} eventInterestEntry;

/* A post deferred until the full context's queue has room. */
typedef struct eventBlockedPost {
    listNode node;
    int param; /* string handle or -1 */
    int name;  /* string handle of "<event>-blocked" */
    int event; /* number of the deferred event */
} eventBlockedPost;

void eventInit(void);
void eventClose(void);
int eventRegister(const char *name);
const char *eventCreateUnique(void);
int eventFilter(const char *name);
int eventBlock(const char *name, int blockKind, int resultKind);
int eventWait(void);
int eventWaitFor(const char *name);
/* param is a text, or for a blocked receiver whatever its result kind takes
 * (int pointer, table builder, pointer to a memory handle). */
int eventPost(const char *name, const void *param, int blocking);
int eventRequest(const char *name, const char *param);
int eventReply(const char *name, const char *param);
const char *eventFetch(context *ctx);
const char *eventGetParam(context *ctx);
int eventHandler(const char *name, const char *stateName, int ref);
int eventHandlerClear(const char *name);
int eventDispatch(const char *name, const char *param);
int eventClear(void);
/* One "stat=events" record into the string handle reply; returns the next index (0 when done). */
int eventStatsQuery(int index, int reply);
const char *eventDisplay(context *ctx);

/* The registered name of an event number, or null. */
const char *eventName(int number);
/* The event hash handle (-1 before eventInit). */
int eventHash(void);
/* eventClear for a given context (the context module uses it on failure and
 * destruction). */
void eventContextClear(context *ctx);
/* Resumes every poster still blocked on the context's full queue (the
 * deferred posts are dropped); used when the context is destroyed. */
void eventContextRelease(context *ctx);

#ifdef __cplusplus
}
#endif
#endif
