/* Script functions of the host: tags (rtdb*), timers (timer*), logging
 * (gwlog*) and the current context's name and id. Events, task states and
 * context information come from the runtime library's own bindings. */
#include <sys/time.h>

#include <lua.h>
#include <lauxlib.h>
#include <lualib.h>

#include <map>
#include <string>

#include "host/host.h"
#include "runtime/tessald.h"

namespace {

struct TrapEvent {
    std::string tag;
    std::string event;
};

std::map<int, TrapEvent *> trapEvents;

int trapToEvent(const char *tag, void *data)
{
    auto *t = static_cast<TrapEvent *>(data);
    eventPost(t->event.c_str(), rtdbGetRequest(tag), 0);
    return 0;
}

int pushResult(lua_State *L, bool ok)
{
    lua_pushboolean(L, ok ? 1 : 0);
    return 1;
}

/* rtdbGet(tag) -> value ("" when unknown) */
int luaRtdbGet(lua_State *L)
{
    lua_pushstring(L, rtdbGetRequest(luaL_checkstring(L, 1)));
    return 1;
}

/* rtdbSet(tag, value[, flag]) -> boolean */
int luaRtdbSet(lua_State *L)
{
    const char *tag = luaL_checkstring(L, 1);
    const char *value = luaL_checkstring(L, 2);
    int flag = (int)luaL_optinteger(L, 3, 0);
    return pushResult(L, rtdbSetRequest(tag, value, flag) == 0);
}

/* rtdbSensorSet(tag, value or nil) -> boolean; nil marks the sensor failed */
int luaRtdbSensorSet(lua_State *L)
{
    const char *tag = luaL_checkstring(L, 1);
    const char *value = lua_isnoneornil(L, 2) ? nullptr : luaL_checkstring(L, 2);
    return pushResult(L, sensorSet(tag, value, nullptr) == 0);
}

/* rtdbInfo(tag) -> value, time of last write (seconds), failed; nil when unknown */
int luaRtdbInfo(lua_State *L)
{
    const char *tag = luaL_checkstring(L, 1);
    struct timeval tv;
    int failed = 0;
    if (!rtdbTagInfo(tag, &tv, &failed)) {
        lua_pushnil(L);
        return 1;
    }
    lua_pushstring(L, rtdbGetRequest(tag));
    lua_pushnumber(L, (lua_Number)tv.tv_sec + tv.tv_usec / 1e6);
    lua_pushboolean(L, failed);
    return 3;
}

/* rtdbTrap(tag, event) -> handle; every write of the tag posts the event
 * with the tag's value as parameter */
int luaRtdbTrap(lua_State *L)
{
    const char *tag = luaL_checkstring(L, 1);
    const char *event = luaL_checkstring(L, 2);
    auto *t = new TrapEvent{tag, event};
    int handle = rtdbTrapSet(tag, trapToEvent, t);
    if (handle < 0)
        delete t;
    else
        trapEvents[handle] = t;
    lua_pushinteger(L, handle);
    return 1;
}

/* rtdbTrapClear(tag, handle) -> boolean */
int luaRtdbTrapClear(lua_State *L)
{
    const char *tag = luaL_checkstring(L, 1);
    int handle = (int)luaL_checkinteger(L, 2);
    auto it = trapEvents.find(handle);
    if (it == trapEvents.end() || it->second->tag != tag)
        return pushResult(L, false);
    if (rtdbTrapClear(tag, handle) != 0)
        return pushResult(L, false);
    delete it->second;
    trapEvents.erase(it);
    return pushResult(L, true);
}

void splitSeconds(lua_Number seconds, int *sec, int *usec)
{
    if (seconds < 0)
        seconds = 0;
    *sec = (int)seconds;
    *usec = (int)((seconds - *sec) * 1e6 + 0.5);
    if (*usec >= 1000000) {
        (*sec)++;
        *usec -= 1000000;
    }
}

/* timerEvent / timerPeriodic / timerPeriodicSnap(name, seconds[, param]) -> boolean:
 * posts the event name (with param) once or every period */
template <timer *(*make)(const char *, const char *, int, int)>
int luaTimer(lua_State *L)
{
    const char *name = luaL_checkstring(L, 1);
    lua_Number seconds = luaL_checknumber(L, 2);
    const char *param = luaL_optstring(L, 3, nullptr);
    int sec, usec;
    splitSeconds(seconds, &sec, &usec);
    if (sec == 0 && usec == 0 && make != timerEvent)
        return luaL_argerror(L, 2, "period must be positive");
    return pushResult(L, make(name, param, sec, usec) != nullptr);
}

/* timerStop(name) */
int luaTimerStop(lua_State *L)
{
    timerStopByName(luaL_checkstring(L, 1));
    return 0;
}

/* gwlog(level, text): logs under the current context's name */
int luaGwlog(lua_State *L)
{
    int level = (int)luaL_checkinteger(L, 1);
    const char *text = luaL_checkstring(L, 2);
    if (level < 0)
        level = 0;
    if (level > 7)
        level = 7;
    context *c = contextGetCurrent();
    gwsyslog(level, GWLOG_MODULE_APP, "%s: %s\n", c ? c->name : "gwrun", text);
    return 0;
}

/* gwlogLevel() -> the process log threshold */
int luaGwlogLevel(lua_State *L)
{
    lua_pushinteger(L, gwloglevelget());
    return 1;
}

/* gwlogLevelSet(name): sets the threshold by priority name ("DBUG", "INFO", ...) */
int luaGwlogLevelSet(lua_State *L)
{
    gwloglevelset("gwrun", luaL_checkstring(L, 1));
    lua_pushinteger(L, gwloglevelget());
    return 1;
}

/* gwlogMaskSet(mask): module mask for priorities 5 to 7 */
int luaGwlogMaskSet(lua_State *L)
{
    gwlogMaskSet((int)luaL_checkinteger(L, 1));
    return 0;
}

context *current(lua_State *L)
{
    context *c = contextGetCurrent();
    if (!c)
        luaL_error(L, "not in a script context");
    return c;
}

/* contextGetName() -> name; contextGetId() -> id */
int luaContextGetName(lua_State *L)
{
    lua_pushstring(L, current(L)->name);
    return 1;
}

int luaContextGetId(lua_State *L)
{
    lua_pushinteger(L, current(L)->id);
    return 1;
}

} // namespace

