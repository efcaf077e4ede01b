/* The host in-process: plug-in loading and stepping, scripts woken by traps,
 * timers, workers and posts, and the operator answers. */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host/gwrun.h"
#include "runtime/tessald.h"
#include "tests/common/testutil.h"

namespace {

using namespace std::chrono_literals;

class HostLoop : public ::testing::Test {
protected:
    static void SetUpTestSuite() { memInit(); }

    void SetUp() override
    {
        // Each test gets a fresh temporary root, so scripts and files written at absolute paths
        // land in it.
        root_ = std::make_unique<tt::TempRoot>();
        ASSERT_EQ(gwrunInit(), 0);
        gwrunSetPluginDir(tt::pluginDir().c_str());
        reply_ = stringAlloc(64);
    }
    void TearDown() override
    {
        stringFree(reply_);
        gwrunShutdown();
        root_.reset();
    }

    void script(const std::string &name, const std::string &text)
    {
        tt::writeFile(root_->at("/usr/share/tessald/scripts/" + name + ".lua"), text);
    }
    int start(const std::string &name, std::vector<const char *> args = {})
    {
        // The script name is put first, as argument 0.
        args.insert(args.begin(), name.c_str());
        return gwrunStartScript(name.c_str(), (int)args.size(), args.data());
    }
    bool runUntil(const std::function<bool()> &cond, std::chrono::milliseconds deadline = 5s)
    {
        // Each poll runs one loop pass that may sleep up to 20000 µs, so no pause is added between
        // polls.
        return tt::waitFor(
            [&] {
                gwrunRunOnce(20000);
                return cond();
            },
            deadline, 0ms);
    }
    std::string lua(const std::string &line, int *rc = nullptr)
    {
        int r = gwrunLuaCommand(line.c_str(), reply_);
        if (rc)
            *rc = r;
        return stringText(reply_);
    }
    // The tests treat an empty value as not yet written.
    std::string tag(const char *name) { return rtdbGetRequest(name); }

