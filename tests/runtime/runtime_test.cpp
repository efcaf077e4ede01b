/*
 * Tests the runtime module: callbacks that are woken and executed, per-window statistics, sleeping
 * and cross-thread wakeups, busy-time accounting, load averages and condition waits. Tests that
 * depend on time install rt::FakeClock, so rollWindow can move the statistics window on by exactly
 * RUNTIME_WINDOW_USEC. Statistics are read back through runtimeStatsQuery as comma-separated
 * key=value records. record() parses such a record into a map, and statsOf() picks one out by
 * profile name.
 */
#include "tests/runtime/rtutil.h"

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono;

// Splits "k1=v1,k2=v2" into a map. For example, "index=1,name=x" gives index→1 and name→x. An item
// without '=' maps its whole text to an empty value, a later duplicate key overwrites the earlier
// one, and empty text gives an empty map.
std::map<std::string, std::string> record(const std::string &text)
{
    std::map<std::string, std::string> m;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t comma = text.find(',', pos);
        std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        size_t eq = item.find('=');
        m[item.substr(0, eq)] = eq == std::string::npos ? "" : item.substr(eq + 1);
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return m;
}

/* The statistics record of the profile of that name. */
std::map<std::string, std::string> statsOf(const std::string &name)
{
    int reply = stringAlloc(0);
    std::map<std::string, std::string> found;
    // Queries from 0 for as long as runtimeStatsQuery returns 1. Each record's index has to be its
    // position plus one, and after the last record the reply is expected to be empty. If a name
    // appears twice, the later record wins.
    for (int i = 0; runtimeStatsQuery(i, reply) == 1; i++) {
        auto m = record(stringText(reply));
        EXPECT_EQ(m["index"], std::to_string(i + 1));
        if (m["name"] == name)
            found = m;
    }
    EXPECT_STREQ(stringText(reply), "");
    stringFree(reply);
    return found;
}

// Counts its calls through arg and returns 5, which the statistics add up under events.
int returnsFive(void *arg)
{
    ++*static_cast<int *>(arg);
    return 5;
}

/* Rolls the statistics window over with the fake clock. */
void rollWindow(rt::FakeClock &clock)
{
    // A zero sleep after the restart opens a window at the current fake time. Advancing exactly
    // one window and sleeping again closes it, so the counts can be queried.
    runtimeWindowRestart();
    runtimeSleep(0); /* starts the window */
    clock.advanceUsec(RUNTIME_WINDOW_USEC);
    runtimeSleep(0);
}

TEST(Runtime, WakeupsBeforeExecutionRunTheCallbackOnceAndCountInTheWindow)
{
    rt::FakeClock clock;
    int runs = 0;
    runtimeProfile *cb = runtimeNewCallback("cb-three", returnsFive, &runs);
    // Three wakeups before execution merge into one pending entry and one run.
    for (int i = 0; i < 3; i++)
        runtimeWakeup(cb);
    EXPECT_EQ(runtimePendingCount(), 1);
    runtimeExecCallbacks();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(runtimePendingCount(), 0);
    runtimeWakeup(cb);
    runtimeExecCallbacks();
    EXPECT_EQ(runs, 2);
    rollWindow(clock);
    auto m = statsOf("cb-three");
    // Over the window: 4 wakeups, 2 executions, and 2 × 5 = 10 events from returnsFive's results.
    EXPECT_EQ(m["count"], "4");
    EXPECT_EQ(m["exec"], "2");
    EXPECT_EQ(m["events"], "10");
    /* The next window is empty again. */
    clock.advanceUsec(RUNTIME_WINDOW_USEC);
    runtimeSleep(0);
    m = statsOf("cb-three");
    EXPECT_EQ(m["count"], "0");
    EXPECT_EQ(m["exec"], "0");
    runtimeDeleteCallback(cb);
    // Deleting the callback removes its statistics record as well.
    EXPECT_TRUE(statsOf("cb-three").empty());
}

TEST(Runtime, StatSetSurvivesWindowsAndStatAddCounts)
{
    rt::FakeClock clock;
    runtimeProfile *p = runtimeNewProfile("fixed", pthread_self());
    runtimeProfile *q = runtimeNewProfile("added", pthread_self());
    // The value given to runtimeStatSet is still reported as count two windows later.
    // runtimeStatAdd is counted once in added.
    runtimeStatSet(p, 42);
    runtimeStatAdd(q, 7);
    rollWindow(clock);
    clock.advanceUsec(RUNTIME_WINDOW_USEC);
    runtimeSleep(0);
    EXPECT_EQ(statsOf("fixed")["count"], "42");
    EXPECT_EQ(q->added, 1);
    EXPECT_EQ(p->min, 0);
}

