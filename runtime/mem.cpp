/*
 * Hands out memory as integer handles: each handle is an index into a fixed table of Entry records
 * offset by MEM_HANDLE_BASE, and each live entry points to a block from one of the power-of-two
 * size classes. cutSlab carves blocks from calloc'd slabs, and each class's free list recycles
 * them. Every block header stores its owner index and guard words around the data, which
 * memGetData, memGetHandle and blockRelease check. The manager's lists are linked only while
 * mgr.lock is held, while zero-filling and guard checks run outside it on a block that only the
 * caller holds. Slabs go back to the system only in memClose; the stats queries read the same
 * lists and counters to report usage.
 */
#include "runtime/mem.h"
#include "runtime/list.h"
#include "runtime/log.h"
#include "runtime/string.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MEM_FILE "mem"

namespace {

// Bytes between a slab's link and its first block.
constexpr int kSlabHeader = 28;
constexpr int kSlabArea = 4194304;
// One SizeClass for each power of two from MEM_MIN_LOG to MEM_MAX_LOG.
constexpr int kClasses = MEM_MAX_LOG - MEM_MIN_LOG + 1;
// Written into both guards each time a block is taken.
constexpr uint32_t kGuard = 0x5A5A5A5A;

/* A block starts 4 bytes before its header so that the 44-byte header ends,
 * and the data begins, on a 16-byte boundary (slab areas are placed for it). */
struct BlockHeader {
    // The first three fields match listNode, so a header is linked into a free list directly.
    listNode *next;
    listNode *prev;
    int32_t member;
    int32_t inUse;
    int32_t logSize;
    int32_t capacity;
    // Table index of the handle holding the block, -1 while free; it sits 8 bytes before the data,
    // where memGetHandle reads it.
    int32_t owner;
    uint32_t frontGuard;
};
static_assert(sizeof(BlockHeader) == 40, "block header layout");
// The 4 leading bytes plus the 40-byte header, so the front guard ends exactly where the data
// begins.
constexpr int kDataOffset = 4 + (int)sizeof(BlockHeader); /* 44 */

struct Slab {
    listNode link;
};

// link comes first, so a listNode taken from a handle list casts straight back to an Entry.
struct Entry {
    listNode link;
    char *block;
    int32_t inUse;
    // The caller's requested length, which may be less than the block's capacity.
    int32_t size;
    int32_t index;
    int32_t line;
    // Base name of the allocating source file, cut to 15 characters.
    char module[16];
    // Set by memStatsHandleQuery on entries it has already reported.
    int32_t mark;
};

struct SizeClass {
    listHeader freeList;
    // count is the number of blocks carved for the class and free the number on its list; count -
    // free are in use, and peak is the highest value that reached.
    int32_t allocops, freeops, count, free, peak, lastPeak;
};

struct Manager {
    int initialised;
    int freeHandles;
    listHeader freeHandlesList, allocHandles, slabs;
    SizeClass classes[kClasses];
    pthread_mutex_t lock;
};

// Zeroed statically; memInit numbers the entries and chains them on the free handle list.
Entry table[MEM_HANDLE_COUNT];
/* Adaptive: a contended lock spins briefly before sleeping, since every
 * critical section here is a few list operations. */
Manager mgr = {0, 0, {}, {}, {}, {}, PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP};

/* The manager's lists are touched only under its mutex, so they are linked
 * without taking their own locks. */
inline listNode *headNode(listHeader *h) { return reinterpret_cast<listNode *>(h); }

inline void rawInit(listHeader *h)
{
    h->first = h->last = headNode(h);
    pthread_mutex_init(&h->mutex, nullptr);
    h->count = 0;
    h->initialised = 1;
}

inline void rawAdd(listHeader *h, listNode *e)
{
    e->next = headNode(h);
    e->prev = h->last;
    h->last->next = e;
    h->last = e;
    e->member = 1;
    h->count++;
}

inline void rawRemove(listHeader *h, listNode *e)
{
    e->prev->next = e->next;
    e->next->prev = e->prev;
    e->member = 0;
    if (h->count > 0)
        h->count--;
}

inline listNode *rawPop(listHeader *h)
{
    listNode *e = h->first;
    if (e == headNode(h))
        return nullptr;
    rawRemove(h, e);
    return e;
}

inline BlockHeader *header(char *block) { return reinterpret_cast<BlockHeader *>(block + 4); }
inline char *blockOfHeader(listNode *n) { return reinterpret_cast<char *>(n) - 4; }
inline char *dataOf(char *block) { return block + kDataOffset; }
inline uint32_t *rearGuard(char *block) { return reinterpret_cast<uint32_t *>(dataOf(block) + header(block)->capacity); }

inline bool inRange(int handle)
{
    return handle >= MEM_HANDLE_BASE && handle < MEM_HANDLE_BASE + MEM_HANDLE_COUNT;
}

/* Call sites pass __FILE__ literals, so the base name is cached per pointer. */
void setModule(Entry &e, const char *file)
{
    // The cache is per thread and keyed on the pointer, so a different pointer with the same text
    // is processed again.
    static thread_local const char *lastFile = nullptr;
    static thread_local char lastModule[16];
    if (file != lastFile) {
        const char *base = file ? strrchr(file, '/') : nullptr;
        base = base ? base + 1 : (file ? file : "");
        strncpy(lastModule, base, 15);
        lastModule[15] = 0;
        lastFile = file;
    }
    memcpy(e.module, lastModule, sizeof lastModule);
}

void cutSlab(int log)
{
    /* Place the block area at 4 mod 16 so block data lands on 16 bytes. */
    char *raw = static_cast<char *>(calloc(1, MEM_SLAB_SIZE + 16));
    GW_ASSERT(raw, MEM_FILE);
    // The raw pointer is stored in the first 8 bytes and the slab starts after it; memClose frees
    // the slab's link address minus 8, which is raw.
    char *slab = raw + 8;
    Slab *s = reinterpret_cast<Slab *>(slab);
    *reinterpret_cast<char **>(raw) = raw; /* remembered for free() */
    rawAdd(&mgr.slabs, &s->link);
    gwsyslog(GWLOG_INFO, GWLOG_MODULE_MEM, "Allocated new slab=%p size=%d log=%d", (void *)slab, MEM_SLAB_SIZE, log);
    SizeClass &c = mgr.classes[log - MEM_MIN_LOG];
    // A slab is split into 1 << (MEM_MAX_LOG - log) blocks of 1 << log bytes, so every class gets
    // the same total; the class one below the largest gets 2 blocks.
    int count = 1 << (MEM_MAX_LOG - log);
    gwsyslog(GWLOG_INFO, GWLOG_MODULE_MEM, "blockCreate: count=%d size=%d", count, 1 << log);
    char *area = slab + kSlabHeader;
    for (int i = 0; i < count; i++) {
        char *block = area + ((size_t)i << log);
        BlockHeader *h = header(block);
        h->inUse = 0;
        h->logSize = log;
        // Capacity is the block size minus MEM_BLOCK_OVERHEAD, the room left for caller data.
        h->capacity = (1 << log) - MEM_BLOCK_OVERHEAD;
        h->owner = -1;
        rawAdd(&c.freeList, reinterpret_cast<listNode *>(h));
        c.count++;
        c.free++;
    }
}

int classFor(int size)
{
    long need = (long)size + MEM_BLOCK_OVERHEAD;
    // A request that cannot fit a slab area once the overhead is added halts the program rather
    // than returning an error.
    if (need > kSlabArea) {
        gwsyslog(GWLOG_ERR, GWLOG_MODULE_MEM, "%s request to allocate %ld but max block size is %d", "__blockAlloc",
                 need, kSlabArea);
        gwlogHalt(MEM_FILE, __LINE__);
    }
    // Rounds need up to a power of two: need 100 gives 99, whose 57 leading zero bits in a 64-bit
    // long yield log 7 and a 128-byte block, and need 128 also yields 7; needs that fit the
    // smallest class use it.
    int log = need <= (1 << MEM_MIN_LOG) ? MEM_MIN_LOG : 64 - __builtin_clzl((unsigned long)need - 1);
    gwsyslog(GWLOG_DEBUG, GWLOG_MODULE_MEM, "blockAlloc, logsize is %d, data size is %d", log, size);
    return log;
}

/* Under the manager mutex: pops a block of the class and marks it ours. */
char *blockTake(int log)
{
    SizeClass &c = mgr.classes[log - MEM_MIN_LOG];
    // Free lists start zeroed and are set up on first use; memClose clears initialised so they are
    // rebuilt later.
    if (!c.freeList.initialised)
        rawInit(&c.freeList);
    if (c.freeList.first == headNode(&c.freeList))
        cutSlab(log);
    char *block = blockOfHeader(rawPop(&c.freeList));
    c.allocops++;
    c.free--;
    // Tracks the largest number of this class's blocks in use at once.
    if (c.count - c.free > c.peak)
        c.peak = c.count - c.free;
    BlockHeader *h = header(block);
    gwsyslog(GWLOG_DEBUG, GWLOG_MODULE_MEM, "blockAlloc %p from %d pool, size=%d", (void *)block, log, 1 << log);
    // A block taken from the free list must have been released; one still marked in use stops the
    // program.
    GW_ASSERT(!h->inUse, MEM_FILE);
    h->inUse = 1;
    h->frontGuard = kGuard;
    *rearGuard(block) = kGuard;
    return block;
}

/* Outside the mutex: the block taken is ours alone. */
void blockClear(char *block)
{
    BlockHeader *h = header(block);
    gwsyslog(GWLOG_DEBUG, GWLOG_MODULE_MEM, "blockAlloc: memset to 0 %p bytes %d", (void *)dataOf(block), h->capacity);
    // Callers always receive zeroed data, whether the block is new or recycled.
    memset(dataOf(block), 0, (size_t)h->capacity);
}

/* Outside the mutex, before the block goes back: checks and fills it. */
void blockRelease(char *block)
{
    BlockHeader *h = header(block);
    gwsyslog(GWLOG_DEBUG, GWLOG_MODULE_MEM, "blockFree %p: logSize=%d", (void *)block, h->logSize);
    GW_ASSERT(h->inUse, MEM_FILE);
    h->inUse = 0;
    h->owner = -1;
    GW_ASSERT(h->logSize >= MEM_MIN_LOG && h->logSize <= MEM_MAX_LOG, MEM_FILE);
    const unsigned char *front = reinterpret_cast<const unsigned char *>(&h->frontGuard);
    const unsigned char *rear = reinterpret_cast<const unsigned char *>(rearGuard(block));
    // Each guard byte is tested separately, so an overwrite of any single byte just before or
    // after the data stops the program.
    for (int i = 0; i < 4; i++) {
        GW_ASSERT(front[i] == 'Z', MEM_FILE);
        GW_ASSERT(rear[i] == 'Z', MEM_FILE);
    }
    gwsyslog(GWLOG_DEBUG, GWLOG_MODULE_MEM, "blockAlloc: memset to ff %p bytes %d", (void *)dataOf(block), h->capacity);
    // Filling released data with 0xFF makes reads through a stale pointer return all-ones values.
    memset(dataOf(block), 0xFF, (size_t)h->capacity);
}

/* Under the manager mutex: appends a released block to its class's list. */
void blockGive(char *block)
{
    BlockHeader *h = header(block);
    SizeClass &c = mgr.classes[h->logSize - MEM_MIN_LOG];
    // Released blocks go to the tail while blockTake pops the head, so blocks are reused in the
    // order they were freed.
    rawAdd(&c.freeList, reinterpret_cast<listNode *>(h));
    c.free++;
    c.freeops++;
    gwsyslog(GWLOG_DEBUG, GWLOG_MODULE_MEM, "free to %d pool", h->logSize);
}

struct Lock {
    Lock() { pthread_mutex_lock(&mgr.lock); }
    ~Lock() { pthread_mutex_unlock(&mgr.lock); }
};

Entry &checkedEntry(int handle, int line)
{
    // A handle outside the table stops the program with the line the caller passed.
    if (!inRange(handle))
        gwlogAssertFail(MEM_FILE, line);
    return table[handle - MEM_HANDLE_BASE];
}

} // namespace

