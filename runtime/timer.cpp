/*
 * Keeps named timers on one process-wide list for the runtime's main loop. arm creates or reuses
 * the record for a name, stores the interval and sets the first expiry from a reading of the
 * timer's clock. timerTick fires each expired timer, by its callback or by posting an event with
 * its name and params, then stops one-shot timers and moves periodic ones on by one interval.
 * timerGetNextExpiry tells the loop how long it may wait. The stopwatch functions compare a clock
 * reading with the expiry field and need no list, while the period-unit functions map unit names
 * and counts to milliseconds and UTC calendar boundaries.
 */
#include "runtime/timer.h"
#include "runtime/event.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/runtime.h"
#include "runtime/string.h"

#include <errno.h>
#include <string.h>
#include <strings.h>

#define TIMER_FILE "timer"

namespace {

constexpr int64_t NSEC = 1000000000LL;

listHeader timerList;
timerGetTimeFunc getTime = clock_gettime;

// Indexed by the TIMER_PERIOD_ numbers 0 to 7; month and year are fixed lengths of 30 and 365
// days.
const struct {
    const char *name;
    int64_t ms;
} units[8] = {
    {"millisecond", 1LL},     {"second", 1000LL},      {"minute", 60000LL},        {"hour", 3600000LL},
    {"day", 86400000LL},      {"week", 604800000LL},   {"month", 2592000000LL},    {"year", 31536000000LL},
};

clockid_t clockOf(const timer *t) { return (t->options & TIMER_REAL) ? CLOCK_REALTIME : CLOCK_MONOTONIC_RAW; }

/* Reads the timer's clock; 0 or the error number. */
int readClock(const timer *t, struct timespec *now)
{
    if (getTime(clockOf(t), now) != 0)
        return errno ? errno : EINVAL;
    return 0;
}

void normalise(struct timespec *ts)
{
    // Example: tv_nsec -200,000,000 gives carry 0 because C division truncates toward zero; the
    // fix-up below makes it 800,000,000 and takes one second off tv_sec. Likewise 2,300,000,000
    // becomes 300,000,000 with two seconds carried.
    if (ts->tv_nsec >= NSEC || ts->tv_nsec < 0) {
        int64_t carry = ts->tv_nsec / NSEC;
        ts->tv_nsec -= (long)(carry * NSEC);
        if (ts->tv_nsec < 0) {
            ts->tv_nsec += NSEC;
            carry--;
        }
        ts->tv_sec += (time_t)carry;
    }
}

void setNextExpiry(timer *t)
{
    // Steps from the previous expiry rather than from now, so tick latency does not accumulate;
    // example: 10.900000000 plus 0 s 200000 us gives 11.100000000 after normalising.
    t->expiry.tv_nsec += (long)t->intervalUsec * 1000L;
    t->expiry.tv_sec += t->intervalSec;
    normalise(&t->expiry);
    gwsyslog(GWLOG_INFO, GWLOG_MODULE_RUNTIME, "%s exp is %d,%09d", "setNextExpiry", (int)t->expiry.tv_sec,
             (int)t->expiry.tv_nsec);
}

void snapExpiry(timer *t, const struct timespec *now)
{
    int64_t s = now->tv_sec, ns = now->tv_nsec;
    int64_t u = (int64_t)t->intervalUsec * 1000;
    // Rounds each part up to the next multiple of its interval component. Example: interval 60 s
    // and now 125.4 s give expiry 180.0; interval 0 s 250000 us and now 125.4 s give 125.5. A
    // nanosecond part that reaches a full second carries into tv_sec below.
    int64_t nsPart = u > 0 ? u * (ns / u + 1) : 0;
    int64_t secPart = t->intervalSec ? (int64_t)t->intervalSec * (s / t->intervalSec + 1) : s;
    t->expiry.tv_sec = (time_t)(secPart + nsPart / NSEC);
    t->expiry.tv_nsec = (long)(nsPart % NSEC);
}

timer *findTimer(const char *name)
{
    for (timer *t = (timer *)listHead(&timerList); t; t = (timer *)listNext(&timerList, t))
        if (strcmp(t->name, name) == 0)
            return t;
    return nullptr;
}

timer *arm(const char *name, bool isCallback, const char *params, timerCallbackFunc cb, void *arg, int options,
           int sec, int usec)
{
    GW_ASSERT(name, TIMER_FILE);
    listCheckInit(&timerList);
    // Arming an existing name re-arms that record instead of adding a second one.
    timer *t = findTimer(name);
    if (!t) {
        t = (timer *)memAllocPtr((int)sizeof(timer));
        listAdd(&timerList, t);
        t->name = stringDupPtr(name);
    }
    if (isCallback) {
        t->callback = cb;
        t->arg = arg;
    } else {
        if (t->params)
            stringFreePtr(t->params);
        t->params = params ? stringDupPtr(params) : nullptr;
    }
    t->options = options;
    struct timespec now;
    if (readClock(t, &now) != 0)
        return nullptr;
    // Non-snapping timers start from now, so the first expiry is one interval later; the interval
    // must be stored before either expiry function runs, since both read it.
    t->expiry = now;
    t->intervalSec = sec;
    t->intervalUsec = usec;
    if (options & TIMER_SNAP)
        snapExpiry(t, &now);
    else
        setNextExpiry(t);
    return t;
}

/* now - expiry as (seconds, nanoseconds), or false when the clock fails. */
bool diff(timer *t, int64_t *ds, int64_t *dns)
{
    struct timespec now;
    if (readClock(t, &now) != 0)
        return false;
    *ds = (int64_t)now.tv_sec - (int64_t)t->expiry.tv_sec;
    *dns = (int64_t)now.tv_nsec - (int64_t)t->expiry.tv_nsec;
    return true;
}

} // namespace

