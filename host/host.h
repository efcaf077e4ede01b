/* Host services of gwrun used by plug-ins: the tag database with traps and
 * sensors, worker threads, FIFOs, parameter lists, the Fourier transform and
 * the rules statistics hook. All are plain C functions bound by name when a
 * plug-in is loaded (library gwhost). */
#ifndef TESSALD_HOST_HOST_H
#define TESSALD_HOST_HOST_H

#include <stdint.h>
#include <sys/time.h>

#include "runtime/list.h"
#include "runtime/runtime.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Defined in plugins/plugin.h. */
typedef struct workerDescriptor workerDescriptor;
typedef struct workerTask workerTask;

/* ---- Tags ----------------------------------------------------------------
 * A tag is a named text value with a time stamp of its last write and, for
 * sensors, a failed mark. Names are any non-empty text without CR or LF.
 *
 * rtdbGetRequest: the tag's value; "" for an unknown tag or a NULL name.
 *   The text is a per-thread copy that stays valid until the 8th following
 *   rtdbGetRequest on the same thread, so two values can be read and then
 *   parsed together.
 * rtdbSetRequest: stores a copy of value (NULL stores ""); callable from any
 *   thread. flag 0: traps run on every write; flag RTDB_SET_CHANGED: the
 *   write is dropped (no traps) when the value is unchanged. Traps run on the
 *   main thread: at once, inside the call, when it is made on the main
 *   thread (nested writes from trap callbacks beyond a depth of
 *   RTDB_TRAP_DEPTH are deferred to the main loop); later, from the main
 *   loop, when it is made on another thread. Returns 0, -1 for a bad name.
 * rtdbTrapSet: callback(tag, data) runs after every write of the tag (also
 *   of a tag that does not exist yet). Returns a handle >= 0, -1 on error.
 * rtdbTrapClear: removes the trap; 0, or -1 when tag and handle do not
 *   match a trap. A trap may clear itself or others from its callback.
 * sensorSet: publishes a reading with a time stamp (NULL time: now); a NULL
 *   value keeps the last value, marks the sensor failed and runs no traps.
 *   Callable from any thread. */
#define RTDB_SET_CHANGED 1
#define RTDB_TRAP_DEPTH 16

typedef int (*rtdbTrapCallback)(const char *tag, void *data);

const char *rtdbGetRequest(const char *tag);
int rtdbSetRequest(const char *tag, const char *value, int flag);
int rtdbTrapSet(const char *tag, rtdbTrapCallback callback, void *data);
int rtdbTrapClear(const char *tag, int handle);
int sensorSet(const char *tag, const char *value, const struct timeval *time);

/* 1 when the tag exists; fills the stamp of its last write and its failed
 * mark (either may be NULL). 0 for an unknown tag. */
int rtdbTagInfo(const char *tag, struct timeval *stamp, int *failed);
/* Number of tags and of traps. */
int rtdbTagCount(void);
int rtdbTrapCount(void);

/* ---- Workers ---------------------------------------------------------------
 * workerNew: a stopped worker described by a copy of the descriptor;
 *   callback is a runtime callback (runtimeNewCallback) woken through
 *   runtimeWakeup whenever finished work waits in the output queue, or NULL.
 * workerStart: starts the thread; 0 on success, -1 when already running or
 *   when the descriptor's start function failed (the thread is then gone).
 * workerStop(worker, 0): lets the worker finish the tasks already queued
 *   (so every waiting script is resumed), runs the stop function on the
 *   worker thread and joins it. workerStop(worker, 1) stops after the work
 *   in progress and leaves queued tasks queued for a later workerStart.
 *   0, or -1 when not running or called from the worker's own thread.
 * workerDestroy: stops if needed and frees the worker; queued tasks and
 *   results still held are freed when they came from the handle memory
 *   manager, logged otherwise.
 * workerPut: queues a task; 0, or -1 for a NULL task, a periodic worker or
 *   a worker that is not running (or stopping).
 * workerPipe(from, to): results of from become tasks of to (a task-mode
 *   worker); when to is not running they stay in from's output queue.
 *   to = NULL ends the pipe.
 * workerGet: the oldest finished item, or NULL. All queue functions are
 *   thread safe. */
typedef struct gwWorker gwWorker;

gwWorker *workerNew(const workerDescriptor *descriptor, runtimeProfile *callback, void *userData);
int workerStart(gwWorker *worker);
int workerStop(gwWorker *worker, int immediate);
void workerDestroy(gwWorker *worker);
int workerRunning(gwWorker *worker);
int workerPut(gwWorker *worker, void *task);
int workerTasksInCount(gwWorker *worker);
int workerTasksOutCount(gwWorker *worker);
void *workerGet(gwWorker *worker);
int workerPipe(gwWorker *from, gwWorker *to);
int workerCount(void);

/* ---- FIFOs -----------------------------------------------------------------
 * A ring of the latest capacity elements of elementSize bytes. fifoAdd
 * copies one element in (dropping the oldest when full) and returns 0;
 * fifoGet(f, i) points at element i, 0 the oldest, count-1 the newest, NULL
 * when out of range. */
typedef struct gwFifo gwFifo;

gwFifo *fifoCreate(int capacity, int elementSize);
int fifoAdd(gwFifo *fifo, const void *element);
int fifoCount(gwFifo *fifo);
void *fifoGet(gwFifo *fifo, int index);
void fifoDestroy(gwFifo *fifo);

/* ---- Parameter lists --------------------------------------------------------
 * Entries on a list header set up with listInit. paramListAdd copies both
 * texts; an existing key gets the new value in place. paramListGet: the value
 * of the first entry with exactly that key, or NULL.
 *
 * The "csv" form written by paramEncode and read by paramDecodeHeader is the
 * system's parameter string: key=value items in list order joined by ",".
 * In keys and values the characters '%', ',', '=', CR and LF are written as
 * "%25", "%2C", "%3D", "%0D", "%0A"; other characters are kept. Decoding
 * accepts any "%XX" hex escape, skips empty items, takes an item without
 * "=" as a key with an empty value, and fails (-1, list left as filled so
 * far) on a malformed escape or an empty key. */
typedef struct paramListEntry {
    listNode link;
    char *key;
    char *value;
} paramListEntry;

int paramListAdd(listHeader *list, const char *key, const char *value);
const char *paramListGet(listHeader *list, const char *key);
void paramListClear(listHeader *list);
int paramEncode(listHeader *list, int string, const char *format);
int paramDecodeHeader(listHeader *list, const char *text);

/* ---- Fourier transform --------------------------------------------------------
 * In-place forward DFT of n complex samples, without scaling:
 * X_k = sum_j x_j e^(-2 pi i jk/n). Any n >= 1. 0, or -1 for bad arguments. */
int transform(double *re, double *im, int n);

/* ---- Rules statistics ----------------------------------------------------------
 * query(index, string) writes one record into the string handle and returns
 * 1, or 0 when none remain; index 0 starts a new pass. NULL unregisters. */
typedef int (*gwrunStatsQueryFunction)(int index, int string);
void gwrunSetRuleStatsQuery(gwrunStatsQueryFunction query);

#ifdef __cplusplus
}
#endif
#endif
