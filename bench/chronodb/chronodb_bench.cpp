/* Append and range-average speed of chronodb against RRDtool (librrd) and
 * SQLite (WAL), with a plain copy of 32-byte slots into a mapped file as
 * the ceiling. Every case runs in the same process on the same disk. */
#include "chronodb/chronodb.h"
#include "runtime/log.h"

#include <benchmark/benchmark.h>
#include <rrd.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kAppendSamples = 5000000;
constexpr uint32_t kRangeSamples = 1000000;
constexpr uint32_t kT0 = 1456790400; // 2016-03-01 00:00:00 UTC
constexpr int kRrdBatch = 1000;
constexpr int kSqlBatch = 10000;

using Clock = std::chrono::steady_clock;

// Returns a path inside one temporary directory per process, which is created on the first call
// and reused after that. Whatever already sits at the path is deleted, so each benchmark run
// starts without an old file or store. The caller creates the new file itself.
std::string scratch(const std::string &name)
{
    static std::string dir = [] {
        const char *t = getenv("TMPDIR");
        std::string tmpl = std::string(t ? t : "/tmp") + "/chronodb-bench-XXXXXX";
        // mkdtemp rewrites the XXXXXX part in place, so the template must be copied into a
        // writable, nul-terminated buffer.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        return std::string(mkdtemp(buf.data()));
    }();
    std::string p = dir + "/" + name;
    fs::remove_all(p);
    return p;
}

// Turns the difference of two clock readings into floating seconds, the unit SetIterationTime and
// the printed rates use.
double seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// Cycles through 1000 values from 20.00 to 29.99, for example i=1234 gives 20 + 234*0.01 = 22.34.
// Every backend stores the same series. Any run of 1000 consecutive samples averages 24.995, so
// the middle 500,000 range samples (500 whole cycles) should also average 24.995 in each store.
double value(uint32_t i)
{
    return 20.0 + (i % 1000) * 0.01;
}

/* ---- chronodb ------------------------------------------------------------ */

std::string chronodbFill(const std::string &name, uint32_t n, uint32_t capacity, double *elapsed)
{
    // Builds a new store at the scratch path and opens it. It times only the store loop, then
    // closes the store. It returns the path, or "" if creation, open or any store fails. Creating
    // the store and closing it fall outside the reported time.
    std::string p = scratch(name);
    // The capacity comes straight from the caller: kAppendSamples for the fixed-size case and 1024
    // for the growing case.
    if (chronodbCreatex(p.c_str(), 8, capacity, CHRONODB_TYPE_DOUBLE, kT0, CHRONODB_UNIT_MONTH, 1, 0) != 0)
        return "";
    int h = chronodbOpenLast(p.c_str());
    if (h < 0)
        return "";
    auto a = Clock::now();
    /* Two samples a second: 5,000,000 samples stay within one month. */
    for (uint32_t i = 0; i < n; ++i) {
        double v = value(i);
        // The seconds advance every second sample, and odd samples get 500000 microseconds. So i=0
        // is (kT0, 0), i=1 is (kT0, 500000) and i=2 is (kT0+1, 0). The sample index goes in as the
        // sequence number.
        if (chronodbStore(h, kT0 + i / 2, (i & 1) * 500000, i, &v, 0.0f, 0.0f) != 0)
            return "";
    }
    // The second reading is taken before chronodbClose, so closing the store is not counted.
    auto b = Clock::now();
    chronodbClose(h);
    if (elapsed)
        *elapsed = seconds(a, b);
    return p;
}

// Each iteration writes 5,000,000 samples into a new store and reports only the time chronodbFill
// measured. Because items = iterations × kAppendSamples, the items rate is samples per second.
void BM_AppendChronodb(benchmark::State &state)
{
    for (auto _ : state) {
        double t = 0;
        // The capacity equals the sample count, so this case measures appends into a store that is
        // already big enough.
        if (chronodbFill("append", kAppendSamples, kAppendSamples, &t).empty()) {
            state.SkipWithError("chronodb append failed");
            return;
        }
        state.SetIterationTime(t);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kAppendSamples);
}

