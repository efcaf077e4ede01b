/*
 * Stores reference-counted names in a fixed open-addressed table held in one memory handle,
 * probing linearly from the home slot that homeSlot computes. hashAdd takes the first empty slot
 * on the probe run and raises passes on every slot from the home slot to that slot. hashRemove
 * lowers the same run using the home stored in the slot, so passes counts the stored names whose
 * run covers each slot. hashCheck relies on this and stops at the first slot with zero passes.
 * Every public call except hashCheck reaches the table through header, which asserts the magic
 * value that hashAlloc writes.
 */
#include "runtime/hash.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/string.h"

#include <string.h>

#define HASH_FILE "hash"
#define MODULE GWLOG_MODULE_DATA

const int primes[HASH_PRIME_COUNT] = {1237, 28001, 30029, 40009, 50033,
                                      60029, 70001, 80051, 90011, 100049};

namespace {

// Resolves a handle to its table and stops the program unless the block carries the magic written
// by hashAlloc.
hashHeader *header(int hash)
{
    hashHeader *h = static_cast<hashHeader *>(memGetData(hash));
    GW_ASSERT(h && h->magic == HASH_MAGIC, HASH_FILE);
    return h;
}

/* Home slot. Bytes are taken as unsigned so every name lands in 0..n-1. */
int homeSlot(const char *name, int n)
{
    // Folds the name as a base-256 number reduced modulo n at each step, which keeps h below n and
    // the product within int for n up to HASH_MAX_SLOTS; for "ab" and n 1237 it gives 97, then
    // (97*256+98) % 1237 = 190.
    int h = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p)
        h = (h * 256 + *p) % n;
    return h;
}

/* Adds delta to passes of every slot from `from` to `to` inclusive. */
void adjustPasses(hashHeader *h, int from, int to, int delta)
{
    // The walk wraps from the last slot to slot 0, so a run that starts near the end and ends near
    // the start is covered; from == to touches one slot.
    for (int i = from;; i = (i + 1) % h->slots) {
        h->slot[i].passes += delta;
        if (i == to)
            break;
    }
}

} // namespace

// Returns the first listed size not smaller than n, e.g. 2000 gives 28001; any n above 100049
// fails the assertion.
int roundUpToPrime(int n)
{
    for (int p : primes)
        if (p >= n)
            return p;
    GW_ASSERT(0, HASH_FILE);
    return -1;
}

int hashAlloc(int n)
{
    GW_ASSERT(n > 0 && n <= HASH_MAX_SLOTS, HASH_FILE);
    // 16 bytes per hashSlot plus room for the header's three 4-byte fields.
    int handle = memAlloc(16 * n + 28);
    hashHeader *h = static_cast<hashHeader *>(memGetData(handle));
    gwsyslog(GWLOG_INFO, MODULE, "hashAlloc: got handle %d ptr %p", handle, (void *)h);
    h->magic = HASH_MAGIC;
    h->count = 0;
    h->slots = n;
    for (int i = 0; i < n; i++)
        h->slot[i] = hashSlot{-1, 0, 0, 0};
    return handle;
}

void hashFree(int hash)
{
    hashHeader *h = header(hash);
    // Releases each stored name's string; the magic is then cleared before the block is returned.
    for (int i = 0; i < h->slots; i++)
        if (h->slot[i].name >= 0)
            stringFree(h->slot[i].name);
    h->magic = 0;
    gwsyslog(GWLOG_INFO, MODULE, "hashFree: free handle %d", hash);
    memFree(hash);
}

int hashCheck(int hash, const char *name)
{
    hashHeader *h = static_cast<hashHeader *>(memGetData(hash));
    GW_ASSERT(h, HASH_FILE);
    int n = h->slots;
    // The home slot is computed only when the magic and size look valid, because the log line
    // below runs before the assertion.
    int home = (h->magic == HASH_MAGIC && n > 0) ? homeSlot(name, n) : 0;
    gwsyslog(GWLOG_INFO, MODULE, "hashCheck: handle=%d name=%s, hash=%d", hash, name, home);
    GW_ASSERT(h->magic == HASH_MAGIC, HASH_FILE);
    for (int k = 0, i = home; k < n; k++, i = (i + 1) % n) {
        const hashSlot &s = h->slot[i];
        // No stored name's probe run reaches this slot, so the name cannot lie further along and
        // the search ends here.
        if (s.passes == 0)
            return -1;
        // An emptied slot that other names still pass through keeps a nonzero passes count and is
        // stepped over, so removal leaves no marker behind.
        if (s.name >= 0 && strcmp(stringText(s.name), name) == 0) {
            gwsyslog(GWLOG_DEBUG, MODULE, "%s %s->%d", "hashCheck", name, i);
            return i;
        }
    }
    return -1;
}

