/* chronodb plug-in: Lua functions that create, open, write and dump double
 * stores under a base directory, one directory "%s/%d/%s/%s" per store. */
#include "chronodb/chronodb.h"
#include "plugins/plugin.h"

#include <lauxlib.h>
#include <lua.h>

#include <cstring>
#include <string>

#define CHRONODB_PLUGIN_FILE "chronodb"

namespace {

/* An open store of a script; the script's handle is the memory handle of
 * this record. */
struct OpenEntry {
    // The list link comes first, so the pointers the list functions return can be cast straight to
    // OpenEntry.
    listNode node;
    // Store number from chronodbOpenLast, passed to the other chronodb calls and to memGetData.
    int store;
};

listHeader chronodbHandles;
// Heap copy of the base directory, replaced by each moduleInit and freed by moduleShutdown; base()
// falls back to an empty string while it is unset.
std::string *basePath = nullptr;

const char *base()
{
    return basePath ? basePath->c_str() : "";
}

/* The directory of (id, a, b); false (logged) for a refused name. */
bool storeDir(lua_State *L, const char *func, std::string &dir)
{
    // Reads script arguments 1 to 3; a wrong type raises a Lua error through luaL_check*, while a
    // path that chronodbStorePath refuses is only logged and returns false.
    int id = static_cast<int>(luaL_checkinteger(L, 1));
    const char *a = luaL_checklstring(L, 2, nullptr);
    const char *b = luaL_checklstring(L, 3, nullptr);
    char buf[512];
    if (chronodbStorePath(buf, sizeof buf, base(), id, a, b) != 0) {
        gwsyslog(GWLOG_ERR, GWLOG_MODULE_CHRONODB, "%s: refused store %d/%s/%s", func, id, a, b);
        return false;
    }
    dir = buf;
    return true;
}

// Linear search by memory handle; null for a closed or unknown handle.
OpenEntry *findEntry(int handle)
{
    for (void *p = listHead(&chronodbHandles); p && !listEnd(&chronodbHandles, p); p = listNext(&chronodbHandles, p)) {
        OpenEntry *e = static_cast<OpenEntry *>(p);
        if (memGetHandle(e) == handle)
            return e;
    }
    return nullptr;
}

int luaCreate(lua_State *L)
{
    std::string dir;
    bool ok = storeDir(L, "chronodbCreate", dir);
    // The interval (argument 4, milliseconds) is checked even after a refused path, so a missing
    // interval still raises a Lua error.
    lua_Integer interval = luaL_checkinteger(L, 4);
    if (ok && interval < 1000) {
        gwsyslog(GWLOG_ERR, GWLOG_MODULE_CHRONODB,
                 "%s: interval %lld ms refused, the interval must be at least 1000 ms", "chronodbCreate",
                 static_cast<long long>(interval));
        ok = false;
    }
    if (ok) {
        // Slots are 2678400 divided by the interval in whole seconds, with the seconds capped at
        // 2678400: 60000 ms gives 60 s and 44640 slots, and 1500 ms rounds down to 1 s and gives
        // 2678400 slots.
        uint32_t slots = 2678400u / static_cast<uint32_t>(interval / 1000 > 2678400 ? 2678400 : interval / 1000);
        ok = chronodbCreate(dir.c_str(), 8, slots, CHRONODB_TYPE_DOUBLE) == 0;
        if (!ok)
            gwsyslog(GWLOG_ERR, GWLOG_MODULE_CHRONODB, "%s failed, result %d\n", "chronodbCreate", -1);
    }
    lua_pushboolean(L, ok);
    return 1;
}

// Returns the memory handle of a new OpenEntry as the script's handle, the negative
// chronodbOpenLast result, or -1 for a refused path.
int luaOpen(lua_State *L)
{
    std::string dir;
    if (!storeDir(L, "chronodbOpen", dir)) {
        lua_pushinteger(L, -1);
        return 1;
    }
    int store = chronodbOpenLast(dir.c_str());
    if (store < 0) {
        gwsyslog(GWLOG_ERR, GWLOG_MODULE_CHRONODB, "%s failed, result %d\n", "chronodbOpen", store);
        lua_pushinteger(L, store);
        return 1;
    }
    OpenEntry *e = static_cast<OpenEntry *>(memAllocPtrActual(sizeof(OpenEntry), __LINE__, CHRONODB_PLUGIN_FILE));
    e->store = store;
    listAdd(&chronodbHandles, e);
    lua_pushinteger(L, memGetHandle(e));
    return 1;
}

int luaStore(lua_State *L)
{
    int handle = static_cast<int>(luaL_checkinteger(L, 1));
    uint32_t sec = static_cast<uint32_t>(luaL_checkinteger(L, 2));
    uint32_t usec = static_cast<uint32_t>(luaL_checkinteger(L, 3));
    // Position arguments are narrowed to float before they reach chronodbStore.
    float lat = static_cast<float>(luaL_checknumber(L, 4));
    float lon = static_cast<float>(luaL_checknumber(L, 5));
    uint32_t seq = static_cast<uint32_t>(luaL_checkinteger(L, 6));
    OpenEntry *e = findEntry(handle);
    if (!e) {
        gwsyslog(GWLOG_ERR, GWLOG_MODULE_CHRONODB, "%s: unknown handle %d", "chronodbStore", handle);
        lua_pushboolean(L, 0);
        return 1;
    }
    // The open store's header tells a text store from a double store, and the value at argument 7
    // is matched against it.
    const chronodbOpenStore *s = static_cast<const chronodbOpenStore *>(memGetData(e->store));
    bool textStore = s->header->dataType == CHRONODB_TYPE_TEXT;
    int type = lua_type(L, 7);
    int rc = -1;
    // A number goes to a text store in its text form and to a double store as a double; a numeric
    // string is converted only for a double store, so a text store keeps it as the script's text.
    if (type == LUA_TNUMBER || (type == LUA_TSTRING && lua_isnumber(L, 7) && !textStore)) {
        if (textStore) {
            const char *t = lua_tolstring(L, 7, nullptr);
            rc = chronodbStore(e->store, sec, usec, seq, t, lat, lon);
        } else {
            double v = lua_tonumber(L, 7);
            rc = chronodbStore(e->store, sec, usec, seq, &v, lat, lon);
        }
    } else if (type == LUA_TSTRING) {
        if (!textStore) {
            gwsyslog(GWLOG_ERR, GWLOG_MODULE_CHRONODB, "%s: text '%s' can't be stored in a double store",
                     "chronodbStore", lua_tostring(L, 7));
        } else {
            rc = chronodbStore(e->store, sec, usec, seq, lua_tostring(L, 7), lat, lon);
        }
    } else {
        gwsyslog(GWLOG_ERR, GWLOG_MODULE_CHRONODB, "%s: Data type not supported. String or number expected",
                 "chronodbStore");
    }
    // True only when chronodbStore returned 0; unsupported types and mismatches give false.
    lua_pushboolean(L, rc == 0);
    return 1;
}

int luaCurrentSequence(lua_State *L)
{
    int handle = static_cast<int>(luaL_checkinteger(L, 1));
    OpenEntry *e = findEntry(handle);
    if (!e) {
        gwsyslog(GWLOG_ERR, GWLOG_MODULE_CHRONODB, "%s: unknown handle %d", "chronodbCurrentSequence", handle);
        // nil keeps an unknown handle apart from any sequence number.
        lua_pushnil(L);
        return 1;
    }
    lua_pushinteger(L, static_cast<lua_Integer>(chronodbCurrentSequence(e->store)));
    return 1;
}

int luaClose(lua_State *L)
{
    int handle = static_cast<int>(luaL_checkinteger(L, 1));
    OpenEntry *e = findEntry(handle);
    if (!e) {
        gwsyslog(GWLOG_ERR, GWLOG_MODULE_CHRONODB, "%s: unknown handle %d", "chronodbClose", handle);
        return 0;
    }
    // The store is closed before the entry leaves the list and is freed, so later calls no longer
    // find the handle.
    chronodbClose(e->store);
    listRemove(&chronodbHandles, e);
    memFreePtrActual(e, __LINE__, CHRONODB_PLUGIN_FILE);
    return 0;
}

int luaDump(lua_State *L)
{
    std::string dir;
    if (storeDir(L, "chronodbDump", dir))
        chronodbDump(dir.c_str());
    return 0;
}

void luaChronoDBInit(lua_State *L)
{
    static const struct {
        const char *name;
        lua_CFunction f;
    } functions[] = {
        {"chronodbCreate", luaCreate},   {"chronodbOpen", luaOpen},   {"chronodbStore", luaStore},
        {"chronodbCurrentSequence", luaCurrentSequence}, {"chronodbClose", luaClose}, {"chronodbDump", luaDump},
    };
    for (const auto &f : functions) {
        lua_pushcclosure(L, f.f, 0);
        lua_setglobal(L, f.name);
    }
    listInit(&chronodbHandles);
}

} // namespace

