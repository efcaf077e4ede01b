/*
 * Runs Lua scripts as coroutines, one context per script, and schedules them cooperatively. Each
 * context's thread is created on a private main thread whose stack slots keep it alive, and
 * slotTable maps a slot back to its context. contextExecute resumes runnable contexts one at a
 * time and files each by its final state. contextSchedule hands pending events to waiting
 * contexts, and contextUnblock wakes a blocked one with a result pushed onto its stack. The script
 * functions registered as globals check that they run in the current context before calling the
 * event module.
 */
#include "runtime/context.h"
#include "runtime/array.h"
#include "runtime/config.h"
#include "runtime/event.h"
#include "runtime/hash.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/path.h"
#include "runtime/string.h"
#include "runtime/table.h"

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#define CONTEXT_FILE "context"

namespace {

// Thread whose stack holds every context's coroutine; it is anchored in the registry of hostL
// through mainRef.
lua_State *mainL;
lua_State *hostL;
int mainRef = LUA_NOREF;
listHeader runnable;
listHeader waiting;
// Context being resumed by contextExecute, or NULL between resumes.
context *currentCtx;
int nextId;
// Once set, contextExecute stops and both Any queries answer 0 until contextClose.
int fatalError;
context **slotTable; /* main-stack position -> context whose coroutine sits there */
// Reentrancy guard of contextSchedule, and the request for one more walk made while it runs.
bool scheduling;
bool scheduleAgain;

// Asserts that a context is running; the C-level context functions need one.
context *requireCurrent()
{
    GW_ASSERT(currentCtx, CONTEXT_FILE);
    return currentCtx;
}

void initLists()
{
    listCheckInit(&runnable);
    listCheckInit(&waiting);
}

/* A line number from an error text "chunk.lua:line: message", or 0. */
int lineFromMessage(const char *msg)
{
    if (!msg)
        return 0;
    // Example: "init.lua:42: bad argument" gives 42; atoi stops at the colon after the digits.
    const char *p = strstr(msg, ".lua:");
    return p ? atoi(p + 5) : 0;
}

/* Position at the given level of a coroutine; when that level runs native
 * code, the nearest script level above it gives the line. */
void positionAt(lua_State *L, int level, bool nearestScript, int *line, const char **kind)
{
    *line = 0;
    *kind = "***";
    lua_Debug ar;
    if (!lua_getstack(L, level, &ar) || !lua_getinfo(L, "Sl", &ar))
        return;
    *line = ar.currentline > 0 ? ar.currentline : 0;
    *kind = ar.what;
    if (*line > 0 || !nearestScript)
        return;
    // Walks outward through callers until one reports a current line, since native functions
    // report none.
    for (int lv = level + 1; lua_getstack(L, lv, &ar); lv++) {
        if (lua_getinfo(L, "Sl", &ar) && ar.currentline > 0) {
            *line = ar.currentline;
            *kind = ar.what;
            return;
        }
    }
}

void handleLuaError(context *c, int status)
{
    int line;
    const char *kind;
    positionAt(c->L, 0, true, &line, &kind);
    const char *msg = lua_type(c->L, -1) == LUA_TSTRING ? lua_tostring(c->L, -1) : nullptr;
    // Without a position from the stack, the line embedded in the error text is used.
    if (line == 0)
        line = lineFromMessage(msg);
    switch (status) {
    case LUA_ERRSYNTAX:
        gwsyslog(GWLOG_ERR, GWLOG_MODULE_RUNTIME, "%s: syntax error", c->name);
        break;
    case LUA_ERRFILE:
        gwsyslog(GWLOG_ERR, GWLOG_MODULE_RUNTIME, "%s: file does not exist", c->name);
        break;
    case LUA_ERRRUN:
        gwsyslog(GWLOG_ERR, GWLOG_MODULE_RUNTIME, "%s: runtime error at line %d", c->name, line);
        break;
    default:
        gwsyslog(GWLOG_ERR, GWLOG_MODULE_RUNTIME, "%s: unknown error %d", c->name, status);
        break;
    }
    gwsyslog(GWLOG_ERR, GWLOG_MODULE_RUNTIME, "%s: Lua information:\n\n\t%s\n\n", c->name,
             msg ? msg : "none available");
    // Kept so contextGetLuaInfo can still report the line when the stack no longer shows it.
    c->lastErrorLine = line;
}

void doLuaCallFinish(context *c, int status)
{
    gwsyslog(GWLOG_INFO, GWLOG_MODULE_RUNTIME, "%s return status of %s is %d", "doLuaCallFinish", c->name, status);
    switch (status) {
    case LUA_YIELD:
        /* Drop the yielded values: only resume values may sit on a suspended
         * coroutine's stack. */
        lua_settop(c->L, 0);
        break;
    case LUA_OK:
        c->state = CONTEXT_DONE;
        break;
    case LUA_ERRRUN:
    case LUA_ERRSYNTAX:
        handleLuaError(c, status);
        c->state = CONTEXT_FAILED;
        break;
    default:
        gwsyslog(GWLOG_ERR, GWLOG_MODULE_RUNTIME, "Unknown response %d from lua, terminating script %s", status,
                 c->name);
        handleLuaError(c, status);
        c->state = CONTEXT_FAILED;
        break;
    }
}

void doLuaCall(context *c)
{
    gwsyslog(GWLOG_INFO, GWLOG_MODULE_RUNTIME, "%s execute context %d,%s with resume=%d, paramcount %d", "doLuaCall",
             c->id, c->name, c->resumeCount, lua_gettop(c->L));
    // The arguments are the top resumeCount values on the coroutine's stack; the count is cleared
    // before resuming so it is never reused.
    int n = c->resumeCount;
    c->resumeCount = 0;
    int status = lua_resume(c->L, mainL, n);
    doLuaCallFinish(c, status);
}

void listOf(context *c, listHeader **out)
{
    *out = nullptr;
    // A context in no list gives NULL; runnable membership is found by scanning that list, and any
    // other membership is taken to be the waiting list.
    if (!listIsMember(c))
        return;
    for (context *x = (context *)listHead(&runnable); x; x = (context *)listNext(&runnable, x))
        if (x == c) {
            *out = &runnable;
            return;
        }
    *out = &waiting;
}

void pushResult(context *c, const void *param)
{
    lua_State *L = c->L;
    lua_checkstack(L, 2);
    // A missing parameter for a kind that expects one resumes the script with nil.
    if (c->resultKind != EVENT_RESULT_NONE && !param) {
        lua_pushnil(L);
        return;
    }
    switch (c->resultKind) {
    case EVENT_RESULT_NONE:
        break;
    case EVENT_RESULT_STRING:
        gwsyslog(GWLOG_INFO, GWLOG_MODULE_RUNTIME, "contextUnblock: ret string, param is %p (%s)", param,
                 (const char *)param);
        lua_pushstring(L, (const char *)param);
        break;
    case EVENT_RESULT_INTEGER:
        lua_pushinteger(L, *(const int *)param);
        break;
    case EVENT_RESULT_BOOLEAN:
        lua_pushboolean(L, *(const int *)param != 0);
        break;
    // The table is converted to a Lua value and then destroyed, so the poster hands its ownership
    // over here.
    case EVENT_RESULT_TABLE: {
        tableHeader *t = (tableHeader *)param;
        if (tableToLua(t, L) != 1)
            lua_pushnil(L);
        tableDestroy(t);
        break;
    }
    case EVENT_RESULT_BYTES: {
        // A bytes result is a memory handle whose content becomes a Lua string; the handle is
        // freed after copying, and an invalid one gives nil.
        int h = *(const int *)param;
        if (h >= 0 && memIsValid(h)) {
            lua_pushlstring(L, (const char *)memGetData(h), (size_t)memGetSize(h));
            memFree(h);
        } else {
            lua_pushnil(L);
        }
        break;
    }
    default:
        lua_pushnil(L);
        break;
    }
}

/* Continuation of a handler that blocked: it has now returned. */
int handlerContinue(lua_State *L)
{
    (void)L;
    // Returns no values, matching the 0 results requested by lua_callk in contextCallFunction.
    return 0;
}

} // namespace

