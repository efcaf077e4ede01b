/* The gwrun host: Lua state, plug-in loader, script contexts, IPC service and
 * the main loop. The program gwrun is a thin main() over these; tests drive
 * them in-process. */
#ifndef TESSALD_HOST_GWRUN_H
#define TESSALD_HOST_GWRUN_H

#include "host/host.h"

struct lua_State;

#ifdef __cplusplus
extern "C" {
#endif

/* Default IPC client name and base plug-in step interval (microseconds). */
#define GWRUN_CLIENT_NAME "gwrun"
#define GWRUN_STEP_INTERVAL 10000
#define GWRUN_PLUGIN_DIR "/usr/lib/tessald/plugins"

/* Creates the Lua state with the standard libraries and the host's script
 * functions, the event registry and the context scheduler; the calling
 * thread becomes the main thread. 0 on success (also when already done). */
int gwrunInit(void);

/* The host's Lua state (NULL before gwrunInit). */
struct lua_State *gwrunLuaState(void);

/* Base step interval for plug-ins whose interval is 0 or less. */
void gwrunSetStepInterval(int microseconds);

/* Loads one plug-in: a path containing "/" is used as given, otherwise the
 * name is looked up in dir (NULL: the configured plug-in directory) as
 * "<name>.so", "<name>.so.1.0" or the name as is. dlopen with RTLD_GLOBAL,
 * then moduleInit(L, params). 0 on success; -1 (logged with the loader's
 * error) when it cannot be loaded, lacks moduleInit or its moduleInit fails.
 * A failed plug-in is unloaded; the host goes on. */
int gwrunLoadPlugin(const char *name, const char *params, const char *dir);
void gwrunSetPluginDir(const char *dir);
/* Number of loaded plug-ins. */
int gwrunPluginCount(void);
/* Calls moduleShutdown of every loaded plug-in in reverse load order and
 * unloads them. */
void gwrunUnloadPlugins(void);

/* Starts a script as a context: name under the script directory, with
 * argc-1 arguments argv[1..] (argv[0] is the script name). Returns the
 * context id, or -1 when the script cannot be loaded (logged; the context
 * is released). A script that fails while running stays listed as failed. */
int gwrunStartScript(const char *name, int argc, const char **argv);

/* Connects to the router as client name (NULL: "gwrun") and serves the
 * operator requests from the main loop. Halts when no router is reachable
 * (IPC client behaviour). 0 on success. */
int gwrunIpcStart(const char *name);
void gwrunIpcStop(void);

/* One pass of the main loop: sleep (at most maxSleepUs, -1 for no bound
 * beyond timers and plug-in steps) until woken, a timer or a step is due;
 * then run callbacks, timers, deferred traps, contexts and due steps. */
void gwrunRunOnce(long maxSleepUs);
/* Runs passes until gwrunRequestStop(); calls tick() (may be NULL) after
 * each pass and bounds each sleep with tickUs (the watchdog period). */
void gwrunRun(void (*tick)(void), long tickUs);
/* Ends gwrunRun after its current pass; safe from any thread. */
void gwrunRequestStop(void);
int gwrunStopRequested(void);

/* Unloads plug-ins, stops IPC and frees the host. */
void gwrunShutdown(void);

/* Operator requests, as answered over IPC (reply is a string handle):
 * gwrunStatsAnswer: payload "stat=<kind>,index=<n>", fills one record.
 * gwrunContextAnswer: payload "index=<n>"; 0 with a record, -1 past the end.
 * gwrunLuaCommand: runs one line of Lua; its printed output (lines joined by
 *   the two characters "\n") or its error message; 0 ok, -1 error. */
void gwrunStatsAnswer(const char *payload, int reply);
int gwrunContextAnswer(const char *payload, int reply);
int gwrunLuaCommand(const char *line, int reply);

#ifdef __cplusplus
}
#endif
#endif
