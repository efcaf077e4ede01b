/* The chronodb plug-in loaded with dlopen into a fresh Lua state, driven
 * from Lua code. */
#include "cdbtest.h"

#include <dlfcn.h>
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

using namespace cdbt;

namespace {

// Fixture giving each test the loaded plug-in and a fresh Lua state with the standard libraries;
// each test calls init_ itself with its own parameter string, and TearDown shuts the module down
// before closing the Lua state it was given.
class Plugin : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        lib_ = dlopen((tt::pluginDir() + "/chronodb.so").c_str(), RTLD_LAZY | RTLD_GLOBAL);
        ASSERT_NE(lib_, nullptr) << dlerror();
        // dlsym only proves that these names exist, so the check below catches a missing symbol
        // but not a changed signature.
        init_ = reinterpret_cast<int (*)(lua_State *, const char *)>(dlsym(lib_, "moduleInit"));
        step_ = reinterpret_cast<int (*)(void)>(dlsym(lib_, "moduleStep"));
        shutdown_ = reinterpret_cast<int (*)(void)>(dlsym(lib_, "moduleShutdown"));
        ASSERT_TRUE(init_ && step_ && shutdown_);
        EXPECT_EQ(dlsym(lib_, "moduleStepInterval"), nullptr);
        L = luaL_newstate();
        luaL_openlibs(L);
    }
    void TearDown() override
    {
        // A test that has already shut the module down sets shutdown_ to null, so shutdown is not
        // called twice.
        if (shutdown_) {
            EXPECT_EQ(shutdown_(), 0);
        }
        if (L)
            lua_close(L);
    }
    /* Runs a chunk; returns "" or the Lua error text. */
    std::string run(const std::string &code)
    {
        // luaL_dostring leaves the error message on the stack; popping it keeps the stack depth
        // steady across many calls.
        if (luaL_dostring(L, code.c_str()) != 0) {
            std::string e = lua_tostring(L, -1);
            lua_pop(L, 1);
            return e;
        }
        return "";
    }
    bool boolean(const std::string &expr)
    {
        // The expression is evaluated by assigning it to the global __r and reading it back, so
        // nil and false both give false; if the chunk fails, __r keeps the previous call's value.
        EXPECT_EQ(run("__r = (" + expr + ")"), "");
        lua_getglobal(L, "__r");
        bool b = lua_toboolean(L, -1);
        lua_pop(L, 1);
        return b;
    }
    long long integer(const std::string &expr)
    {
        EXPECT_EQ(run("__r = (" + expr + ")"), "");
        lua_getglobal(L, "__r");
        // lua_tointeger gives 0 for a value that is not a number or a numeric string, so a nil
        // result reads as 0.
        long long v = lua_tointeger(L, -1);
        lua_pop(L, 1);
        return v;
    }
    void *lib_ = nullptr;
    int (*init_)(lua_State *, const char *) = nullptr;
    int (*step_)(void) = nullptr;
    int (*shutdown_)(void) = nullptr;
    lua_State *L = nullptr;
};

TEST_F(Plugin, CreateOpenStoreSequenceCloseUnderBasePath)
{
    std::string base = root.at("/stores");
    // With basePath set, a store created with the arguments (3, 'room', 'temp') lives at
    // base/3/room/temp, as the path check below shows.
    ASSERT_EQ(init_(L, ("pollInterval=5,basePath=" + base).c_str()), 0);
    EXPECT_EQ(step_(), 0);
    for (const char *g : {"chronodbCreate", "chronodbOpen", "chronodbStore", "chronodbCurrentSequence", "chronodbClose",
                          "chronodbDump"}) {
        lua_getglobal(L, g);
        EXPECT_TRUE(lua_iscfunction(L, -1)) << g;
        lua_pop(L, 1);
    }
    EXPECT_TRUE(boolean("chronodbCreate(3, 'room', 'temp', 60000)"));
    std::string p = base + "/3/room/temp";
    ASSERT_EQ(chronodbExists(p.c_str()), 1);
    std::string hb = bytes(p + "/.chronodb");
    chronodbHeader h;
    memcpy(&h, hb.data(), sizeof h);
    // A 60000 ms interval over a 31-day month needs 44640 slots, and the header holds the power of
    // two 65536.
    EXPECT_EQ(h.slotSize, 32u);
    EXPECT_EQ(h.slotsPerDataFile, 65536u);
    EXPECT_EQ(h.dataType, static_cast<uint32_t>(CHRONODB_TYPE_DOUBLE));
    EXPECT_FALSE(boolean("chronodbCreate(3, 'room', 'temp', 60000)"));

    uint32_t t = static_cast<uint32_t>(time(nullptr));
    std::string T = std::to_string(t);
    long long handle = integer("chronodbOpen(3, 'room', 'temp')");
    ASSERT_GT(handle, 0);
    std::string H = std::to_string(handle);
    // Arguments are handle, seconds, microseconds, latitude, longitude, sequence and value, as the
    // export below shows; the second call's value '22.5' is stored as the number 22.5.
    EXPECT_TRUE(boolean("chronodbStore(" + H + ", " + T + ", 0, 52.5, 4.25, 7, 21.5)"));
    EXPECT_TRUE(boolean("chronodbStore(" + H + ", " + T + ", 1, 0, 0, 8, '22.5')"));
    {
        LogCapture log;
        EXPECT_FALSE(boolean("chronodbStore(" + H + ", " + T + ", 2, 0, 0, 9, 'warm')"));
        EXPECT_FALSE(boolean("chronodbStore(" + H + ", " + T + ", 3, 0, 0, 9, {})"));
        EXPECT_TRUE(log.contains("Data type not supported. String or number expected"));
        // (T, 1) equals the last stored time, and a sample not later than the last one is refused,
        // so the current sequence stays at 8.
        EXPECT_FALSE(boolean("chronodbStore(" + H + ", " + T + ", 1, 0, 0, 9, 1)"));
        EXPECT_TRUE(log.contains("not greater than last"));
    }
    EXPECT_EQ(integer("chronodbCurrentSequence(" + H + ")"), 8);
    EXPECT_EQ(run("chronodbClose(" + H + ")"), "");
    // After close the handle is stale: stores fail and the current sequence is nil.
    EXPECT_FALSE(boolean("chronodbStore(" + H + ", " + T + ", 5, 0, 0, 9, 1)"));
    EXPECT_TRUE(boolean("chronodbCurrentSequence(" + H + ") == nil"));

    char *out = nullptr;
    // The C export reads the store by path, so it checks what the Lua calls wrote to disk.
    ASSERT_EQ(chronodbExportJsonRange(p.c_str(), t, t, 0, 0, 0, &out, nullptr), 0);
    EXPECT_EQ(std::string(out), "[{\"sec\":" + T + ",\"usec\":0,\"val\":21.5,\"lat\":52.5,\"long\":4.25,\"seq\":7},"
                                "{\"sec\":" + T + ",\"usec\":1,\"val\":22.5,\"lat\":0.0,\"long\":0.0,\"seq\":8}]");
    free(out);
    EXPECT_EQ(run("chronodbDump(3, 'room', 'temp')"), "");

    EXPECT_LT(integer("chronodbOpen(3, 'room', 'nothing')"), 0);
    /* Wrong argument types raise the usual Lua argument error. */
    EXPECT_NE(run("chronodbOpen('x', 'room', 'temp')").find("bad argument #1"), std::string::npos);
}