void contextInit(lua_State *L)
{
    GW_ASSERT(L, CONTEXT_FILE);
    initLists();
    // Lists are checked on every call, but the main thread and slot table are created only once.
    if (mainL)
        return;
    hostL = L;
    mainL = lua_newthread(L);
    // luaL_ref pops the new thread from L's stack and stores it in the registry so the collector
    // keeps it alive.
    mainRef = luaL_ref(L, LUA_REGISTRYINDEX); /* keeps the main thread alive */
    if (!slotTable) {
        slotTable = (context **)calloc(CONTEXT_STACK_SLOTS, sizeof(context *));
        GW_ASSERT(slotTable, CONTEXT_FILE);
    }
}

context *contextCreate(const char *name, int argc, char **argv)
{
    gwsyslog(GWLOG_DEBUG, GWLOG_MODULE_RUNTIME, "%s", "contextCreate");
    GW_ASSERT(mainL && name, CONTEXT_FILE);
    context *c = (context *)memAllocPtr((int)sizeof(context));
    // Each context takes one slot of the main thread's stack, and slotTable has
    // CONTEXT_STACK_SLOTS entries; running out halts the program.
    if (!lua_checkstack(mainL, 1) || lua_gettop(mainL) + 1 >= CONTEXT_STACK_SLOTS) {
        gwsyslog(GWLOG_ERR, GWLOG_MODULE_RUNTIME, "%s couldn't grow global stack", "contextCreate");
        gwlogHalt(CONTEXT_FILE, __LINE__);
    }
    c->L = lua_newthread(mainL);
    // lua_newthread pushed the coroutine onto mainL, so its slot is the new top, counting from 1.
    c->stackSlot = lua_gettop(mainL);
    slotTable[c->stackSlot] = c;
    snprintf(c->name, sizeof c->name, "%s", name);

    const char *dir = configValue("scriptDir", pathFixed(CONTEXT_DEFAULT_SCRIPT_DIR));
    std::string path = dir;
    // Example: scriptDir "scripts" and name "poll" load "scripts/poll.lua".
    if (path.empty() || path.back() != '/')
        path += '/';
    path += name;
    path += ".lua";
    int status = luaL_loadfile(c->L, path.c_str());
    if (status != LUA_OK) {
        gwsyslog(GWLOG_ERR, GWLOG_MODULE_RUNTIME, "%s received error %d from lua loadfile %s with thread %p",
                 "contextCreate", status, path.c_str(), (void *)c->L);
        handleLuaError(c, status);
        // A script that fails to load is still returned fully initialised, but it is put on
        // neither list.
        c->state = CONTEXT_FAILED;
    } else {
        c->state = CONTEXT_RUNNABLE;
    }

    c->id = nextId++;
    c->blockedEvent = -1;
    c->lastParam = -1;
    c->resumeCount = 0;
    c->info = arrayAlloc();
    c->taskStates[0] = stringDupPtr("");
    c->taskStateCount = 1;
    c->taskState = 0;
    listInit(&c->interests);
    listInit(&c->blockedPosts);
    for (int i = 0; i < EVENT_QUEUE_SIZE; i++)
        c->pendingParams[i] = -1;
    if (c->state == CONTEXT_FAILED)
        return c;

    if (argc > 1 && !lua_checkstack(c->L, argc - 1)) {
        gwsyslog(GWLOG_ERR, GWLOG_MODULE_RUNTIME, "%s couldn't grow thread %p's stack", "contextCreate",
                 (void *)c->L);
        c->state = CONTEXT_FAILED;
        return c;
    }
    // Arguments after argv[0] are pushed above the loaded chunk and become its parameters on the
    // first resume; NULL entries become empty strings.
    for (int i = 1; i < argc; i++) {
        lua_pushstring(c->L, argv[i] ? argv[i] : "");
        gwsyslog(GWLOG_INFO, GWLOG_MODULE_RUNTIME, "context: param %d is %s", i, argv[i] ? argv[i] : "");
        c->resumeCount++;
    }
    listAdd(&runnable, c);
    gwsyslog(GWLOG_INFO, GWLOG_MODULE_RUNTIME, "context: created new runnable context %d (%p) name %s", c->id,
             (void *)c, c->name);
    return c;
}

