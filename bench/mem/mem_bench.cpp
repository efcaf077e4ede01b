/* memAlloc+memFree pairs against malloc+memset+free of the same sizes. */
#include "runtime/tessald.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

namespace {

// The global object calls memInit before main, so every benchmark, and both threads in the
// two-thread runs, find the allocator ready.
struct Init {
    Init() { memInit(); }
} init;

void BM_memAllocFree(benchmark::State &state)
{
    int size = (int)state.range(0);
    for (auto _ : state) {
        int h = memAlloc(size);
        benchmark::DoNotOptimize(memGetData(h));
        memFree(h);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_mallocMemsetFree(benchmark::State &state)
{
    size_t size = (size_t)state.range(0);
    for (auto _ : state) {
        void *p = malloc(size);
        // memset writes every byte, so this side pays for touching the block as well as for
        // allocating it.
        memset(p, 0, size);
        benchmark::DoNotOptimize(p);
        free(p);
    }
    state.SetItemsProcessed(state.iterations());
}

void sizes(benchmark::internal::Benchmark *b)
{
    for (int s : {64, 256, 4096, 65536})
        b->Arg(s);
}

// Each size runs with one thread and again with two threads at once.
BENCHMARK(BM_memAllocFree)->Apply(sizes)->Threads(1)->Threads(2);
BENCHMARK(BM_mallocMemsetFree)->Apply(sizes)->Threads(1)->Threads(2);

} // namespace

BENCHMARK_MAIN();
