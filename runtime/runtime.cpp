/*
 * Keeps three lists under one mutex: profiles collecting per-window counts and busy time, profiles
 * woken and waiting to run, and one record per thread that has switched profiles. Any thread
 * queues a callback profile with runtimeWakeup, which signals the condition variable that
 * runtimeSleep waits on. The main loop then drains the queue with runtimeExecCallbacks, running
 * each callback outside the lock. runtimeSwitch charges each thread's elapsed time to the profile
 * it was running, and runtimeSleep rolls the window's counters into the reported ones.
 */
#include "runtime/runtime.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/string.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define RUNTIME_FILE "runtime"

namespace {

listHeader profiles;
listHeader pendingList;
listHeader threads;
pthread_mutex_t rtMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t rtCond = PTHREAD_COND_INITIALIZER;
volatile int pendingCount;
unsigned wakeGeneration; /* counts every wakeup, also those without a profile */
runtimeProfile *sleepProfile;
timer window;
int windowStarted;
thread_local runtimeThread *self;

struct Lock {
    Lock() { pthread_mutex_lock(&rtMutex); }
    ~Lock() { pthread_mutex_unlock(&rtMutex); }
};

void initLists()
{
    listCheckInit(&profiles);
    listCheckInit(&pendingList);
    listCheckInit(&threads);
}

runtimeProfile *newProfile(const char *name, pthread_t thread, runtimeCallbackFunc func, void *arg, int min)
{
    initLists();
    runtimeProfile *p = (runtimeProfile *)memAllocPtr((int)sizeof(runtimeProfile));
    // Back pointer that lets runtimeExecCallbacks recover the profile from the node it pops off
    // the pending list.
    p->pendingLink.profile = p;
    timerReset(&p->stopwatch);
    p->func = func;
    p->thread = thread;
    p->arg = arg;
    p->name = stringDupPtr(name ? name : "");
    // Callbacks start at RUNTIME_MIN_START_USEC so that any shorter measured slice lowers the
    // minimum.
    p->min = min;
    Lock lock;
    listAdd(&profiles, p);
    return p;
}

runtimeThread *threadRecord()
{
    if (self)
        return self;
    initLists();
    runtimeThread *t = (runtimeThread *)calloc(1, sizeof(runtimeThread));
    GW_ASSERT(t, RUNTIME_FILE);
    t->thread = pthread_self();
    timerReset(&t->stopwatch);
    {
        Lock lock;
        listAdd(&threads, t);
    }
    self = t;
    return t;
}

runtimeProfile *findProfile(const char *name)
{
    Lock lock;
    for (runtimeProfile *p = (runtimeProfile *)listHead(&profiles); p; p = (runtimeProfile *)listNext(&profiles, p))
        if (strcmp(p->name, name) == 0)
            return p;
    return nullptr;
}

void rollWindow()
{
    Lock lock;
    for (runtimeProfile *p = (runtimeProfile *)listHead(&profiles); p; p = (runtimeProfile *)listNext(&profiles, p)) {
        // A profile whose count came from runtimeStatSet is skipped entirely, so it keeps that
        // count and its other counters carry on across windows.
        if (p->set)
            continue;
        p->count = p->wakeups;
        p->exec = p->executions;
        p->events = p->work;
        p->lastBusy = p->busy;
        p->wakeups = p->executions = p->work = p->busy = 0;
    }
}

/* The deadline now + usec on the real-time clock; false when it can't be read. */
bool deadline(int usec, struct timespec *ts)
{
    if (clock_gettime(CLOCK_REALTIME, ts) != 0) {
        gwsyslog(GWLOG_WARNING, GWLOG_MODULE_RUNTIME, "%s error getting real time clock", "runtimeTimedCondWait");
        return false;
    }
    // A negative usec counts as 0, which gives a deadline of now. For example, tv_nsec 900000000
    // plus 250000 usec makes 1150000000 ns, so one second carries into tv_sec and tv_nsec becomes
    // 150000000.
    int64_t ns = (int64_t)ts->tv_nsec + (int64_t)(usec > 0 ? usec : 0) * 1000;
    ts->tv_sec += (time_t)(ns / 1000000000LL);
    ts->tv_nsec = (long)(ns % 1000000000LL);
    return true;
}

} // namespace

runtimeProfile *runtimeNewProfile(const char *name, pthread_t thread)
{
    runtimeProfile *p = newProfile(name, thread, nullptr, nullptr, 0);
    gwsyslog(GWLOG_INFO, GWLOG_MODULE_RUNTIME, "%s new profile %p", name, (void *)p);
    return p;
}

runtimeProfile *runtimeNewCallback(const char *name, runtimeCallbackFunc func, void *arg)
{
    runtimeProfile *p = newProfile(name, pthread_self(), func, arg, RUNTIME_MIN_START_USEC);
    gwsyslog(GWLOG_INFO, GWLOG_MODULE_RUNTIME, "%s new callback %p", name, (void *)p);
    return p;
}

