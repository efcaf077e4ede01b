/* Script contexts: Lua 5.2 coroutines loaded from the script directory and
 * run cooperatively by the main thread, with the event fields, task states
 * and an information record. Main thread only. */
#ifndef TESSALD_RUNTIME_CONTEXT_H
#define TESSALD_RUNTIME_CONTEXT_H

#include "runtime/event.h"
#include "runtime/list.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct lua_State lua_State;

/* Context states. */
#define CONTEXT_RUNNABLE 1
#define CONTEXT_YIELDED 2
#define CONTEXT_WAITING 3
#define CONTEXT_BLOCKED 4
#define CONTEXT_DONE 5
#define CONTEXT_FAILED 6

#define CONTEXT_NAME_MAX 256    /* name buffer, 255 characters */
#define CONTEXT_STACK_SLOTS 1000000
#define CONTEXT_DEFAULT_SCRIPT_DIR "/usr/share/tessald/scripts"

struct context {
    listNode node;   /* runnable or waiting list */
    lua_State *L;    /* the coroutine */
    int info;        /* name/value array handle */
    int id;
    int state;
    int resumeCount;
    /* events */
    int pendingEvents[EVENT_QUEUE_SIZE];
    int pendingParams[EVENT_QUEUE_SIZE];
    int pendingCount;
    int lastParam;
    listHeader interests;    /* eventInterestEntry */
    listHeader blockedPosts; /* eventBlockedPost */
    int blockedEvent;
    int blockKind;
    int resultKind;
    char name[CONTEXT_NAME_MAX];
    char *taskStates[EVENT_TASK_STATES];
    int taskState;
    int taskStateCount;
    int lastErrorLine;
    int stackSlot; /* position of L on the main Lua thread's stack */
};

void contextInit(lua_State *L);
context *contextCreate(const char *name, int argc, char **argv);
int contextExecute(void);
int contextSchedule(void);
int contextUnblock(context *ctx, int event, const void *param);
/* Calls the function stored under ref in the registry with the event name and
 * parameter on the current context's coroutine. Must be called from a Lua C
 * function running on that coroutine, which then returns 0 results. */
void contextCallFunction(int ref, const char *eventName, const char *param);
void contextDestroy(context *ctx);
context *contextGetCurrent(void);
int contextAnyRunnable(void);
int contextAnyWaiting(void);
context *contextGetNextRunnable(context *ctx);
context *contextGetNextWaiting(context *ctx);
void contextSetFatalError(void);
void contextSetName(const char *name);
void contextSetInfo(const char *key, const char *value);
const char *contextGetInfo(const char *contextName, const char *key);
int contextGetLuaInfo(context *ctx, int *line, const char **kind);
int contextTaskStateAdd(const char *name);
void contextTaskStateSet(const char *name);
int contextTaskStateGet(void);
const char *contextTaskStateGetName(void);
int contextTaskStateFind(const char *name);

/* The main Lua thread (null before contextInit). */
lua_State *contextMainThread(void);
/* The context whose coroutine sits at a main-stack position, or null. */
context *contextAtSlot(int slot);
/* Registers the script functions of events and contexts as Lua globals:
 * eventFilter, eventWait, eventWaitFor, eventBlock, eventPost, eventRequest,
 * eventReply, eventHandler, eventHandlerClear, eventDispatch, eventClear,
 * eventCreateUnique, contextSetName, contextSetInfo, contextGetInfo,
 * contextTaskStateAdd, contextTaskStateSet, contextTaskStateGet,
 * contextTaskStateGetName, contextTaskStateFind. */
void contextLuaRegister(lua_State *L);
/* Destroys every context and forgets the main thread (shutdown, tests). */
void contextClose(void);

#ifdef __cplusplus
}
#endif
#endif
