/*
 * Routes named events between script contexts. Each event name is registered in a hash, and its
 * slot number indexes a list of interest records, each holding a context and one handler ref per
 * task state. Each context keeps a matching list of the event numbers it is interested in, and
 * addInterest/removeInterest keep both lists and the name's registry reference in step. eventPost
 * either unblocks a context blocked on the event or appends a string copy of the parameter to that
 * context's fixed pending queue; a full queue can park the post and block the poster until
 * eventFetch frees a slot. eventInit must run before any name is registered.
 */
#include "runtime/event.h"
#include "runtime/context.h"
#include "runtime/hash.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/string.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#define EVENT_FILE "event"

namespace {

// Handle of the name hash, or -1 before eventInit and after eventClose; lookups then find nothing
// and eventRegister asserts.
int hash = -1;
// One list of eventInterest records per event number, indexed by hash slot, with EVENT_HASH_SIZE
// entries.
listHeader *interestLists;
int uniqueCounter;
// Buffer returned by eventCreateUnique, overwritten by each call.
char uniqueName[32];
// String handle reused by eventDisplay, allocated on first use and freed by eventClose.
int displayString = -1;

const char *nameOf(int number)
{
    // Null before init, for an out-of-range number, or for a slot that holds no name.
    if (hash < 0 || number < 0 || number >= EVENT_HASH_SIZE)
        return nullptr;
    const hashHeader *h = (const hashHeader *)memGetData(hash);
    if (h->slot[number].name < 0)
        return nullptr;
    return stringText(h->slot[number].name);
}

const char *nameText(int number)
{
    // Maps an unknown number to "" so that log lines and returned names never receive null.
    const char *n = nameOf(number);
    return n ? n : "";
}

bool hasInterests(int number)
{
    return number >= 0 && number < EVENT_HASH_SIZE && !listEmpty(&interestLists[number]);
}

eventInterest *findInterest(context *ctx, int number)
{
    // Linear scan; addInterest refuses duplicates, so there is at most one record per context on
    // each list.
    listHeader *l = &interestLists[number];
    for (eventInterest *r = (eventInterest *)listHead(l); r; r = (eventInterest *)listNext(l, r))
        if (r->ctx == ctx)
            return r;
    return nullptr;
}

/* Adds interest; *added tells whether a new record was made. */
eventInterest *addInterest(context *ctx, int number, bool *added)
{
    GW_ASSERT(ctx, EVENT_FILE);
    GW_ASSERT(number >= 0 && number < EVENT_HASH_SIZE, EVENT_FILE);
    // A repeat returns the existing record, so a later eventHandler call overwrites handler slots
    // on it instead of adding a second interest.
    eventInterest *r = findInterest(ctx, number);
    if (r) {
        gwsyslog(GWLOG_DEBUG, GWLOG_MODULE_RUNTIME, "Ignore duplicate event interest %d", number);
        *added = false;
        return r;
    }
    // Each interest has two records: an entry on the context's own list, which lets
    // eventContextClear find its events, and an eventInterest on the event's list, which eventPost
    // and eventDispatch walk.
    eventInterestEntry *e = (eventInterestEntry *)memAllocPtr((int)sizeof(eventInterestEntry));
    e->event = number;
    listAdd(&ctx->interests, e);
    r = (eventInterest *)memAllocPtr((int)sizeof(eventInterest));
    r->ctx = ctx;
    listAdd(&interestLists[number], r);
    gwsyslog(GWLOG_INFO, GWLOG_MODULE_RUNTIME, "Interest noted in event %s(%d) by context %s", nameText(number), number,
             ctx->name);
    *added = true;
    return r;
}

/* Registers the name and adds the current context's interest, keeping one
 * registry reference per interest. */
eventInterest *registerInterest(context *ctx, const char *name, int *number)
{
    int n = eventRegister(name);
    bool added;
    eventInterest *r = addInterest(ctx, n, &added);
    // eventRegister adds a reference on every call, so when the interest already existed the extra
    // reference is dropped at once and removeInterest's single hashRemove balances it.
    if (!added)
        hashRemove(hash, n);
    if (number)
        *number = n;
    return r;
}

void removeInterest(context *ctx, int number)
{
    // Asserts that the interest exists, frees both records, then calls hashRemove on the number.
    // eventPost therefore looks the name up again after each removal instead of keeping n.
    eventInterest *r = findInterest(ctx, number);
    GW_ASSERT(r, EVENT_FILE);
    listRemove(&interestLists[number], r);
    memFreePtr(r);
    gwsyslog(GWLOG_INFO, GWLOG_MODULE_RUNTIME, "Removing interest in event %s(%d) from context %s, list now %p",
             nameText(number), number, ctx->name, (void *)listHead(&interestLists[number]));
    eventInterestEntry *e;
    for (e = (eventInterestEntry *)listHead(&ctx->interests); e; e = (eventInterestEntry *)listNext(&ctx->interests, e))
        if (e->event == number)
            break;
    GW_ASSERT(e, EVENT_FILE);
    listRemove(&ctx->interests, e);
    memFreePtr(e);
    hashRemove(hash, number);
}

int copyParam(const void *param)
{
    const char *text = (const char *)param;
    // Null or empty text yields -1 (no parameter); any other text is duplicated into a new string
    // handle owned by the queue slot.
    return (text && *text) ? stringDup(text) : -1;
}

void queueEvent(context *ctx, int number, int paramHandle)
{
    // No bounds check; each caller first tests pendingCount against EVENT_QUEUE_SIZE.
    ctx->pendingEvents[ctx->pendingCount] = number;
    ctx->pendingParams[ctx->pendingCount] = paramHandle;
    ctx->pendingCount++;
}

context *current()
{
    context *c = contextGetCurrent();
    GW_ASSERT(c, EVENT_FILE);
    return c;
}

} // namespace