void runtimeDeleteCallback(runtimeProfile *profile)
{
    if (!profile)
        return;
    initLists();
    {
        Lock lock;
        listRemove(&profiles, profile);
        // Unlinking from the pending list as well keeps runtimeExecCallbacks from popping the
        // freed profile.
        if (profile->pending) {
            listRemove(&pendingList, &profile->pendingLink);
            profile->pending = 0;
            pendingCount = listCount(&pendingList);
        }
        /* No thread may keep accounting time to a freed profile. */
        for (runtimeThread *t = (runtimeThread *)listHead(&threads); t; t = (runtimeThread *)listNext(&threads, t))
            if (t->current == profile)
                t->current = nullptr;
        if (sleepProfile == profile)
            sleepProfile = nullptr;
    }
    stringFreePtr(profile->name);
    memFreePtr(profile);
}

void runtimeWakeup(runtimeProfile *profile)
{
    gwsyslog(GWLOG_INFO, GWLOG_MODULE_RUNTIME, "%s param %p", "runtimeWakeup", (void *)profile);
    initLists();
    {
        Lock lock;
        // Bumped on every call, so a wakeup with no profile still ends a waiting runtimeSleep.
        wakeGeneration++;
        if (profile) {
            profile->wakeups++;
            gwsyslog(GWLOG_INFO, GWLOG_MODULE_RUNTIME, "%s pending is %d", "runtimeWakeup", profile->pending);
            // The pending flag keeps a profile on the list at most once however often it is woken,
            // while wakeups counts every call.
            if (!profile->pending) {
                profile->pending = 1;
                listAdd(&pendingList, &profile->pendingLink);
                pendingCount = listCount(&pendingList);
            }
        }
        pthread_cond_broadcast(&rtCond);
    }
}

int runtimeSleep(int usec)
{
    gwsyslog(GWLOG_INFO, GWLOG_MODULE_RUNTIME, "%s sleep", "runtimeSleep");
    if (!sleepProfile)
        sleepProfile = runtimeNewProfile("sleep", pthread_self());
    // Waiting time is charged to the "sleep" profile, and the switch closes the caller's previous
    // profile.
    runtimeSwitch(sleepProfile);

    /* Wait until a callback is pending, any wakeup arrives, or the time is up. */
    struct timespec ts;
    // When the clock can't be read the wait is skipped, and a negative usec does not wait at all.
    if (deadline(usec, &ts)) {
        Lock lock;
        // The generation is read under the lock the waker takes, so a wakeup landing before the
        // wait still ends it; the loop also absorbs spurious returns.
        unsigned gen = wakeGeneration;
        while (!pendingCount && gen == wakeGeneration) {
            if (pthread_cond_timedwait(&rtCond, &rtMutex, &ts) == ETIMEDOUT)
                break;
        }
    }

    // The first call after start or runtimeWindowRestart only starts the window; after that, each
    // call rolls it at most once, after RUNTIME_WINDOW_USEC has passed.
    if (!windowStarted) {
        timerReset(&window);
        windowStarted = 1;
        return 0;
    }
    if (timerElapsedMicroSec(&window) < RUNTIME_WINDOW_USEC)
        return 0;
    rollWindow();
    timerAddMicroSec(&window, RUNTIME_WINDOW_USEC);
    return 0;
}

void runtimeExecCallbacks(void)
{
    gwsyslog(GWLOG_INFO, GWLOG_MODULE_RUNTIME, "%s invoked count=%d", "runtimeExecCallbacks", pendingCount);
    initLists();
    for (;;) {
        runtimeProfile *p;
        {
            Lock lock;
            // Profiles are popped one at a time and run with the lock released, because a callback
            // that calls runtimeWakeup takes rtMutex itself. A profile woken during its own run is
            // queued again and runs before this loop ends.
            runtimePendingLink *link = (runtimePendingLink *)listPop(&pendingList);
            if (!link)
                break;
            p = link->profile;
            p->pending = 0;
            pendingCount = listCount(&pendingList);
        }
        runtimeExecute(p);
    }
}

int runtimeExecute(runtimeProfile *profile)
{
    GW_ASSERT(profile, RUNTIME_FILE);
    // Switching first charges the callback's running time to its own profile.
    runtimeSwitch(profile);
    profile->executions++;
    if (!profile->func)
        return 0;
    int r = profile->func(profile->arg);
    // The return value accumulates in work, which is reported as events after the window rolls.
    profile->work += r;
    return r;
}