timer *timerEvent(const char *name, const char *params, int sec, int usec)
{
    return arm(name, false, params, nullptr, nullptr, 0, sec, usec);
}

timer *timerPeriodicEvent(const char *name, const char *params, int sec, int usec)
{
    return arm(name, false, params, nullptr, nullptr, TIMER_PER, sec, usec);
}

timer *timerPeriodicSnapEvent(const char *name, const char *params, int sec, int usec)
{
    return arm(name, false, params, nullptr, nullptr, TIMER_PER | TIMER_SNAP | TIMER_REAL, sec, usec);
}

timer *timerCallback(const char *name, timerCallbackFunc callback, void *arg, int sec, int usec)
{
    return arm(name, true, nullptr, callback, arg, 0, sec, usec);
}

timer *timerPeriodicCallback(const char *name, timerCallbackFunc callback, void *arg, int sec, int usec)
{
    return arm(name, true, nullptr, callback, arg, TIMER_PER, sec, usec);
}

timer *timerPeriodicSnapCallback(const char *name, timerCallbackFunc callback, void *arg, int sec, int usec)
{
    return arm(name, true, nullptr, callback, arg, TIMER_PER | TIMER_SNAP | TIMER_REAL, sec, usec);
}

void timerStop(timer *t)
{
    if (!t)
        return;
    listCheckInit(&timerList);
    if (listIsMember(t))
        listRemove(&timerList, t);
    if (t->name)
        stringFreePtr(t->name);
    if (t->params)
        stringFreePtr(t->params);
    memFreePtr(t);
}

void timerStopByName(const char *name)
{
    GW_ASSERT(name, TIMER_FILE);
    listCheckInit(&timerList);
    timer *t = findTimer(name);
    if (!t) {
        gwsyslog(GWLOG_WARNING, GWLOG_MODULE_RUNTIME, "Can't find timer %s to stop", name);
        return;
    }
    timerStop(t);
}

int timerTick(void)
{
    listCheckInit(&timerList);
    int count = 0;
restart:
    for (timer *t = (timer *)listHead(&timerList); t;) {
        if (timerExpired(t) == 1) {
            gwsyslog(GWLOG_DEBUG, GWLOG_MODULE_RUNTIME, "%s p=%s", "timerTick", t->params ? t->params : "(null)");
            if (t->callback) {
                // Callback timers are timed under their name through runtimeTiming; event timers
                // post the name with params, or an empty text when there are none.
                runtimeTiming(t->name);
                t->callback(t->arg);
            } else {
                eventPost(t->name, t->params ? t->params : "", 0);
            }
            if (!(t->options & TIMER_PER)) {
                timerStop(t);
                // timerStop freed t, so the walk cannot go on from it and starts again at the
                // head; count is not reset, so timers visited before the restart are counted
                // again.
                goto restart;
            }
            // A periodic timer moves on by one interval per firing; if it has fallen several
            // intervals behind, it fires again on following ticks until the expiry passes now.
            setNextExpiry(t);
        }
        count++;
        t = (timer *)listNext(&timerList, t);
    }
    return count;
}