TEST_F(Plugin, RefusesNamesOutsideTheBaseAndShortIntervals)
{
    std::string base = root.at("/stores");
    ASSERT_EQ(init_(L, ("basePath=" + base).c_str()), 0);
    LogCapture log;
    // Names of '.', '..', the empty string or containing a slash, and intervals below 1000 ms,
    // including zero and negative ones, must all be refused.
    struct {
        const char *call;
    } cases[] = {
        {"chronodbCreate(1, '..', 'x', 60000)"}, {"chronodbCreate(1, 'x', '..', 60000)"},
        {"chronodbCreate(1, '.', 'x', 60000)"},  {"chronodbCreate(1, '', 'x', 60000)"},
        {"chronodbCreate(1, 'a/b', 'x', 60000)"}, {"chronodbCreate(1, 'x', '../../../etc', 60000)"},
        {"chronodbCreate(1, 'a', 'b', 999)"},    {"chronodbCreate(1, 'a', 'b', 0)"},
        {"chronodbCreate(1, 'a', 'b', -5000)"},
    };
    for (const auto &c : cases)
        EXPECT_FALSE(boolean(c.call)) << c.call;
    EXPECT_TRUE(log.contains("the interval must be at least 1000 ms"));
    EXPECT_TRUE(log.contains("Invalid store name"));
    // No refused call may leave even the id directory behind.
    EXPECT_FALSE(tt::fileExists(base + "/1"));
    // Open and dump with invalid names fail without raising a Lua error.
    EXPECT_LT(integer("chronodbOpen(1, '..', '..')"), 0);
    EXPECT_EQ(run("chronodbDump(1, '..', '..')"), "");

    /* 1000 ms: one slot per second of a 31-day month. */
    EXPECT_TRUE(boolean("chronodbCreate(1, 'a', 'b', 1000)"));
    std::string hb = bytes(base + "/1/a/b/.chronodb");
    chronodbHeader h;
    memcpy(&h, hb.data(), sizeof h);
    // 2678400 one-second slots give a header of 4194304 slots, the next power of two.
    EXPECT_EQ(h.slotsPerDataFile, 4194304u);
}

TEST_F(Plugin, DefaultBaseAndShutdownClosesStores)
{
    // A null parameter string places stores under the default base, which root.at maps into the
    // test root.
    ASSERT_EQ(init_(L, nullptr), 0);
    EXPECT_TRUE(boolean("chronodbCreate(7, 'a', 'b', 3600000)"));
    EXPECT_EQ(chronodbExists(root.at("/var/chronodb/7/a/b").c_str()), 1);
    EXPECT_GT(integer("chronodbOpen(7, 'a', 'b')"), 0);
    EXPECT_GT(integer("chronodbOpen(7, 'a', 'b')"), 0);
    EXPECT_EQ(shutdown_(), 0);
    shutdown_ = nullptr;

    /* A parameter string without basePath keeps the default base. */
    lua_close(L);
    // The library stays loaded, and it is initialised again on a new Lua state after its shutdown.
    L = luaL_newstate();
    luaL_openlibs(L);
    ASSERT_EQ(init_(L, "pollInterval=10,owner=-"), 0);
    // Restored so that TearDown shuts this second initialisation down.
    shutdown_ = reinterpret_cast<int (*)(void)>(dlsym(lib_, "moduleShutdown"));
    EXPECT_TRUE(boolean("chronodbCreate(8, 'a', 'b', 3600000)"));
    EXPECT_EQ(chronodbExists(root.at("/var/chronodb/8/a/b").c_str()), 1);
}

} // namespace
