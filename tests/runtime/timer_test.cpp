/*
 * Exercises the runtime timer module through its C interface, using a fake clock and a log
 * capture. It covers one-shot and periodic timers, snapping to period boundaries, re-arming by
 * name, the statistics walk, stopwatch arithmetic on a bare timer, a failing clock and calendar
 * period units. Each test arms timers, moves the fake clock, then calls timerTick or a query and
 * checks what fired or what came back. The fixture's TearDown calls timerClose, so timers armed in
 * one test do not carry into the next.
 */
#include "tests/runtime/rtutil.h"

#include <vector>

namespace {

// Midnight base that the snap tests add whole hours and seconds to, so expected boundaries are
// exact.
constexpr time_t kJan7 = 1420588800; /* 2015-01-07 00:00:00 UTC, a Wednesday */

// Builds the expected instants with timegm, so they do not depend on the host's time zone. Year
// and month are given as written and shifted to struct tm's years-since-1900 and zero-based month.
time_t utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return timegm(&tm);
}

struct Fired {
    std::vector<time_t> at; /* wall-clock second of each call */
};

// Callback used by most tests: it appends the fake clock's real-time second at the moment of the
// call, so a test can check both how often and when a timer fired.
void record(void *arg) { static_cast<Fired *>(arg)->at.push_back(rt::FakeClock::real().tv_sec); }

class Timers : public ::testing::Test {
protected:
    void TearDown() override { timerClose(); }
    rt::FakeClock clock;
    rt::LogCapture log;
};

TEST_F(Timers, NextExpiryIsBoundedByTheLimitAndZeroWhenDue)
{
    // With no timers armed the limit itself comes back.
    EXPECT_EQ(timerGetNextExpiry(1000000), 1000000);
    Fired f;
    timerCallback("soon", record, &f, 0, 250000);
    EXPECT_EQ(timerGetNextExpiry(1000000), 250000);
    // A limit shorter than the nearest expiry wins over the 250 ms still to wait.
    EXPECT_EQ(timerGetNextExpiry(100000), 100000);
    clock.advanceUsec(250001);
    // Once the clock is past the expiry the wait is 0 rather than negative; no tick has run, so
    // the timer is still pending.
    EXPECT_EQ(timerGetNextExpiry(1000000), 0);
}

TEST_F(Timers, OneShotFiresOnceOnlyAfterItsExpiryAndIsFreed)
{
    Fired f;
    timerCallback("once", record, &f, 2, 0);
    clock.advanceSec(2); /* exactly at the expiry: not yet later */
    timerTick();
    EXPECT_TRUE(f.at.empty());
    // One microsecond past the expiry, the first tick fires it; ten seconds later a further tick
    // finds nothing, so the count stays at one.
    clock.advanceUsec(1);
    timerTick();
    clock.advanceSec(10);
    timerTick();
    EXPECT_EQ(f.at.size(), 1u);
    // Stopping by name after the timer has fired only logs a warning, which shows the one-shot was
    // removed when it fired.
    timerStopByName("once");
    EXPECT_TRUE(log.has("WARN Can't find timer once to stop"));
}

TEST_F(Timers, SnappedPeriodicTimerFiresOnTheMinute)
{
    // From 12:00:17, a 60 s snap puts the first expiry on the next whole minute, 12:01:00, with no
    // sub-second part.
    clock.setReal(kJan7 + 12 * 3600 + 17); /* 12:00:17 UTC */
    Fired f;
    timer *t = timerPeriodicSnapCallback("minute", record, &f, 60, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->expiry.tv_sec, kJan7 + 12 * 3600 + 60);
    EXPECT_EQ(t->expiry.tv_nsec, 0);
    // The snap helper sets the periodic, snap and real-time flags together.
    EXPECT_EQ(t->options, TIMER_PER | TIMER_SNAP | TIMER_REAL);
    // 180 ticks, each 1 s plus 1 us after the last, pass each of three minute boundaries once, so
    // exactly three calls are expected.
    for (int i = 0; i < 3 * 60; i++) {
        clock.advanceSec(1);
        clock.advanceUsec(1);
        timerTick();
    }
    ASSERT_EQ(f.at.size(), 3u);
    /* Each fires in the tick just after the full minute. */
    EXPECT_EQ(f.at[0] / 60 * 60, kJan7 + 12 * 3600 + 60);
    EXPECT_EQ(f.at[1] - f.at[0], 60);
    EXPECT_EQ(f.at[2] - f.at[1], 60);
}