int timerGetNextExpiry(int limitUsec)
{
    listCheckInit(&timerList);
    int min = limitUsec;
    for (timer *t = (timer *)listHead(&timerList); t; t = (timer *)listNext(&timerList, t)) {
        // Remaining time comes from timerExpiresMicroSec, whose seconds are taken modulo 2000, so
        // a timer 2500 s away counts as 500 s here.
        int left = timerExpiresMicroSec(t);
        // Any due or overdue timer means the loop should not wait at all.
        if (left < 1)
            return 0;
        if (left < min) {
            min = left;
            gwsyslog(GWLOG_INFO, GWLOG_MODULE_RUNTIME, "%s %s expires in %d", "timerGetNextExpiry", t->name, left);
        }
    }
    return min;
}

int timerReset(timer *t)
{
    struct timespec now;
    int err = readClock(t, &now);
    if (err)
        return err;
    t->expiry = now;
    return 0;
}

int timerExpired(timer *t)
{
    struct timespec now;
    if (readClock(t, &now) != 0)
        return -1;
    // Seconds decide first; within the same second only a strictly later nanosecond counts, so a
    // reading equal to the expiry is not expired.
    if (now.tv_sec != t->expiry.tv_sec)
        return now.tv_sec > t->expiry.tv_sec ? 1 : 0;
    return now.tv_nsec > t->expiry.tv_nsec ? 1 : 0;
}

int timerElapsedSec(timer *t)
{
    int64_t ds, dns;
    if (!diff(t, &ds, &dns))
        return -1;
    return (int)(ds + dns / NSEC);
}

int timerElapsedMilliSec(timer *t)
{
    int64_t ds, dns;
    if (!diff(t, &ds, &dns))
        return -1;
    // Example: now 12.200000000 and expiry 10.900000000 give ds 2 and dns -700,000,000, so 2000 -
    // 700 = 1300 ms.
    return (int)(ds * 1000 + dns / 1000000);
}

int timerElapsedMicroSec(timer *t)
{
    int64_t ds, dns;
    if (!diff(t, &ds, &dns))
        return -1;
    /* Seconds modulo 2000 keep the 32-bit result from overflowing. */
    int32_t s = (int32_t)(ds % 2000);
    return s * 1000000 + (int32_t)(dns / 1000);
}

int timerExpiresSec(timer *t) { return -timerElapsedSec(t); }

int timerExpiresMilliSec(timer *t) { return -timerElapsedMilliSec(t); }

int timerExpiresMicroSec(timer *t) { return -timerElapsedMicroSec(t); }

void timerAddSec(timer *t, int sec) { t->expiry.tv_sec += sec; }

void timerAddMicroSec(timer *t, int usec)
{
    t->expiry.tv_nsec += (long)usec * 1000L;
    // Normalising lets a negative usec pull the expiry back; for example, 5.100000000 plus -300000
    // us becomes 4.800000000.
    normalise(&t->expiry);
}

void timerAddInterval(timer *t, const struct timespec *interval)
{
    t->expiry.tv_sec += interval->tv_sec;
    t->expiry.tv_nsec += interval->tv_nsec;
    // One carry step suffices only when both expiry and interval hold tv_nsec below one second.
    if (t->expiry.tv_nsec >= NSEC) {
        t->expiry.tv_nsec -= NSEC;
        t->expiry.tv_sec++;
    }
}

void timerMsToTimespec(int64_t ms, struct timespec *out)
{
    out->tv_sec = (time_t)(ms / 1000);
    out->tv_nsec = (long)((ms % 1000) * 1000000);
}

void timerSetGetTimeFunc(timerGetTimeFunc func) { getTime = func ? func : clock_gettime; }