int contextExecute(void)
{
    initLists();
    if (listEmpty(&runnable))
        return 0;
    int count = 0;
    for (;;) {
        if (!contextAnyRunnable())
            return count;
        // contextExecute must not be entered while a context is already being resumed.
        GW_ASSERT(!currentCtx, CONTEXT_FILE);
        context *c = (context *)listPop(&runnable);
        GW_ASSERT(c, CONTEXT_FILE);
        // A context that only yielded last round is marked runnable and sent to the back once, so
        // the contexts ahead get their turn first. If every context had yielded, the first one
        // comes round again, now runnable.
        while (c->state == CONTEXT_YIELDED) {
            c->state = CONTEXT_RUNNABLE;
            listAdd(&runnable, c);
            c = (context *)listPop(&runnable);
        }
        currentCtx = c;
        doLuaCall(c);
        currentCtx = nullptr;
        // A fatal error returns at once, without filing this context anywhere.
        if (fatalError)
            return count;
        switch (c->state) {
        // Still runnable after the resume means the script yielded without waiting for anything.
        case CONTEXT_RUNNABLE:
            gwsyslog(GWLOG_INFO, GWLOG_MODULE_RUNTIME, "context:  %d (%s) yielding, runnable", c->id, c->name);
            gwsyslog(GWLOG_INFO, GWLOG_MODULE_RUNTIME, "context: other runnable contexts: %d", listCount(&runnable));
            c->state = CONTEXT_YIELDED;
            c->resumeCount = 0;
            listAdd(&runnable, c);
            break;
        case CONTEXT_WAITING:
        case CONTEXT_BLOCKED:
            gwsyslog(GWLOG_INFO, GWLOG_MODULE_RUNTIME, "context: %d (%s) waiting", c->id, c->name);
            listAdd(&waiting, c);
            // A context that has just started waiting may already have events pending.
            contextSchedule();
            break;
        case CONTEXT_DONE:
            gwsyslog(GWLOG_INFO, GWLOG_MODULE_RUNTIME, "context: %p done name %s", (void *)c, c->name);
            contextDestroy(c);
            break;
        // A failed context keeps its coroutine and stays in the waiting list, where contextGetInfo
        // and contextGetLuaInfo can still find it; its event state is cleared first.
        case CONTEXT_FAILED:
            gwsyslog(GWLOG_NOTICE, GWLOG_MODULE_RUNTIME, "context: %p failed, add to wait list", (void *)c);
            eventContextClear(c);
            gwsyslog(GWLOG_INFO, GWLOG_MODULE_RUNTIME, "context: %d (%s) waiting", c->id, c->name);
            listAdd(&waiting, c);
            contextSchedule();
            break;
        default:
            gwsyslog(GWLOG_ERR, GWLOG_MODULE_RUNTIME, "Unknown context state");
            gwlogHalt(CONTEXT_FILE, __LINE__);
        }
        // Counts resumes; the loop ends when the runnable list empties or nothing may run.
        count++;
        if (listEmpty(&runnable))
            return count;
    }
}