void hostLuaRegister(lua_State *L)
{
    static const luaL_Reg functions[] = {
        {"rtdbGet", luaRtdbGet},
        {"rtdbSet", luaRtdbSet},
        {"rtdbSensorSet", luaRtdbSensorSet},
        {"rtdbInfo", luaRtdbInfo},
        {"rtdbTrap", luaRtdbTrap},
        {"rtdbTrapClear", luaRtdbTrapClear},
        {"timerEvent", luaTimer<timerEvent>},
        {"timerPeriodic", luaTimer<timerPeriodicEvent>},
        {"timerPeriodicSnap", luaTimer<timerPeriodicSnapEvent>},
        {"timerStop", luaTimerStop},
        {"gwlog", luaGwlog},
        {"gwlogLevel", luaGwlogLevel},
        {"gwlogLevelSet", luaGwlogLevelSet},
        {"gwlogMaskSet", luaGwlogMaskSet},
        {"contextGetName", luaContextGetName},
        {"contextGetId", luaContextGetId},
    };
    for (const luaL_Reg &f : functions) {
        lua_pushcclosure(L, f.func, 0);
        lua_setglobal(L, f.name);
    }
}

void hostLuaClose(void)
{
    for (auto &kv : trapEvents) {
        rtdbTrapClear(kv.second->tag.c_str(), kv.first);
        delete kv.second;
    }
    trapEvents.clear();
}