void eventInit(void)
{
    // Repeated calls do nothing while the hash exists.
    if (hash >= 0)
        return;
    hash = hashAlloc(roundUpToPrime(65536));
    interestLists = (listHeader *)calloc(EVENT_HASH_SIZE, sizeof(listHeader));
    GW_ASSERT(interestLists, EVENT_FILE);
    for (int i = 0; i < EVENT_HASH_SIZE; i++)
        listInit(&interestLists[i]);
}

void eventClose(void)
{
    if (hash < 0)
        return;
    // Frees the interest records of every event list; the per-context entry lists are not touched
    // here.
    for (int i = 0; i < EVENT_HASH_SIZE; i++) {
        while (void *r = listPop(&interestLists[i]))
            memFreePtr(r);
        listDestroy(&interestLists[i]);
    }
    free(interestLists);
    interestLists = nullptr;
    hashFree(hash);
    hash = -1;
    if (displayString >= 0) {
        stringFree(displayString);
        displayString = -1;
    }
}

int eventRegister(const char *name)
{
    GW_ASSERT(hash >= 0 && name, EVENT_FILE);
    return hashAdd(hash, name);
}

const char *eventCreateUnique(void)
{
    // First call gives "event-1", the second "event-2"; the caller must copy the text before
    // calling again.
    snprintf(uniqueName, sizeof uniqueName, "event-%d", ++uniqueCounter);
    return uniqueName;
}

int eventFilter(const char *name)
{
    registerInterest(current(), name, nullptr);
    return 0;
}

int eventBlock(const char *name, int blockKind, int resultKind)
{
    context *c = current();
    // A block on any event is refused while events are already queued, because those must be
    // fetched first; the caller gets -1 and nothing changes.
    if (blockKind == EVENT_BLOCK_ANY && c->pendingCount > 0) {
        gwsyslog(GWLOG_NOTICE, GWLOG_MODULE_RUNTIME, "request to block thread but has %d events pending (%s)",
                 c->pendingCount, nameText(c->pendingEvents[0]));
        return -1;
    }
    int n;
    registerInterest(c, name, &n);
    c->blockedEvent = n;
    c->blockKind = blockKind;
    c->resultKind = resultKind;
    // The block kind value is stored as the context state itself; nothing here yields the
    // coroutine.
    c->state = blockKind;
    gwsyslog(GWLOG_INFO, GWLOG_MODULE_RUNTIME, "context: context %d has blocked on event %d (%s)", c->id, n, name);
    return 0;
}