/* The same, starting from a 1024-slot file that grows by 1024 slots. */
void BM_AppendChronodbGrowing(benchmark::State &state)
{
    for (auto _ : state) {
        double t = 0;
        // Starting at 1024 slots puts every growth step inside the timed loop, so the difference
        // from BM_AppendChronodb shows what growing costs.
        if (chronodbFill("grow", kAppendSamples, 1024, &t).empty()) {
            state.SkipWithError("chronodb append failed");
            return;
        }
        state.SetIterationTime(t);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kAppendSamples);
}

/* ---- ceiling: 32-byte slots copied into a mapped file --------------------- */

void BM_AppendCeilingMappedCopy(benchmark::State &state)
{
    for (auto _ : state) {
        std::string p = scratch("ceiling");
        // 5,000,000 slots × 32 bytes = 160,000,000 bytes. The file is sized with ftruncate before
        // the mapping, so every slot the loop writes lies inside the file.
        size_t len = static_cast<size_t>(kAppendSamples) * 32;
        int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(len)) != 0) {
            state.SkipWithError("ceiling file");
            return;
        }
        // The clock starts before mmap, so mapping the file is timed. Opening and sizing it are
        // not.
        auto a = Clock::now();
        uint8_t *m = static_cast<uint8_t *>(mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        for (uint32_t i = 0; i < kAppendSamples; ++i) {
            // Five 4-byte fields plus a 12-byte array give exactly 32 bytes with no padding, so
            // the 32-byte memcpy copies the whole struct. The value takes the first 8 bytes of v,
            // and {} leaves the other 4 at zero.
            struct {
                uint32_t sec, usec;
                float lat, lon;
                uint32_t seq;
                uint8_t v[12];
            } slot = {kT0 + i / 2, (i & 1) * 500000, 0, 0, i, {}};
            double v = value(i);
            memcpy(slot.v, &v, 8);
            memcpy(m + static_cast<size_t>(i) * 32, &slot, 32);
        }
        // Keeps the compiler from dropping the writes into the mapping, or moving them past the
        // second clock reading. munmap comes after that reading, so writing back to disk is not
        // timed.
        benchmark::ClobberMemory();
        auto b = Clock::now();
        munmap(m, len);
        close(fd);
        state.SetIterationTime(seconds(a, b));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kAppendSamples);
}

/* ---- RRDtool ---------------------------------------------------------------- */

bool rrdCreate(const std::string &p, uint32_t rows)
{
    // A single AVERAGE archive that consolidates one primary point per row and holds `rows` rows,
    // so each one-second sample keeps its own row.
    std::string rra = "RRA:AVERAGE:0.5:1:" + std::to_string(rows);
    const char *argv[] = {"DS:v:GAUGE:10:U:U", rra.c_str()};
    rrd_clear_error();
    // Step 1 second. The last-update time is kT0-1 so that the first update at kT0 is later than
    // it, since RRD takes only increasing timestamps.
    return rrd_create_r(p.c_str(), 1, kT0 - 1, 2, argv) == 0;
}

/* One sample a second (RRD's finest step), in batches of kRrdBatch. */
bool rrdFill(const std::string &p, uint32_t n, double *elapsed)
{
    // The strings live outside the batch loop, so the argv pointers into them stay valid until
    // rrd_update_r has read them. Both vectors are reused for every batch.
    std::vector<std::string> texts(kRrdBatch);
    std::vector<const char *> argv(kRrdBatch);
    auto a = Clock::now();
    for (uint32_t i = 0; i < n; i += kRrdBatch) {
        int k = 0;
        // The inner loop stops early on a short final batch. With 5,000,000 or 1,000,000 samples
        // and batches of 1000, no batch is short.
        for (; k < kRrdBatch && i + k < n; ++k) {
            char buf[64];
            // Each update string is "time:value" at one second per sample. For example, sample
            // 1234 becomes the text of kT0+1234, then ":22.34".
            snprintf(buf, sizeof buf, "%u:%.2f", kT0 + i + k, value(i + k));
            texts[k] = buf;
            argv[k] = texts[k].c_str();
        }
        if (rrd_update_r(p.c_str(), nullptr, k, argv.data()) != 0) {
            fprintf(stderr, "rrd_update_r: %s\n", rrd_get_error());
            return false;
        }
    }
    // The reported time includes formatting the update strings as well as the rrd_update_r calls.
    if (elapsed)
        *elapsed = seconds(a, Clock::now());
    return true;
}

