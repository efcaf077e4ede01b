/* Read side: slot search, point query, JSON export, function names and the
 * two text listings. Readers map the store read-only and never change it. */
#include "chronodb/internal.h"
#include "runtime/mem.h"
#include "runtime/string.h"

#include <cmath>
#include <cstdlib>
#include <json.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

using cdb::Mapping;

namespace {

// Indexed by the CHRONODB_FUNC_* values: entry i is the name of function i, from none to
// decibelAvg. CHRONODB_FUNC_INVALID has no name.
const char *const kFuncNames[] = {"none", "min", "max", "average", "last", "delta", "decibelAvg"};

/* Lower bound of (t, 0) over count slots; t may exceed 32 bits (end + 1). */
uint32_t search(const uint8_t *data, uint32_t slotSize, uint32_t count, uint64_t t)
{
    // Binary lower bound of (t, 0) over (sec, usec), returning early on an exact match. Example:
    // slots (10,0), (20,0), (20,5), (30,0) and t = 20. mid 2 is (20,5), which is later than
    // (20,0), so hi = 2. mid 1 is (20,0) and is returned. t = 2^32 is beyond every 32-bit sec and
    // yields count.
    uint32_t lo = 0, hi = count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        const chronodbSlot *s = cdb::slotAt(data, slotSize, mid);
        if (s->sec == t && s->usec == 0)
            return mid;
        if (s->sec > t || (s->sec == t && s->usec != 0))
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

/* A consistent copy of the header taken once per reader call. */
bool snapshot(const char *path, chronodbHeader &h)
{
    // The mapping is released when m leaves scope. The reader then works on its private copy, so a
    // writer changing the shared header afterwards does not affect this call.
    Mapping m;
    if (!path || !cdb::mapHeader(path, false, m))
        return false;
    memcpy(&h, m.addr, sizeof h);
    // The count is checked again on the copy because the shared header can change after mapHeader
    // checked it. It bounds every later dataFiles index.
    if (h.dataFileCount > CHRONODB_MAX_DATAFILES)
        return false;
    return true;
}

/* One mapped data file of a reader. */
struct ReadFile {
    Mapping map;
    uint32_t used = 0;
    Mapping sums;
    uint32_t sumBlocks = 0; /* summaries mapped */
};

/* Maps a data file's block summaries when present. */
void mapSumsForRead(const chronodbHeader &h, const chronodbDataFile &e, ReadFile &f)
{
    if (h.dataType != CHRONODB_TYPE_DOUBLE)
        return;
    std::string path = cdb::sumPath(&h, e.name);
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || st.st_size < static_cast<off_t>(sizeof(cdb::BlockSum)))
        return;
    // Only complete blocks of stored samples are mapped. With used = 2500, usable is 2, so a file
    // holding three summaries maps 64 bytes. With used below 1024 nothing is mapped and sumBlocks
    // stays 0.
    size_t blocks = static_cast<size_t>(st.st_size) / sizeof(cdb::BlockSum);
    size_t usable = f.used / cdb::kSumBlock;
    if (blocks > usable)
        blocks = usable;
    std::string err;
    if (blocks == 0 || !cdb::mapFile(path, blocks * sizeof(cdb::BlockSum), false, f.sums, err))
        return;
    f.sumBlocks = static_cast<uint32_t>(blocks);
}

bool mapForRead(const chronodbHeader &h, const chronodbDataFile &e, ReadFile &f)
{
    std::string path = cdb::dataPath(&h, e.name);
    std::string err;
    // used is clamped to capacity so that searches stay inside the mapping, which covers
    // slotCapacity * slotSize bytes. A file shorter than that is skipped with a warning.
    uint32_t used = e.usedSlots < e.slotCapacity ? e.usedSlots : e.slotCapacity;
    if (!cdb::mapFile(path, static_cast<size_t>(e.slotCapacity) * h.slotSize, false, f.map, err)) {
        CDB_LOG(GWLOG_WARNING, "%s: Can't mmap %s, ignoring", __func__, path.c_str());
        return false;
    }
    f.used = used;
    return true;
}

/* Maps the pages of slots [lo, hi) in one call instead of one fault per
 * few pages; a kernel without it simply faults them in. */
void prefault(const Mapping &m, uint32_t slotSize, uint32_t lo, uint32_t hi)
{
    if (hi <= lo)
        return;
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uintptr_t base = reinterpret_cast<uintptr_t>(m.addr);
    // from is rounded down to a page boundary because madvise takes a page-aligned start. Ranges
    // under 64 pages are left to ordinary faults; with 4096-byte pages and 32-byte slots, that is
    // 8192 slots.
    uintptr_t from = (base + static_cast<uintptr_t>(lo) * slotSize) & ~(page - 1);
    uintptr_t to = base + static_cast<uintptr_t>(hi) * slotSize;
    if (to - from < 64 * page)
        return;
#ifdef MADV_POPULATE_READ
    madvise(reinterpret_cast<void *>(from), to - from, MADV_POPULATE_READ);
#endif
}

/* Output sink: text on a stream, or a json-c array. */
class Sink {
public:
    // In stream mode, '[' is written now and each entry as it is emitted. Otherwise entries
    // collect in a json-c array that finish serialises and the destructor releases.
    Sink(FILE *stream, uint32_t dataType, uint32_t slotSize) : stream_(stream), text_(dataType == CHRONODB_TYPE_TEXT),
                                                               slotSize_(slotSize)
    {
        if (stream_)
            fputc('[', stream_);
        else
            array_ = json_object_new_array();
    }
    ~Sink()
    {
        if (array_)
            json_object_put(array_);
    }
    Sink(const Sink &) = delete;
    Sink &operator=(const Sink &) = delete;