int eventWait(void)
{
    // Only marks the state; resuming later is up to the scheduler.
    current()->state = CONTEXT_WAITING;
    return 0;
}

int eventWaitFor(const char *name)
{
    gwsyslog(GWLOG_INFO, GWLOG_MODULE_RUNTIME, "%s block on %s", "eventWaitFor", name);
    // Blocks on the named event with a string result; eventBlock's return value is ignored because
    // a named block is never refused.
    eventBlock(name, EVENT_BLOCK_NAMED, EVENT_RESULT_STRING);
    return 0;
}

// Returns 0 when the event was delivered or ignored, and -1 when a target queue was full.
int eventPost(const char *name, const void *param, int blocking)
{
    GW_ASSERT(name, EVENT_FILE);
    int delivered = 0;
    /* Contexts already served by this post: a restart after an unblock must
     * not queue the event to them a second time. */
    context *servedFew[8];
    // The first 8 served contexts fit in the array, the rest go to the vector; wasServed checks
    // both.
    std::vector<context *> servedMore;
    int servedCount = 0;
    auto serve = [&](context *c) {
        if (servedCount < 8)
            servedFew[servedCount] = c;
        else
            servedMore.push_back(c);
        servedCount++;
    };
    auto wasServed = [&](context *c) {
        for (int i = 0; i < servedCount && i < 8; i++)
            if (servedFew[i] == c)
                return true;
        for (context *x : servedMore)
            if (x == c)
                return true;
        return false;
    };
    // Each removal edits the list being walked, so the walk breaks and starts over from a fresh
    // lookup. The served set stops anyone from getting the event twice; for example, if A is
    // blocked and B merely interested, pass one unblocks A and pass two queues to B.
    for (;;) {
        // hashCheck only looks the name up; posting never registers a name.
        int n = hash >= 0 ? hashCheck(hash, name) : -1;
        if (n < 0 || !hasInterests(n)) {
            // If nothing was delivered the event is logged as ignored; if a restart dropped the
            // last interest after a delivery, the post still ends by scheduling.
            if (!delivered) {
                gwsyslog(GWLOG_WARNING, GWLOG_MODULE_RUNTIME, "event %s (%d) ignored (fix this!)", name, n);
                return 0;
            }
            contextSchedule();
            return 0;
        }
        bool restart = false;
        listHeader *l = &interestLists[n];
        for (eventInterest *r = (eventInterest *)listHead(l); r; r = (eventInterest *)listNext(l, r)) {
            context *ctx = r->ctx;
            if (wasServed(ctx))
                continue;
            int kind = ctx->resultKind;
            int wasBlocked = ctx->blockedEvent;
            // A result of 1 means the context was blocked on this event and has now taken it, so
            // it gets no queued copy.
            int u = contextUnblock(ctx, n, param);
            /* A table builder or a byte handle is consumed by its receiver. */
            if (wasBlocked >= 0 && ctx->blockedEvent < 0 &&
                (kind == EVENT_RESULT_TABLE || kind == EVENT_RESULT_BYTES))
                param = nullptr;
            // The unblocked context's interest is dropped, so a single-shot block does not keep
            // receiving later posts.
            if (u == 1) {
                delivered++;
                serve(ctx);
                removeInterest(ctx, n);
                restart = true;
                break;
            }
            // A full queue with no way to block (non-blocking post, no current context, or a post
            // to itself) is dropped with -1, and the remaining interests are not visited.
            if (ctx->pendingCount >= EVENT_QUEUE_SIZE) {
                const char *text = param ? (const char *)param : "(null)";
                context *poster = contextGetCurrent();
                if (!blocking || !poster || poster == ctx) {
                    gwsyslog(GWLOG_WARNING, GWLOG_MODULE_RUNTIME,
                             "Context %s's pending event queue is full! Can't post %s to %s!", ctx->name, text, name);
                    return -1;
                }
                gwsyslog(GWLOG_WARNING, GWLOG_MODULE_RUNTIME,
                         "Context %s's pending event queue is full! Can't post '%s' to %s! Blocking", ctx->name, text,
                         name);
                // Otherwise the post is parked on the target as "<name>-blocked" with its own copy
                // of the parameter, and the poster waits on that name; eventFetch re-delivers it
                // once a slot frees up.
                eventBlockedPost *bp = (eventBlockedPost *)memAllocPtr((int)sizeof(eventBlockedPost));
                bp->param = copyParam(param);
                bp->name = stringAlloc(0);
                stringPrintf(bp->name, "%s-blocked", name);
                bp->event = n;
                listAdd(&ctx->blockedPosts, bp);
                eventWaitFor(stringText(bp->name));
                return -1;
            }
            // Each receiver gets its own copy of the parameter, which eventFetch later takes over
            // as lastParam.
            int h = copyParam(param);
            queueEvent(ctx, n, h);
            serve(ctx);
            gwsyslog(GWLOG_INFO, GWLOG_MODULE_RUNTIME, "event param '%s' count %d posted as string %d",
                     param ? (const char *)param : "(null)", ctx->pendingCount, h);
            delivered++;
        }
        if (restart)
            continue;
        if (!delivered) {
            gwsyslog(GWLOG_WARNING, GWLOG_MODULE_RUNTIME, "event %s (%d) ignored (fix this!)", name, n);
            return 0;
        }
        // Scheduling runs only after every interested context has been served.
        contextSchedule();
        return 0;
    }
}

