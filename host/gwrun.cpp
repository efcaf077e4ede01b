/* The host core: Lua state, plug-in loader and stepping, scripts, the main
 * loop and the operator answers (statistics, contexts, Lua commands). */
#include <dlfcn.h>
#include <pthread.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <lua.h>
#include <lauxlib.h>
#include <lualib.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "host/gwrun.h"
#include "host/internal.h"
#include "plugins/plugin.h"
#include "runtime/tessald.h"

void hostLuaRegister(lua_State *L);
void hostLuaClose(void);

namespace {

// One loaded plug-in. step, stepInterval and shutdown are optional symbols and stay null when the
// library lacks them. nextDue is the nowUs time from which the plug-in may step again. profile is
// switched to while the plug-in's own code runs.
struct Plugin {
    std::string name;
    std::string path;
    void *handle = nullptr;
    moduleStepFunction step = nullptr;
    moduleStepIntervalFunction stepInterval = nullptr;
    moduleShutdownFunction shutdown = nullptr;
    int64_t nextDue = 0;
    runtimeProfile *profile = nullptr;
};

lua_State *luaState = nullptr;
std::vector<Plugin> plugins;
std::string pluginDir;
int baseStep = GWRUN_STEP_INTERVAL;
std::atomic<bool> stopRequested{false};
runtimeProfile *wakeProfile = nullptr;
runtimeProfile *mainProfile = nullptr;
// Stays false until hostSetMainThread runs; until then hostOnMainThread answers true on any
// thread.
std::atomic<bool> mainSet{false};
pthread_t mainThread;
void (*wakeHook)(void) = nullptr;
gwrunStatsQueryFunction ruleQuery = nullptr;

// Monotonic microseconds, so wall-clock changes do not move plug-in due times or command
// deadlines.
int64_t nowUs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// Registered as the callback of wakeProfile; it runs the deferred rtdb work.
int wakeCallback(void *) { return rtdbRunDeferred(); }

void wakeMain(void)
{
    if (wakeProfile)
        runtimeWakeup(wakeProfile);
}

bool fileExists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// A name containing a slash is used as given. Otherwise the base is dir, else the directory set by
// gwrunSetPluginDir, else the fixed default. For "modbus" in "/opt/p" it tries /opt/p/modbus.so,
// then /opt/p/modbus.so.1.0, then /opt/p/modbus. If none exists, /opt/p/modbus.so is returned, so
// the dlopen error names that path.
std::string resolvePlugin(const char *name, const char *dir)
{
    if (strchr(name, '/'))
        return name;
    std::string base = dir ? dir : (pluginDir.empty() ? pathFixed(GWRUN_PLUGIN_DIR) : pluginDir.c_str());
    if (!base.empty() && base.back() != '/')
        base += '/';
    for (const char *suffix : {".so", ".so.1.0", ""}) {
        std::string p = base + name + suffix;
        if (fileExists(p))
            return p;
    }
    return base + name + ".so";
}

// Each due plug-in steps at most once per call. moduleStepInterval, when present, decides the
// delay in microseconds; otherwise step's own result does. A result of zero or below falls back to
// baseStep. For example, step returning 0 with no moduleStepInterval and baseStep 10000 makes the
// plug-in due 10 ms after its step ended.
void stepPlugins()
{
    for (Plugin &p : plugins) {
        if (!p.step)
            continue;
        // Read per plug-in, so time spent in earlier steps of this pass counts against later ones.
        int64_t now = nowUs();
        if (now < p.nextDue)
            continue;
        runtimeSwitch(p.profile);
        int r = p.step();
        int interval = p.stepInterval ? p.stepInterval() : r;
        runtimeSwitch(mainProfile);
        if (interval <= 0)
            interval = baseStep;
        // Measured from the end of the step, so a slow step pushes back its own next run.
        p.nextDue = nowUs() + interval;
    }
}

} // namespace

/* ---- internal glue ---- */

void hostSetMainThread(void)
{
    mainThread = pthread_self();
    mainSet = true;
}

bool hostOnMainThread(void) { return !mainSet || pthread_equal(mainThread, pthread_self()); }

void hostSetWake(void (*wake)(void)) { wakeHook = wake; }

void hostWake(void)
{
    if (wakeHook)
        wakeHook();
}

gwrunStatsQueryFunction hostRuleStatsQuery(void) { return ruleQuery; }