int hashAdd(int hash, const char *name)
{
    hashHeader *h = header(hash);
    int n = h->slots;
    int home = homeSlot(name, n);

    // A name already present only gains a reference and keeps its slot.
    int found = hashCheck(hash, name);
    if (found >= 0) {
        h->slot[found].references++;
        return found;
    }

    int slot = -1;
    // Linear probe from the home slot to the first slot without a name; passes is not consulted
    // here.
    for (int k = 0, i = home; k < n; k++, i = (i + 1) % n)
        if (h->slot[i].name < 0) {
            slot = i;
            break;
        }
    GW_ASSERT(slot >= 0, HASH_FILE);

    gwsyslog(GWLOG_INFO, MODULE, "hashAdd: handle=%d hash=%d slot=%d count=%d ref=%d s=%s", hash, home,
             slot, h->count, h->slot[slot].references, name);
    // With 1237 slots half is 618: the warning is logged when count reaches 464, and the assertion
    // fires when count is already 618, so at most 618 names fit.
    int half = n / 2;
    if (h->count == half - half / 4)
        gwsyslog(GWLOG_ERR, MODULE, "%s: WARNING while adding %s - hash is growing too large, crash may occur",
                 "hashAdd", name);
    if (h->count >= half) {
        gwsyslog(GWLOG_ERR, MODULE, "Hash table full adding '%s' count/elem=%d/%d", name, h->count, n);
        GW_ASSERT(0, HASH_FILE);
    }

    // Every slot from home to the chosen slot now lies on this name's probe run.
    adjustPasses(h, home, slot, 1);
    gwsyslog(GWLOG_INFO, MODULE, "%s: Adding to hash, s=%s slot=%d", "hashAdd", name, slot);
    int str = stringDup(name);
    // The header is read and checked again through the handle after stringDup, so the slot is
    // written through a pointer obtained after that call.
    h = header(hash);
    h->slot[slot].name = str;
    // The home slot is stored so that hashRemove can undo exactly this run.
    h->slot[slot].home = home;
    h->slot[slot].references = 1;
    h->count++;
    gwsyslog(GWLOG_INFO, MODULE, "%s done", "hashAdd");
    return slot;
}

const char *hashGet(int hash, int slot)
{
    gwsyslog(GWLOG_INFO, MODULE, "hashGet: h=%d n=%d", hash, slot);
    hashHeader *h = header(hash);
    gwsyslog(GWLOG_DEBUG, MODULE, "hashGet: a->nelements=%d", h->count);
    // A bad index and an empty slot both return null after a warning instead of stopping the
    // program.
    if (slot < 0 || slot >= h->slots) {
        gwsyslog(GWLOG_WARNING, MODULE, "%s hash %d is out of range", "hashGet", slot);
        return nullptr;
    }
    if (h->slot[slot].name < 0) {
        gwsyslog(GWLOG_WARNING, MODULE, "%s hash %d has no string", "hashGet", slot);
        return nullptr;
    }
    const char *s = stringText(h->slot[slot].name);
    gwsyslog(GWLOG_DEBUG, MODULE, "%s %d->%s", "hashGet", slot, s);
    return s;
}

void hashRemove(int hash, int slot)
{
    hashHeader *h = header(hash);
    if (slot < 0 || slot >= h->slots) {
        gwsyslog(GWLOG_WARNING, MODULE, "%s hash %d is out of range", "hashRemove", slot);
        return;
    }
    hashSlot &s = h->slot[slot];
    if (s.name < 0)
        return;
    gwsyslog(GWLOG_INFO, MODULE, "hashRemove: handle=%d slot=%d hash=%d c=%d s=%s", hash, slot, s.home,
             s.references, stringText(s.name));
    // Only the last reference frees the string and empties the slot; earlier calls just decrement.
    if (--s.references > 0)
        return;
    gwsyslog(GWLOG_INFO, MODULE, "Removing from hash: %s", stringText(s.name));
    stringFree(s.name);
    s.name = -1;
    s.references = 0;
    h->count--;
    // Undoes the increments that hashAdd made from the stored home slot to this slot.
    adjustPasses(h, s.home, slot, -1);
}

int hashCount(int hash) { return header(hash)->count; }