// Posts without blocking, then blocks on "<name>-reply" for a string result; current() first
// asserts that a context is running.
int eventRequest(const char *name, const char *param)
{
    current();
    eventPost(name, param, 0);
    std::string reply = std::string(name) + "-reply";
    eventBlock(reply.c_str(), EVENT_BLOCK_NAMED, EVENT_RESULT_STRING);
    return 0;
}

int eventReply(const char *name, const char *param)
{
    // A reply to "time" is posted as "time-reply", the name a matching eventRequest blocks on.
    std::string reply = std::string(name) + "-reply";
    eventPost(reply.c_str(), param, 0);
    return 0;
}

// Pops the oldest queued event and returns its name, or "" if the name is no longer registered.
// The popped parameter becomes lastParam and stays valid until the next fetch frees it. Requires a
// non-empty queue.
const char *eventFetch(context *ctx)
{
    GW_ASSERT(ctx, EVENT_FILE);
    GW_ASSERT(ctx->pendingCount > 0, EVENT_FILE);
    gwsyslog(GWLOG_INFO, GWLOG_MODULE_RUNTIME, "eventFetch: c=%s param[0]=%d, last=%d", ctx->name,
             ctx->pendingParams[0], ctx->lastParam);
    if (ctx->lastParam >= 0)
        stringFree(ctx->lastParam);
    ctx->lastParam = ctx->pendingParams[0];
    gwsyslog(GWLOG_INFO, GWLOG_MODULE_RUNTIME, "eventFetch: %p set last=%d", (void *)ctx, ctx->lastParam);
    int number = ctx->pendingEvents[0];
    gwsyslog(GWLOG_INFO, GWLOG_MODULE_RUNTIME, "event count is %d", ctx->pendingCount);
    // Shifts the queue down one place; with 3 queued, entries 1 and 2 move to 0 and 1 and the
    // count drops to 2.
    for (int i = 1; i < ctx->pendingCount; i++) {
        ctx->pendingEvents[i - 1] = ctx->pendingEvents[i];
        ctx->pendingParams[i - 1] = ctx->pendingParams[i];
        gwsyslog(GWLOG_INFO, GWLOG_MODULE_RUNTIME, "context: Also pending event %d is %d,%d", i - 1,
                 ctx->pendingEvents[i - 1], ctx->pendingParams[i - 1]);
    }
    ctx->pendingCount--;
    // The vacated slot is reset to event 0 and no parameter.
    ctx->pendingEvents[ctx->pendingCount] = 0;
    ctx->pendingParams[ctx->pendingCount] = -1;

    /* Room was made: deliver the oldest deferred post into it, then resume
     * its poster with the parameter. */
    if (eventBlockedPost *bp = (eventBlockedPost *)listPop(&ctx->blockedPosts)) {
        // The deferred event is queued again only while the context still holds the interest;
        // either way the poster is woken by posting "<name>-blocked" with the parameter.
        if (findInterest(ctx, bp->event) && ctx->pendingCount < EVENT_QUEUE_SIZE)
            queueEvent(ctx, bp->event, bp->param >= 0 ? memDup(bp->param) : -1);
        eventPost(stringText(bp->name), bp->param >= 0 ? stringText(bp->param) : nullptr, 0);
        if (bp->param >= 0)
            stringFree(bp->param);
        stringFree(bp->name);
        memFreePtr(bp);
    }
    return nameText(number);
}

