/* The plug-in contract: the entry points every plug-in exports, the worker
 * descriptor and task record it hands to the host, and the host services it
 * may call (host/host.h).
 *
 * A plug-in is a shared object loaded by gwrun with RTLD_GLOBAL in
 * configuration order, so functions and data exported by one plug-in are
 * visible to the plug-ins loaded after it. Entry points are exported under
 * their plain names:
 *
 *   moduleInit(L, params)   once after loading; params is the plug-in's
 *                           parameter string (key=value,key=value) or NULL.
 *                           Registers script functions as Lua globals.
 *   moduleStep()            optional; one pass of polling work on the host's
 *                           main thread. A result > 0 is the number of
 *                           microseconds until the next step is wanted.
 *   moduleStepInterval()    optional; the plug-in's step interval in
 *                           microseconds ("pollInterval"). When both are
 *                           exported it is called right after each step.
 *   moduleShutdown()        once before unloading, in reverse load order.
 *
 * Step intervals are microseconds. A value of 0 or less means "the host's
 * base step interval" (configuration key gwrunStepInterval). A plug-in
 * without moduleStep is never stepped.
 *
 * Everything a plug-in's entry points, script functions, trap callbacks and
 * runtime callbacks do runs on the host's main thread, one at a time. */
#ifndef TESSALD_PLUGINS_PLUGIN_H
#define TESSALD_PLUGINS_PLUGIN_H

#include <lua.h>
#include <lauxlib.h>
#include <lualib.h>

#include "runtime/tessald.h"
#include "host/host.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PLUGIN_EXPORT __attribute__((visibility("default")))

/* Entry points (defined by each plug-in). */
PLUGIN_EXPORT int moduleInit(lua_State *L, const char *params);
PLUGIN_EXPORT int moduleStep(void);
PLUGIN_EXPORT int moduleStepInterval(void);
PLUGIN_EXPORT int moduleShutdown(void);

typedef int (*moduleInitFunction)(lua_State *L, const char *params);
typedef int (*moduleStepFunction)(void);
typedef int (*moduleStepIntervalFunction)(void);
typedef int (*moduleShutdownFunction)(void);

/* Worker descriptor, handed to workerNew(); the host copies it and its name,
 * so it may live in a temporary. Larger descriptors that begin with this one
 * may be passed too; only these fields are read.
 *   start: called once on the worker thread before any work; 0 on success.
 *          May be NULL.
 *   work:  called on the worker thread with the user data and a slot. In
 *          task mode the slot holds the task taken from the input queue; in
 *          periodic mode it is NULL. Whatever the slot holds when the work
 *          function returns goes to the output queue (a task whose work
 *          failed still comes back). Returns 0 on success.
 *   stop:  called once on the worker thread when it stops; releases what
 *          start took. May be NULL.
 *   taskMode: WORKER_TASK_MODE (1) one run per queued task,
 *             WORKER_PERIODIC_MODE (0) one run every period.
 *   period:   milliseconds between runs in periodic mode. */
typedef int (*workerStartFunction)(void *userData);
typedef int (*workerWorkFunction)(void *userData, void **slot);
typedef int (*workerStopFunction)(void *userData);

#define WORKER_PERIODIC_MODE 0
#define WORKER_TASK_MODE 1

struct workerDescriptor {
    const char *name;
    workerStartFunction start;
    workerWorkFunction work;
    workerStopFunction stop;
    int32_t taskMode;
    int32_t period;
};

/* Task record: allocated by the plug-in with memAllocPtrActual(); the list
 * link comes first, the plug-in's own fields follow it:
 *     typedef struct { workerTask head; int op; char *event; ... } myTask; */
struct workerTask {
    listNode link;
};

#ifdef __cplusplus
}
#endif
#endif