TEST_F(Timers, SnapWithMicrosecondsSnapsTheSubSecondPart)
{
    // From 1000.3 s, a 250 ms snap lands on the next multiple of 0.25 s, which is 1000.5 s.
    clock.setReal(1000, 300000000); /* 1000.3 s */
    timer *t = timerPeriodicSnapEvent("fast", nullptr, 0, 250000);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->expiry.tv_sec, 1000);
    EXPECT_EQ(t->expiry.tv_nsec, 500000000);
    // From 3599 s, an hourly snap goes to the next multiple of 3600, which is 3600.
    clock.setReal(3599, 0);
    t = timerPeriodicSnapEvent("hourly", nullptr, 3600, 0);
    EXPECT_EQ(t->expiry.tv_sec, 3600);
}

TEST_F(Timers, OverduePeriodsFireOnConsecutiveTicks)
{
    Fired f;
    // A 10 s period armed at time 0 expires at 10, 20, 30, 40 and so on.
    timerPeriodicCallback("p", record, &f, 10, 0);
    clock.advanceSec(35); /* three periods overdue */
    // At 35 s the expiries at 10, 20 and 30 are overdue. Each tick fires at most one period, so
    // five ticks give three calls, and the fourth expiry at 40 s is still ahead.
    for (int i = 0; i < 5; i++)
        timerTick();
    EXPECT_EQ(f.at.size(), 3u);
    /* The period is kept from the previous expiry, not from the late tick. */
    clock.advanceSec(5); /* exactly at the fourth expiry: not yet */
    timerTick();
    EXPECT_EQ(f.at.size(), 3u);
    clock.advanceUsec(1);
    timerTick();
    EXPECT_EQ(f.at.size(), 4u);
}

TEST_F(Timers, CreatingUnderAnExistingNameReArmsIt)
{
    timer *a = timerEvent("t1", "a=1", 10, 0);
    clock.advanceSec(8);
    // Re-creating t1 after 8 s returns the same timer, replaces its params and restarts the full
    // 10 s from now rather than keeping the 2 s that were left.
    timer *b = timerEvent("t1", "a=2", 10, 0);
    EXPECT_EQ(a, b);
    EXPECT_STREQ(b->params, "a=2");
    EXPECT_EQ(timerExpiresSec(b), 10);
    int reply = stringAlloc(0);
    // Only one timer exists after the re-arm: the walk yields one record at index 0, then 0 with
    // an empty reply.
    EXPECT_EQ(timerStatsQuery(0, reply), 1);
    EXPECT_EQ(timerStatsQuery(1, reply), 0);
    EXPECT_STREQ(stringText(reply), "");

    /* An event re-arm leaves a callback in place; a callback re-arm keeps it. */
    Fired f;
    timerCallback("cb", record, &f, 1, 0);
    timer *c = timerPeriodicEvent("cb", "x", 1, 0);
    EXPECT_EQ(c->callback, record);
    EXPECT_STREQ(c->params, "x");
    stringFree(reply);
}

TEST_F(Timers, TickCountsTimersPassedAndCallbacksMayStopOthers)
{
    // Static so the capture-less lambda, which is passed as a plain function pointer, can reach
    // it.
    static timer *victim;
    Fired f;
    timerPeriodicCallback(
        "killer", [](void *) { timerStop(victim); }, nullptr, 1, 0);
    timerPeriodicCallback("a", record, &f, 1, 0);
    victim = timerPeriodicCallback("b", record, &f, 1, 0);
    timerCallback("once", record, &f, 1, 0);
    clock.advanceSec(2);
    /* killer and a are counted, b is stopped before the walk reaches it; the
     * one-shot restarts the walk, which counts killer and a again. */
    EXPECT_EQ(timerTick(), 4);
    // Of the timers that call record, only a and the one-shot fired, because b was stopped first.
    EXPECT_EQ(f.at.size(), 2u);
}