void memInit(void)
{
    gwsyslog(GWLOG_INFO, GWLOG_MODULE_MEM, "mem init...");
    // A second call only warns, leaving the existing table and lists as they are.
    if (mgr.initialised) {
        gwsyslog(GWLOG_WARNING, GWLOG_MODULE_MEM, "memInit() was called twice");
        return;
    }
    gwsyslog(GWLOG_INFO, GWLOG_MODULE_MEM, "memInit: creating %d handles", MEM_HANDLE_COUNT);
    rawInit(&mgr.freeHandlesList);
    rawInit(&mgr.allocHandles);
    rawInit(&mgr.slabs);
    {
        Lock lock;
        // Every entry starts on the free list in index order, so the first allocation gets index
        // 0.
        for (int i = 0; i < MEM_HANDLE_COUNT; i++) {
            Entry &e = table[i];
            e.index = i;
            e.block = nullptr;
            e.inUse = 0;
            e.size = 0;
            rawAdd(&mgr.freeHandlesList, &e.link);
        }
        mgr.freeHandles = MEM_HANDLE_COUNT;
        mgr.initialised = 1;
    }
    gwsyslog(GWLOG_INFO, GWLOG_MODULE_MEM, "...mem init done");
}

void memClose(void)
{
    gwsyslog(GWLOG_INFO, GWLOG_MODULE_MEM, "mem close...");
    Lock lock;
    // Each slab is returned to the system; each class's free list is then marked for rebuilding
    // and its counters are zeroed.
    while (listNode *n = rawPop(&mgr.slabs)) {
        char *raw = reinterpret_cast<char *>(n) - 8;
        free(raw);
    }
    for (SizeClass &c : mgr.classes)
        c.freeList.initialised = 0, c.count = c.free = 0;
    gwsyslog(GWLOG_INFO, GWLOG_MODULE_MEM, "...mem close done");
}

