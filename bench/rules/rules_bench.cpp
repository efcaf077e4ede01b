/* Tag updates per second through ten chained "add" nodes (one write at the
 * head, the result read at the tail), and the cost of an idle host pass with
 * no graph, with the graph installed and after it was cleared. */
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "host/gwrun.h"
#include "host/host.h"
#include "runtime/log.h"
#include "runtime/timer.h"

namespace {

int (*install)(const char *, const char *) = nullptr;
int (*clear)(void) = nullptr;

/* tag-in -> add(+1) x10 -> tag-out */
std::string chainGraph()
{
    std::string g = "[{\"type\":\"tag-in\",\"id\":\"b.in\",\"y\":0,\"name\":\"bench.in\",\"wires\":[[\"b.add0\"]]}";
    for (int i = 0; i < 10; i++) {
        std::string id = "b.add" + std::to_string(i);
        std::string next = i < 9 ? "b.add" + std::to_string(i + 1) : "b.out";
        g += ",{\"type\":\"constant\",\"id\":\"b.one" + std::to_string(i) + "\",\"y\":100,\"value\":\"1\",\"wires\":[[\"" +
             id + "\"]]}";
        g += ",{\"type\":\"add\",\"id\":\"" + id + "\",\"y\":50,\"wires\":[[\"" + next + "\"]]}";
    }
    g += ",{\"type\":\"tag-out\",\"id\":\"b.out\",\"y\":50,\"name\":\"bench.out\",\"wires\":[]}]";
    return g;
}

bool setUp()
{
    static bool done = false;
    if (done)
        return install != nullptr;
    done = true;
    char tmpl[] = "/tmp/tessald-rules-bench-XXXXXX";
    const char *root = mkdtemp(tmpl);
    if (!root)
        return false;
    std::filesystem::create_directories(std::string(root) + "/var/chronodb");
    setenv("TESSALD_ROOT", root, 1);
    FILE *devnull = fopen("/dev/null", "w");
    gwsetdefaultlog(devnull);
    if (gwrunInit() != 0 || gwrunLoadPlugin(TESSALD_PLUGIN_DIR "/rules.so", nullptr, nullptr) != 0)
        return false;
    install = reinterpret_cast<int (*)(const char *, const char *)>(dlsym(RTLD_DEFAULT, "rulesInstall"));
    clear = reinterpret_cast<int (*)(void)>(dlsym(RTLD_DEFAULT, "rulesClear"));
    return install && clear;
}

void BM_ChainOfTenAdds(benchmark::State &state)
{
    if (!setUp()) {
        state.SkipWithError("host or rules plug-in not available");
        return;
    }
    clear();
    if (install("bench", chainGraph().c_str()) != 0) {
        state.SkipWithError("graph did not install");
        return;
    }
    char value[32];
    long i = 0;
    for (auto _ : state) {
        snprintf(value, sizeof value, "%ld", i++ % 1000);
        rtdbSetRequest("bench.in", value, 0);
        benchmark::DoNotOptimize(rtdbGetRequest("bench.out"));
    }
    long last = (i - 1) % 1000;
    if (atof(rtdbGetRequest("bench.out")) != (double)last + 10)
        state.SkipWithError("wrong chain result");
    state.SetItemsProcessed(state.iterations());
    clear();
}
BENCHMARK(BM_ChainOfTenAdds);

/* One host pass that finds nothing to do: arg 0 no graph yet, 1 with the
 * chain installed, 2 after the chain was cleared. */
void BM_IdlePass(benchmark::State &state)
{
    if (!setUp()) {
        state.SkipWithError("host or rules plug-in not available");
        return;
    }
    clear();
    if (state.range(0) >= 1)
        install("bench", chainGraph().c_str());
    if (state.range(0) == 2)
        clear();
    for (auto _ : state)
        gwrunRunOnce(0);
    state.counters["traps"] = rtdbTrapCount();
    state.counters["timers"] = (double)timerGetNextExpiry(1000000);
    clear();
}
BENCHMARK(BM_IdlePass)->Arg(0)->Arg(1)->Arg(2);

} // namespace

BENCHMARK_MAIN();
