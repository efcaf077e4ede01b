/*
 * Turns values gathered by native code into Lua tables. tableNew makes an array or dictionary
 * builder, and tableAddArray and tableAddTable check its kind before passing the value to
 * addElement. addElement copies numbers, duplicates texts and takes over nested builders.
 * tableToLua pops and pushes every element, recursing into nested builders, so afterwards only the
 * header record is left for tableDestroy, which also frees anything still queued.
 */
#include "runtime/table.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/string.h"

#include <lauxlib.h>
#include <lua.h>

#define MODULE GWLOG_MODULE_DATA

namespace {

// Frees what the value owns, a duplicated text or a nested builder with its remaining elements,
// then clears the union so a repeated call frees nothing.
void freeValue(tableElement *e)
{
    if (e->type == TABLE_STRING && e->value.s)
        stringFreePtr(e->value.s);
    else if (e->type == TABLE_TABLE && e->value.t)
        tableDestroy(e->value.t);
    e->value.s = nullptr;
}

void freeElement(tableElement *e)
{
    if (e->key)
        stringFreePtr(e->key);
    freeValue(e);
    memFreePtr(e);
}

int addElement(tableHeader *table, const char *key, const void *value, int type)
{
    // Both checks fail before anything is allocated, so on -1 a TABLE_TABLE value still belongs to
    // the caller.
    if (type < TABLE_INT || type > TABLE_NIL) {
        gwsyslog(GWLOG_WARNING, MODULE, "%s: unknown value type %d", "tableAdd", type);
        return -1;
    }
    if (!value && type != TABLE_NIL) {
        gwsyslog(GWLOG_WARNING, MODULE, "%s: no value for type %d", "tableAdd", type);
        return -1;
    }
    tableElement *e = static_cast<tableElement *>(memAllocPtr((int)sizeof(tableElement)));
    e->type = type;
    switch (type) {
    case TABLE_INT:
        e->value.i = *static_cast<const int32_t *>(value);
        break;
    case TABLE_DOUBLE:
        e->value.d = *static_cast<const double *>(value);
        break;
    case TABLE_STRING:
        e->value.s = stringDupPtr(static_cast<const char *>(value));
        break;
    case TABLE_TABLE:
        e->value.t = static_cast<tableHeader *>(const_cast<void *>(value));
        break;
    default:
        break;
    }
    if (key)
        e->key = stringDupPtr(key);
    listAdd(&table->list, e);
    return 0;
}

void pushValue(tableElement *e, lua_State *L)
{
    switch (e->type) {
    case TABLE_INT:
        lua_pushinteger(L, e->value.i);
        break;
    case TABLE_DOUBLE:
        lua_pushnumber(L, e->value.d);
        break;
    case TABLE_STRING:
        lua_pushstring(L, e->value.s);
        break;
    case TABLE_TABLE:
        if (tableToLua(e->value.t, L) != 1)
            lua_pushnil(L);
        break;
    default:
        lua_pushnil(L);
        break;
    }
    // A nested builder has already been emptied by the recursive tableToLua, so here only its
    // header record is freed.
    freeValue(e);
}

} // namespace

tableHeader *tableNew(int kind)
{
    tableHeader *t = static_cast<tableHeader *>(memAllocPtr((int)sizeof(tableHeader)));
    listInit(&t->list);
    t->kind = kind;
    return t;
}

int tableAddTable(tableHeader *table, const char *key, const void *value, int type)
{
    if (!table || table->kind != TABLE_DICT) {
        gwsyslog(GWLOG_WARNING, MODULE, "dict type was expected");
        return -1;
    }
    if (!key) {
        gwsyslog(GWLOG_WARNING, MODULE, "%s: no key", "tableAddTable");
        return -1;
    }
    return addElement(table, key, value, type);
}

int tableAddArray(tableHeader *table, const void *value, int type)
{
    if (!table || table->kind != TABLE_ARRAY) {
        gwsyslog(GWLOG_WARNING, MODULE, "simple type was expected");
        return -1;
    }
    return addElement(table, nullptr, value, type);
}

int tableToLua(tableHeader *table, lua_State *L)
{
    if (!table || (table->kind != TABLE_ARRAY && table->kind != TABLE_DICT))
        return -1;
    // Room for the new table, one key and one value; each nested builder checks again at its own
    // depth.
    if (!lua_checkstack(L, 4))
        return -1;
    lua_newtable(L);
    int index = 1;
    while (tableElement *e = static_cast<tableElement *>(listPop(&table->list))) {
        if (table->kind == TABLE_ARRAY) {
            pushValue(e, L);
            // Lua indices run 1, 2, 3 in the order listPop yields the elements.
            lua_rawseti(L, -2, index++);
        } else {
            lua_pushstring(L, e->key);
            // lua_pushstring has copied the key into Lua, so the element's own copy is no longer
            // needed.
            stringFreePtr(e->key);
            e->key = nullptr;
            pushValue(e, L);
            lua_settable(L, -3);
        }
        memFreePtr(e);
    }
    return 1;
}

void tableDestroy(tableHeader *table)
{
    if (!table)
        return;
    while (tableElement *e = static_cast<tableElement *>(listPop(&table->list)))
        freeElement(e);
    listDestroy(&table->list);
    memFreePtr(table);
}