const char *eventGetParam(context *ctx)
{
    GW_ASSERT(ctx, EVENT_FILE);
    gwsyslog(GWLOG_INFO, GWLOG_MODULE_RUNTIME, "context: eventGetParam: %p has param %d", (void *)ctx, ctx->lastParam);
    // Returns "" when the last fetched event had no parameter.
    if (ctx->lastParam < 0)
        return "";
    const char *text = stringText(ctx->lastParam);
    gwsyslog(GWLOG_INFO, GWLOG_MODULE_RUNTIME, "context: eventGetParam: %p has param %d=%s", (void *)ctx,
             ctx->lastParam, text);
    return text;
}

int eventHandler(const char *name, const char *stateName, int ref)
{
    context *c = current();
    // A null or empty state name installs the handler for every task state. A later state-specific
    // call on the same event replaces only that state's slot, because the interest record is
    // reused.
    if (!stateName || !*stateName) {
        eventInterest *r = registerInterest(c, name, nullptr);
        for (int i = 0; i < EVENT_TASK_STATES; i++)
            r->handlers[i] = ref + EVENT_HANDLER_BASE;
        gwsyslog(GWLOG_INFO, GWLOG_MODULE_RUNTIME, "%s funcAddr %d wildcard handler event %s", "eventHandler", ref,
                 name);
        return 0;
    }
    int state = contextTaskStateFind(stateName);
    // An unknown state only logs a warning; no interest is added and the script still gets 0.
    if (state < 0) {
        gwsyslog(GWLOG_WARNING, GWLOG_MODULE_RUNTIME, "%s register failed - unknown state %s", "eventHandler",
                 stateName);
        return 0;
    }
    eventInterest *r = registerInterest(c, name, nullptr);
    r->handlers[state] = ref + EVENT_HANDLER_BASE;
    gwsyslog(GWLOG_INFO, GWLOG_MODULE_RUNTIME, "%s set handler %d to %d", "eventHandler", state, ref);
    return 0;
}

int eventHandlerClear(const char *name)
{
    context *c = current();
    int n = hash >= 0 ? hashCheck(hash, name) : -1;
    if (n < 0 || !findInterest(c, n)) {
        gwsyslog(GWLOG_WARNING, GWLOG_MODULE_RUNTIME, "%s: context %s has no interest in event %s",
                 "eventHandlerClear", c->name, name);
        return 0;
    }
    // Drops the whole interest, handlers for all states included, not just one state's slot.
    removeInterest(c, n);
    return 0;
}

int eventDispatch(const char *name, const char *param)
{
    if (!name)
        return 0;
    context *c = current();
    int slot = c->taskState;
    int n = hash >= 0 ? hashCheck(hash, name) : -1;
    // Dispatching a name that was never registered asserts.
    GW_ASSERT(n >= 0, EVENT_FILE);
    listHeader *l = &interestLists[n];
    for (eventInterest *r = (eventInterest *)listHead(l); r; r = (eventInterest *)listNext(l, r)) {
        gwsyslog(GWLOG_DEBUG, GWLOG_MODULE_RUNTIME, "%s inter=%p curr=%p", "eventDispatch", (void *)r->ctx,
                 (void *)c);
        if (r->ctx != c)
            continue;
        // A task state outside the handler array counts as no handler, so only an error is logged.
        int h = (slot >= 0 && slot < EVENT_TASK_STATES) ? r->handlers[slot] : 0;
        if (h) {
            gwsyslog(GWLOG_DEBUG, GWLOG_MODULE_RUNTIME, "%s set up call", "eventDispatch");
            contextCallFunction(h - EVENT_HANDLER_BASE, name, param);
        } else {
            gwsyslog(GWLOG_ERR, GWLOG_MODULE_RUNTIME, "%s: No handler for event %s in state %d/%s", "eventDispatch",
                     name, slot, contextTaskStateGetName());
        }
        return 0;
    }
    gwsyslog(GWLOG_ERR, GWLOG_MODULE_RUNTIME, "No interest registered in event %s", name);
    return 0;
}