int contextSchedule(void)
{
    initLists();
    /* A post made while fetching (a deferred post's poster resumes) lands
     * here again: let the outer walk run once more instead. */
    if (scheduling) {
        scheduleAgain = true;
        return 0;
    }
    scheduling = true;
    do {
        scheduleAgain = false;
    restart:
        // Ends when a full walk finds no candidate. Each candidate either moves to the runnable
        // list or is left with nothing pending after fetching.
        for (context *c = (context *)listHead(&waiting); c; c = (context *)listNext(&waiting, c)) {
            // Skipped: contexts with nothing pending, and those blocked on an event, which only
            // contextUnblock wakes.
            if (c->pendingCount <= 0 || c->blockedEvent >= 0)
                continue;
            gwsyslog(GWLOG_INFO, GWLOG_MODULE_RUNTIME, "contextSchedule: pending events=%d", c->pendingCount);
            const char *name = "";
            // Fetches until an event with a name appears or nothing is left pending; events with
            // empty names are discarded.
            while (c->pendingCount > 0 && !*(name = eventFetch(c)))
                ;
            if (*name) {
                lua_checkstack(c->L, 2);
                lua_pushstring(c->L, name);
                // The script resumes with the event name and its parameter as the two values
                // returned from its wait.
                lua_pushstring(c->L, eventGetParam(c));
                c->resumeCount = 2;
                gwsyslog(GWLOG_INFO, GWLOG_MODULE_RUNTIME, "contextSchedule: Making thread %d (%s) runnable", c->id,
                         c->name);
                listRemove(&waiting, c);
                listAdd(&runnable, c);
            }
            /* Fetching may have moved other contexts: walk again from the head. */
            goto restart;
        }
    } while (scheduleAgain);
    scheduling = false;
    gwsyslog(GWLOG_INFO, GWLOG_MODULE_RUNTIME, "contextSchedule: return");
    return 0;
}