TEST(Runtime, CallbackWokenWhileOthersRunIsPickedUpInTheSameCall)
{
    static runtimeProfile *second;
    static int order;
    // first wakes second while callbacks are running. One runtimeExecCallbacks call runs both, so
    // order becomes 1 and then 12.
    auto first = [](void *) {
        order = order * 10 + 1;
        runtimeWakeup(second);
        return 0;
    };
    second = runtimeNewCallback("second", [](void *) {
        order = order * 10 + 2;
        return 0;
    }, nullptr);
    runtimeProfile *a = runtimeNewCallback("first", first, nullptr);
    runtimeWakeup(a);
    runtimeExecCallbacks();
    EXPECT_EQ(order, 12);
    runtimeDeleteCallback(a);
    runtimeDeleteCallback(second);
}

TEST(Runtime, DeletingAPendingCallbackDropsIt)
{
    int runs = 0;
    runtimeProfile *cb = runtimeNewCallback("doomed", returnsFive, &runs);
    runtimeWakeup(cb);
    // Deleting the callback also drops its pending wakeup, so execution runs nothing.
    runtimeDeleteCallback(cb);
    EXPECT_EQ(runtimePendingCount(), 0);
    runtimeExecCallbacks();
    EXPECT_EQ(runs, 0);
}

TEST(Runtime, SleepReturnsAtOnceWhenACallbackIsPending)
{
    int runs = 0;
    runtimeProfile *cb = runtimeNewCallback("pending", returnsFive, &runs);
    runtimeWakeup(cb);
    auto t0 = steady_clock::now();
    // With a callback already pending, a five-second sleep has to return well before four seconds.
    runtimeSleep(5000000);
    EXPECT_LT(steady_clock::now() - t0, seconds(4));
    runtimeExecCallbacks();
    runtimeDeleteCallback(cb);
}

TEST(Runtime, WakeupFromAnotherThreadEndsTheSleep)
{
    int runs = 0;
    runtimeProfile *cb = runtimeNewCallback("remote", returnsFive, &runs);
    // The loop runs once waking the callback and once with a nullptr target. Both are expected to
    // end the 20-second sleep.
    for (runtimeProfile *target : {cb, (runtimeProfile *)nullptr}) {
        std::atomic<bool> sleeping{false};
        std::thread waker([&] {
            while (!sleeping)
                std::this_thread::yield();
            /* Keep waking until the sleeper is gone: the first may come
             * before it waits. */
            for (int i = 0; i < 2000 && sleeping; i++) {
                runtimeWakeup(target);
                std::this_thread::sleep_for(milliseconds(1));
            }
        });
        auto t0 = steady_clock::now();
        // sleeping is set just before the sleep, which starts the waker calling. Clearing it after
        // the sleep returns stops the waker.
        sleeping = true;
        runtimeSleep(20000000);
        sleeping = false;
        waker.join();
        EXPECT_LT(steady_clock::now() - t0, seconds(10));
        runtimeExecCallbacks();
    }
    // Only the cb pass wakes a callback, so at least one run is expected.
    EXPECT_GE(runs, 1);
    runtimeDeleteCallback(cb);
}

TEST(Runtime, BusyTimeIsAccountedToTheRunningProfileAndCapped)
{
    rt::FakeClock clock;
    runtimeProfile *p = runtimeNewProfile("busy", pthread_self());
    runtimeProfile *idle = runtimeNewProfile("idle", pthread_self());
    // Switching profiles charges the time since the last switch to the profile being left. Twelve
    // seconds in p are capped at RUNTIME_BUSY_CAP_USEC for both max and busy, and p's load reads
    // 1.0.
    runtimeSwitch(p);
    clock.advanceSec(12);
    runtimeSwitch(idle);
    EXPECT_EQ(p->max, RUNTIME_BUSY_CAP_USEC);
    EXPECT_EQ(p->busy, RUNTIME_BUSY_CAP_USEC);
    EXPECT_FLOAT_EQ(p->load, 1.0f);
    runtimeSwitch(p);
    clock.advanceUsec(250);
    runtimeSwitch(idle);
    EXPECT_EQ(p->min, 0); /* plain profiles start their minimum at 0 */
    EXPECT_EQ(p->max, RUNTIME_BUSY_CAP_USEC);

    runtimeProfile *cb = runtimeNewCallback("timed", returnsFive, new int(0));
    // A callback profile's min starts at RUNTIME_MIN_START_USEC, so the first measured run of 300
    // becomes both min and max.
    EXPECT_EQ(cb->min, RUNTIME_MIN_START_USEC);
    runtimeSwitch(cb);
    clock.advanceUsec(300);
    // runtimeTiming ends cb's interval, and a profile named after-timed then appears in the
    // statistics.
    runtimeTiming("after-timed");
    EXPECT_EQ(cb->min, 300);
    EXPECT_EQ(cb->max, 300);
    EXPECT_FALSE(statsOf("after-timed").empty());
    delete static_cast<int *>(cb->arg);
    runtimeDeleteCallback(cb);
}

