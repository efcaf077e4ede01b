/*
 * Exercises the script context scheduler through the ScriptTest fixture. Each test writes a Lua
 * script, creates a context from it, and drives it with contextExecute and eventPost. It then
 * checks what the script recorded with contextSetInfo or in Lua globals. Covered are event
 * interests and pending queues, typed blocking waits, request and reply between contexts,
 * full-queue handling, task-state handler dispatch, parking after errors, coroutine slots on the
 * main thread's stack, info lookup by name, statistics, timers and fatal assertions. Order matters
 * within each test: a context has to run to its wait before a post can reach it.
 */
#include "tests/runtime/rtutil.h"

#include <string.h>
#include <sys/stat.h>

#include <vector>

namespace {

using Scripts = rt::ScriptTest;

// Posts in the non-blocking form, with the last argument 0. The tests expect 0 when the post is
// accepted, even when nobody is interested, and -1 when it is refused.
int post(const char *name, const char *param) { return eventPost(name, param, 0); }

TEST_F(Scripts, InterestThenWaitReceivesNameAndParameterInOrder)
{
    script("waiter", R"(
        local a, b = ...
        contextSetInfo("args", a .. "," .. b)
        eventFilter("tick")
        local e, p = eventWait()
        contextSetInfo("first", e .. "=" .. p)
        e, p = eventWait()
        contextSetInfo("second", e .. "=" .. p)
        eventWait()
    )");
    char *argv[] = {(char *)"waiter", (char *)"x", (char *)"y"};
    // The test expects resumeCount to be 2 for a three-entry argv: the entries after the script
    // name are what the script receives as its ... values, here x and y.
    context *c = contextCreate("waiter", 3, argv);
    ASSERT_EQ(c->state, CONTEXT_RUNNABLE);
    EXPECT_EQ(c->resumeCount, 2);
    // One execution runs the script up to its first eventWait. No event is pending there, so the
    // context parks on the waiting list.
    EXPECT_EQ(contextExecute(), 1);
    EXPECT_EQ(c->state, CONTEXT_WAITING);
    EXPECT_EQ(contextGetNextWaiting(nullptr), c);
    EXPECT_EQ(info("waiter", "args"), "x,y");

    EXPECT_EQ(post("tick", "1"), 0); /* fetched at once: the context becomes runnable */
    EXPECT_EQ(c->pendingCount, 0);
    EXPECT_EQ(contextGetNextRunnable(nullptr), c);
    EXPECT_EQ(post("tick", "2"), 0); /* queued behind */
    EXPECT_EQ(c->pendingCount, 1);
    // Two resumes: first with tick=1, which was already fetched, then with tick=2 taken from the
    // queue. The script then waits again with an empty queue.
    EXPECT_EQ(contextExecute(), 2);
    EXPECT_EQ(info("waiter", "first"), "tick=1");
    EXPECT_EQ(info("waiter", "second"), "tick=2");

    /* An event with an empty parameter is delivered with the empty text. */
    EXPECT_EQ(post("tick", nullptr), 0);
    // The script resumes from its second eventWait into the last one. A count of 1 shows the post
    // with no parameter still woke it.
    EXPECT_EQ(contextExecute(), 1);
}

TEST_F(Scripts, BlockedContextResumesWithTypedResults)
{
    // The kind of value eventBlock returns follows its third argument, as the checks below show: 3
    // gives a number, 4 a boolean, 5 a table, 6 a byte string and 0 nothing. eventWaitFor gives a
    // string.
    context *c = start("typed", R"(
        local v = eventWaitFor("s")
        contextSetInfo("s", type(v) .. ":" .. v)
        v = eventBlock("i", 4, 3)
        contextSetInfo("i", type(v) .. ":" .. tostring(v))
        v = eventBlock("b", 4, 4)
        contextSetInfo("b", type(v) .. ":" .. tostring(v))
        v = eventBlock("b", 4, 4)
        contextSetInfo("b0", type(v) .. ":" .. tostring(v))
        v = eventBlock("t", 4, 5)
        contextSetInfo("t", v.name .. ":" .. v.n .. ":" .. #v.list .. ":" .. v.list[2])
        v = eventBlock("y", 4, 6)
        contextSetInfo("y", #v .. ":" .. v:gsub("\0", "0"))
        v = eventBlock("y", 4, 6)
        contextSetInfo("ybad", tostring(v))
        v = eventBlock("nothing", 4, 0)
        contextSetInfo("none", tostring(v))
        v = eventWaitFor("null")
        contextSetInfo("null", tostring(v))
        eventWaitFor("never")
    )");
    ASSERT_EQ(contextExecute(), 1);
    EXPECT_EQ(c->state, CONTEXT_BLOCKED);
    // A blocking interest is displayed with a B: prefix before the event name.
    EXPECT_STREQ(eventDisplay(c), "B:s");

    EXPECT_EQ(post("s", "hello"), 0);
    EXPECT_EQ(c->state, CONTEXT_RUNNABLE);
    EXPECT_EQ(hashCheck(eventHash(), "s"), -1); /* the blocking interest was used once */
    contextExecute();
    EXPECT_EQ(info("typed", "s"), "string:hello");

    int fortyTwo = 42;
    // The parameter is passed by address. For this wait the receiver turns the pointed-to int into
    // a Lua number.
    eventPost("i", &fortyTwo, 0);
    contextExecute();
    EXPECT_EQ(info("typed", "i"), "number:42");

    // Any nonzero int, 7 here, is expected to read as true, and 0 as false.
    int yes = 7, no = 0;
    eventPost("b", &yes, 0);
    contextExecute();
    eventPost("b", &no, 0);
    contextExecute();
    EXPECT_EQ(info("typed", "b"), "boolean:true");
    EXPECT_EQ(info("typed", "b0"), "boolean:false");

    // A dict holding a string, an int and a nested array of two entries. The script reads
    // v.list[2], so the array shows up in Lua 1-based, with "two" as its second entry.
    tableHeader *t = tableNew(TABLE_DICT);
    tableHeader *list = tableNew(TABLE_ARRAY);
    int one = 1;
    tableAddArray(list, &one, TABLE_INT);
    tableAddArray(list, "two", TABLE_STRING);
    tableAddTable(t, "name", "x", TABLE_STRING);
    int n = 7;
    tableAddTable(t, "n", &n, TABLE_INT);
    tableAddTable(t, "list", list, TABLE_TABLE);
    eventPost("t", t, 0); /* consumed by the receiver */
    contextExecute();
    EXPECT_EQ(info("typed", "t"), "x:7:2:two");

    // A 5-byte buffer with zero bytes inside checks that the length comes from the handle, not
    // from a terminator. The script maps each zero byte to '0' so the text can be compared.
    int h = memAlloc(5);
    memcpy(memGetData(h), "a\0b\0c", 5);
    eventPost("y", &h, 0);
    EXPECT_FALSE(memIsValid(h)); /* freed once pushed */
    contextExecute();
    EXPECT_EQ(info("typed", "y"), "5:a0b0c");
    // An invalid handle, -1, makes the wait return nil instead of a string.
    int bad = -1;
    eventPost("y", &bad, 0);
    contextExecute();
    EXPECT_EQ(info("typed", "ybad"), "nil");

    // With result kind 0 the posted parameter is ignored and nil is returned.
    eventPost("nothing", "ignored", 0);
    contextExecute();
    EXPECT_EQ(info("typed", "none"), "nil");
    // A null parameter to a string wait gives nil, unlike eventWait, which delivers empty text.
    eventPost("null", nullptr, 0);
    contextExecute();
    EXPECT_EQ(info("typed", "null"), "nil");
    // The script ends blocked on never, an event no test posts.
    EXPECT_EQ(c->state, CONTEXT_BLOCKED);
}

TEST_F(Scripts, RequestAnsweredByAnotherContextsReply)
{
    start("server", R"(
        eventFilter("calc")
        while true do
            local e, p = eventWait()
            eventReply(e, p .. "+y")
        end
    )");
    // The client runs with no filter. Each eventRequest suspends it until the server's eventReply
    // for that request arrives.
    start("client", R"(
        local r = eventRequest("calc", "x")
        contextSetInfo("r", r)
        r = eventRequest("calc", "z")
        contextSetInfo("r2", r)
        eventWaitFor("never")
    )");
    // One contextExecute call keeps running both contexts, including the resumes that carry each
    // request and each reply, until neither is runnable. The lower bound is all the test fixes.
    EXPECT_GE(contextExecute(), 4);
    EXPECT_EQ(info("client", "r"), "x+y");
    EXPECT_EQ(info("client", "r2"), "z+y");
    EXPECT_FALSE(contextAnyRunnable());
}

TEST_F(Scripts, FullQueueRefusesThe201stPostAndABlockingPosterResumesWhenRoomIsMade)
{
    // The sink filters fill but is blocked on drain, so every fill post queues up instead of being
    // fetched.
    context *sink = start("sink", R"(
        eventFilter("fill")
        eventWaitFor("drain")
        local e, p = eventWait()
        contextSetInfo("got", e .. "=" .. p)
        eventWaitFor("never")
    )");
    ASSERT_EQ(contextExecute(), 1);
    char text[16];
    // EVENT_QUEUE_SIZE posts fill the queue exactly. Each one is accepted because the blocked sink
    // cannot take any.
    for (int i = 1; i <= EVENT_QUEUE_SIZE; i++) {
        snprintf(text, sizeof text, "%d", i);
        ASSERT_EQ(post("fill", text), 0) << i;
    }
    EXPECT_EQ(sink->pendingCount, EVENT_QUEUE_SIZE);
    // One more post is refused with -1 and logged. The queue length does not change.
    EXPECT_EQ(post("fill", "201"), -1);
    EXPECT_TRUE(log.has("WARN Context sink's pending event queue is full! Can't post 201 to fill!"));
    EXPECT_EQ(sink->pendingCount, EVENT_QUEUE_SIZE);

    /* A script posting with the blocking flag waits for room. */
    context *poster = start("poster", R"(
        local r = eventPost("fill", "late", 1)
        contextSetInfo("resumed", tostring(r))
        eventWaitFor("never")
    )");
    // The poster runs once and stops inside eventPost. It is blocked on the interest shown as
    // fill-blocked and has not yet reached contextSetInfo.
    EXPECT_EQ(contextExecute(), 1);
    EXPECT_EQ(poster->state, CONTEXT_BLOCKED);
    EXPECT_STREQ(eventDisplay(poster), "B:fill-blocked");
    EXPECT_TRUE(log.has("WARN Context sink's pending event queue is full! Can't post 'late' to fill! Blocking"));
    EXPECT_EQ(info("poster", "resumed"), "<nil>");

    /* The sink fetches one event: the deferred post takes the free place and
     * its poster resumes with the parameter. */
    post("drain", "");
    contextExecute();
    // The sink's eventWait got the oldest queued event, fill=1.
    EXPECT_EQ(info("sink", "got"), "fill=1");
    EXPECT_EQ(info("poster", "resumed"), "late");
    // The queue is full again. 1 left from the front, the remaining entries moved up so 2 is
    // first, and the deferred 'late' was appended last. The poster's eventPost returned that
    // parameter.
    EXPECT_EQ(sink->pendingCount, EVENT_QUEUE_SIZE);
    EXPECT_STREQ(stringText(sink->pendingParams[EVENT_QUEUE_SIZE - 1]), "late");
    EXPECT_STREQ(stringText(sink->pendingParams[0]), "2");

    /* A blocking post from outside any context cannot block: refused. */
    EXPECT_EQ(eventPost("fill", "outside", 1), -1);
}

TEST_F(Scripts, OnePostReachesEachInterestedContextOnce)
{
    context *queued = start("queued", R"(
        eventFilter("mix")
        eventWaitFor("hold")
    )");
    context *blocked = start("blocked", R"(
        local v = eventWaitFor("mix")
        contextSetInfo("v", v)
        eventWaitFor("never")
    )");
    contextExecute();
    // queued is blocked on hold, but its filter on mix makes it queue the event. blocked waits on
    // mix itself and becomes runnable.
    EXPECT_EQ(post("mix", "m"), 0);
    EXPECT_EQ(queued->pendingCount, 1);
    EXPECT_STREQ(stringText(queued->pendingParams[0]), "m");
    contextExecute();
    EXPECT_EQ(info("blocked", "v"), "m");
    // After taking the event, blocked is blocked again on never.
    EXPECT_EQ(blocked->state, CONTEXT_BLOCKED);
    // queued still holds exactly one event, so running blocked did not deliver the same post a
    // second time.
    EXPECT_EQ(queued->pendingCount, 1);
}

TEST_F(Scripts, BlockOnAnyEventOfInterest)
{
    context *c = start("any", R"(
        eventFilter("a")
        eventWaitFor("hold")
        local r = eventBlock("x", 3, 1)
        contextSetInfo("r", tostring(r))
        local e, p = eventWait()
        contextSetInfo("e", e .. p)
        local v = eventBlock("x", 3, 1)
        contextSetInfo("v", tostring(v))
        eventWaitFor("never")
    )");
    contextExecute();
    post("a", "1"); /* queued: the context is blocked on hold */
    post("hold", "");
    contextExecute();
    EXPECT_EQ(info("any", "r"), "-1"); /* refused while an event is pending */
    EXPECT_EQ(info("any", "e"), "a1");
    // Because a was already fetched, the second eventBlock finds nothing pending. The context is
    // then in WAITING state rather than BLOCKED, while eventDisplay still shows the block on x.
    EXPECT_EQ(c->state, CONTEXT_WAITING);
    EXPECT_STREQ(eventDisplay(c), "B:x");
    post("a", "2"); /* another event of interest ends the block and is also queued */
    EXPECT_EQ(c->pendingCount, 1);
    contextExecute();
    // The block returns the parameter of the event that ended it, 2, while that event stays in the
    // queue for a later eventWait.
    EXPECT_EQ(info("any", "v"), "2");
}

TEST_F(Scripts, FatalErrorStopsExecution)
{
    start("never-run", "contextSetInfo('ran', 'yes')\n");
    // After the fatal flag nothing counts as runnable and contextExecute runs nothing, so the
    // freshly created script never starts.
    contextSetFatalError();
    EXPECT_EQ(contextAnyRunnable(), 0);
    EXPECT_EQ(contextExecute(), 0);
    EXPECT_EQ(info("never-run", "ran"), "<nil>");
}

TEST_F(Scripts, YieldingContextsAlternate)
{
    const char *body = R"(
        local me = ...
        for i = 1, 3 do
            trace = (trace or "") .. me .. i .. " "
            coroutine.yield()
        end
        eventWaitFor("never")
    )";
    script("alt", body);
    char *a[] = {(char *)"alt", (char *)"a"};
    char *b[] = {(char *)"alt", (char *)"b"};
    contextCreate("alt", 2, a);
    contextCreate("alt", 2, b);
    // Each context is resumed four times: its start, then three returns from coroutine.yield, the
    // last of which runs into eventWaitFor. Two contexts give 8. The shared global trace shows a
    // and b alternating after every yield.
    EXPECT_EQ(contextExecute(), 8);
    EXPECT_EQ(global("trace"), "a1 b1 a2 b2 a3 b3 ");
    EXPECT_FALSE(contextAnyRunnable());
    EXPECT_TRUE(contextAnyWaiting());
}

TEST_F(Scripts, HandlersAreDispatchedByTaskState)
{
    context *c = start("fsm", R"(
        trace = ""
        contextTaskStateAdd("idle")
        contextTaskStateAdd("busy")
        eventHandler("ping", "idle", function(e, p)
            trace = trace .. "idle:" .. p .. " "
            contextTaskStateSet("busy")
        end)
        eventHandler("ping", "busy", function(e, p)
            trace = trace .. "busy:" .. p .. " "
            contextTaskStateSet("IDLE")
        end)
        eventHandler("slow", "", function(e, p)
            local v = eventWaitFor("inner")
            trace = trace .. "slow:" .. v .. " "
        end)
        eventHandler("ping", "nosuch", function() end)
        contextTaskStateSet("idle")
        while true do
            local e, p = eventWait()
            eventDispatch(e, p)
            contextSetInfo("state", contextTaskStateGetName() .. "/" .. contextTaskStateGet())
        end
    )");
    contextExecute();
    // Registering a handler for an unknown state is warned about. The script goes on and the other
    // handlers still dispatch.
    EXPECT_TRUE(log.has("WARN eventHandler register failed - unknown state nosuch"));
    for (const char *p : {"1", "2", "3"})
        post("ping", p);
    // The three pings queue while the script is waiting, and one execution drains them in order.
    // The busy handler's "IDLE" matches the state added as idle, since names are matched ignoring
    // case.
    contextExecute();
    EXPECT_EQ(global("trace"), "idle:1 busy:2 idle:3 ");
    // State 0 exists before any add, with an empty name, so idle is 1 and busy 2. After idle:1,
    // busy:2 and idle:3, the state is busy.
    EXPECT_EQ(info("fsm", "state"), "busy/2");

    /* A handler that blocks is continued later; the loop then goes on. */
    post("slow", "");
    // The slow handler, registered with an empty state name, is still dispatched while the state
    // is busy. Its eventWaitFor blocks the whole context in the middle of eventDispatch.
    contextExecute();
    EXPECT_EQ(c->state, CONTEXT_BLOCKED);
    post("inner", "z");
    contextExecute();
    EXPECT_EQ(global("trace"), "idle:1 busy:2 idle:3 slow:z ");
    // Once the handler returns, the loop records the state and waits again.
    EXPECT_EQ(c->state, CONTEXT_WAITING);

}

TEST_F(Scripts, MissingHandlerIsAnError)
{
    start("nohandler", R"(
        contextTaskStateAdd("only")
        eventHandler("ping", "only", function() trace = "ran" end)
        local e, p = eventWait()
        eventDispatch(e, p)
        contextSetInfo("after", "yes")
        eventWaitFor("never")
    )");
    contextExecute();
    post("ping", "1");
    contextExecute();
    // The context never left state 0, and only state only has a handler, so dispatch logs an error
    // and returns to the script instead of failing it.
    EXPECT_TRUE(log.has("ERR  eventDispatch: No handler for event ping in state 0/"));
    EXPECT_EQ(info("nohandler", "after"), "yes");
    EXPECT_EQ(global("trace"), "<nil>");
}

TEST_F(Scripts, TaskStatesAreLimitedTo32AndMatchedIgnoringCase)
{
    start("states", R"(
        for i = 1, 31 do assert(contextTaskStateAdd("s" .. i) == 0) end
        contextSetInfo("r", tostring(contextTaskStateAdd("extra")))
        contextSetInfo("find", tostring(contextTaskStateFind("S5")))
        contextSetInfo("missing", tostring(contextTaskStateFind("nope")))
        contextTaskStateSet("nope")
        contextTaskStateSet("s31")
        contextSetInfo("now", contextTaskStateGetName())
        eventWaitFor("never")
    )");
    contextExecute();
    // With state 0 already present, the 31 adds reach the limit of 32, so the next add returns -1.
    EXPECT_EQ(info("states", "r"), "-1");
    // S5 finds s5, number 5, because lookup ignores case.
    EXPECT_EQ(info("states", "find"), "5");
    EXPECT_EQ(info("states", "missing"), "-1");
    // Setting the unknown state only warns and keeps the current state. The later set to s31 takes
    // effect.
    EXPECT_EQ(info("states", "now"), "s31");
    EXPECT_TRUE(log.has("ERR  Can't create new state extra - already at maximum"));
    EXPECT_TRUE(log.has("WARN Can't set state to nope"));
}

TEST_F(Scripts, SyntaxErrorAndMissingFileGiveFailedUnlistedContexts)
{
    script("bad", "local x = 1\nlocal y = = 2\n");
    char *argv[] = {(char *)"bad"};
    // A load failure still returns a context. It is marked FAILED, kept off the lists, and carries
    // the error line taken from the syntax message.
    context *bad = contextCreate("bad", 1, argv);
    EXPECT_EQ(bad->state, CONTEXT_FAILED);
    EXPECT_FALSE(listIsMember(bad));
    EXPECT_EQ(bad->lastErrorLine, 2);
    EXPECT_TRUE(log.has("ERR  bad: syntax error"));
    EXPECT_TRUE(log.has("bad.lua:2:"));

    // A missing file is also a load error. The code from luaL_loadfile is logged along with a
    // readable reason.
    context *missing = contextCreate("nofile", 1, argv);
    EXPECT_EQ(missing->state, CONTEXT_FAILED);
    EXPECT_FALSE(listIsMember(missing));
    EXPECT_TRUE(log.has("ERR  contextCreate received error 7 from lua loadfile"));
    EXPECT_TRUE(log.has("ERR  nofile: file does not exist"));
    // Neither failed context is on a list, so there is nothing to execute.
    EXPECT_EQ(contextExecute(), 0);
}

TEST_F(Scripts, RuntimeErrorsAreLoggedWithTheLineAndParkTheContext)
{
    struct {
        const char *name;
        const char *text;
        int line;
    } cases[] = {
        {"nilindex", "eventFilter('x')\nlocal t = nil\nlocal y = t.field\n", 3},
        {"raise", "eventFilter('x')\nerror('stop here')\n", 2},
        {"inhandler",
         "eventHandler('h', '', function(e, p)\n  local n = nil\n  return n + 1\nend)\nlocal e, p = eventWait()\n"
         "eventDispatch(e, p)\n",
         3},
    };
    for (auto &c : cases) {
        context *ctx = start(c.name, c.text);
        contextExecute();
        // This case fails only when its handler runs, which needs a posted h and a second
        // execution.
        if (std::string(c.name) == "inhandler") {
            post("h", "");
            contextExecute();
        }
        EXPECT_EQ(ctx->state, CONTEXT_FAILED) << c.name;
        EXPECT_TRUE(log.has(std::string("ERR  ") + c.name + ": runtime error at line " + std::to_string(c.line)))
            << c.name << "\n"
            << log.text();
        EXPECT_TRUE(log.has(std::string(c.name) + ".lua:" + std::to_string(c.line) + ":")) << c.name;
        EXPECT_EQ(ctx->lastErrorLine, c.line);
        // contextGetLuaInfo reports the same error line through its out parameter.
        int line = -1;
        const char *kind = nullptr;
        contextGetLuaInfo(ctx, &line, &kind);
        EXPECT_EQ(line, c.line) << c.name;
        /* Parked on the waiting list without interests or pending events. */
        EXPECT_EQ(listCount(&ctx->interests), 0);
        EXPECT_EQ(ctx->pendingCount, 0);
        // The failed context is expected on the waiting list. contextGetNextWaiting walks that
        // list, starting from nullptr.
        bool parked = false;
        for (context *w = contextGetNextWaiting(nullptr); w; w = contextGetNextWaiting(w))
            parked = parked || w == ctx;
        EXPECT_TRUE(parked) << c.name;
    }
    // Although the failed scripts used x and h, the statistics query finds no record: it returns 0
    // and writes only index=0.
    int reply = stringAlloc(0);
    EXPECT_EQ(eventStatsQuery(0, reply), 0);
    EXPECT_STREQ(stringText(reply), "index=0");
    stringFree(reply);
}

TEST_F(Scripts, FinishedContextsAreDestroyedAndYoungerCoroutinesMoveDown)
{
    context *a = start("a", "eventWaitFor('never')\n");
    context *quick = start("quick", "contextSetInfo('k', 'v')\n");
    context *c = start("c", "local e = eventWaitFor('go')\ncontextSetInfo('got', e)\neventWaitFor('never')\n");
    // Each context's coroutine occupies one slot on the main thread's stack, in creation order
    // starting at 1.
    lua_State *main = contextMainThread();
    ASSERT_EQ(lua_gettop(main), 3);
    EXPECT_EQ(a->stackSlot, 1);
    EXPECT_EQ(c->stackSlot, 3);
    int quickId = quick->id;
    // a and c run to their waits and quick runs to its end: three resumes.
    EXPECT_EQ(contextExecute(), 3);
    /* quick finished and was destroyed: c moved down into its place. */
    EXPECT_EQ(lua_gettop(main), 2);
    EXPECT_EQ(c->stackSlot, 2);
    EXPECT_EQ(contextAtSlot(2), c);
    EXPECT_EQ(contextAtSlot(3), nullptr);
    EXPECT_EQ(lua_tothread(main, 2), c->L);
    // A full collection after the move. c is still resumed below, so its coroutine stays
    // referenced.
    lua_gc(L, LUA_GCCOLLECT, 0);
    post("go", "now");
    contextExecute();
    EXPECT_EQ(info("c", "got"), "now");
    context *d = start("d", "eventWaitFor('never')\n");
    // Ids keep counting up. c followed quick, so d gets quickId + 2; the destroyed quick's id is
    // not given out again.
    EXPECT_EQ(d->id, quickId + 2);
    // The new coroutine takes the next slot at the top, which is 3.
    EXPECT_EQ(d->stackSlot, 3);

    /* Destroying the oldest shifts both others. */
    contextDestroy(a);
    EXPECT_EQ(c->stackSlot, 1);
    EXPECT_EQ(d->stackSlot, 2);
    EXPECT_EQ(contextAtSlot(1), c);
    EXPECT_EQ(lua_gettop(main), 2);
}

TEST_F(Scripts, InformationRecordsAndNames)
{
    start("w", R"(
        contextSetName("dup")
        contextSetInfo("k", "waiting")
        contextSetInfo("K", "waiting2")
        contextSetInfo("mine", tostring(contextGetInfo("dup", "k")))
        eventWaitFor("never")
    )");
    contextExecute();
    context *r = start("r", "eventWaitFor('never')\n");
    snprintf(r->name, sizeof r->name, "dup");
    arrayPut(r->info, "k", "runnable");
    // w set k and then K, and the lookup returns waiting2, so info keys match ignoring case. The
    // lookup by name dup returns w's record, not the value written into r.
    EXPECT_EQ(info("dup", "k"), "waiting2");
    // w's own contextGetInfo on its own name found the same record.
    EXPECT_EQ(info("dup", "mine"), "waiting2");
    EXPECT_EQ(info("nobody", "k"), "<nil>");
    // A 300-character name is cut to 255 characters, as the name found on the waiting list shows.
    // The info lookup returns nil only because namer never set key x.
    std::string longName(300, 'n');
    start("namer", "contextSetName('" + longName + "')\neventWaitFor('never')\n");
    contextExecute();
    EXPECT_EQ(info(std::string(255, 'n'), "x"), "<nil>");
    bool found = false;
    for (context *w = contextGetNextWaiting(nullptr); w; w = contextGetNextWaiting(w))
        found = found || std::string(w->name) == std::string(255, 'n');
    EXPECT_TRUE(found);
}

TEST_F(Scripts, EventStatisticsAndDisplay)
{
    context *a = start("ea", R"(
        eventFilter("one")
        eventFilter("two")
        eventWait()
    )");
    start("eb", R"(
        eventFilter("two")
        eventWait()
    )");
    contextExecute();
    // Event numbers come from the hash. The expected first record is the one for the lower number.
    int one = hashCheck(eventHash(), "one");
    int two = hashCheck(eventHash(), "two");
    ASSERT_GE(one, 0);
    ASSERT_GE(two, 0);
    int reply = stringAlloc(0);
    std::vector<std::string> recs;
    int index = 0;
    // eventStatsQuery returns the index to pass next, or 0 when there are no more records; in that
    // case reply is left as index=0.
    while ((index = eventStatsQuery(index, reply)) != 0)
        recs.push_back(stringText(reply));
    EXPECT_STREQ(stringText(reply), "index=0");
    ASSERT_EQ(recs.size(), 2u);
    // A record's index is its event number plus one. Each interested context adds inN and blkN
    // fields, numbered from 0.
    int lo = one < two ? one : two;
    std::string loRec = lo == one ? "index=" + std::to_string(one + 1) + ",event=" + std::to_string(one) +
                                        ",name=one,in0=ea,blk0=No"
                                  : "index=" + std::to_string(two + 1) + ",event=" + std::to_string(two) +
                                        ",name=two,in0=ea,blk0=No,in1=eb,blk1=No";
    EXPECT_EQ(recs[0], loRec);
    stringFree(reply);

    // Interests are shown separated by ';'.
    EXPECT_STREQ(eventDisplay(a), "one;two");
    start("many", R"(
        for _, n in ipairs({"a", "b", "c", "d", "e", "f"}) do eventFilter(n) end
        eventFilter("a")
        eventWait()
    )");
    contextExecute();
    context *many = nullptr;
    for (context *w = contextGetNextWaiting(nullptr); w; w = contextGetNextWaiting(w))
        if (std::string(w->name) == "many")
            many = w;
    ASSERT_NE(many, nullptr);
    // At most five names are shown, then '...'. The repeated filter on a adds no second interest,
    // so the count stays 6.
    EXPECT_STREQ(eventDisplay(many), "a;b;c;d;e;...");
    EXPECT_EQ(listCount(&many->interests), 6);
}

TEST_F(Scripts, PostsToNobodyAndUniqueNames)
{
    EXPECT_EQ(post("nobody", "x"), 0);
    EXPECT_TRUE(log.has("WARN event nobody (-1) ignored (fix this!)"));
    std::string first = eventCreateUnique();
    eventRegister("event-999999");
    std::string second = eventCreateUnique();
    // A unique name is event- followed by a number, read from offset 6. Registering event-999999
    // in between does not stop the next unique name from taking the next number.
    int n1 = atoi(first.c_str() + 6), n2 = atoi(second.c_str() + 6);
    EXPECT_EQ(first.rfind("event-", 0), 0u);
    EXPECT_EQ(n2, n1 + 1);
    EXPECT_EQ(hashCheck(eventHash(), first.c_str()), -1); /* not registered */
}

TEST_F(Scripts, EventTimerPostsItsParametersOnce)
{
    rt::FakeClock clock;
    start("timed", R"(
        eventFilter("t1")
        local e, p = eventWait()
        contextSetInfo("got", e .. ":" .. p)
        e, p = eventWait()
        contextSetInfo("again", e .. ":" .. p)
    )");
    contextExecute();
    // The test expects this timer to fire once. After two fake seconds one tick delivers t1 with
    // a=1; five more seconds deliver nothing.
    ASSERT_NE(timerEvent("t1", "a=1", 1, 0), nullptr);
    clock.advanceSec(2);
    timerTick();
    contextExecute();
    EXPECT_EQ(info("timed", "got"), "t1:a=1");
    clock.advanceSec(5);
    timerTick();
    contextExecute();
    EXPECT_EQ(info("timed", "again"), "<nil>");
    // The fired timer no longer exists, so stopping it by name only warns.
    timerStopByName("t1");
    EXPECT_TRUE(log.has("WARN Can't find timer t1 to stop"));
}

TEST_F(Scripts, ScriptFunctionsOutsideAContextRaiseErrors)
{
    // Called outside any context, a script function raises a Lua error that luaL_dostring returns,
    // rather than ending the process.
    EXPECT_NE(luaL_dostring(L, "eventWait()"), 0);
    EXPECT_NE(std::string(lua_tostring(L, -1)).find("not called from a script context"), std::string::npos);
    lua_pop(L, 1);
    // Inside a context, dispatching an unregistered name is logged rather than fatal, unlike the
    // direct C call in the death test.
    start("disp", "eventDispatch('unregistered-name', '')\n");
    contextExecute();
    EXPECT_TRUE(log.has("is not registered"));
}

TEST_F(Scripts, ScriptDirectoryFromTheConfiguration)
{
    std::string dir = root.path() + "/elsewhere";
    mkdir(dir.c_str(), 0755);
    tt::writeFile(dir + "/moved.lua", "contextSetInfo('here', 'yes')\neventWaitFor('never')\n");
    // The configuration is read before contextCreate and closed after it, so scriptDir is in force
    // while the script is loaded from the other folder.
    root.writeConfig("scriptDir=" + dir + "\n");
    configReadFile();
    char *argv[] = {(char *)"moved"};
    context *c = contextCreate("moved", 1, argv);
    configCloseFile();
    EXPECT_EQ(c->state, CONTEXT_RUNNABLE);
    contextExecute();
    EXPECT_EQ(info("moved", "here"), "yes");
}

using ScriptDeath = rt::ScriptTest;

TEST_F(ScriptDeath, FatalAssertions)
{
    // Each call is made with no current context, or with a name that was never registered. Each is
    // expected to end the process with exit code 1.
    EXPECT_EXIT(eventFetch(nullptr), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(contextTaskStateGet(), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(eventWait(), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(eventDispatch("never-registered", ""), ::testing::ExitedWithCode(1), "");
}

} // namespace