// Creating the RRD file is outside the timed part. Only rrdFill's loop counts.
void BM_AppendRrdtool(benchmark::State &state)
{
    for (auto _ : state) {
        std::string p = scratch("append.rrd");
        if (!rrdCreate(p, kAppendSamples)) {
            state.SkipWithError("rrd_create_r failed");
            return;
        }
        double t = 0;
        if (!rrdFill(p, kAppendSamples, &t)) {
            state.SkipWithError("rrd_update_r failed");
            return;
        }
        state.SetIterationTime(t);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kAppendSamples);
}

/* ---- SQLite ------------------------------------------------------------------ */

sqlite3 *sqlOpen(const std::string &p)
{
    // Opens or creates the database, turns on WAL with synchronous=NORMAL, and creates the table.
    // Because t is the INTEGER PRIMARY KEY, it is the rowid: increasing keys append at the end of
    // the table, and the range query on t uses the rowid order.
    sqlite3 *db = nullptr;
    if (sqlite3_open(p.c_str(), &db) != SQLITE_OK)
        return nullptr;
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
    sqlite3_exec(db,
                 "CREATE TABLE IF NOT EXISTS samples (t INTEGER PRIMARY KEY, sec INTEGER, usec INTEGER, val REAL, "
                 "lat REAL, lon REAL, seq INTEGER)",
                 nullptr, nullptr, nullptr);
    return db;
}

/* Two samples a second, like chronodb; one transaction per kSqlBatch rows. */
bool sqlFill(sqlite3 *db, uint32_t n, uint32_t perSecond, double *elapsed)
{
    // The INSERT is prepared once and rebound for each row. A failed prepare or step returns
    // false.
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT INTO samples VALUES (?,?,?,?,?,?,?)", -1, &st, nullptr) != SQLITE_OK)
        return false;
    auto a = Clock::now();
    // Rows are grouped into transactions from the start. The final COMMIT closes the last group,
    // even a partial one.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (uint32_t i = 0; i < n; ++i) {
        // perSecond is 2 for the append case and 1 for the range data. With perSecond 2, i=3 gives
        // sec=kT0+1 and usec=500000. The key t is in microseconds, so it stays unique for each i.
        uint32_t sec = kT0 + i / perSecond;
        uint32_t usec = (i % perSecond) * (1000000 / perSecond);
        // The cast comes before the multiply because sec × 1,000,000 does not fit in 32 bits.
        sqlite3_bind_int64(st, 1, static_cast<int64_t>(sec) * 1000000 + usec);
        sqlite3_bind_int64(st, 2, sec);
        sqlite3_bind_int64(st, 3, usec);
        sqlite3_bind_double(st, 4, value(i));
        sqlite3_bind_double(st, 5, 0);
        sqlite3_bind_double(st, 6, 0);
        sqlite3_bind_int64(st, 7, i);
        if (sqlite3_step(st) != SQLITE_DONE)
            return false;
        // The reset lets the same statement be stepped for the next row. Every parameter is bound
        // again anyway.
        sqlite3_reset(st);
        // Commits after rows 10,000, 20,000 and so on, so 5,000,000 rows take 500 commits.
        if ((i + 1) % kSqlBatch == 0) {
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        }
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(st);
    if (elapsed)
        *elapsed = seconds(a, Clock::now());
    return true;
}