extern "C" void gwrunSetRuleStatsQuery(gwrunStatsQueryFunction query) { ruleQuery = query; }

/* ---- set-up ---- */

extern "C" int gwrunInit(void)
{
    // Calls after a successful one change nothing and return 0. After gwrunShutdown clears
    // luaState, it sets everything up again.
    if (luaState)
        return 0;
    hostSetMainThread();
    lua_State *L = luaL_newstate();
    if (!L) {
        gwsyslog(GWLOG_CRIT, GWLOG_MODULE_RUNTIME, "%s cannot create the Lua state\n", "gwrunInit");
        return -1;
    }
    luaL_openlibs(L);
    luaState = L;
    eventInit();
    contextInit(L);
    contextLuaRegister(L);
    hostLuaRegister(L);
    mainProfile = runtimeNewProfile("gwrun", pthread_self());
    wakeProfile = runtimeNewCallback("gwrun-wake", wakeCallback, nullptr);
    // The wake hook is set only once wakeProfile exists; before that, hostWake does nothing.
    hostSetWake(wakeMain);
    // Clears a stop request left over from a previous run.
    stopRequested = false;
    return 0;
}

extern "C" lua_State *gwrunLuaState(void) { return luaState; }

// Zero or a negative value restores GWRUN_STEP_INTERVAL.
extern "C" void gwrunSetStepInterval(int microseconds) { baseStep = microseconds > 0 ? microseconds : GWRUN_STEP_INTERVAL; }

// Null is stored as an empty string, which resolvePlugin treats as not set.
extern "C" void gwrunSetPluginDir(const char *dir) { pluginDir = dir ? dir : ""; }

extern "C" int gwrunPluginCount(void) { return (int)plugins.size(); }

// Returns 0 only when moduleInit returned 0. A plug-in that failed moduleInit is still listed, and
// counted by gwrunPluginCount, but is never stepped.
extern "C" int gwrunLoadPlugin(const char *name, const char *params, const char *dir)
{
    if (!luaState || !name || !*name)
        return -1;
    std::string path = resolvePlugin(name, dir);
    // Clears any earlier dlerror text, so the message read below belongs to this dlopen.
    dlerror();
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!handle) {
        const char *err = dlerror();
        gwsyslog(GWLOG_ERR, GWLOG_MODULE_APP, "%s cannot load plug-in %s: %s\n", "gwrunLoadPlugin", name,
                 err ? err : "unknown error");
        return -1;
    }
    // The same library reached under another name or path gives the same handle. It is refused,
    // and only the reference taken by this dlopen is released.
    for (const Plugin &other : plugins) {
        if (other.handle == handle) {
            gwsyslog(GWLOG_ERR, GWLOG_MODULE_APP, "%s plug-in %s is already loaded as %s\n", "gwrunLoadPlugin", name,
                     other.name.c_str());
            dlclose(handle);
            return -1;
        }
    }
    dlerror();
    auto init = (moduleInitFunction)dlsym(handle, "moduleInit");
    if (!init) {
        const char *err = dlerror();
        gwsyslog(GWLOG_ERR, GWLOG_MODULE_APP, "%s plug-in %s has no moduleInit: %s\n", "gwrunLoadPlugin", name,
                 err ? err : "symbol missing");
        dlclose(handle);
        return -1;
    }
    Plugin p;
    p.name = name;
    p.path = path;
    p.handle = handle;
    p.step = (moduleStepFunction)dlsym(handle, "moduleStep");
    p.stepInterval = (moduleStepIntervalFunction)dlsym(handle, "moduleStepInterval");
    p.shutdown = (moduleShutdownFunction)dlsym(handle, "moduleShutdown");
    p.profile = runtimeNewProfile(name, pthread_self());

    runtimeSwitch(p.profile);
    // Empty params reach moduleInit as null.
    int rc = init(luaState, params && *params ? params : nullptr);
    runtimeSwitch(mainProfile);
    /* the plug-in may have published functions or started threads: it stays
     * mapped whatever moduleInit returned */
    if (rc != 0) {
        gwsyslog(GWLOG_ERR, GWLOG_MODULE_APP, "%s moduleInit of %s failed, result %d\n", "gwrunLoadPlugin", name, rc);
        // Its moduleShutdown is still called at unload.
        p.step = nullptr;
    }
    // Queried only for the log line below; stepPlugins asks again after each step.
    int interval = p.stepInterval ? p.stepInterval() : 0;
    gwsyslog(GWLOG_NOTICE, GWLOG_MODULE_APP, "%s loaded %s (%s) params '%s' step %s interval %d\n", "gwrunLoadPlugin",
             name, path.c_str(), params ? params : "", p.step ? "yes" : "no", interval);
    // Due at once, so it steps in the next loop pass.
    p.nextDue = nowUs();
    plugins.push_back(p);
    return rc == 0 ? 0 : -1;
}