TEST(Runtime, LoadAverageDecaysOverTenSeconds)
{
    runtimeProfile *p = runtimeNewProfile("load", pthread_self());
    // Each call weights the sample by elapsed time over ten seconds. At 5 s: 0 + (1 − 0) × 0.5 =
    // 0.5, then 0.5 + (0 − 0.5) × 0.5 = 0.25. At 20 s, past ten seconds, load becomes the sample,
    // 3.
    runtimeLoadAverage(p, 1, 5000000);
    EXPECT_FLOAT_EQ(p->load, 0.5f);
    runtimeLoadAverage(p, 0, 5000000);
    EXPECT_FLOAT_EQ(p->load, 0.25f);
    runtimeLoadAverage(p, 3, 20000000);
    EXPECT_FLOAT_EQ(p->load, 3.0f);
}

TEST(Runtime, TimedConditionWait)
{
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t c = PTHREAD_COND_INITIALIZER;
    volatile int flag = 0;
    // With the flag at 0 the timed wait returns -1. Once the flag is set it returns 0 at once and
    // leaves the flag as it is.
    EXPECT_EQ(runtimeTimedCondWait(&m, &c, &flag, 1000), -1);
    flag = 1;
    EXPECT_EQ(runtimeTimedCondWait(&m, &c, &flag, 1000), 0);
    EXPECT_EQ(flag, 1); /* not cleared */
    // The untimed wait returns at once because the flag is already set.
    runtimeCondWait(&m, &c, &flag);
    volatile int later = 0;
    // The thread sets later under the mutex and broadcasts, which ends the untimed wait below.
    std::thread t([&] {
        pthread_mutex_lock(&m);
        later = 1;
        pthread_cond_broadcast(&c);
        pthread_mutex_unlock(&m);
    });
    runtimeCondWait(&m, &c, &later);
    t.join();
    EXPECT_EQ(later, 1);
}

TEST(Runtime, StatisticsRecordFormat)
{
    rt::FakeClock clock;
    int runs = 0;
    runtimeProfile *cb = runtimeNewCallback("fmt", returnsFive, &runs);
    runtimeWakeup(cb);
    runtimeExecCallbacks();
    rollWindow(clock);
    int reply = stringAlloc(0);
    bool seen = false;
    for (int i = 0; runtimeStatsQuery(i, reply) == 1; i++) {
        std::string r = stringText(reply);
        /* index,name,thread,count,exec,events,load,min,max in this order, numbers but the name */
        std::vector<std::string> keys;
        size_t pos = 0;
        while (pos != std::string::npos) {
            size_t eq = r.find('=', pos);
            keys.push_back(r.substr(pos, eq - pos));
            size_t comma = r.find(',', eq);
            std::string value = r.substr(eq + 1, comma == std::string::npos ? std::string::npos : comma - eq - 1);
            if (keys.back() != "name") {
                EXPECT_EQ(value.find_first_not_of("-0123456789"), std::string::npos) << r;
            }
            pos = comma == std::string::npos ? comma : comma + 1;
        }
        EXPECT_EQ(keys, (std::vector<std::string>{"index", "name", "thread", "count", "exec", "events", "load", "min",
                                                   "max"}))
            << r;
        if (r.find(",name=fmt,") != std::string::npos) {
            seen = true;
            // One wakeup and one run of returnsFive give count 1, exec 1 and events 5.
            EXPECT_NE(r.find(",count=1,exec=1,events=5,"), std::string::npos) << r;
        }
    }
    EXPECT_TRUE(seen);
    stringFree(reply);
    runtimeDeleteCallback(cb);
}

} // namespace