int timerStatsQuery(int index, int reply)
{
    listCheckInit(&timerList);
    // Index 0 starts a new walk by clearing every mark; each call then reports the first unmarked
    // timer and marks it, so the index only decides the reset and the printed number.
    if (index == 0)
        for (timer *t = (timer *)listHead(&timerList); t; t = (timer *)listNext(&timerList, t))
            t->mark = 0;
    for (timer *t = (timer *)listHead(&timerList); t; t = (timer *)listNext(&timerList, t)) {
        if (t->mark)
            continue;
        t->mark = 1;
        stringPrintf(reply, "index=%d,timer=%s,expiry-sec=%d,expiry-usec=%d,interval-sec=%d,interval-usec=%d,options=%s%s%s",
                     index + 1, t->name, timerExpiresSec(t), timerExpiresMicroSec(t) % 1000000, t->intervalSec,
                     t->intervalUsec, (t->options & TIMER_PER) ? "PER " : "", (t->options & TIMER_SNAP) ? "SNAP " : "",
                     (t->options & TIMER_REAL) ? "REAL" : "");
        return 1;
    }
    // With every timer marked, the reply is emptied and 0 ends the walk.
    stringCopy(reply, "");
    return 0;
}

const char *timerPeriodUnitToString(int unit)
{
    if (unit < 0 || unit > 7)
        return "unknown";
    return units[unit].name;
}

int timerStringToPeriodUnit(const char *text)
{
    if (!text)
        return TIMER_PERIOD_UNKNOWN;
    size_t len = strlen(text);
    for (int i = 0; i < 8; i++) {
        size_t n = strlen(units[i].name);
        if (strncasecmp(text, units[i].name, n) != 0)
            continue;
        // Case-insensitive match of the full unit name, optionally followed by one s: "Hours"
        // gives TIMER_PERIOD_HOUR, while "hourly" matches no unit.
        if (len == n || (len == n + 1 && (text[n] == 's' || text[n] == 'S')))
            return i;
    }
    return TIMER_PERIOD_UNKNOWN;
}

int64_t timerPeriodUnitToMilliseconds(int64_t count, int unit)
{
    if (unit < 0 || unit > 7) {
        gwsyslog(GWLOG_WARNING, GWLOG_MODULE_RUNTIME, "Period unit %s not supported", "unknown");
        return -1;
    }
    return count * units[unit].ms;
}

time_t timerStartOfNextPeriod(int unit, int count, time_t t)
{
    struct tm tm;
    if (!gmtime_r(&t, &tm))
        return 0;
    // Fields are broken down in UTC and moved on by count units with the smaller fields zeroed;
    // timegm folds overflowing fields back, so tm_mon 12 becomes month 0 of the next year.
    switch (unit) {
    case TIMER_PERIOD_HOUR:
        tm.tm_hour += count;
        tm.tm_min = tm.tm_sec = 0;
        break;
    case TIMER_PERIOD_DAY:
        tm.tm_mday += count;
        tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
        break;
    case TIMER_PERIOD_WEEK:
        // tm_wday counts from Sunday as 0, so this lands on a Sunday: a Wednesday (wday 3) on day
        // 10 with count 1 gives day 10 + 7 - 3 = 14.
        tm.tm_mday += 7 * count - tm.tm_wday;
        tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
        break;
    case TIMER_PERIOD_MONTH:
        tm.tm_mon += count;
        tm.tm_mday = 1;
        tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
        break;
    case TIMER_PERIOD_YEAR:
        tm.tm_year += count;
        tm.tm_mon = 0;
        tm.tm_mday = 1;
        tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
        break;
    // Units below an hour are not handled here and give 0, as does a failing gmtime_r.
    default:
        gwsyslog(GWLOG_WARNING, GWLOG_MODULE_RUNTIME, "Period unit %s not supported", timerPeriodUnitToString(unit));
        return 0;
    }
    tm.tm_isdst = 0;
    return timegm(&tm);
}

void timerClose(void)
{
    listCheckInit(&timerList);
    // timerStop unlinks and frees the head, so the loop takes the new head each time until the
    // list is empty.
    while (timer *t = (timer *)listHead(&timerList))
        timerStop(t);
}