// Shuts plug-ins down in reverse order of loading. Each one leaves the list before its
// moduleShutdown runs.
extern "C" void gwrunUnloadPlugins(void)
{
    while (!plugins.empty()) {
        Plugin p = plugins.back();
        plugins.pop_back();
        if (p.shutdown) {
            runtimeSwitch(p.profile);
            int rc = p.shutdown();
            runtimeSwitch(mainProfile);
            gwsyslog(GWLOG_NOTICE, GWLOG_MODULE_APP, "%s %s shut down, result %d\n", "gwrunUnloadPlugins",
                     p.name.c_str(), rc);
        }
        /* not dlclose'd: script globals, timers and callbacks may still
         * point into it until the Lua state is gone */
    }
}

// The script's arguments are name followed by argv[1] onward: argc 3 with {"x","a","b"} gives
// {name,"a","b"}. Returns the context id, or -1 on failure.
extern "C" int gwrunStartScript(const char *name, int argc, const char **argv)
{
    if (!luaState || !name)
        return -1;
    std::vector<char *> args;
    args.push_back(const_cast<char *>(name));
    for (int i = 1; i < argc; i++)
        args.push_back(const_cast<char *>(argv[i]));
    context *ctx = contextCreate(name, (int)args.size(), args.data());
    if (!ctx || ctx->state == CONTEXT_FAILED) {
        gwsyslog(GWLOG_ERR, GWLOG_MODULE_APP, "%s script %s failed to load\n", "gwrunStartScript", name);
        if (ctx)
            contextDestroy(ctx); /* never listed, never run */
        return -1;
    }
    return ctx->id;
}

/* ---- main loop ---- */

extern "C" void gwrunRunOnce(long maxSleepUs)
{
    if (!luaState)
        return;
    // The sleep is capped at 10 s: a negative maxSleepUs or one above 10000000 gives 10000000. It
    // is then lowered to the soonest plug-in due time. With maxSleepUs 50000 and a plug-in due in
    // 2000 µs, the bound is 2000 before timerGetNextExpiry is asked.
    int64_t bound = maxSleepUs < 0 || maxSleepUs > 10000000 ? 10000000 : maxSleepUs;
    int64_t now = nowUs();
    for (const Plugin &p : plugins)
        if (p.step)
            bound = std::min(bound, std::max<int64_t>(0, p.nextDue - now));
    bound = timerGetNextExpiry((int)bound);
    if (bound < 0)
        bound = 0;
    // Pending work must not wait, so the loop only polls.
    if (stopRequested || rtdbDeferredPending() || contextAnyRunnable())
        bound = 0;
    runtimeSleep((int)bound);
    // After the sleep come runtime callbacks, timers, deferred rtdb work, Lua contexts, and
    // plug-ins last.
    runtimeSwitch(mainProfile);
    runtimeExecCallbacks();
    timerTick();
    rtdbRunDeferred();
    contextExecute();
    stepPlugins();
}

// tickUs is the longest sleep of each pass. tick runs after every pass, including the one in which
// a stop was requested.
extern "C" void gwrunRun(void (*tick)(void), long tickUs)
{
    while (!stopRequested) {
        gwrunRunOnce(tickUs);
        if (tick)
            tick();
    }
}

extern "C" void gwrunRequestStop(void)
{
    // Setting the flag and then waking the loop makes a sleeping gwrunRunOnce return early and see
    // it.
    stopRequested = true;
    wakeMain();
}

extern "C" int gwrunStopRequested(void) { return stopRequested ? 1 : 0; }

// IPC stops and plug-ins shut down while the Lua state still exists. A second call finds luaState
// null and returns after those two steps.
extern "C" void gwrunShutdown(void)
{
    gwrunIpcStop();
    gwrunUnloadPlugins();
    if (!luaState)
        return;
    // The wake hook is removed before wakeProfile is deleted below.
    hostSetWake(nullptr);
    hostLuaClose();
    contextClose();
    timerClose();
    eventClose();
    lua_close(luaState);
    luaState = nullptr;
    if (wakeProfile)
        runtimeDeleteCallback(wakeProfile);
    wakeProfile = nullptr;
    ruleQuery = nullptr;
    rtdbReset();
}