    void emit(const uint8_t *slotBytes, double value)
    {
        chronodbSlot s;
        memcpy(&s, slotBytes, sizeof s);
        const char *text = reinterpret_cast<const char *>(slotBytes + CHRONODB_SLOT_HEAD);
        // Text length is bounded by the slot's data area, because a text that fills it has no NUL
        // inside the slot.
        size_t textLen = text_ ? strnlen(text, slotSize_ - CHRONODB_SLOT_HEAD) : 0;
        if (stream_) {
            // n_ counts the entries written, so a comma comes before every entry except the first.
            if (n_++)
                fputc(',', stream_);
            fprintf(stream_, "{\"sec\":%u,", s.sec);
            fprintf(stream_, "\"usec\":%u,", s.usec);
            if (text_) {
                fputs("\"val\":\"", stream_);
                writeEscaped(text, textLen);
                fputs("\",", stream_);
            } else if (std::isfinite(value)) {
                fprintf(stream_, "\"val\":%0.3f,", value);
            } else {
                fputs("\"val\":null,", stream_);
            }
            fprintf(stream_, "\"lat\":%0.6f,", static_cast<double>(s.lat));
            fprintf(stream_, "\"long\":%0.6f,", static_cast<double>(s.lon));
            fprintf(stream_, "\"seq\":%u}", s.seq);
            return;
        }
        json_object *o = json_object_new_object();
        json_object_object_add(o, "sec", json_object_new_int64(s.sec));
        json_object_object_add(o, "usec", json_object_new_int64(s.usec));
        if (text_)
            json_object_object_add(o, "val", json_object_new_string_len(text, static_cast<int>(textLen)));
        else
            json_object_object_add(o, "val", std::isfinite(value) ? json_object_new_double(value) : nullptr);
        json_object_object_add(o, "lat", json_object_new_double(static_cast<double>(s.lat)));
        json_object_object_add(o, "long", json_object_new_double(static_cast<double>(s.lon)));
        json_object_object_add(o, "seq", json_object_new_int64(s.seq));
        json_object_array_add(array_, o);
    }

