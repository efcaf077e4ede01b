/* Named software timers for the runtime's main loop (event or callback,
 * one-shot or periodic, optionally snapped to the wall clock), stopwatch
 * helpers on the same record, and calendar period units. */
#ifndef TESSALD_RUNTIME_TIMER_H
#define TESSALD_RUNTIME_TIMER_H

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include "runtime/list.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Timer options. */
#define TIMER_PER 1  /* periodic */
#define TIMER_SNAP 2 /* snap the first expiry to a multiple of the interval */
#define TIMER_REAL 4 /* real-time (wall) clock instead of the raw monotonic one */

/* Period units. */
#define TIMER_PERIOD_MILLISECOND 0
#define TIMER_PERIOD_SECOND 1
#define TIMER_PERIOD_MINUTE 2
#define TIMER_PERIOD_HOUR 3
#define TIMER_PERIOD_DAY 4
#define TIMER_PERIOD_WEEK 5
#define TIMER_PERIOD_MONTH 6
#define TIMER_PERIOD_YEAR 7
#define TIMER_PERIOD_UNKNOWN 8

typedef void (*timerCallbackFunc)(void *arg);
/* Same signature as clock_gettime. */
typedef int (*timerGetTimeFunc)(clockid_t clock, struct timespec *ts);

typedef struct timer {
    listNode node;              /* on the process's timer list, creation order */
    struct timespec expiry;     /* reading of the timer's clock */
    char *name;                 /* owned; event name for event timers */
    char *params;               /* owned or null; posted with the event */
    timerCallbackFunc callback; /* null for event timers */
    void *arg;
    int mark;    /* statistics walk */
    int options; /* TIMER_PER | TIMER_SNAP | TIMER_REAL */
    int intervalSec;
    int intervalUsec;
} timer;

timer *timerEvent(const char *name, const char *params, int sec, int usec);
timer *timerPeriodicEvent(const char *name, const char *params, int sec, int usec);
timer *timerPeriodicSnapEvent(const char *name, const char *params, int sec, int usec);
timer *timerCallback(const char *name, timerCallbackFunc callback, void *arg, int sec, int usec);
timer *timerPeriodicCallback(const char *name, timerCallbackFunc callback, void *arg, int sec, int usec);
timer *timerPeriodicSnapCallback(const char *name, timerCallbackFunc callback, void *arg, int sec, int usec);

void timerStop(timer *t);
void timerStopByName(const char *name);
int timerTick(void);
int timerGetNextExpiry(int limitUsec);

/* Stopwatch use of a timer record (need not be on the timer list). */
int timerReset(timer *t);
int timerExpired(timer *t);
int timerElapsedSec(timer *t);
int timerElapsedMilliSec(timer *t);
int timerElapsedMicroSec(timer *t);
int timerExpiresSec(timer *t);
int timerExpiresMilliSec(timer *t);
int timerExpiresMicroSec(timer *t);
void timerAddSec(timer *t, int sec);
void timerAddMicroSec(timer *t, int usec);
void timerAddInterval(timer *t, const struct timespec *interval);
void timerMsToTimespec(int64_t ms, struct timespec *out);

/* Replaces the clock reading function; null restores clock_gettime. */
void timerSetGetTimeFunc(timerGetTimeFunc func);

/* One "stat=timers" record into the string handle reply; 1, or 0 when done. */
int timerStatsQuery(int index, int reply);

const char *timerPeriodUnitToString(int unit);
int timerStringToPeriodUnit(const char *text);
int64_t timerPeriodUnitToMilliseconds(int64_t count, int unit);
time_t timerStartOfNextPeriod(int unit, int count, time_t t);

/* Stops and frees every timer (process shutdown, tests). */
void timerClose(void);

#ifdef __cplusplus
}
#endif
#endif