/* ---- operator answers ---- */

namespace {

// Walks one context list through its next function, starting from null.
int countList(context *(*next)(context *))
{
    int n = 0;
    for (context *c = next(nullptr); c; c = next(c))
        n++;
    return n;
}

// Without a Lua state, the runnable and waiting counts are reported as 0 without walking the
// lists.
std::vector<hostPool> pools()
{
    return {
        {"tags", rtdbTagCount()},
        {"traps", rtdbTrapCount()},
        {"workers", workerCount()},
        {"plugins", (int)plugins.size()},
        {"runnable", luaState ? countList(contextGetNextRunnable) : 0},
        {"waiting", luaState ? countList(contextGetNextWaiting) : 0},
    };
}

const char *stateName(int state)
{
    switch (state) {
    case CONTEXT_RUNNABLE: return "run";
    case CONTEXT_YIELDED: return "yield";
    case CONTEXT_WAITING: return "wait";
    case CONTEXT_BLOCKED: return "block";
    case CONTEXT_DONE: return "done";
    case CONTEXT_FAILED: return "failed";
    default: return "?";
    }
}

/* Commas and line ends would break a record: replace them. */
std::string clean(const char *text)
{
    std::string s = text ? text : "";
    for (char &c : s)
        if (c == ',' || c == '\r' || c == '\n')
            c = ';';
    return s;
}

} // namespace

// Answers one page of the statistic named by "stat", with index as the cursor. An empty reply
// becomes "index=0". For listpools, index 5 of 6 pools answers with next 0, and an index past the
// end gives "index=0". For rules, a query result of 0 discards whatever it wrote.
extern "C" void gwrunStatsAnswer(const char *payload, int reply)
{
    char kind[64];
    int index = 0;
    paramGetString(payload, "stat", kind, sizeof kind);
    paramGetNumber(payload, "index", &index);
    if (index < 0)
        index = 0;
    stringCopy(reply, "");
    std::string k = kind;
    if (k == "memhandles") {
        memStatsHandleQuery(index, reply);
    } else if (k == "memblocks") {
        memStatsBlockQuery(index, reply);
    } else if (k == "mem") {
        memStatsQuery(index, reply);
    } else if (k == "timers") {
        timerStatsQuery(index, reply);
    } else if (k == "stats") {
        runtimeStatsQuery(index, reply);
    } else if (k == "events") {
        if (luaState)
            eventStatsQuery(index, reply);
    } else if (k == "listpools") {
        auto list = pools();
        if (index < (int)list.size()) {
            int next = index + 1 < (int)list.size() ? index + 1 : 0;
            stringPrintf(reply, "index=%d,list=%s,elements=%d", next, list[index].name.c_str(), list[index].elements);
        }
    } else if (k == "rules") {
        if (!ruleQuery || ruleQuery(index, reply) == 0)
            stringCopy(reply, "");
    } else {
        stringCopy(reply, "index=0,unknown stat");
        return;
    }
    if (stringText(reply)[0] == '\0')
        stringCopy(reply, "index=0");
}

// Numbers runnable contexts first, then waiting ones. With 2 runnable and 3 waiting, index 3 is
// the second waiting context, and the reply carries index 4 for the next request. Past the end,
// the reply stays "index=0" and -1 is returned.
extern "C" int gwrunContextAnswer(const char *payload, int reply)
{
    int index = 0;
    paramGetNumber(payload, "index", &index);
    stringCopy(reply, "index=0");
    if (!luaState || index < 0)
        return -1;
    int i = 0;
    context *found = nullptr;
    for (context *c = contextGetNextRunnable(nullptr); c && !found; c = contextGetNextRunnable(c))
        if (i++ == index)
            found = c;
    for (context *c = contextGetNextWaiting(nullptr); c && !found; c = contextGetNextWaiting(c))
        if (i++ == index)
            found = c;
    if (!found)
        return -1;
    int line = 0;
    const char *kindText = nullptr;
    contextGetLuaInfo(found, &line, &kindText);
    std::string events = clean(eventDisplay(found));
    stringPrintf(reply, "index=%d,name=%s,id=%d,cstate=%s,function=%s,line=%d,events=%s", index + 1,
                 clean(found->name).c_str(), found->id, stateName(found->state), clean(kindText).c_str(), line,
                 events.c_str());
    return 0;
}