extern "C" {

PLUGIN_EXPORT int moduleInit(lua_State *L, const char *params)
{
    delete basePath;
    basePath = new std::string(pathFixed(CHRONODB_DEFAULT_BASE));
    if (params) {
        /* A parameter string without basePath keeps the default: an empty
         * base would put stores at the file system root. */
        char buf[256];
        paramGetString(params, "basePath", buf, sizeof buf);
        if (buf[0])
            *basePath = buf;
        char owner[64];
        paramGetString(params, "owner", owner, sizeof owner);
        // An owner of "-" is passed on as an empty owner, and an empty owner value leaves the
        // owner unchanged.
        if (owner[0])
            chronodbSetOwner(strcmp(owner, "-") == 0 ? "" : owner);
    }
    luaChronoDBInit(L);
    return 0;
}

PLUGIN_EXPORT int moduleStep(void)
{
    return 0;
}

PLUGIN_EXPORT int moduleShutdown(void)
{
    if (!chronodbHandles.initialised)
        return 0;
    // Closes and frees every store the scripts left open, then destroys the list and drops the
    // base path; a null pop ends the loop, and nothing is done if the list was never initialised.
    while (!listEmpty(&chronodbHandles)) {
        OpenEntry *e = static_cast<OpenEntry *>(listPop(&chronodbHandles));
        if (!e)
            break;
        chronodbClose(e->store);
        memFreePtrActual(e, __LINE__, CHRONODB_PLUGIN_FILE);
    }
    listDestroy(&chronodbHandles);
    delete basePath;
    basePath = nullptr;
    return 0;
}

} // extern "C"