// scratch removes only the main file, so the WAL and shared-memory files are deleted here so that
// each run starts with none.
void BM_AppendSqlite(benchmark::State &state)
{
    for (auto _ : state) {
        std::string p = scratch("append.sqlite");
        fs::remove(p + "-wal");
        fs::remove(p + "-shm");
        sqlite3 *db = sqlOpen(p);
        double t = 0;
        // If the open fails, the fill is skipped. sqlite3_close(nullptr) does nothing. Closing
        // happens after the timed fill, so the checkpoint SQLite runs when the last connection
        // closes is not counted.
        bool ok = db && sqlFill(db, kAppendSamples, 2, &t);
        sqlite3_close(db);
        if (!ok) {
            state.SkipWithError("sqlite insert failed");
            return;
        }
        state.SetIterationTime(t);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kAppendSamples);
}

/* ---- range average over the middle 500,000 of 1,000,000 samples ------------ */

/* One sample a second for all three, so the same range holds 500,000. */
constexpr uint32_t kRangeStart = kT0 + 250000;
// The end is inclusive: 749999 − 250000 + 1 = 500,000 seconds, which is 500,000 samples at one a
// second. The SQLite query turns this into the exclusive bound kRangeEnd+1.
constexpr uint32_t kRangeEnd = kT0 + 749999;

// Fills a store with one sample per second at microsecond 0 and capacity equal to the sample
// count. Store results are not checked here. The name parameter lets the slots-only case build its
// own copy.
std::string rangeChronodb(const char *name = "range")
{
    std::string d = scratch(name);
    {
        chronodbCreatex(d.c_str(), 8, kRangeSamples, CHRONODB_TYPE_DOUBLE, kT0, CHRONODB_UNIT_MONTH, 1, 0);
        int h = chronodbOpenLast(d.c_str());
        for (uint32_t i = 0; i < kRangeSamples; ++i) {
            double v = value(i);
            chronodbStore(h, kT0 + i, 0, i, &v, 0, 0);
        }
        chronodbClose(h);
    }
    return d;
}

void BM_RangeAverageChronodb(benchmark::State &state)
{
    // Built once on the first call and shared by repeated runs, so filling the store is never
    // timed. Only the export is timed.
    static std::string p = rangeChronodb();
    for (auto _ : state) {
        char *out = nullptr;
        // The export hands back a string it allocated in out. The string is freed with free() in
        // each iteration, so memory does not pile up over many iterations.
        if (chronodbExportJsonRange(p.c_str(), kRangeStart, kRangeEnd, 1, 0, CHRONODB_FUNC_AVERAGE, &out, nullptr) != 0) {
            state.SkipWithError("export failed");
            return;
        }
        benchmark::DoNotOptimize(out);
        free(out);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 500000);
}

/* The same store without its block summaries: every slot is read. */
void BM_RangeAverageChronodbSlotsOnly(benchmark::State &state)
{
    // Builds a separate store and deletes its .sum file, so the export must average from the slots
    // alone.
    static std::string p = [] {
        std::string d = rangeChronodb("range-slots");
        fs::remove(d + "/.2016-03-01-00.sum");
        return d;
    }();
    for (auto _ : state) {
        char *out = nullptr;
        if (chronodbExportJsonRange(p.c_str(), kRangeStart, kRangeEnd, 1, 0, CHRONODB_FUNC_AVERAGE, &out, nullptr) != 0) {
            state.SkipWithError("export failed");
            return;
        }
        benchmark::DoNotOptimize(out);
        free(out);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 500000);
}