    int finish(char **out, const char *func)
    {
        if (stream_) {
            fputc(']', stream_);
            fflush(stream_);
            return 0;
        }
        // The serialised text is copied with strdup because json-c owns its string. When out is
        // null the copy is freed, so the output is discarded but the result is still 0.
        const char *txt = json_object_to_json_string_ext(array_, 0);
        char *dup = txt ? strdup(txt) : nullptr;
        if (!dup) {
            CDB_LOG(GWLOG_ERR, "%s: Can't allocate json output", func);
            return -1;
        }
        if (out)
            *out = dup;
        else
            free(dup);
        return 0;
    }

private:
    void writeEscaped(const char *t, size_t len)
    {
        for (size_t i = 0; i < len; ++i) {
            unsigned char c = static_cast<unsigned char>(t[i]);
            switch (c) {
            case '"': fputs("\\\"", stream_); break;
            case '\\': fputs("\\\\", stream_); break;
            case '\b': fputs("\\b", stream_); break;
            case '\f': fputs("\\f", stream_); break;
            case '\n': fputs("\\n", stream_); break;
            case '\r': fputs("\\r", stream_); break;
            case '\t': fputs("\\t", stream_); break;
            default:
                if (c < 0x20)
                    fprintf(stream_, "\\u%04x", c);
                else
                    fputc(c, stream_);
            }
        }
    }

