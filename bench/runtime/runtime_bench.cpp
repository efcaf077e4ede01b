/* Event round trips between two script contexts (request, wait, reply) and
 * a periodic timer firing its callback on a settable clock. */
#include "runtime/tessald.h"

#include <benchmark/benchmark.h>

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Temporary script tree for one benchmark run. The constructor makes a fresh directory under /tmp
// with the usr/share/tessald/scripts layout and points TESSALD_ROOT at it. The destructor unsets
// the variable and removes the tree, ignoring any removal error.
struct ScriptRoot {
    std::string root;
    ScriptRoot()
    {
        // mkdtemp rewrites the six X characters of this array in place, so it has to be a writable
        // array and not a string literal.
        char tmpl[] = "/tmp/tessald-bench-XXXXXX";
        root = mkdtemp(tmpl);
        fs::create_directories(root + "/usr/share/tessald/scripts");
        setenv("TESSALD_ROOT", root.c_str(), 1);
    }
    ~ScriptRoot()
    {
        unsetenv("TESSALD_ROOT");
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    void write(const std::string &name, const std::string &text)
    {
        // Each script is saved as <name>.lua, and that name is what contextCreate is given later.
        std::ofstream(root + "/usr/share/tessald/scripts/" + name + ".lua") << text;
    }
};

// Requests the client sends per "go" event; it is also the number of items credited to each
// iteration.
constexpr int kTrips = 1000;

void BM_EventRoundTrip(benchmark::State &state)
{
    ScriptRoot dir;
    // The server answers every "ping" with the payload it received. The client, on each "go",
    // sends kTrips requests and raises a Lua error on any reply other than "x".
    dir.write("server", R"(
        eventFilter("ping")
        while true do
            local e, p = eventWait()
            eventReply(e, p)
        end
    )");
    dir.write("client", R"(
        local n = tonumber((...))
        eventFilter("go")
        while true do
            eventWait()
            for i = 1, n do
                local r = eventRequest("ping", "x")
                if r ~= "x" then error("bad reply") end
            end
        end
    )");
    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    eventInit();
    contextInit(L);
    contextLuaRegister(L);
    std::string trips = std::to_string(kTrips);
    char *sargv[] = {(char *)"server"};
    char *cargv[] = {(char *)"client", (char *)trips.c_str()};
    contextCreate("server", 1, sargv);
    contextCreate("client", 2, cargv);
    // This first run, outside the timed loop, brings both scripts to their first eventWait, so
    // only the round trips are timed.
    contextExecute();
    for (auto _ : state) {
        // One iteration posts "go" and runs the contexts, so the client's kTrips requests and the
        // server's replies all happen inside the timed call.
        eventPost("go", "", 0);
        int runs = contextExecute();
        benchmark::DoNotOptimize(runs);
    }
    state.SetItemsProcessed(state.iterations() * kTrips);
    state.counters["round_trips_per_s"] =
        benchmark::Counter((double)state.iterations() * kTrips, benchmark::Counter::kIsRate);
    contextClose();
    eventClose();
    lua_close(L);
}
BENCHMARK(BM_EventRoundTrip)->Unit(benchmark::kMillisecond);

// The time fakeClock reports. It keeps advancing across iterations and is never reset.
struct timespec fakeNow = {1000, 0};
int fakeClock(clockid_t, struct timespec *ts)
{
    *ts = fakeNow;
    return 0;
}

long fired;
void onTick(void *) { fired++; }

/* 10,000 expiries of one periodic timer, one per tick, among idle timers. */
void BM_PeriodicTimer10k(benchmark::State &state)
{
    // Installs the fake clock, then registers state.range(0) idle timers and one "fast" timer. All
    // of them share the onTick counter.
    timerSetGetTimeFunc(fakeClock);
    for (int i = 0; i < state.range(0); i++)
        timerPeriodicCallback(("idle-" + std::to_string(i)).c_str(), onTick, nullptr, 3600, 0);
    timerPeriodicCallback("fast", onTick, nullptr, 0, 1000);
    for (auto _ : state) {
        fired = 0;
        for (int i = 0; i < 10000; i++) {
            // Each tick moves the clock forward by 1000001 ns, just over a millisecond, and
            // carries into seconds past 1e9 ns. The run is flagged as an error unless onTick ran
            // exactly once per tick.
            fakeNow.tv_nsec += 1000001;
            if (fakeNow.tv_nsec >= 1000000000) {
                fakeNow.tv_nsec -= 1000000000;
                fakeNow.tv_sec++;
            }
            timerTick();
        }
        if (fired != 10000)
            state.SkipWithError("missed expiries");
    }
    state.SetItemsProcessed(state.iterations() * 10000);
    timerClose();
    // Removes the clock function installed at the start, after the timers are closed.
    timerSetGetTimeFunc(nullptr);
}
BENCHMARK(BM_PeriodicTimer10k)->Arg(0)->Arg(100)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