int memAllocActual(int size, int line, const char *file)
{
    gwsyslog(GWLOG_DEBUG, GWLOG_MODULE_MEM, "memAllocActual: alloc size %d", size);
    GW_ASSERT(size >= 0, MEM_FILE);
    // The first allocation sets the manager up when memInit was not called.
    if (__builtin_expect(!mgr.initialised, 0))
        memInit();
    // The class is chosen before the lock is taken, so an oversized request halts without holding
    // it.
    int log = classFor(size);
    Entry *e;
    {
        Lock lock;
        e = reinterpret_cast<Entry *>(rawPop(&mgr.freeHandlesList));
        // Running out of handles, or finding an entry on the free list that still has a block,
        // stops the program.
        GW_ASSERT(e && !e->block && !e->inUse, MEM_FILE);
        e->size = size;
        char *block = blockTake(log);
        e->block = block;
        e->inUse = 1;
        e->line = line;
        setModule(*e, file);
        mgr.freeHandles--;
        // The block's owner field links it back to this entry for memGetHandle and the ownership
        // checks.
        header(block)->owner = e->index;
        rawAdd(&mgr.allocHandles, &e->link);
    }
    // Zeroing runs after the lock is released; the block is already marked in use, so no other
    // caller can take it.
    blockClear(e->block);
    gwsyslog(GWLOG_DEBUG, GWLOG_MODULE_MEM, "mem: allocated handle %d size %d", e->index, size);
    return e->index + MEM_HANDLE_BASE;
}