    FILE *stream_;
    bool text_;
    uint32_t slotSize_;
    json_object *array_ = nullptr;
    unsigned long n_ = 0;
};

/* Sum of the doubles of slots [a, b). */
double rawSum(const uint8_t *data, uint32_t slotSize, uint32_t a, uint32_t b)
{
    /* Four partial sums keep the additions independent. */
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    // With b - a = 6, the loop makes one pass of four and the last two values go to s0. Because
    // the grouping differs from a plain running sum, the last bits can differ from one.
    uint32_t i = a;
    for (; i + 4 <= b; i += 4) {
        s0 += cdb::slotDouble(data, slotSize, i);
        s1 += cdb::slotDouble(data, slotSize, i + 1);
        s2 += cdb::slotDouble(data, slotSize, i + 2);
        s3 += cdb::slotDouble(data, slotSize, i + 3);
    }
    for (; i < b; ++i)
        s0 += cdb::slotDouble(data, slotSize, i);
    return (s0 + s1) + (s2 + s3);
}

/* Value of the chunk [a, b) of a double store. */
double aggregate(const uint8_t *data, uint32_t slotSize, uint32_t a, uint32_t b, int function)
{
    // Requires a < b. MIN, MAX and the default read slot a, LAST and DELTA read slot b - 1, and
    // AVERAGE and DECIBELAVG divide by b - a. NONE and unknown functions give the chunk's first
    // sample.
    switch (function) {
    case CHRONODB_FUNC_MIN: {
        double v = cdb::slotDouble(data, slotSize, a);
        for (uint32_t i = a + 1; i < b; ++i)
            v = std::fmin(v, cdb::slotDouble(data, slotSize, i));
        return v;
    }
    case CHRONODB_FUNC_MAX: {
        double v = cdb::slotDouble(data, slotSize, a);
        for (uint32_t i = a + 1; i < b; ++i)
            v = std::fmax(v, cdb::slotDouble(data, slotSize, i));
        return v;
    }
    case CHRONODB_FUNC_AVERAGE:
        return rawSum(data, slotSize, a, b) / (b - a);
    case CHRONODB_FUNC_LAST:
        return cdb::slotDouble(data, slotSize, b - 1);
    case CHRONODB_FUNC_DELTA:
        return cdb::slotDouble(data, slotSize, b - 1) - cdb::slotDouble(data, slotSize, a);
    case CHRONODB_FUNC_DECIBELAVG: {
        // Decibel values are averaged as power: each becomes 10^(v/10), the powers are averaged,
        // and the mean is turned back into decibels. Example: 10 and 20 give (10 + 100) / 2 = 55
        // and 10 * log10(55) ≈ 17.40.
        double sum = 0;
        for (uint32_t i = a; i < b; ++i)
            sum += std::pow(10.0, cdb::slotDouble(data, slotSize, i) / 10.0);
        return 10.0 * std::log10(sum / (b - a));
    }
    default:
        return cdb::slotDouble(data, slotSize, a);
    }
}

/* Like aggregate, but whole blocks with a valid summary are taken from it. */
double aggregateFile(const ReadFile &f, uint32_t slotSize, uint32_t a, uint32_t b, int function)
{
    const uint8_t *data = static_cast<const uint8_t *>(f.map.addr);
    const uint32_t K = cdb::kSumBlock;
    bool summable = function == CHRONODB_FUNC_MIN || function == CHRONODB_FUNC_MAX || function == CHRONODB_FUNC_AVERAGE;
    // fb is the first block that starts at or after a, and lb is one past the last block that ends
    // at or before b. Example: a = 1000, b = 5000 gives fb = 1, lb = 4, so slots 1000..1023 and
    // 4096..4999 are read directly and blocks 1..3 come from summaries.
    uint32_t fb = (a + K - 1) / K, lb = b / K;
    // Plain aggregation is used for non-summable functions, when no summaries are mapped, or when
    // no whole mapped block lies inside the range.
    if (!summable || f.sumBlocks == 0 || lb <= fb || fb >= f.sumBlocks)
        return aggregate(data, slotSize, a, b, function);
    // lb is capped at the mapped summaries, and the final raw call from lb*K covers any blocks
    // past them.
    if (lb > f.sumBlocks)
        lb = f.sumBlocks;
    const cdb::BlockSum *sums = static_cast<const cdb::BlockSum *>(f.sums.addr);
    // mn and mx start as NaN. fmin and fmax return the other operand when one is NaN, so the first
    // real value takes over.
    double sum = 0, mn = NAN, mx = NAN;
    auto raw = [&](uint32_t x, uint32_t y) {
        if (x >= y)
            return;
        if (function == CHRONODB_FUNC_AVERAGE)
            sum += rawSum(data, slotSize, x, y);
        else if (function == CHRONODB_FUNC_MIN)
            mn = std::fmin(mn, aggregate(data, slotSize, x, y, CHRONODB_FUNC_MIN));
        else
            mx = std::fmax(mx, aggregate(data, slotSize, x, y, CHRONODB_FUNC_MAX));
    };
    raw(a, fb * K);
    for (uint32_t k = fb; k < lb; ++k) {
        cdb::BlockSum bs;
        // Matches computeBlock's write order: the summary is used only if count reads 1024 both
        // before and after the copy. Otherwise the block's slots are read directly.
        if (__atomic_load_n(&sums[k].count, __ATOMIC_ACQUIRE) != K) {
            raw(k * K, (k + 1) * K);
            continue;
        }
        memcpy(&bs, &sums[k], sizeof bs);
        if (__atomic_load_n(&sums[k].count, __ATOMIC_ACQUIRE) != K) {
            raw(k * K, (k + 1) * K);
            continue;
        }
        sum += bs.sum;
        mn = std::fmin(mn, bs.min);
        mx = std::fmax(mx, bs.max);
    }
    raw(lb * K, b);
    if (function == CHRONODB_FUNC_AVERAGE)
        return sum / (b - a);
    return function == CHRONODB_FUNC_MIN ? mn : mx;
}

void emitChunk(Sink &sink, const chronodbHeader &h, const ReadFile &f, uint32_t a, uint32_t b, int function)
{
    const uint8_t *data = static_cast<const uint8_t *>(f.map.addr);
    // The entry carries sec, usec, lat, long and seq of the chunk's first slot. Its value is the
    // aggregate of the whole chunk for double stores and goes unused for text.
    const uint8_t *first = data + static_cast<size_t>(a) * h.slotSize;
    double v = h.dataType == CHRONODB_TYPE_DOUBLE ? aggregateFile(f, h.slotSize, a, b, function) : 0.0;
    sink.emit(first, v);
}

/* Selected data file of a range export with its sample bounds. */
struct Selected {
    ReadFile file;
    // The file's samples inside the range are [lo, hi).
    uint32_t lo = 0;
    uint32_t hi = 0;
};

} // namespace