TEST_F(Timers, StatisticsRecords)
{
    // Records come back in creation order, numbered from 1. The interval fields repeat the armed
    // values, and options lists the flag names, each followed by a blank.
    timerPeriodicEvent("p", "x=1", 10, 500);
    timerCallback("c", record, nullptr, 3, 0);
    timerPeriodicSnapEvent("s", nullptr, 60, 0);
    int reply = stringAlloc(0);
    std::vector<std::string> recs;
    for (int i = 0; timerStatsQuery(i, reply) == 1; i++)
        recs.push_back(stringText(reply));
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0], "index=1,timer=p,expiry-sec=10,expiry-usec=500,interval-sec=10,interval-usec=500,options=PER ");
    EXPECT_EQ(recs[1], "index=2,timer=c,expiry-sec=3,expiry-usec=0,interval-sec=3,interval-usec=0,options=");
    // The snapped expiry depends on the fake clock's current time, so only the head and the tail
    // of this record are fixed.
    EXPECT_EQ(recs[2].rfind("index=3,timer=s,", 0), 0u);
    EXPECT_NE(recs[2].find(",interval-sec=60,interval-usec=0,options=PER SNAP REAL"), std::string::npos);
    // The query that ends the walk leaves the reply empty.
    EXPECT_STREQ(stringText(reply), "");
    /* A new walk starts at index 0. */
    EXPECT_EQ(timerStatsQuery(0, reply), 1);
    EXPECT_EQ(std::string(stringText(reply)).rfind("index=1,timer=p,", 0), 0u);
    stringFree(reply);
}

TEST_F(Timers, StopwatchArithmetic)
{
    // A zeroed timer used as a stopwatch: timerReset stores the current time as its expiry, so
    // elapsed time counts up from it and time-to-expiry goes negative.
    timer sw = {};
    EXPECT_EQ(timerReset(&sw), 0);
    // 1,500,250 us reads as 1 s, 1500 ms or 1500250 us, each truncated to its unit.
    clock.advanceUsec(1500250);
    EXPECT_EQ(timerElapsedSec(&sw), 1);
    EXPECT_EQ(timerElapsedMilliSec(&sw), 1500);
    EXPECT_EQ(timerElapsedMicroSec(&sw), 1500250);
    EXPECT_EQ(timerExpiresMicroSec(&sw), -1500250);
    EXPECT_EQ(timerExpired(&sw), 1);

    /* 3,000 s ahead: microseconds wrap at 2,000 s, seconds stay exact. */
    timerReset(&sw);
    timerAddSec(&sw, 3000);
    EXPECT_EQ(timerExpiresSec(&sw), 3000);
    EXPECT_EQ(timerExpiresMicroSec(&sw), 1000 * 1000000);
    EXPECT_EQ(timerExpired(&sw), 0);

    timerReset(&sw);
    long ns = sw.expiry.tv_nsec;
    timerAddMicroSec(&sw, 2500000);
    EXPECT_EQ(timerExpiresMicroSec(&sw), 2500000);
    // Adding 2.5 s keeps the nanosecond field normalised below one second.
    EXPECT_LT(sw.expiry.tv_nsec, 1000000000L);
    struct timespec iv;
    // 1999 ms is split into 1 s and 999,000,000 ns.
    timerMsToTimespec(1999, &iv);
    EXPECT_EQ(iv.tv_sec, 1);
    EXPECT_EQ(iv.tv_nsec, 999000000L);
    timerAddInterval(&sw, &iv);
    // 2.5 s plus 1.999 s gives 4499 ms until expiry.
    EXPECT_EQ(timerExpiresMilliSec(&sw), 4499);
    (void)ns;
}

TEST_F(Timers, FailingClock)
{
    timer sw = {};
    // While the clock fails, creating a timer returns null, reset returns EINVAL, and the expiry
    // and elapsed queries return -1.
    clock.fail(true);
    EXPECT_EQ(timerEvent("x", nullptr, 1, 0), nullptr);
    EXPECT_EQ(timerReset(&sw), EINVAL);
    EXPECT_EQ(timerExpired(&sw), -1);
    EXPECT_EQ(timerElapsedSec(&sw), -1);
    EXPECT_EQ(timerElapsedMicroSec(&sw), -1);
    clock.fail(false);
}