void *memAllocPtrActual(int size, int line, const char *file)
{
    void *p = memGetData(memAllocActual(size, line, file));
    gwsyslog(GWLOG_DEBUG, GWLOG_MODULE_MEM, "memAllocPtrActual return %p", p);
    return p;
}

void memFreeActual(int handle, int line, const char *file)
{
    Entry &e = checkedEntry(handle, __LINE__);
    // A handle that is not live, such as one already freed, logs the caller's file and line and
    // halts.
    if (!e.block || !e.inUse) {
        gwsyslog(GWLOG_ERR, GWLOG_MODULE_ALL, "memFreeActual: invalid free handle %d by %s:%d", handle, file, line);
        gwlogHalt(MEM_FILE, __LINE__);
    }
    gwsyslog(GWLOG_DEBUG, GWLOG_MODULE_MEM, "attempting to free mem %d size %d", e.index, 1 << header(e.block)->logSize);
    char *block = e.block;
    // Guards are checked and the data filled outside the lock; only relinking the block and the
    // entry happens under it.
    blockRelease(block);
    Lock lock;
    blockGive(block);
    e.inUse = 0;
    e.block = nullptr;
    rawRemove(&mgr.allocHandles, &e.link);
    rawAdd(&mgr.freeHandlesList, &e.link);
    mgr.freeHandles++;
}

void memFreePtrActual(void *ptr, int line, const char *file) { memFreeActual(memGetHandle(ptr), line, file); }

int memDupActual(int handle, int line, const char *file)
{
    Entry &e = checkedEntry(handle, __LINE__);
    GW_ASSERT(e.block && e.inUse, MEM_FILE);
    gwsyslog(GWLOG_DEBUG, GWLOG_MODULE_MEM, "memDupActual: dup mem %d size %d", e.index, e.size);
    // The copy is allocated for the recorded size and only that many bytes are copied, so the rest
    // of its capacity stays zero.
    int copy = memAllocActual(e.size, line, file);
    memcpy(memGetData(copy), dataOf(e.block), (size_t)e.size);
    return copy;
}