    std::unique_ptr<tt::TempRoot> root_;
    int reply_ = -1;
};

TEST_F(HostLoop, PluginsLoadInOrderAndBadOnesAreSkipped)
{
    EXPECT_EQ(gwrunLoadPlugin("nosuch", nullptr, nullptr), -1);
    EXPECT_EQ(gwrunLoadPlugin("hostnoinit", nullptr, nullptr), -1);
    /* calls a function of hosttest, which is not loaded yet */
    EXPECT_EQ(gwrunLoadPlugin("hosttestcaller", nullptr, nullptr), -1);
    EXPECT_EQ(gwrunPluginCount(), 0);
    ASSERT_EQ(gwrunLoadPlugin("bitwise", nullptr, nullptr), 0);
    ASSERT_EQ(gwrunLoadPlugin("hosttest", "pollInterval=1000", nullptr), 0);
    // Once hosttest is loaded, hosttestcaller loads, so plug-ins resolve against those loaded
    // before them.
    ASSERT_EQ(gwrunLoadPlugin("hosttestcaller", "name=caller", nullptr), 0);
    /* one instance per process */
    EXPECT_EQ(gwrunLoadPlugin((tt::pluginDir() + "/bitwise.so").c_str(), nullptr, nullptr), -1);
    // Of the six load attempts, only the three that succeeded are counted.
    EXPECT_EQ(gwrunPluginCount(), 3);
    EXPECT_EQ(lua("htcValue()"), "4242");
    /* a plug-in with moduleStep is stepped at its interval */
    EXPECT_TRUE(runUntil([&] { return std::stoi(lua("htSteps()")) >= 5; }));
}

TEST_F(HostLoop, BitwiseOperations)
{
    ASSERT_EQ(gwrunLoadPlugin("bitwise", nullptr, nullptr), 0);
    // Shifts take the count modulo 32 (33 acts as 1, 32 as 0) and shift right arithmetically.
    // Results are signed 32-bit, so 1 << 31 is -2147483648 and 4294967296 + 5 wraps to 5. The
    // AsSigned forms reinterpret the low 16 or 8 bits, so 200 becomes 200 - 256 = -56.
    struct {
        const char *expr;
        const char *want;
    } cases[] = {
        {"binRight(-16, 2)", "-4"},
        {"binRight(8, 33)", "4"},
        {"binLeft(1, 31)", "-2147483648"},
        {"binLeft(1, 32)", "1"},
        {"binNeg(0)", "-1"},
        {"binAsSignedShort(65535)", "-1"},
        {"binAsSignedByte(200)", "-56"},
        {"binAsSignedByte(-1)", "-1"},
        {"binAnd(4294967295, 255)", "255"},
        {"binOr(0x0F, 0xF0)", "255"},
        {"binXor(-1, 1)", "-2"},
        {"binOr(4294967296 + 5, 0)", "5"},
        {"binRight(-1, 31)", "-1"},
        {"binAsSignedShort(32768)", "-32768"},
    };
    for (auto &c : cases) {
        int rc = -1;
        EXPECT_EQ(lua(c.expr, &rc), c.want) << c.expr;
        EXPECT_EQ(rc, 0);
    }
    int rc = 0;
    // A non-number argument answers with Lua's argument error and rc -1.
    EXPECT_NE(lua("binAnd('x', 1)", &rc).find("bad argument #1"), std::string::npos);
    EXPECT_EQ(rc, -1);
}

TEST_F(HostLoop, ScriptsBlockAndAreWokenByWorkersTrapsTimersAndPosts)
{
    ASSERT_EQ(gwrunLoadPlugin("hosttest", nullptr, nullptr), 0);
    // htWork(21) answers 42 while htWork(-5) fails; w2 is written after w1, so waiting for w2
    // covers both.
    script("work", "rtdbSet('w1', htWork(21))\nrtdbSet('w2', htWork(-5))\n");
    script("trapwait", "rtdbTrap('door', 'doorEvent')\nrtdbSet('seen', eventWaitFor('doorEvent'))\n");
    script("timer", "timerEvent('t1', 0.05, 'fired')\nrtdbSet('timer', eventWaitFor('t1'))\n");
    // The script reads its first vararg, which the expected 'arg1' shows is the first argument
    // after the name.
    script("filter", "local a = ...\neventFilter('go')\nlocal e, p = eventWait()\nrtdbSet('went', a..':'..e..':'..p)\n");
    for (const char *s : {"work", "trapwait", "timer"})
        EXPECT_GE(start(s), 0) << s;
    EXPECT_GE(start("filter", {"arg1"}), 0);

    // Results appear only as loop passes run, so each one is awaited with runUntil.
    EXPECT_TRUE(runUntil([&] { return tag("w2") != ""; }));
    EXPECT_EQ(tag("w1"), "42");
    EXPECT_EQ(tag("w2"), "-1"); /* a failed task still resumes the script */
    EXPECT_TRUE(runUntil([&] { return tag("timer") != ""; }));
    EXPECT_EQ(tag("timer"), "fired");

    /* a write from another thread: the trap runs on the main loop */
    std::thread writer([] { rtdbSetRequest("door", "open", 0); });
    writer.join();
    EXPECT_TRUE(runUntil([&] { return tag("seen") != ""; }));
    EXPECT_EQ(tag("seen"), "open");

    eventPost("go", "now", 0);
    EXPECT_TRUE(runUntil([&] { return tag("went") != ""; }));
    EXPECT_EQ(tag("went"), "arg1:go:now");
}

TEST_F(HostLoop, RequestReplyAndHandlersBetweenScripts)
{
    script("server", "eventFilter('calc')\nlocal e, p = eventWait()\neventReply('calc', p .. '!')\n");
    script("client", "rtdbSet('answer', eventRequest('calc', 'x'))\n");
    script("handler", "eventHandler('h', '', function(e, p) rtdbSet('handled', e .. '=' .. p) end)\n"
                      "local e, p = eventWait()\neventDispatch(e, p)\n");
    ASSERT_GE(start("server"), 0);
    ASSERT_GE(start("handler"), 0);
    // A few passes let server and handler reach their waits before the client sends its request.
    for (int i = 0; i < 3; i++)
        gwrunRunOnce(0);
    ASSERT_GE(start("client"), 0);
    EXPECT_TRUE(runUntil([&] { return tag("answer") != ""; }));
    EXPECT_EQ(tag("answer"), "x!");
    // eventDispatch in the handler script runs the function registered for h with the posted
    // payload, giving 'h=42'.
    eventPost("h", "42", 0);
    EXPECT_TRUE(runUntil([&] { return tag("handled") != ""; }));
    EXPECT_EQ(tag("handled"), "h=42");
}

TEST_F(HostLoop, PeriodicTimersAndContextFunctions)
{
    script("periodic", "timerPeriodic('p', 0.02, 'tick')\n"
                       "eventFilter('p')\n"
                       "local n, last = 0, nil\n"
                       "while n < 3 do local e, p = eventWait(); n = n + 1; last = p end\n"
                       "timerStop('p')\n"
                       "gwlog(6, 'periodic done')\n"
                       "rtdbSet('periodic', n .. ':' .. last .. ':' .. contextGetName() .. ':' .. contextGetId())\n");
    int id = start("periodic");
    ASSERT_GE(id, 0);
    EXPECT_TRUE(runUntil([&] { return tag("periodic") != ""; }));
    // n is 3 and last is the tick payload; contextGetId matches the id that start returned.
    EXPECT_EQ(tag("periodic"), "3:tick:periodic:" + std::to_string(id));
    gwrunStatsAnswer("stat=timers,index=0", reply_);
    EXPECT_STREQ(stringText(reply_), "index=0"); /* stopped */
    int rc = 0;
    // A zero period is rejected with an error.
    EXPECT_NE(lua("timerPeriodic('q', 0)", &rc).find("period must be positive"), std::string::npos);
}

TEST_F(HostLoop, PluginServicesFromScripts)
{
    ASSERT_EQ(gwrunLoadPlugin("hosttest", nullptr, nullptr), 0);
    EXPECT_EQ(lua("htTrap('in') >= 0"), "true");
    // The trap set by htTrap copies 'in' to 'in_copy' before the next command reads it.
    lua("rtdbSet('in', 'abc')");
    EXPECT_EQ(lua("rtdbGet('in_copy')"), "abc");
    EXPECT_EQ(lua("htTrapCount()"), "1");
    EXPECT_EQ(lua("htSensor('temp', '20.5')"), "true");
    // Reporting nil still succeeds, keeps the last value 20.5 and sets rtdbInfo's third result.
    EXPECT_EQ(lua("htSensor('temp', nil)"), "true");
    EXPECT_EQ(lua("select(3, rtdbInfo('temp'))"), "true");
    EXPECT_EQ(lua("rtdbGet('temp')"), "20.5");
    // With size 3, the FIFO keeps the last three of five values.
    EXPECT_EQ(lua("htFifo(3, 1, 2, 3, 4, 5)"), "3;4;5");
    // The %2C escape survives the round trip, and an invalid escape such as %zz yields nil.
    EXPECT_EQ(lua("htParams('value=1%2C5,topic=a.b')"), "value=1%2C5,topic=a.b");
    EXPECT_EQ(lua("htParams('bad=%zz')"), "nil");

    EXPECT_EQ(lua("htSampleStart(2)"), "true");
    EXPECT_TRUE(runUntil([&] { return std::stoi(lua("htSamples()")) >= 5; }));
    EXPECT_GE(std::stoi(lua("htSampleStop()")), 5);
}

TEST_F(HostLoop, FailingScriptsDoNotStopTheHost)
{
    script("fail", "rtdbSet('before', '1')\nerror('boom')\n");
    script("syntax", "this is not lua\n");
    script("ok", "eventWaitFor('never')\n");
    EXPECT_GE(start("fail"), 0);
    // A syntax error or a missing file fails at start, so those names never get a context.
    EXPECT_EQ(start("syntax"), -1);
    EXPECT_EQ(start("missing"), -1);
    EXPECT_GE(start("ok"), 0);
    EXPECT_TRUE(runUntil([&] { return tag("before") == "1"; }));
    for (int i = 0; i < 5; i++)
        gwrunRunOnce(0);

    std::map<std::string, std::string> byName;
    int index = 0;
    for (;;) {
        std::string payload = "index=" + std::to_string(index);
        // Each answer's index is the next one to ask for; a non-zero return ends the walk and
        // leaves 'index=0' in the reply.
        if (gwrunContextAnswer(payload.c_str(), reply_) != 0)
            break;
        std::string rec = stringText(reply_);
        char name[256], next[16];
        paramGetString(rec.c_str(), "name", name, sizeof name);
        paramGetString(rec.c_str(), "index", next, sizeof next);
        EXPECT_EQ(std::stoi(next), index + 1);
        for (const char *key : {"id=", "cstate=", "function=", "line=", "events="})
            EXPECT_NE(rec.find(key), std::string::npos) << rec;
        byName[name] = rec;
        index++;
    }
    EXPECT_EQ(index, 2); /* fail (parked) and ok; the unloadable ones are unlisted */
    EXPECT_NE(byName["fail"].find("cstate=failed"), std::string::npos) << byName["fail"];
    EXPECT_NE(byName["ok"].find("cstate=block"), std::string::npos) << byName["ok"];
    EXPECT_NE(byName["ok"].find("events=B:never"), std::string::npos) << byName["ok"];
    EXPECT_STREQ(stringText(reply_), "index=0");

    /* still serving */
    rtdbSetRequest("after", "2", 0);
    EXPECT_EQ(lua("rtdbGet('after')"), "2");
}

TEST_F(HostLoop, LuaCommandsAnswerOutputOrError)
{
    // print output is joined with a literal backslash-n, an expression answers its value, and a
    // statement answers nothing. Errors come back with a 'lua:1:' prefix and rc -1.
    struct {
        const char *line;
        const char *want;
        int rc;
    } cases[] = {
        {"print('a'); print('b')", "a\\nb", 0},
        {"1+1", "2", 0},
        {"x = 5", "", 0},
        {"x", "5", 0},
        {"print(nil, true)", "nil\ttrue", 0},
        {"gwlogLevelSet('DBUG')", "7", 0},
        {"gwlogLevelSet('WARNING')", "4", 0},
        {"1+2 \n", "3", 0},
        {"error('bad')", "lua:1: bad", -1},
        {"eventWait()", "lua:1: not called from a script context", -1},
        {"contextGetName()", "lua:1: not in a script context", -1},
        {"return (", nullptr, -1},
    };
    for (auto &c : cases) {
        int rc = 99;
        std::string got = lua(c.line, &rc);
        if (c.want)
            EXPECT_EQ(got, c.want) << c.line;
        else
            EXPECT_FALSE(got.empty());
        EXPECT_EQ(rc, c.rc) << c.line;
    }
    /* print is restored for scripts */
    EXPECT_EQ(lua("print == nil"), "false");
}

TEST_F(HostLoop, EndlessLuaCommandIsStopped)
{
    int rc = 0;
    // A command running past 5 s is stopped with this text and rc -1.
    EXPECT_EQ(lua("while true do end", &rc), "command took longer than 5 s, stopped");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(lua("1"), "1"); /* the hook is gone */
}

// Counts down the records still to give; reset by the request for index 0.
int rulesLeft = 0;
// Rule statistics query set by the test: index 0 starts a two-record walk, and each record names
// index + 1 as the next. Once both are given, the reply is empty with return 0, which the answer
// reports as 'index=0'.
int fakeRules(int index, int reply)
{
    if (index == 0)
        rulesLeft = 2;
    if (rulesLeft == 0) {
        stringCopy(reply, "");
        return 0;
    }
    rulesLeft--;
    stringPrintf(reply, "index=%d,type=add,ix=%d,id=n%d,input1=,input2=,output=n%d,value=", index + 1, index, index,
                 index);
    return 1;
}

TEST_F(HostLoop, StatisticsAnswers)
{
    // With only this tag written, the tags pool reports one element.
    rtdbSetRequest("one", "1", 0);
    auto ask = [&](const char *payload) {
        gwrunStatsAnswer(payload, reply_);
        return std::string(stringText(reply_));
    };
    EXPECT_EQ(ask("stat=bogus,index=0"), "index=0,unknown stat");
    EXPECT_EQ(ask("stat=rules,index=0"), "index=0");
    EXPECT_EQ(ask("stat=listpools,index=0"), "index=1,list=tags,elements=1");
    /* the last pool carries index 0 */
    std::string rec;
    int index = 0, rows = 0;
    do {
        rec = ask(("stat=listpools,index=" + std::to_string(index)).c_str());
        paramGetNumber(rec.c_str(), "index", &index);
        rows++;
    } while (index != 0 && rows < 20);
    // Six pools are walked, and the last, 'waiting', carries index 0; the 20-row guard stops a
    // walk that never ends.
    EXPECT_EQ(rows, 6);
    EXPECT_NE(rec.find("list=waiting"), std::string::npos);

    gwrunSetRuleStatsQuery(fakeRules);
    EXPECT_EQ(ask("stat=rules,index=0"), "index=1,type=add,ix=0,id=n0,input1=,input2=,output=n0,value=");
    EXPECT_EQ(ask("stat=rules,index=1").substr(0, 8), "index=2,");
    // After two records the query gives nothing, and the answer ends the walk with index 0.
    EXPECT_EQ(ask("stat=rules,index=2"), "index=0");
    // Clearing the query returns rules to the empty answer.
    gwrunSetRuleStatsQuery(nullptr);

    EXPECT_EQ(ask("stat=mem,index=1").substr(0, 14), "index=1,alloch");
    for (const char *kind : {"memhandles", "memblocks", "timers", "stats", "events"}) {
        std::string r = ask((std::string("stat=") + kind + ",index=0").c_str());
        EXPECT_EQ(r.substr(0, 6), "index=") << kind << ": " << r;
    }
}

TEST_F(HostLoop, MainLoopSleepsUntilWokenOrDue)
{
    /* nothing to do: the pass sleeps for its bound */
    auto t0 = std::chrono::steady_clock::now();
    gwrunRunOnce(200000);
    // The bound is in microseconds: 200000 is 200 ms, checked with a 50 ms margin.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);

    /* a write from another thread ends the sleep at once */
    int calls = 0;
    // The trap callback counts calls through its data pointer.
    rtdbTrapSet(
        "wake", [](const char *, void *d) { ++*static_cast<int *>(d); return 0; }, &calls);
    std::thread writer([] {
        std::this_thread::sleep_for(50ms);
        rtdbSetRequest("wake", "1", 0);
    });
    t0 = std::chrono::steady_clock::now();
    // The write after 50 ms ends a pass bounded at 5 s in well under 3 s.
    gwrunRunOnce(5000000);
    auto took = std::chrono::steady_clock::now() - t0;
    writer.join();
    // A zero-bound pass after the join handles anything the write left queued, before the call
    // count is checked.
    gwrunRunOnce(0);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(calls, 1);

    /* a stop request from another thread wakes it too */
    std::thread stopper([] {
        std::this_thread::sleep_for(50ms);
        gwrunRequestStop();
    });
    t0 = std::chrono::steady_clock::now();
    // Returns well within 3 s once the stop requested from the other thread is seen, far below its
    // 5 s bound.
    gwrunRun(nullptr, 5000000);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_EQ(gwrunStopRequested(), 1);
}

} // namespace