TEST_F(Timers, PeriodUnitNames)
{
    struct {
        const char *text;
        int unit;
    } cases[] = {{"millisecond", 0}, {"Seconds", 1}, {"MINUTE", 2}, {"Hours", 3}, {"day", 4},
                 {"weeks", 5},       {"Month", 6},   {"years", 7},  {"fortnight", 8}, {"hourss", 8}, {"", 8}};
    for (auto &c : cases)
        EXPECT_EQ(timerStringToPeriodUnit(c.text), c.unit) << c.text;
    EXPECT_EQ(timerStringToPeriodUnit(nullptr), 8);
    EXPECT_STREQ(timerPeriodUnitToString(5), "week");
    EXPECT_STREQ(timerPeriodUnitToString(8), "unknown");
    EXPECT_STREQ(timerPeriodUnitToString(-1), "unknown");
    // A month counts as 30 days (2,592,000,000 ms) and a year as 365 days.
    EXPECT_EQ(timerPeriodUnitToMilliseconds(2, 6), 2LL * 2592000000LL);
    EXPECT_EQ(timerPeriodUnitToMilliseconds(3, 7), 3LL * 31536000000LL);
    EXPECT_EQ(timerPeriodUnitToMilliseconds(5, 0), 5);
    // Unit 9 lies outside the table: the result is -1 and the unknown-unit warning is logged.
    EXPECT_EQ(timerPeriodUnitToMilliseconds(1, 9), -1);
    EXPECT_TRUE(log.has("WARN Period unit unknown not supported"));
}

TEST_F(Timers, StartOfNextPeriod)
{
    struct {
        int unit, count;
        time_t from, expect;
    } cases[] = {
        {5, 1, utc(2015, 1, 7, 10, 20), utc(2015, 1, 11)},      /* Wednesday -> next Sunday */
        {5, 0, utc(2015, 1, 7, 10, 20), utc(2015, 1, 4)},       /* this week's Sunday */
        {5, -1, utc(2015, 1, 7, 10, 20), utc(2014, 12, 28)},    /* previous week, across the year */
        {5, 1, utc(2015, 12, 30, 1), utc(2016, 1, 3)},          /* week across the year end */
        {6, 1, utc(2015, 12, 15), utc(2016, 1, 1)},             /* month across the year end */
        {6, 0, utc(2015, 12, 15, 8), utc(2015, 12, 1)},
        {6, -1, utc(2016, 1, 10), utc(2015, 12, 1)},
        {6, -13, utc(2016, 1, 10), utc(2014, 12, 1)},
        {6, 2, utc(2016, 1, 31, 23, 59, 59), utc(2016, 3, 1)},  /* day 31 never spills */
        {7, 1, utc(2015, 6, 1, 5), utc(2016, 1, 1)},
        {7, 0, utc(2015, 12, 31, 23, 59, 59), utc(2015, 1, 1)},
        {7, -1, utc(2016, 1, 1), utc(2015, 1, 1)},
        {4, 1, utc(2016, 2, 28, 13), utc(2016, 2, 29)},         /* leap day */
        {4, 1, utc(2015, 12, 31, 13), utc(2016, 1, 1)},         /* day across the year end */
        {4, -1, utc(2016, 3, 1, 10), utc(2016, 2, 29)},
        {3, 1, utc(2015, 12, 31, 23, 30), utc(2016, 1, 1)},     /* hour across the year end */
        {3, 0, utc(2015, 3, 1, 7, 45, 3), utc(2015, 3, 1, 7)},
        {3, -2, utc(2015, 3, 1, 0, 10), utc(2015, 2, 28, 22)},
    };
    for (auto &c : cases)
        EXPECT_EQ(timerStartOfNextPeriod(c.unit, c.count, c.from), c.expect)
            << "unit " << c.unit << " count " << c.count << " from " << c.from;
    // Units below an hour and units outside the table have no calendar start: the call returns 0
    // and logs a warning naming the unit.
    for (int unit : {0, 1, 2, 8, 9, -1})
        EXPECT_EQ(timerStartOfNextPeriod(unit, 1, utc(2015, 1, 1)), 0) << unit;
    EXPECT_TRUE(log.has("WARN Period unit minute not supported"));
    EXPECT_TRUE(log.has("WARN Period unit unknown not supported"));
}

TEST(TimerAsserts, StopByNullNameIsFatal)
{
    // Stopping by a null name ends the process with exit code 1, which the death test checks in a
    // child process.
    EXPECT_EXIT(timerStopByName(nullptr), ::testing::ExitedWithCode(1), "");
}

} // namespace