void eventContextClear(context *ctx)
{
    GW_ASSERT(ctx, EVENT_FILE);
    // Takes the head each time, because removeInterest unlinks that entry.
    while (eventInterestEntry *e = (eventInterestEntry *)listHead(&ctx->interests))
        removeInterest(ctx, e->event);
    ctx->blockedEvent = -1;
    // Draining through eventFetch frees each queued parameter. With the interests already gone,
    // any parked post is not queued again, but its poster is still woken.
    while (ctx->pendingCount > 0)
        eventFetch(ctx);
    if (ctx->lastParam >= 0) {
        stringFree(ctx->lastParam);
        ctx->lastParam = -1;
    }
}

void eventContextRelease(context *ctx)
{
    GW_ASSERT(ctx, EVENT_FILE);
    // Wakes every poster blocked on this context by posting its "<name>-blocked" event; the
    // deferred events themselves are dropped.
    while (eventBlockedPost *bp = (eventBlockedPost *)listPop(&ctx->blockedPosts)) {
        eventPost(stringText(bp->name), bp->param >= 0 ? stringText(bp->param) : nullptr, 0);
        if (bp->param >= 0)
            stringFree(bp->param);
        stringFree(bp->name);
        memFreePtr(bp);
    }
}

int eventClear(void)
{
    eventContextClear(current());
    return 0;
}

int eventStatsQuery(int index, int reply)
{
    // Iterator: describes the first event numbered at or above index that has interests and
    // returns that number plus one as the next index. For example, if only 3 and 7 have interests,
    // 0 returns 4, then 4 returns 8, then 8 writes "index=0" and returns 0.
    for (int n = index < 0 ? 0 : index; hash >= 0 && n < EVENT_HASH_SIZE; n++) {
        if (!hasInterests(n))
            continue;
        stringPrintf(reply, "index=%d,event=%d,name=%s", n + 1, n, nameText(n));
        int i = 0;
        listHeader *l = &interestLists[n];
        for (eventInterest *r = (eventInterest *)listHead(l); r; r = (eventInterest *)listNext(l, r), i++) {
            int item = stringAlloc(0);
            stringPrintf(item, ",in%d=%s,blk%d=%s", i, r->ctx->name, i, r->blocked ? "Yes" : "No");
            stringCat(reply, item);
            stringFree(item);
        }
        return n + 1;
    }
    stringCopy(reply, "index=0");
    return 0;
}

const char *eventDisplay(context *ctx)
{
    if (displayString < 0)
        displayString = stringAlloc(0);
    // The text lives in one shared string, so each call overwrites the previous result.
    stringCopy(displayString, "");
    if (!ctx)
        return stringText(displayString);
    // A blocked context shows only its blocked event, such as "B:ready".
    if (ctx->blockedEvent >= 0) {
        stringPrintf(displayString, "B:%s", nameText(ctx->blockedEvent));
        return stringText(displayString);
    }
    int i = 0;
    for (eventInterestEntry *e = (eventInterestEntry *)listHead(&ctx->interests); e;
         e = (eventInterestEntry *)listNext(&ctx->interests, e), i++) {
        // Lists at most five interest names, so interests a to f show as "a;b;c;d;e;...".
        if (i == 5) {
            stringCats(displayString, ";...");
            break;
        }
        if (i > 0)
            stringCats(displayString, ";");
        stringCats(displayString, nameText(e->event));
    }
    return stringText(displayString);
}

// Null for any number that has no registered name.
const char *eventName(int number) { return nameOf(number); }

// -1 before eventInit and after eventClose.
int eventHash(void) { return hash; }
