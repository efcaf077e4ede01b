/* FIFOs: rings holding the latest elements of a fixed size. */
#include <string.h>

#include <mutex>

#include "host/host.h"
#include "runtime/log.h"
#include "runtime/mem.h"

// Ring of capacity slots of elementSize bytes each; the elements in use start at head and run for
// count slots, wrapping at capacity. The mutex guards head and count in add, count and get.
struct gwFifo {
    std::mutex mutex;
    int capacity;
    int elementSize;
    int head; /* index of the oldest element */
    int count;
    unsigned char *data;
};

extern "C" gwFifo *fifoCreate(int capacity, int elementSize)
{
    // Keeps the total size within 0x3fffffff so capacity * elementSize fits the int passed to
    // memAllocPtr; for example, 1000 x 2000000 is refused.
    if (capacity <= 0 || elementSize <= 0 || (long)capacity * elementSize > 0x3fffffff) {
        gwsyslog(GWLOG_ERR, GWLOG_MODULE_DATA, "%s bad size %d x %d\n", "fifoCreate", capacity, elementSize);
        return nullptr;
    }
    unsigned char *data = (unsigned char *)memAllocPtr(capacity * elementSize);
    if (!data)
        return nullptr;
    gwFifo *f = new gwFifo;
    f->capacity = capacity;
    f->elementSize = elementSize;
    f->head = 0;
    f->count = 0;
    f->data = data;
    return f;
}

extern "C" int fifoAdd(gwFifo *f, const void *element)
{
    if (!f || !element)
        return -1;
    std::lock_guard<std::mutex> lock(f->mutex);
    int slot;
    // Until the ring is full, the new element goes right after the newest one: head 2, count 3 and
    // capacity 8 give slot 5. When full, the oldest slot is overwritten and head moves on, so
    // count stays at capacity.
    if (f->count < f->capacity) {
        slot = (f->head + f->count) % f->capacity;
        f->count++;
    } else {
        slot = f->head;
        f->head = (f->head + 1) % f->capacity;
    }
    memcpy(f->data + (size_t)slot * f->elementSize, element, f->elementSize);
    return 0;
}

extern "C" int fifoCount(gwFifo *f)
{
    if (!f)
        return 0;
    std::lock_guard<std::mutex> lock(f->mutex);
    return f->count;
}

extern "C" void *fifoGet(gwFifo *f, int index)
{
    if (!f)
        return nullptr;
    std::lock_guard<std::mutex> lock(f->mutex);
    if (index < 0 || index >= f->count)
        return nullptr;
    // Index 0 is the oldest element, and the slot wraps: head 6, index 3 and capacity 8 give slot
    // 1.
    return f->data + (size_t)((f->head + index) % f->capacity) * f->elementSize;
}

extern "C" void fifoDestroy(gwFifo *f)
{
    if (!f)
        return;
    memFreePtr(f->data);
    delete f;
}