extern "C" {

uint32_t chronodbSlotSearch(const uint8_t *data, uint32_t slotSize, uint32_t count, uint32_t t)
{
    return search(data, slotSize, count, t);
}

int chronodbStrToFunction(const char *name)
{
    if (!name)
        return CHRONODB_FUNC_INVALID;
    // Matching ignores case, and "avg" is an alias for average. Every other name maps to its index
    // in kFuncNames, which is its constant.
    if (strcasecmp(name, "avg") == 0)
        return CHRONODB_FUNC_AVERAGE;
    for (int i = 0; i < 7; ++i)
        if (strcasecmp(name, kFuncNames[i]) == 0)
            return i;
    return CHRONODB_FUNC_INVALID;
}

const char *chronodbFuncToStr(int function)
{
    return function >= 0 && function < 7 ? kFuncNames[function] : "unknown";
}

int chronodbQuery(int handle, uint32_t sec, int *data, uint32_t *size)
{
    if (data)
        *data = -1;
    // A handle is accepted only when it is a valid memory block exactly the size of OpenImpl.
    if (!memIsValid(handle) || memGetSize(handle) != static_cast<int>(sizeof(cdb::OpenImpl))) {
        CDB_LOG(GWLOG_ERR, "%s: Invalid store handle %d", __func__, handle);
        return -1;
    }
    const chronodbOpenStore *s = static_cast<const chronodbOpenStore *>(memGetData(handle));
    if (!s->data || !data) {
        CDB_LOG(GWLOG_ERR, "%s: Store has no mapped data file", __func__);
        return -1;
    }
    // Only the newest mapped data file is searched, over s->count samples.
    uint32_t i = search(s->data, s->slotSize, s->count, sec);
    if (i >= s->count) {
        CDB_LOG(GWLOG_ERR, "%s: No sample at or after %u", __func__, sec);
        return -1;
    }
    const uint8_t *slot = s->data + static_cast<size_t>(i) * s->slotSize + CHRONODB_SLOT_HEAD;
    if (s->header->dataType == CHRONODB_TYPE_TEXT) {
        // Text is copied up to maxData bytes because the slot may hold no NUL. The double is
        // copied with memcpy because it sits unaligned at offset 20. *size receives maxData, not
        // the length of the result.
        std::string text(reinterpret_cast<const char *>(slot), strnlen(reinterpret_cast<const char *>(slot), s->maxData));
        *data = stringDup(text.c_str());
    } else {
        *data = memAlloc(sizeof(double));
        memcpy(memGetData(*data), slot, sizeof(double));
    }
    if (size)
        *size = s->maxData;
    return 0;
}

int chronodbExportJsonRange(const char *path, uint32_t start, uint32_t end, uint32_t maxSamples, uint32_t step,
                            int function, char **out, FILE *stream)
{
    if (start == 0 || end == 0) {
        CDB_LOG(GWLOG_ERR, "%s: Both start and end time must be greater than zero", __func__);
        return -1;
    }
    chronodbHeader h;
    if (!snapshot(path, h)) {
        CDB_LOG(GWLOG_ERR, "%s: Can't mmap head %s", __func__, path ? path : "(null)");
        return -1;
    }
    // This check runs before the range check, so a text store given any function other than none
    // reports that functions are not allowed.
    if (function != CHRONODB_FUNC_NONE && h.dataType == CHRONODB_TYPE_TEXT) {
        CDB_LOG(GWLOG_ERR, "%s: Can't do functions on text fields\n", __func__);
        return -1;
    }
    if (function < CHRONODB_FUNC_NONE || function > CHRONODB_FUNC_DECIBELAVG) {
        CDB_LOG(GWLOG_ERR, "%s: Unknown function %d", __func__, function);
        return -1;
    }
    Sink sink(stream, h.dataType, h.slotSize);

    /* A file can hold samples of the range when it starts no later than end
     * and the next file starts after start. */
    const uint64_t endPlus = static_cast<uint64_t>(end) + 1;
    std::vector<Selected> sel;
    sel.reserve(h.dataFileCount);
    for (uint32_t i = 0; i < h.dataFileCount; ++i) {
        const chronodbDataFile &e = h.dataFiles[i];
        // Files are oldest first. A file whose successor starts at or before start holds only
        // earlier samples and is skipped. The first file that starts after end stops the scan. A
        // file that cannot be mapped is skipped.
        if (i + 1 < h.dataFileCount && h.dataFiles[i + 1].startTime <= start)
            continue;
        if (e.startTime > end)
            break;
        Selected s;
        if (!mapForRead(h, e, s.file))
            continue;
        const uint8_t *d = static_cast<const uint8_t *>(s.file.map.addr);
        s.lo = search(d, h.slotSize, s.file.used, start);
        // Searching for (end+1, 0) puts hi past every sample with sec = end, whatever its usec, so
        // both ends of the range are included. When end < start, hi is clamped to lo.
        s.hi = search(d, h.slotSize, s.file.used, endPlus);
        if (s.hi < s.lo)
            s.hi = s.lo;
        bool summarised = function == CHRONODB_FUNC_MIN || function == CHRONODB_FUNC_MAX ||
                          function == CHRONODB_FUNC_AVERAGE;
        if (summarised)
            mapSumsForRead(h, e, s.file);
        // Pages are prefaulted only when every slot in [lo, hi) will be read: no summaries and no
        // step, with either every sample emitted (maxSamples 0) or every sample aggregated.
        if (s.file.sumBlocks == 0 && step == 0 && (maxSamples == 0 || function != CHRONODB_FUNC_NONE))
            prefault(s.file.map, h.slotSize, s.lo, s.hi);
        sel.push_back(std::move(s));
    }
    uint64_t total = 0;
    for (const Selected &s : sel)
        total += s.hi - s.lo;
    // Example: total 10000 with maxSamples 300 gives chunk 33, that is 303 full chunks plus one of
    // a single sample when everything is in one file. Chunks restart in each file, so there can be
    // more entries. maxSamples above total gives 0, which is raised to 1.
    uint64_t chunk = maxSamples ? total / maxSamples : 1;
    if (chunk < 1)
        chunk = 1;

    for (size_t k = 0; k < sel.size(); ++k) {
        Selected &s = sel[k];
        const uint8_t *d = static_cast<const uint8_t *>(s.file.map.addr);
        if (step == 0) {
            for (uint64_t a = s.lo; a < s.hi; a += chunk) {
                uint64_t b = a + chunk < s.hi ? a + chunk : s.hi;
                emitChunk(sink, h, s.file, static_cast<uint32_t>(a), static_cast<uint32_t>(b), function);
            }
        } else if (s.lo < s.hi) {
            // The step grid starts at start for the first selected file and at the first sample's
            // sec for later files. t is the end of the current step.
            uint64_t from = k == 0 ? start : cdb::slotAt(d, h.slotSize, 0)->sec;
            uint64_t t = from + step;
            uint32_t u = s.lo;
            while (u < s.hi) {
                // Because search is a lower bound, searching over [0, hi) is enough: next > u
                // means slots u..next-1 lie before t and form this step's chunk.
                uint32_t next = search(d, h.slotSize, s.hi, t);
                if (next > u) {
                    emitChunk(sink, h, s.file, u, next, function);
                    u = next;
                } else {
                    /* No sample in this step: jump to the step holding slot u. */
                    uint64_t su = cdb::slotAt(d, h.slotSize, u)->sec;
                    // Example: from = 100, step = 10, sample u at sec 137. t becomes 130 and then
                    // 140 after the increment, so the next pass takes the samples in [130, 140).
                    // Empty steps are passed in one jump rather than one search each.
                    if (su >= t)
                        t = from + ((su - from) / step) * step;
                }
                t += step;
            }
        }
        // Both mappings of a file are released as soon as its entries are written.
        s.file.map.reset();
        s.file.sums.reset();
    }
    return sink.finish(out, __func__);
}

int chronodbExportJsonLast(const char *path, char **out, FILE *stream)
{
    chronodbHeader h;
    if (!snapshot(path, h)) {
        CDB_LOG(GWLOG_ERR, "%s: Can't mmap head %s", __func__, path ? path : "(null)");
        return -1;
    }
    ReadFile f;
    // Only the newest data file is read. If it is empty, the output is just an empty array.
    if (h.dataFileCount == 0 || !mapForRead(h, h.dataFiles[h.dataFileCount - 1], f)) {
        CDB_LOG(GWLOG_ERR, "%s: Can't mmap last data file", __func__);
        return -1;
    }
    Sink sink(stream, h.dataType, h.slotSize);
    if (f.used > 0)
        emitChunk(sink, h, f, f.used - 1, f.used, CHRONODB_FUNC_NONE);
    f.map.reset();
    return sink.finish(out, __func__);
}

void chronodbInfo(const char *path)
{
    chronodbHeader h;
    if (!snapshot(path, h))
        return;
    printf("\n");
    printf("path:            %s\n", std::string(h.path, strnlen(h.path, CHRONODB_PATH_SIZE)).c_str());
    // The version is printed with at least two digits, and the period uses the timer module's unit
    // name.
    printf("version:         %02u\n", h.version);
    printf("format:          %s\n", h.dataType == CHRONODB_TYPE_TEXT ? "text" : "double");
    printf("slot size:       %u\n", h.slotSize);
    printf("slots/datafile:  %u\n", h.slotsPerDataFile);
    printf("datafile count:  %u\n", h.dataFileCount);
    printf("datafile period: %d %s/s\n", static_cast<int>(h.periodCount), cdb::unitName(h.periodUnit));
    printf("max datafiles:   %u\n", h.maxDataFiles);
    fflush(stdout);
}

void chronodbDump(const char *path)
{
    chronodbHeader h;
    if (!snapshot(path, h))
        return;
    // chronodbInfo takes its own snapshot for the heading lines, while the files listed below come
    // from h.
    chronodbInfo(path);
    // index runs across all files, giving each sample's position in the whole store. A file that
    // fails to map is skipped and its samples are not counted.
    uint32_t index = 0;
    std::string dashes(119, '-');
    for (uint32_t i = 0; i < h.dataFileCount; ++i) {
        const chronodbDataFile &e = h.dataFiles[i];
        ReadFile f;
        if (!mapForRead(h, e, f))
            continue;
        puts("\n");
        printf("datafile:        %s\n", std::string(e.name, strnlen(e.name, CHRONODB_NAME_SIZE)).c_str());
        printf("max slot count:  %02d\n\n", static_cast<int>(e.slotCapacity));
        // The raw usedSlots is printed here, while the rows listed below stop at the clamped
        // f.used.
        printf("used slots:      %02d\n\n", static_cast<int>(e.usedSlots));
        printf(" %-7s  %-18s  %-17s  %-10s  %-10s  %-10s  %s\n", "index", "date", "timestamp", "latitude", "longitude",
               "sequence", "data");
        printf("%s\n", dashes.c_str());
        const uint8_t *d = static_cast<const uint8_t *>(f.map.addr);
        for (uint32_t k = 0; k < f.used; ++k, ++index) {
            chronodbSlot s;
            memcpy(&s, d + static_cast<size_t>(k) * h.slotSize, sizeof s);
            time_t t = s.sec;
            struct tm tmv;
            char date[32] = "";
            // The date is in UTC, as day/month/two-digit year and time, and is left empty when
            // gmtime_r fails.
            if (gmtime_r(&t, &tmv))
                strftime(date, sizeof date, "%d/%m/%y %T", &tmv);
            printf(" %06u:  %-10s   %-10u.%06u  %-10f  %-10f  %-10u  ", index, date, s.sec, s.usec,
                   static_cast<double>(s.lat), static_cast<double>(s.lon), s.seq);
            if (h.dataType == CHRONODB_TYPE_TEXT) {
                const char *txt = reinterpret_cast<const char *>(d + static_cast<size_t>(k) * h.slotSize +
                                                                 CHRONODB_SLOT_HEAD);
                printf("%s\n", std::string(txt, strnlen(txt, h.slotSize - CHRONODB_SLOT_HEAD)).c_str());
            } else {
                printf("%f\n", cdb::slotDouble(d, h.slotSize, k));
            }
        }
    }
    fflush(stdout);
}

} // extern "C"
