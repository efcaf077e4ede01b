/* Handle memory manager: every allocation is a handle into a fixed table of
 * 262,144 entries, served from power-of-two size classes carved out of 4 MiB
 * slabs, framed by guards, zero-filled on allocation and 0xFF-filled on
 * release, and attributed to its allocation site. */
#ifndef TESSALD_RUNTIME_MEM_H
#define TESSALD_RUNTIME_MEM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MEM_HANDLE_COUNT 262144
#define MEM_HANDLE_BASE 0x55AA55AA
#define MEM_MIN_LOG 8
#define MEM_MAX_LOG 22
#define MEM_BLOCK_OVERHEAD 48
#define MEM_SLAB_SIZE 4194336

void memInit(void);
void memClose(void);
int memAllocActual(int size, int line, const char *file);
void *memAllocPtrActual(int size, int line, const char *file);
void memFreeActual(int handle, int line, const char *file);
void memFreePtrActual(void *ptr, int line, const char *file);
int memDupActual(int handle, int line, const char *file);
void memResize(int handle, int keep, int size);
void *memReallocPtr(void *ptr, int size);
void *memGetData(int handle);
int memGetHandle(const void *ptr);
int memGetSize(int handle);
int memIsValid(int handle);
int memVerifyPtr(const void *ptr);
int memFreeHandleCount(void);
int memTotalHandleCount(void);
int memStatsHandleQuery(int index, int reply);
int memStatsBlockQuery(int index, int reply);
int memStatsQuery(int index, int reply);
void memStats(void);

#define memAlloc(size) memAllocActual((size), __LINE__, __FILE__)
#define memAllocPtr(size) memAllocPtrActual((size), __LINE__, __FILE__)
#define memFree(handle) memFreeActual((handle), __LINE__, __FILE__)
#define memFreePtr(ptr) memFreePtrActual((ptr), __LINE__, __FILE__)
#define memDup(handle) memDupActual((handle), __LINE__, __FILE__)

#ifdef __cplusplus
}
#endif
#endif
