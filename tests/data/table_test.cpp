/*
 * Checks that table builders gather typed array or keyed values, become one Lua table and give
 * back every memory handle. Each test fills a builder from tableNew with tableAddArray or
 * tableAddTable, pushes it with tableToLua, reads it back in Lua through check and ends with
 * tableDestroy. Meanwhile the fixture compares the free-handle count before and after.
 */
#include "runtime/tessald.h"

#include <gtest/gtest.h>

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

#include <string>

namespace {

class Table : public ::testing::Test {
protected:
    void SetUp() override
    {
        memInit();
        // The count is taken before anything is built, so every builder element must be released
        // by TearDown.
        handles = memFreeHandleCount();
        L = luaL_newstate();
        luaL_openlibs(L);
    }
    void TearDown() override
    {
        lua_close(L);
        // Lua is closed before the count is compared; a builder that kept any handle fails the
        // test here.
        EXPECT_EQ(memFreeHandleCount(), handles) << "builder memory leaked";
    }
    /* Pops the table on top into global t and runs a Lua check that returns a
     * boolean or an error text. */
    std::string check(const char *code)
    {
        lua_setglobal(L, "t");
        if (luaL_dostring(L, code) != 0)
            return lua_tostring(L, -1);
        // A boolean becomes "ok" or "false"; any other value is shown as its text, so an
        // unexpected result is visible in the failure message.
        std::string r = lua_isboolean(L, -1) ? (lua_toboolean(L, -1) ? "ok" : "false") : luaL_tolstring(L, -1, nullptr);
        lua_settop(L, 0);
        return r;
    }
    lua_State *L = nullptr;
    int handles = 0;
};

TEST_F(Table, ArrayWithNilHole)
{
    tableHeader *t = tableNew(TABLE_ARRAY);
    int32_t seven = 7;
    EXPECT_EQ(tableAddArray(t, &seven, TABLE_INT), 0);
    EXPECT_EQ(tableAddArray(t, "x", TABLE_STRING), 0);
    EXPECT_EQ(tableAddArray(t, nullptr, TABLE_NIL), 0);
    seven = 8; /* values were copied */
    EXPECT_EQ(tableToLua(t, L), 1);
    EXPECT_EQ(lua_gettop(L), 1);
    // tableToLua leaves the builder's list empty; the builder itself is still destroyed
    // afterwards.
    EXPECT_EQ(listCount(&t->list), 0);
    // With nil as the third element, Lua's length operator gives 2.
    EXPECT_EQ(check("return t[1] == 7 and t[2] == 'x' and t[3] == nil and #t == 2"), "ok");
    tableDestroy(t);
}

TEST_F(Table, DictWithNestedTablesAndAllTypes)
{
    tableHeader *inner = tableNew(TABLE_ARRAY);
    int32_t one = 1;
    tableAddArray(inner, &one, TABLE_INT);
    tableHeader *deep = tableNew(TABLE_DICT);
    tableAddTable(deep, "leaf", "yes", TABLE_STRING);
    tableAddArray(inner, deep, TABLE_TABLE);

    tableHeader *t = tableNew(TABLE_DICT);
    double pi = 3.25;
    int32_t neg = -42;
    char text[] = "hello";
    EXPECT_EQ(tableAddTable(t, "k", inner, TABLE_TABLE), 0);
    EXPECT_EQ(tableAddTable(t, "d", &pi, TABLE_DOUBLE), 0);
    EXPECT_EQ(tableAddTable(t, "i", &neg, TABLE_INT), 0);
    EXPECT_EQ(tableAddTable(t, "s", text, TABLE_STRING), 0);
    EXPECT_EQ(tableAddTable(t, "n", nullptr, TABLE_NIL), 0);
    text[0] = 'j'; /* the text was duplicated */
    EXPECT_EQ(tableToLua(t, L), 1);
    // Five keys are added but pairs counts four, since the key set to nil makes no entry.
    EXPECT_EQ(check("local n = 0 for _ in pairs(t) do n = n + 1 end "
                    "return n == 4 and #t.k == 2 and t.k[1] == 1 and t.k[2].leaf == 'yes' and t.d == 3.25 "
                    "and t.i == -42 and t.s == 'hello' and t.n == nil"),
              "ok");
    // Only the outer builder is destroyed; the builders nested under k must go with it or TearDown
    // reports a leak.
    tableDestroy(t);
}

TEST_F(Table, RefusesWrongKindAndType)
{
    // Kind 3 is neither array nor dictionary, so every add and conversion on it fails and pushes
    // nothing.
    tableHeader *a = tableNew(TABLE_ARRAY), *d = tableNew(TABLE_DICT), *bad = tableNew(3);
    int32_t v = 1;
    EXPECT_EQ(tableAddTable(a, "k", &v, TABLE_INT), -1);
    EXPECT_EQ(tableAddArray(d, &v, TABLE_INT), -1);
    EXPECT_EQ(tableAddArray(bad, &v, TABLE_INT), -1);
    EXPECT_EQ(tableAddTable(bad, "k", &v, TABLE_INT), -1);
    // Types 0 and 6 lie outside the accepted range, and a null string value or a null key is
    // refused too.
    EXPECT_EQ(tableAddArray(a, &v, 0), -1);
    EXPECT_EQ(tableAddArray(a, &v, 6), -1);
    EXPECT_EQ(tableAddArray(a, nullptr, TABLE_STRING), -1);
    EXPECT_EQ(tableAddTable(d, nullptr, &v, TABLE_INT), -1);
    EXPECT_EQ(tableToLua(bad, L), -1);
    EXPECT_EQ(lua_gettop(L), 0);
    EXPECT_EQ(listCount(&a->list), 0);
    /* A nested builder of a bad kind becomes nil. */
    tableAddArray(a, &v, TABLE_INT);
    tableAddArray(a, bad, TABLE_TABLE);
    tableAddArray(a, &v, TABLE_INT);
    EXPECT_EQ(tableToLua(a, L), 1);
    EXPECT_EQ(check("return t[1] == 1 and t[2] == nil and t[3] == 1"), "ok");
    tableDestroy(a);
    tableDestroy(d);
}

TEST_F(Table, DestroyFreesPendingElements)
{
    tableHeader *t = tableNew(TABLE_DICT);
    tableHeader *inner = tableNew(TABLE_ARRAY);
    tableAddArray(inner, "s", TABLE_STRING);
    tableAddTable(t, "a", inner, TABLE_TABLE);
    tableAddTable(t, "b", "text", TABLE_STRING);
    tableDestroy(t); /* TearDown checks every handle came back */
}

TEST_F(Table, LargeArrayKeepsOrder)
{
    tableHeader *t = tableNew(TABLE_ARRAY);
    // The same variable is passed each time; values are copied when added, so the table holds 1 to
    // 1000 in order.
    for (int32_t i = 1; i <= 1000; i++)
        tableAddArray(t, &i, TABLE_INT);
    EXPECT_EQ(tableToLua(t, L), 1);
    EXPECT_EQ(check("for i = 1, 1000 do if t[i] ~= i then return false end end return #t == 1000"), "ok");
    tableDestroy(t);
}

} // namespace