void memResize(int handle, int keep, int size)
{
    Entry &e = checkedEntry(handle, __LINE__);
    GW_ASSERT(e.inUse && e.block, MEM_FILE);
    GW_ASSERT(header(e.block)->owner == e.index, MEM_FILE);
    GW_ASSERT(size >= 0, MEM_FILE);
    gwsyslog(GWLOG_DEBUG, GWLOG_MODULE_MEM, "memResize: request size %d alloc size %d", size, header(e.block)->capacity);
    // Only growth beyond capacity moves the data; shrinking or growing within capacity just
    // records the new size, e.g. a request for 200 bytes on a block with capacity 220 keeps the
    // block.
    if (size > header(e.block)->capacity) {
        int log = classFor(size);
        char *block;
        {
            Lock lock;
            block = blockTake(log);
        }
        blockClear(block);
        // With keep, the old size's bytes are copied; the rest of the new block stays zero from
        // blockClear.
        if (keep)
            memcpy(dataOf(block), dataOf(e.block), (size_t)e.size);
        // The new block takes the entry's owner before the entry switches to it; the old block is
        // then checked, filled and returned to its class.
        header(block)->owner = e.index;
        char *old = e.block;
        e.block = block;
        blockRelease(old);
        Lock lock;
        blockGive(old);
    }
    e.size = size;
    GW_ASSERT(header(e.block)->owner == e.index, MEM_FILE);
}

void *memReallocPtr(void *ptr, int size)
{
    int handle = memGetHandle(ptr);
    // The handle stays the same, but the data pointer changes when the block moved.
    memResize(handle, 1, size);
    return memGetData(handle);
}

void *memGetData(int handle)
{
    Entry &e = checkedEntry(handle, __LINE__);
    GW_ASSERT(e.inUse, MEM_FILE);
    GW_ASSERT(e.block, MEM_FILE);
    // Stops the program when the block's owner field is not this entry's index.
    GW_ASSERT(header(e.block)->owner == e.index, MEM_FILE);
    return dataOf(e.block);
}

int memGetHandle(const void *ptr)
{
    GW_ASSERT(ptr, MEM_FILE);
    int32_t owner;
    // The owner field of the block header lies 8 bytes before the data; only the range of the
    // value read is checked.
    memcpy(&owner, static_cast<const char *>(ptr) - 8, sizeof owner);
    GW_ASSERT(owner >= 0 && owner < MEM_HANDLE_COUNT, MEM_FILE);
    return owner + MEM_HANDLE_BASE;
}

int memGetSize(int handle)
{
    Entry &e = checkedEntry(handle, __LINE__);
    GW_ASSERT(e.inUse, MEM_FILE);
    GW_ASSERT(e.block, MEM_FILE);
    return e.size;
}

int memIsValid(int handle)
{
    // Unlike memGetData, this never stops the program and takes no lock.
    if (!inRange(handle))
        return 0;
    Entry &e = table[handle - MEM_HANDLE_BASE];
    return e.inUse && e.block;
}

int memVerifyPtr(const void *ptr)
{
    Lock lock;
    const char *p = static_cast<const char *>(ptr);
    // Reports whether ptr lies inside any slab's block area; it does not check that a live block
    // starts there.
    for (listNode *n = mgr.slabs.first; n && n != headNode(&mgr.slabs); n = n->next) {
        const char *start = reinterpret_cast<const char *>(n) + kSlabHeader;
        if (p >= start && p < start + kSlabArea)
            return 1;
    }
    return 0;
}

int memFreeHandleCount(void) { return mgr.freeHandles; }
int memTotalHandleCount(void) { return MEM_HANDLE_COUNT; }