void BM_RangeAverageRrdtool(benchmark::State &state)
{
    // Created and filled once. An empty path means setup failed, and that is checked on every
    // call.
    static std::string p = [] {
        std::string f = scratch("range.rrd");
        if (!rrdCreate(f, kRangeSamples) || !rrdFill(f, kRangeSamples, nullptr))
            return std::string();
        return f;
    }();
    if (p.empty()) {
        state.SkipWithError("rrd setup failed");
        return;
    }
    double last = 0;
    for (auto _ : state) {
        // With step 1, starting one second early makes the first returned row the one for
        // kRangeStart. If RRD leaves the bounds unchanged, (kRangeEnd − (kRangeStart−1)) / 1 =
        // 500,000 rows.
        time_t start = kRangeStart - 1, end = kRangeEnd;
        unsigned long step = 0, dsCount = 0;
        char **names = nullptr;
        // rrd_fetch_r allocates names and data, and they are released with rrd_freemem below.
        rrd_value_t *data = nullptr;
        if (rrd_fetch_r(p.c_str(), "AVERAGE", &start, &end, &step, &dsCount, &names, &data) != 0) {
            state.SkipWithError(rrd_get_error());
            return;
        }
        size_t rows = static_cast<size_t>((end - start) / static_cast<time_t>(step));
        double sum = 0;
        size_t n = 0;
        for (size_t i = 0; i < rows; ++i) {
            double v = data[i * dsCount];
            // v == v is false only for NaN, which marks an unknown row. Those rows are left out of
            // both sum and count.
            if (v == v) {
                sum += v;
                ++n;
            }
        }
        // If every row was unknown, the result is 0 instead of a division by zero.
        last = n ? sum / n : 0;
        benchmark::DoNotOptimize(last);
        for (unsigned long i = 0; i < dsCount; ++i)
            rrd_freemem(names[i]);
        rrd_freemem(names);
        rrd_freemem(data);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 500000);
}

void BM_RangeAverageSqlite(benchmark::State &state)
{
    // Opened and filled once, then kept open across calls. A failed fill closes the handle and
    // leaves null, which is checked below.
    static sqlite3 *db = [] {
        std::string p = scratch("range.sqlite");
        sqlite3 *d = sqlOpen(p);
        if (d && !sqlFill(d, kRangeSamples, 1, nullptr)) {
            sqlite3_close(d);
            d = nullptr;
        }
        return d;
    }();
    if (!db) {
        state.SkipWithError("sqlite setup failed");
        return;
    }
    sqlite3_stmt *st = nullptr;
    // Prepared per benchmark run, not per iteration, so only binding, stepping and reset are
    // timed.
    sqlite3_prepare_v2(db, "SELECT avg(val) FROM samples WHERE t >= ? AND t < ?", -1, &st, nullptr);
    for (auto _ : state) {
        // The bounds are in microseconds to match t = sec × 1,000,000 + usec. The half-open range
        // [kRangeStart×10^6, (kRangeEnd+1)×10^6) covers the 500,000 one-second rows.
        sqlite3_bind_int64(st, 1, static_cast<int64_t>(kRangeStart) * 1000000);
        sqlite3_bind_int64(st, 2, static_cast<int64_t>(kRangeEnd + 1) * 1000000);
        // avg() always yields one row. break instead of return lets sqlite3_finalize still run.
        if (sqlite3_step(st) != SQLITE_ROW) {
            state.SkipWithError("sqlite query failed");
            break;
        }
        benchmark::DoNotOptimize(sqlite3_column_double(st, 0));
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 500000);
}

// With UseManualTime, the reported time is what SetIterationTime gave. The append cases get fixed
// iteration counts because each iteration writes 5,000,000 samples. The range cases let the
// library choose.
BENCHMARK(BM_AppendCeilingMappedCopy)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendChronodb)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendChronodbGrowing)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendRrdtool)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendSqlite)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RangeAverageChronodb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RangeAverageChronodbSlotsOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RangeAverageRrdtool)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RangeAverageSqlite)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    gwsetdefaultlog(stderr);
    chronodbSetOwner("");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    // scratch("x") yields a path in the temporary directory, creating the directory if no
    // benchmark ran. Its parent is that directory, which is removed whole. The error_code overload
    // reports failure there instead of throwing.
    fs::remove_all(fs::path(scratch("x")).parent_path(), ec);
    return 0;
}
