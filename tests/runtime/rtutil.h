/* Helpers of the runtime tests: a log capture, a settable clock for the
 * timer module and a script fixture with a Lua state and a script folder. */
#pragma once

#include "runtime/tessald.h"
#include "tests/common/testutil.h"

#include <gtest/gtest.h>

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

#include <stdio.h>
#include <unistd.h>

#include <string>

namespace rt {

using tt::LogCapture;

/* A clock under the test's control for both clock kinds; installed while the
 * object lives. */
class FakeClock {
public:
    explicit FakeClock(time_t realSec = 1420625000, long realNsec = 0)
    {
        mono() = {5000, 0};
        real() = {realSec, realNsec};
        failing() = false;
        timerSetGetTimeFunc(&FakeClock::get);
    }
    ~FakeClock() { timerSetGetTimeFunc(nullptr); }
    void advanceUsec(long long usec)
    {
        add(mono(), usec);
        add(real(), usec);
    }
    void advanceSec(long long sec) { advanceUsec(sec * 1000000LL); }
    void setReal(time_t sec, long nsec = 0) { real() = {sec, nsec}; }
    void fail(bool f) { failing() = f; }
    static struct timespec &mono()
    {
        static struct timespec t;
        return t;
    }
    static struct timespec &real()
    {
        static struct timespec t;
        return t;
    }

private:
    static bool &failing()
    {
        static bool f;
        return f;
    }
    static void add(struct timespec &t, long long usec)
    {
        long long ns = (long long)t.tv_nsec + usec * 1000LL;
        t.tv_sec += (time_t)(ns / 1000000000LL);
        t.tv_nsec = (long)(ns % 1000000000LL);
        if (t.tv_nsec < 0) {
            t.tv_nsec += 1000000000L;
            t.tv_sec--;
        }
    }
    static int get(clockid_t c, struct timespec *ts)
    {
        if (failing()) {
            errno = EINVAL;
            return -1;
        }
        *ts = c == CLOCK_REALTIME ? real() : mono();
        return 0;
    }
};

/* A Lua state with the script functions, the event registry and the context
 * module, scripts written into the temporary root's script folder. */
class ScriptTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        L = luaL_newstate();
        luaL_openlibs(L);
        eventInit();
        contextInit(L);
        contextLuaRegister(L);
    }
    void TearDown() override
    {
        contextClose();
        eventClose();
        timerClose();
        lua_close(L);
    }
    void script(const std::string &name, const std::string &text)
    {
        tt::writeFile(root.at("/usr/share/tessald/scripts/") + name + ".lua", text);
    }
    context *start(const std::string &name, const std::string &text)
    {
        script(name, text);
        char *argv[] = {const_cast<char *>(name.c_str())};
        return contextCreate(name.c_str(), 1, argv);
    }
    std::string info(const std::string &ctx, const std::string &key)
    {
        const char *v = contextGetInfo(ctx.c_str(), key.c_str());
        return v ? v : "<nil>";
    }
    std::string global(const char *name)
    {
        lua_getglobal(L, name);
        std::string v = lua_isstring(L, -1) ? lua_tostring(L, -1) : "<nil>";
        lua_pop(L, 1);
        return v;
    }

    tt::TempRoot root;
    LogCapture log;
    lua_State *L = nullptr;
};

} // namespace rt