void runtimeSwitch(runtimeProfile *profile)
{
    runtimeThread *t = threadRecord();
    runtimeProfile *prev = t->current;
    if (prev) {
        int elapsed = timerElapsedMicroSec(&t->stopwatch);
        // Elapsed time is clamped to 0..RUNTIME_BUSY_CAP_USEC before it feeds the load average,
        // busy time and min/max. A thread's first switch has no previous profile, so it charges
        // nothing.
        if (elapsed < 0)
            elapsed = 0;
        if (elapsed > RUNTIME_BUSY_CAP_USEC)
            elapsed = RUNTIME_BUSY_CAP_USEC;
        runtimeLoadAverage(prev, 1, elapsed);
        prev->busy += elapsed;
        if (elapsed > prev->max)
            prev->max = elapsed;
        if (elapsed < prev->min)
            prev->min = elapsed;
    }
    timerReset(&t->stopwatch);
    t->current = profile;
}

void runtimeTiming(const char *name)
{
    initLists();
    runtimeProfile *p = findProfile(name);
    if (!p)
        p = runtimeNewProfile(name, pthread_self());
    runtimeSwitch(p);
}

void runtimeStatSet(runtimeProfile *profile, int value)
{
    profile->count = value;
    // rollWindow skips profiles that have set, so this value stays reported.
    profile->set = 1;
}

void runtimeStatAdd(runtimeProfile *profile, int value)
{
    // Added to the current window's wakeups, so it shows up as count after the next roll.
    profile->wakeups += value;
    profile->added = 1;
}

void runtimeLoadAverage(runtimeProfile *profile, int value, int elapsedUsec)
{
    // Past the cap the old load is dropped entirely. runtimeSwitch clamps to the cap, so its calls
    // never take this branch.
    if (elapsedUsec > RUNTIME_BUSY_CAP_USEC) {
        profile->load = (float)value;
        return;
    }
    // Average weighted by elapsed time: 2500000 usec gives a factor of 0.75, so the load becomes
    // 0.25 of value plus 0.75 of the old load.
    float factor = (float)(RUNTIME_WINDOW_USEC - elapsedUsec) / (float)RUNTIME_WINDOW_USEC;
    profile->load = (float)value * (1.0f - factor) + profile->load * factor;
    gwsyslog(GWLOG_INFO, GWLOG_MODULE_RUNTIME, "%s factor is %.2f val is %d load=%.2f", "runtimeLoadAverage",
             (double)factor, value, (double)profile->load);
}

void runtimeCondWait(pthread_mutex_t *mutex, pthread_cond_t *cond, volatile int *flag)
{
    gwsyslog(GWLOG_INFO, GWLOG_MODULE_RUNTIME, "%s acquiring mutuex", "runtimeCondWait");
    pthread_mutex_lock(mutex);
    // Loops until the caller sets *flag under the same mutex; the flag is not cleared here.
    while (!*flag)
        pthread_cond_wait(cond, mutex);
    pthread_mutex_unlock(mutex);
    gwsyslog(GWLOG_INFO, GWLOG_MODULE_RUNTIME, "%s done", "runtimeCondWait");
}

int runtimeTimedCondWait(pthread_mutex_t *mutex, pthread_cond_t *cond, volatile int *flag, int usec)
{
    gwsyslog(GWLOG_INFO, GWLOG_MODULE_RUNTIME, "%s %d usec", "runtimeTimedCondWait", usec);
    struct timespec ts;
    if (!deadline(usec, &ts))
        return -1;
    pthread_mutex_lock(mutex);
    while (!*flag) {
        if (pthread_cond_timedwait(cond, mutex, &ts) == ETIMEDOUT)
            break;
    }
    // Read under the mutex after the loop, so a flag set right at the timeout still returns 0.
    int set = *flag;
    pthread_mutex_unlock(mutex);
    gwsyslog(GWLOG_INFO, GWLOG_MODULE_RUNTIME, "%s flag after is %d", "runtimeTimedCondWait", set);
    return set ? 0 : -1;
}

int runtimeStatsQuery(int index, int reply)
{
    initLists();
    Lock lock;
    // Index 0 starts a pass by clearing every mark; each call then reports the first unmarked
    // profile and marks it.
    if (index == 0)
        for (runtimeProfile *p = (runtimeProfile *)listHead(&profiles); p;
             p = (runtimeProfile *)listNext(&profiles, p))
            p->mark = 0;
    for (runtimeProfile *p = (runtimeProfile *)listHead(&profiles); p; p = (runtimeProfile *)listNext(&profiles, p)) {
        if (p->mark)
            continue;
        p->mark = 1;
        // load is last-window busy time in milliseconds, so lastBusy 2345678 gives 2345; the
        // thread id is cut to 32 bits.
        stringPrintf(reply, "index=%d,name=%s,thread=%d,count=%d,exec=%d,events=%d,load=%d,min=%d,max=%d", index + 1,
                     p->name, (int)(uint32_t)(uintptr_t)p->thread, p->count, p->exec, p->events, p->lastBusy / 1000,
                     p->min, p->max);
        return 1;
    }
    // Once every profile is marked, the reply is emptied and the return of 0 ends the pass.
    stringCopy(reply, "");
    return 0;
}

int runtimePendingCount(void) { return pendingCount; }

void runtimeWindowRestart(void) { windowStarted = 0; }
