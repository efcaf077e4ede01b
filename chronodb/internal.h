/* Shared pieces of the store library: period arithmetic, mappings, header
 * access and logging helpers. */
#pragma once

#include "chronodb/chronodb.h"
#include "runtime/log.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

static_assert(sizeof(chronodbHeader) == CHRONODB_HEADER_SIZE, "header image is 1968 bytes");
static_assert(sizeof(chronodbDataFile) == 28, "table entry is 28 bytes");
static_assert(offsetof(chronodbHeader, nextPeriodStart) == 8, "header layout");
static_assert(offsetof(chronodbHeader, path) == 48, "header layout");
static_assert(offsetof(chronodbHeader, dataFiles) == 176, "header layout");
static_assert(sizeof(chronodbSlot) == CHRONODB_SLOT_HEAD, "slot head is 20 bytes");

#define CDB_LOG(prio, ...) gwsyslog((prio), GWLOG_MODULE_CHRONODB, __VA_ARGS__)

namespace cdb {

/* Start of the period `count` periods after the one holding t (UTC); 0 for a
 * unit below hour or an unknown unit (logged). */
uint64_t periodStart(uint32_t unit, int count, uint64_t t);
const char *unitName(uint32_t unit);

/* "%Y-%m-%d-%H" of t in UTC; returns false if t is out of range. */
bool periodName(uint64_t t, char name[CHRONODB_NAME_SIZE]);
/* The name parsed back as UTC, 0xFFFFFFFF when it does not parse. */
uint32_t parseName(const char *name);

std::string headerPath(const char *dir);
/* Data file path from the header's own path field. */
std::string dataPath(const chronodbHeader *h, const char *name);

/* A memory mapping released on scope exit. */
struct Mapping {
    void *addr = nullptr;
    size_t length = 0;
    Mapping() = default;
    Mapping(const Mapping &) = delete;
    Mapping &operator=(const Mapping &) = delete;
    Mapping(Mapping &&o) noexcept : addr(o.addr), length(o.length)
    {
        o.addr = nullptr;
        o.length = 0;
    }
    Mapping &operator=(Mapping &&o) noexcept
    {
        if (this != &o) {
            reset();
            addr = o.addr;
            length = o.length;
            o.addr = nullptr;
            o.length = 0;
        }
        return *this;
    }
    ~Mapping() { reset(); }
    void reset();
    void *release()
    {
        void *a = addr;
        addr = nullptr;
        length = 0;
        return a;
    }
};

/* Maps the header of the store directory (read-only or read-write) after
 * checking its size, magic and layout; logs and returns false on failure. */
bool mapHeader(const char *dir, bool writable, Mapping &m);

/* Maps length bytes of a file; false when it cannot be opened, is shorter
 * than length, or cannot be mapped (err gets the reason). */
bool mapFile(const std::string &path, size_t length, bool writable, Mapping &m, std::string &err);

/* Header sanity: slot size, table count and per-entry bounds. */
bool headerSane(const chronodbHeader *h);

inline uint32_t loadAcquire(const uint32_t *p)
{
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
inline void storeRelease(uint32_t *p, uint32_t v)
{
    __atomic_store_n(p, v, __ATOMIC_RELEASE);
}

inline const chronodbSlot *slotAt(const uint8_t *data, uint32_t slotSize, uint32_t i)
{
    return reinterpret_cast<const chronodbSlot *>(data + static_cast<size_t>(i) * slotSize);
}
inline double slotDouble(const uint8_t *data, uint32_t slotSize, uint32_t i)
{
    double v;
    memcpy(&v, data + static_cast<size_t>(i) * slotSize + CHRONODB_SLOT_HEAD, sizeof v);
    return v;
}

/* Block summaries: for every complete run of kSumBlock slots of a data file,
 * the sum, minimum and maximum of its doubles, kept in the hidden file
 * ".<name>.sum" next to the data file. A summary counts only when its count
 * equals kSumBlock (written last); readers fall back to the slots otherwise,
 * so a missing, short or stale summary file never changes a result. */
struct BlockSum {
    double sum;
    double min;
    double max;
    uint32_t count;
    uint32_t reserved;
};
static_assert(sizeof(BlockSum) == 32, "block summary is 32 bytes");
constexpr uint32_t kSumBlock = 1024;

std::string sumPath(const chronodbHeader *h, const char *name);
inline size_t sumLength(uint32_t capacity)
{
    return static_cast<size_t>((capacity + kSumBlock - 1) / kSumBlock) * sizeof(BlockSum);
}
/* Summarises block `block` of a double data file into out (count last). */
void computeBlock(const uint8_t *data, uint32_t slotSize, uint32_t block, BlockSum *out);

/* The handle's data: the public open-store record, then the mapping of the
 * newest file's block summaries (absent for text stores). */
struct OpenImpl {
    chronodbOpenStore pub;
    BlockSum *sums;
    size_t sumsLength;
};

/* Samples counted in an entry, never beyond its capacity. */
inline uint32_t usedOf(const chronodbDataFile *e)
{
    uint32_t used = loadAcquire(&e->usedSlots);
    return used < e->slotCapacity ? used : e->slotCapacity;
}

} // namespace cdb
