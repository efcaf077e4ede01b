/* Hash lookups and churn at the warning load, array lookups on a context-sized
 * record, parameter-string reads. */
#include "runtime/tessald.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// Builds n strings from a prefix and an index, for example names(3, "a.") gives "a.0", "a.1",
// "a.2".
std::vector<std::string> names(int n, const char *prefix)
{
    std::vector<std::string> v;
    for (int i = 0; i < n; i++)
        v.push_back(prefix + std::to_string(i));
    return v;
}

/* A hash filled to three eighths of its slots. */
struct Filled {
    // Adds slots/2 − slots/8 keys: 618 − 154 = 464 for 1237 slots, and 35000 − 8750 = 26250 for
    // 70001, which is about three eighths of the slots.
    explicit Filled(int slots)
    {
        hash = hashAlloc(slots);
        stored = names(slots / 2 - slots / 8, "event.name.");
        for (auto &s : stored)
            hashAdd(hash, s.c_str());
    }
    ~Filled() { hashFree(hash); }
    int hash;
    std::vector<std::string> stored;
};

void BM_HashCheckPresent(benchmark::State &state)
{
    memInit();
    gwloglevelset("bench", "CRIT");
    Filled f((int)state.range(0));
    size_t i = 0;
    for (auto _ : state) {
        // Steps through the stored keys in turn, so every lookup finds its key.
        benchmark::DoNotOptimize(hashCheck(f.hash, f.stored[i].c_str()));
        if (++i == f.stored.size())
            i = 0;
    }
}
BENCHMARK(BM_HashCheckPresent)->Arg(1237)->Arg(70001);

void BM_HashCheckAbsent(benchmark::State &state)
{
    memInit();
    gwloglevelset("bench", "CRIT");
    Filled f((int)state.range(0));
    // No key with this prefix is ever added, so every lookup misses.
    auto absent = names(1000, "missing.");
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(hashCheck(f.hash, absent[i].c_str()));
        if (++i == absent.size())
            i = 0;
    }
}
BENCHMARK(BM_HashCheckAbsent)->Arg(1237)->Arg(70001);

void BM_HashAddRemove(benchmark::State &state)
{
    memInit();
    gwloglevelset("bench", "CRIT");
    Filled f((int)state.range(0));
    auto extra = names(100, "extra.");
    size_t i = 0;
    for (auto _ : state) {
        // The value hashAdd returns goes straight to hashRemove. Each iteration adds one key and
        // takes it out again, so the load stays at three eighths.
        hashRemove(f.hash, hashAdd(f.hash, extra[i].c_str()));
        if (++i == extra.size())
            i = 0;
    }
}
BENCHMARK(BM_HashAddRemove)->Arg(1237)->Arg(70001);

void BM_ArrayGet(benchmark::State &state)
{
    memInit();
    gwloglevelset("bench", "CRIT");
    int a = arrayAlloc();
    auto keys = names(20, "Field");
    for (auto &k : keys)
        arrayPut(a, k.c_str(), "value");
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(arrayGet(a, keys[i].c_str()));
        if (++i == keys.size())
            i = 0;
    }
    arrayFree(a);
}
BENCHMARK(BM_ArrayGet);

void BM_ParamGetNumber(benchmark::State &state)
{
    // "freeops" is the last key, and "free=3" comes before it, so the lookup has to pass over an
    // entry whose name is a prefix of the one it wants.
    const char *rec = "stat=memhandles,index=17,file=mem.cpp,line=120,count=42,size=4096,free=3,freeops=9";
    int v = 0;
    for (auto _ : state) {
        paramGetNumber(rec, "freeops", &v);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_ParamGetNumber);

} // namespace

BENCHMARK_MAIN();