namespace {

// Points at the output string only while gwrunLuaCommand runs.
std::string *luaOutput = nullptr;

// Formats its arguments like Lua's print, through tostring, separated by tabs and ended with a
// newline, but appends them to luaOutput. It also formats a command's returned values.
int capturePrint(lua_State *L)
{
    int n = lua_gettop(L);
    lua_getglobal(L, "tostring");
    for (int i = 1; i <= n; i++) {
        lua_pushvalue(L, -1);
        lua_pushvalue(L, i);
        lua_call(L, 1, 1);
        size_t len = 0;
        const char *s = lua_tolstring(L, -1, &len);
        if (!s)
            return luaL_error(L, "'tostring' must return a string to 'print'");
        if (i > 1)
            *luaOutput += '\t';
        luaOutput->append(s, len);
        lua_pop(L, 1);
    }
    *luaOutput += '\n';
    return 0;
}

/* A console command may not hold the main loop for long. */
const int64_t kCommandLimitUs = 5000000;
int64_t commandDeadline = 0;

// Called every 100000 VM instructions while a command runs. The raised error ends the lua_pcall
// with this message.
void commandHook(lua_State *L, lua_Debug *)
{
    if (nowUs() > commandDeadline)
        luaL_error(L, "command took longer than %d s, stopped", (int)(kCommandLimitUs / 1000000));
}

// Turns text into one line: trailing line ends go, carriage returns are dropped, and inner
// newlines become a literal backslash-n. For example, "a\nb\n" becomes "a\nb" written with a
// backslash.
std::string oneLine(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    std::string out;
    for (char c : s) {
        if (c == '\r')
            continue;
        if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

} // namespace

// Swaps the global print for capturePrint while the command runs, then restores the saved one
// through a registry reference, on error as well. Returns 0, or -1 with the error text as the
// reply.
extern "C" int gwrunLuaCommand(const char *line, int reply)
{
    stringCopy(reply, "");
    if (!luaState || !line)
        return -1;
    lua_State *L = luaState;
    std::string code = line;
    while (!code.empty() && (code.back() == '\n' || code.back() == '\r' || code.back() == ' ' || code.back() == '\t'))
        code.pop_back();

    // The stack is cut back to this height afterwards, dropping results and error messages.
    int top = lua_gettop(L);
    std::string output;
    luaOutput = &output;
    lua_getglobal(L, "print");
    int savedPrint = luaL_ref(L, LUA_REGISTRYINDEX);
    lua_pushcfunction(L, capturePrint);
    lua_setglobal(L, "print");

    /* an expression shows its value; anything else runs as a statement */
    std::string expr = "return " + code;
    // "1+2" compiles as "return 1+2" and shows 3. "x = 1" fails that way and is loaded again as a
    // plain statement.
    int rc = luaL_loadbuffer(L, expr.data(), expr.size(), "=lua");
    if (rc != LUA_OK) {
        // Drops the compile error of the "return" attempt.
        lua_pop(L, 1);
        rc = luaL_loadbuffer(L, code.data(), code.size(), "=lua");
    }
    if (rc == LUA_OK) {
        commandDeadline = nowUs() + kCommandLimitUs;
        lua_sethook(L, commandHook, LUA_MASKCOUNT, 100000);
        rc = lua_pcall(L, 0, LUA_MULTRET, 0);
        lua_sethook(L, nullptr, 0, 0);
    }
    int result = 0;
    if (rc != LUA_OK) {
        const char *err = lua_tostring(L, -1);
        output = err ? err : "error";
        result = -1;
    } else {
        // Counts the results above the saved top; capturePrint is slid beneath them so "1, 2"
        // shows as "1" tab "2".
        int n = lua_gettop(L) - top;
        if (n > 0) {
            lua_pushcfunction(L, capturePrint);
            lua_insert(L, top + 1);
            if (lua_pcall(L, n, 0, 0) != LUA_OK) {
                const char *err = lua_tostring(L, -1);
                output = err ? err : "error";
                result = -1;
            }
        }
    }
    lua_settop(L, top);

    lua_rawgeti(L, LUA_REGISTRYINDEX, savedPrint);
    lua_setglobal(L, "print");
    luaL_unref(L, LUA_REGISTRYINDEX, savedPrint);
    luaOutput = nullptr;

    stringCopy(reply, oneLine(output).c_str());
    return result;
}
