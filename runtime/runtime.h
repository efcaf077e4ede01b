/* Runtime callbacks woken from any thread and run on the main thread,
 * sleep/wakeup of the main loop, and per-activity profiles with a ten-second
 * statistics window. */
#ifndef TESSALD_RUNTIME_RUNTIME_H
#define TESSALD_RUNTIME_RUNTIME_H

#include <pthread.h>

#include "runtime/list.h"
#include "runtime/timer.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RUNTIME_WINDOW_USEC 10000000
#define RUNTIME_BUSY_CAP_USEC 9999999
#define RUNTIME_MIN_START_USEC 999999

typedef int (*runtimeCallbackFunc)(void *arg);

struct runtimeProfile;

/* Second list node of a profile: its place on the pending-callbacks list. */
typedef struct runtimePendingLink {
    listNode node;
    struct runtimeProfile *profile;
} runtimePendingLink;

typedef struct runtimeProfile {
    listNode node;               /* profile list */
    runtimePendingLink pendingLink;
    timer stopwatch;             /* reset at creation */
    runtimeCallbackFunc func;    /* null for plain profiles */
    pthread_t thread;            /* creating thread */
    void *arg;
    char *name;                  /* owned */
    float load;
    /* current window */
    int wakeups;
    int executions;
    int work;
    int busy;
    /* last window (reported) */
    int count;
    int exec;
    int events;
    int lastBusy;
    int pending;
    int min;
    int max;
    int added;
    int set;
    int mark;
} runtimeProfile;

/* One per thread that ever switched profiles. */
typedef struct runtimeThread {
    listNode node;
    pthread_t thread;
    runtimeProfile *current;
    timer stopwatch;
} runtimeThread;

runtimeProfile *runtimeNewProfile(const char *name, pthread_t thread);
runtimeProfile *runtimeNewCallback(const char *name, runtimeCallbackFunc func, void *arg);
void runtimeDeleteCallback(runtimeProfile *profile);
void runtimeWakeup(runtimeProfile *profile);
int runtimeSleep(int usec);
void runtimeExecCallbacks(void);
int runtimeExecute(runtimeProfile *profile);
void runtimeSwitch(runtimeProfile *profile);
void runtimeTiming(const char *name);
void runtimeStatSet(runtimeProfile *profile, int value);
void runtimeStatAdd(runtimeProfile *profile, int value);
void runtimeLoadAverage(runtimeProfile *profile, int value, int elapsedUsec);
void runtimeCondWait(pthread_mutex_t *mutex, pthread_cond_t *cond, volatile int *flag);
int runtimeTimedCondWait(pthread_mutex_t *mutex, pthread_cond_t *cond, volatile int *flag, int usec);

/* One "stat=stats" record into the string handle reply; 1, or 0 when done. */
int runtimeStatsQuery(int index, int reply);

/* The pending count (non-zero while callbacks wait). */
int runtimePendingCount(void);

/* Starts the statistics window afresh at the next runtimeSleep. */
void runtimeWindowRestart(void);

#ifdef __cplusplus
}
#endif
#endif