int contextUnblock(context *ctx, int event, const void *param)
{
    gwsyslog(GWLOG_INFO, GWLOG_MODULE_RUNTIME, "contextUnblock: pending events=%d, blocking=%d", ctx->pendingCount,
             ctx->blockedEvent);
    // Returns 0 when the context is not blocked, or when the event differs and the context blocked
    // for a named event only.
    if (ctx->blockedEvent < 0)
        return 0;
    if (ctx->blockedEvent != event && ctx->blockKind != EVENT_BLOCK_ANY) {
        gwsyslog(GWLOG_DEBUG, GWLOG_MODULE_RUNTIME, "contextUnblock: return");
        return 0;
    }
    gwsyslog(GWLOG_INFO, GWLOG_MODULE_RUNTIME, "contextUnblock: Making thread %d (%s) runnable", ctx->id, ctx->name);
    // 1 only for the exact event; an EVENT_BLOCK_ANY context woken by another event is still
    // unblocked but the call returns 0.
    int exact = ctx->blockedEvent == event;
    ctx->blockedEvent = -1;
    gwsyslog(GWLOG_INFO, GWLOG_MODULE_RUNTIME, "contextUnblock: blockingReturnType is %d", ctx->resultKind);
    GW_ASSERT(ctx->state == CONTEXT_WAITING || ctx->state == CONTEXT_BLOCKED, CONTEXT_FILE);
    if (ctx == currentCtx) {
        /* Still running (blocked without yielding yet): its stack belongs to
         * the running code, so it just stays runnable. */
        ctx->resumeCount = 0;
    } else {
        pushResult(ctx, param);
        // One resume value when a result was pushed (possibly nil), none for EVENT_RESULT_NONE.
        ctx->resumeCount = ctx->resultKind == EVENT_RESULT_NONE ? 0 : 1;
        listHeader *l;
        listOf(ctx, &l);
        // Moved to the back of runnable from the waiting list or from no list at all; a context
        // already runnable stays where it is.
        if (l != &runnable) {
            if (l)
                listRemove(l, ctx);
            listAdd(&runnable, ctx);
        }
    }
    ctx->state = CONTEXT_RUNNABLE;
    return exact;
}

void contextCallFunction(int ref, const char *eventName, const char *param)
{
    context *c = requireCurrent();
    lua_State *L = c->L;
    lua_checkstack(L, 3);
    // The handler function held by its registry reference is called with the event name and the
    // parameter.
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    lua_pushstring(L, eventName ? eventName : "");
    lua_pushstring(L, param ? param : "");
    c->resumeCount = 2;
    gwsyslog(GWLOG_INFO, GWLOG_MODULE_RUNTIME, "%s pushed addr %d event %s (%s) to context %s stack depth %d",
             "contextCallFunction", ref, eventName ? eventName : "", param ? param : "", c->name, lua_gettop(L));
    /* The handler may block and be continued later; an error in it fails the
     * context at the handler's own position. */
    lua_callk(L, 2, 0, 0, handlerContinue);
    c->resumeCount = 0;
}

void contextDestroy(context *ctx)
{
    GW_ASSERT(ctx, CONTEXT_FILE);
    GW_ASSERT(ctx->stackSlot >= 1 && ctx->stackSlot < CONTEXT_STACK_SLOTS, CONTEXT_FILE);
    initLists();
    listHeader *l;
    listOf(ctx, &l);
    if (l)
        listRemove(l, ctx);

    // lua_remove shifts every higher slot down by one, so slotTable and each moved context's
    // stackSlot follow. Example: contexts at slots 1, 2 and 3; destroying the second moves the
    // third to slot 2 and clears slot 3.
    int slot = ctx->stackSlot;
    int top = lua_gettop(mainL);
    GW_ASSERT(slot <= top && slotTable[slot] == ctx, CONTEXT_FILE);
    lua_remove(mainL, slot);
    for (int s = slot + 1; s <= top; s++) {
        slotTable[s - 1] = slotTable[s];
        if (slotTable[s - 1])
            slotTable[s - 1]->stackSlot = s - 1;
    }
    slotTable[top] = nullptr;

    // Frees the task-state names, then the info array, the event module's state and both lists,
    // before the context memory itself.
    for (int i = 0; i < ctx->taskStateCount; i++)
        if (ctx->taskStates[i])
            stringFreePtr(ctx->taskStates[i]);
    arrayFree(ctx->info);
    eventContextClear(ctx);
    eventContextRelease(ctx);
    listDestroy(&ctx->interests);
    listDestroy(&ctx->blockedPosts);
    // A context destroyed while current is no longer reported by contextGetCurrent.
    if (currentCtx == ctx)
        currentCtx = nullptr;
    memFreePtr(ctx);
}