int memStatsHandleQuery(int index, int reply)
{
    gwsyslog(GWLOG_INFO, GWLOG_MODULE_MEM, "stats handles i=%d", index);
    char module[16];
    int line = 0, count = 0, log = 0, first = -1;
    {
        Lock lock;
        listNode *end = headNode(&mgr.allocHandles);
        // Index 0 starts a new report by clearing every mark; later calls continue from the marks
        // left by earlier ones.
        if (index == 0)
            for (listNode *n = mgr.allocHandles.first; n != end; n = n->next)
                reinterpret_cast<Entry *>(n)->mark = 0;
        Entry *site = nullptr;
        // The first unmarked entry picks the group: its module, line and size class.
        for (listNode *n = mgr.allocHandles.first; n != end; n = n->next) {
            if (!reinterpret_cast<Entry *>(n)->mark) {
                site = reinterpret_cast<Entry *>(n);
                break;
            }
        }
        if (site) {
            memcpy(module, site->module, sizeof module);
            line = site->line;
            log = header(site->block)->logSize;
            first = site->index;
            // Entries before site are all marked, so counting starts at site and marks every
            // member of its group.
            for (listNode *n = &site->link; n != end; n = n->next) {
                Entry *e = reinterpret_cast<Entry *>(n);
                if (!e->mark && e->line == line && header(e->block)->logSize == log &&
                    strcmp(e->module, module) == 0) {
                    e->mark = 1;
                    count++;
                }
            }
        }
    }
    // Once every entry is marked, the reply carries the handle totals and 0 ends the caller's
    // loop.
    if (first < 0) {
        stringPrintf(reply, "totalh=%d,freeh=%d", MEM_HANDLE_COUNT, mgr.freeHandles);
        gwsyslog(GWLOG_INFO, GWLOG_MODULE_MEM, "total handles free/total = %d/%d", mgr.freeHandles, MEM_HANDLE_COUNT);
        return 0;
    }
    // The reply index is one past the caller's, and the return of 1 keeps memStats calling.
    stringPrintf(reply, "index=%d,module=%s,line=%d,count=%d,size=%d,handle=%d", index + 1, module, line, count,
                 1 << log, first);
    gwsyslog(GWLOG_INFO, GWLOG_MODULE_MEM, "%s:%d allocated %d blocks of %d bytes handle %d", module, line, count,
             1 << log, first);
    return 1;
}

int memStatsBlockQuery(int index, int reply)
{
    gwsyslog(GWLOG_INFO, GWLOG_MODULE_MEM, "stats block: ix=%d", index);
    // Index 0 starts at the smallest class; each reply names the next class, and 0 follows the
    // largest.
    int log = index == 0 ? MEM_MIN_LOG : index;
    if (log < MEM_MIN_LOG || log > MEM_MAX_LOG) {
        stringPrintf(reply, "index=0");
        return 0;
    }
    SizeClass &c = mgr.classes[log - MEM_MIN_LOG];
    int next = log == MEM_MAX_LOG ? 0 : log + 1;
    // delta is the previous report's peak minus the current peak, and lastPeak is then updated, so
    // each report compares with the one before it.
    stringPrintf(reply, "index=%d,size=%d,count=%d,free=%d,allocops=%d,freeops=%d,peak=%d,delta=%d", next, 1 << log,
                 c.count, c.free, c.allocops, c.freeops, c.peak, c.lastPeak - c.peak);
    c.lastPeak = c.peak;
    return next;
}

int memStatsQuery(int index, int reply)
{
    (void)index;
    long allocb = 0, freeb = 0, allocm = 0, freem = 0;
    for (int i = 0; i < kClasses; i++) {
        SizeClass &c = mgr.classes[i];
        allocb += c.count;
        freeb += c.free;
        // Bytes are the block count shifted by the class's log size, e.g. 3 blocks of log 7 count
        // 384.
        allocm += (long)c.count << (i + MEM_MIN_LOG);
        freem += (long)c.free << (i + MEM_MIN_LOG);
    }
    stringPrintf(reply, "index=1,alloch=%d,freeh=%d,allocb=%ld,freeb=%ld,allocm=%ld,freem=%ld",
                 mgr.freeHandlesList.count + mgr.allocHandles.count, mgr.freeHandles, allocb, freeb, allocm, freem);
    return 0;
}

void memStats(void)
{
    // Prints the handle groups per allocation site, then one line per size class, reusing a single
    // 256-byte string handle for every reply.
    int reply = stringAlloc(256);
    int index = 0;
    do {
        index = memStatsHandleQuery(index, reply);
        printf("%s\n", (char *)memGetData(reply));
    } while (index);
    index = 0;
    do {
        index = memStatsBlockQuery(index, reply);
        printf("%s\n", (char *)memGetData(reply));
    } while (index);
    stringFree(reply);
}