context *contextGetCurrent(void) { return currentCtx; }

int contextAnyRunnable(void)
{
    initLists();
    // After a fatal error both queries answer 0 whatever the lists hold.
    if (!listEmpty(&runnable) && !fatalError)
        return 1;
    gwsyslog(GWLOG_DEBUG, GWLOG_MODULE_RUNTIME, "context: no runnable threads");
    return 0;
}

int contextAnyWaiting(void)
{
    initLists();
    if (!listEmpty(&waiting) && !fatalError)
        return 1;
    gwsyslog(GWLOG_DEBUG, GWLOG_MODULE_RUNTIME, "context: no runnable threads");
    return 0;
}

context *contextGetNextRunnable(context *ctx)
{
    initLists();
    // NULL starts the walk at the head of the list.
    return (context *)(ctx ? listNext(&runnable, ctx) : listHead(&runnable));
}

context *contextGetNextWaiting(context *ctx)
{
    initLists();
    return (context *)(ctx ? listNext(&waiting, ctx) : listHead(&waiting));
}

void contextSetFatalError(void) { fatalError = 1; }

void contextSetName(const char *name)
{
    context *c = requireCurrent();
    snprintf(c->name, sizeof c->name, "%s", name ? name : "");
}

void contextSetInfo(const char *key, const char *value)
{
    context *c = requireCurrent();
    arrayPut(c->info, key, value ? value : "");
}

const char *contextGetInfo(const char *contextName, const char *key)
{
    initLists();
    // Searches the current context, then waiting, then runnable; the first context with that name
    // answers, even if it lacks the key.
    if (currentCtx && strcmp(currentCtx->name, contextName) == 0)
        return arrayGet(currentCtx->info, key);
    for (context *c = (context *)listHead(&waiting); c; c = (context *)listNext(&waiting, c))
        if (strcmp(c->name, contextName) == 0)
            return arrayGet(c->info, key);
    for (context *c = (context *)listHead(&runnable); c; c = (context *)listNext(&runnable, c))
        if (strcmp(c->name, contextName) == 0)
            return arrayGet(c->info, key);
    return nullptr;
}

int contextGetLuaInfo(context *ctx, int *line, const char **kind)
{
    GW_ASSERT(ctx, CONTEXT_FILE);
    int l;
    const char *k;
    // A failed context is read where it stopped, searching outward and falling back to the
    // recorded error line; any other context is read at level 1 without searching.
    if (ctx->state == CONTEXT_FAILED) {
        positionAt(ctx->L, 0, true, &l, &k);
        if (l == 0 && ctx->lastErrorLine > 0)
            l = ctx->lastErrorLine;
    } else {
        positionAt(ctx->L, 1, false, &l, &k);
    }
    if (line)
        *line = l;
    if (kind)
        *kind = k;
    // Always returns 0; the results come through line and kind, each of which may be NULL.
    return 0;
}

int contextTaskStateAdd(const char *name)
{
    context *c = requireCurrent();
    // Slot 0 holds the empty initial state, so at most EVENT_TASK_STATES - 1 names can be added.
    if (c->taskStateCount >= EVENT_TASK_STATES) {
        gwsyslog(GWLOG_ERR, GWLOG_MODULE_RUNTIME, "Can't create new state %s - already at maximum", name);
        return -1;
    }
    c->taskStates[c->taskStateCount++] = stringDupPtr(name ? name : "");
    return 0;
}

void contextTaskStateSet(const char *name)
{
    int i = contextTaskStateFind(name);
    // An unknown name leaves the state unchanged; contextTaskStateFind has already asserted that a
    // context is current.
    if (i < 0) {
        gwsyslog(GWLOG_WARNING, GWLOG_MODULE_RUNTIME, "Can't set state to %s", name);
        return;
    }
    currentCtx->taskState = i;
}

int contextTaskStateGet(void) { return requireCurrent()->taskState; }

const char *contextTaskStateGetName(void)
{
    context *c = requireCurrent();
    return c->taskStates[c->taskState];
}

int contextTaskStateFind(const char *name)
{
    context *c = requireCurrent();
    if (!name)
        return -1;
    // First match ignoring case; index 0 is the empty initial state.
    for (int i = 0; i < c->taskStateCount; i++)
        if (strcasecmp(c->taskStates[i], name) == 0)
            return i;
    return -1;
}

lua_State *contextMainThread(void) { return mainL; }

context *contextAtSlot(int slot)
{
    if (!slotTable || slot < 1 || slot >= CONTEXT_STACK_SLOTS)
        return nullptr;
    return slotTable[slot];
}

void contextClose(void)
{
    if (!mainL)
        return;
    initLists();
    currentCtx = nullptr;
    /* Youngest first, so no coroutine above has to move. */
    for (int s = lua_gettop(mainL); s >= 1; s--)
        if (slotTable[s])
            contextDestroy(slotTable[s]);
    // Dropping the reference lets the collector take the main thread; clearing mainL lets
    // contextInit build a new one.
    luaL_unref(hostL, LUA_REGISTRYINDEX, mainRef);
    mainRef = LUA_NOREF;
    mainL = nullptr;
    hostL = nullptr;
    fatalError = 0;
}

/* ---- script functions ---- */

namespace {

// Raises a Lua error unless called from the current context's own coroutine, for example from the
// main thread or from a coroutine the script created.
context *luaCurrent(lua_State *L)
{
    context *c = currentCtx;
    if (!c || c->L != L)
        luaL_error(L, "not called from a script context");
    return c;
}

// Yields no values; doLuaCallFinish also empties the stack after a yield.
int yieldNothing(lua_State *L) { return lua_yield(L, 0); }

int l_eventFilter(lua_State *L)
{
    const char *name = luaL_checkstring(L, 1);
    luaCurrent(L);
    eventFilter(name);
    return 0;
}

int l_eventWait(lua_State *L)
{
    luaCurrent(L);
    // eventWait records the wait before the yield hands control back to contextExecute, which then
    // files the context by its new state.
    eventWait();
    return yieldNothing(L);
}

int l_eventWaitFor(lua_State *L)
{
    const char *name = luaL_checkstring(L, 1);
    luaCurrent(L);
    eventWaitFor(name);
    return yieldNothing(L);
}

int l_eventBlock(lua_State *L)
{
    const char *name = luaL_checkstring(L, 1);
    int kind = (int)luaL_optinteger(L, 2, EVENT_BLOCK_NAMED);
    int result = (int)luaL_optinteger(L, 3, EVENT_RESULT_STRING);
    // Only the two block kinds are accepted; the result kind defaults to a string.
    if (kind != EVENT_BLOCK_ANY && kind != EVENT_BLOCK_NAMED)
        return luaL_error(L, "block kind must be 3 or 4");
    luaCurrent(L);
    // When eventBlock refuses, the script gets -1 without yielding.
    if (eventBlock(name, kind, result) != 0) {
        lua_pushinteger(L, -1);
        return 1;
    }
    return yieldNothing(L);
}

int l_eventPost(lua_State *L)
{
    const char *name = luaL_checkstring(L, 1);
    const char *param = luaL_optstring(L, 2, nullptr);
    // Blocking when the third argument is true or a nonzero number.
    int blocking = lua_toboolean(L, 3) || (lua_isnumber(L, 3) && lua_tointeger(L, 3) != 0);
    context *c = luaCurrent(L);
    int r = eventPost(name, param, blocking);
    // Only a blocking post that failed and left the context BLOCKED yields; any other outcome
    // returns the post's result to the script at once.
    if (r != 0 && blocking && c->state == CONTEXT_BLOCKED)
        return yieldNothing(L); /* resumes once the receiver has room */
    lua_pushinteger(L, r);
    return 1;
}

int l_eventRequest(lua_State *L)
{
    const char *name = luaL_checkstring(L, 1);
    const char *param = luaL_optstring(L, 2, "");
    luaCurrent(L);
    eventRequest(name, param);
    return yieldNothing(L);
}

int l_eventReply(lua_State *L)
{
    const char *name = luaL_checkstring(L, 1);
    const char *param = luaL_optstring(L, 2, "");
    luaCurrent(L);
    eventReply(name, param);
    return 0;
}

int l_eventHandler(lua_State *L)
{
    const char *name = luaL_checkstring(L, 1);
    const char *state = luaL_optstring(L, 2, "");
    luaL_checktype(L, 3, LUA_TFUNCTION);
    luaCurrent(L);
    lua_pushvalue(L, 3);
    // luaL_ref pops the copied function and returns the registry reference passed to eventHandler.
    int ref = luaL_ref(L, LUA_REGISTRYINDEX);
    eventHandler(name, state, ref);
    return 0;
}

int l_eventHandlerClear(lua_State *L)
{
    const char *name = luaL_checkstring(L, 1);
    luaCurrent(L);
    eventHandlerClear(name);
    return 0;
}

int l_eventDispatch(lua_State *L)
{
    const char *name = luaL_optstring(L, 1, nullptr);
    const char *param = luaL_optstring(L, 2, "");
    luaCurrent(L);
    // A nil event name does nothing.
    if (!name)
        return 0;
    // An unregistered name raises a Lua error in the script instead of dispatching.
    if (eventHash() < 0 || hashCheck(eventHash(), name) < 0)
        return luaL_error(L, "eventDispatch: event %s is not registered", name);
    /* Keep name and parameter alive on the stack while the handler runs. */
    eventDispatch(name, param);
    return 0;
}

int l_eventClear(lua_State *L)
{
    luaCurrent(L);
    eventClear();
    return 0;
}

// Needs no current context, unlike most script functions.
int l_eventCreateUnique(lua_State *L)
{
    lua_pushstring(L, eventCreateUnique());
    return 1;
}

int l_contextSetName(lua_State *L)
{
    const char *name = luaL_checkstring(L, 1);
    luaCurrent(L);
    contextSetName(name);
    return 0;
}

int l_contextSetInfo(lua_State *L)
{
    const char *key = luaL_checkstring(L, 1);
    const char *value = luaL_checkstring(L, 2);
    luaCurrent(L);
    contextSetInfo(key, value);
    return 0;
}

int l_contextGetInfo(lua_State *L)
{
    const char *name = luaL_checkstring(L, 1);
    const char *key = luaL_checkstring(L, 2);
    // Works from any coroutine, looking up a context by name; nil when no context has that name or
    // its value is absent.
    const char *v = contextGetInfo(name, key);
    if (v)
        lua_pushstring(L, v);
    else
        lua_pushnil(L);
    return 1;
}

int l_contextTaskStateAdd(lua_State *L)
{
    const char *name = luaL_checkstring(L, 1);
    luaCurrent(L);
    lua_pushinteger(L, contextTaskStateAdd(name));
    return 1;
}

int l_contextTaskStateSet(lua_State *L)
{
    const char *name = luaL_checkstring(L, 1);
    luaCurrent(L);
    contextTaskStateSet(name);
    return 0;
}

int l_contextTaskStateGet(lua_State *L)
{
    luaCurrent(L);
    lua_pushinteger(L, contextTaskStateGet());
    return 1;
}

int l_contextTaskStateGetName(lua_State *L)
{
    luaCurrent(L);
    lua_pushstring(L, contextTaskStateGetName());
    return 1;
}

int l_contextTaskStateFind(lua_State *L)
{
    const char *name = luaL_checkstring(L, 1);
    luaCurrent(L);
    lua_pushinteger(L, contextTaskStateFind(name));
    return 1;
}

// Ends with a NULL name, which stops the loop in contextLuaRegister.
const luaL_Reg scriptFunctions[] = {
    {"eventFilter", l_eventFilter},
    {"eventWait", l_eventWait},
    {"eventWaitFor", l_eventWaitFor},
    {"eventBlock", l_eventBlock},
    {"eventPost", l_eventPost},
    {"eventRequest", l_eventRequest},
    {"eventReply", l_eventReply},
    {"eventHandler", l_eventHandler},
    {"eventHandlerClear", l_eventHandlerClear},
    {"eventDispatch", l_eventDispatch},
    {"eventClear", l_eventClear},
    {"eventCreateUnique", l_eventCreateUnique},
    {"contextSetName", l_contextSetName},
    {"contextSetInfo", l_contextSetInfo},
    {"contextGetInfo", l_contextGetInfo},
    {"contextTaskStateAdd", l_contextTaskStateAdd},
    {"contextTaskStateSet", l_contextTaskStateSet},
    {"contextTaskStateGet", l_contextTaskStateGet},
    {"contextTaskStateGetName", l_contextTaskStateGetName},
    {"contextTaskStateFind", l_contextTaskStateFind},
    {nullptr, nullptr},
};

} // namespace

void contextLuaRegister(lua_State *L)
{
    // Each function becomes a global of L under its table name.
    for (const luaL_Reg *r = scriptFunctions; r->name; r++) {
        lua_pushcfunction(L, r->func);
        lua_setglobal(L, r->name);
    }
}
