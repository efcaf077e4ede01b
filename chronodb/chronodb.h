/* chronodb: a memory-mapped time-series store.
 *
 * A store is a directory holding the 1968-byte header file ".chronodb" and up
 * to 64 data files, one per calendar period, named "%Y-%m-%d-%H" after the
 * UTC start of the period. Each sample occupies one power-of-two slot; samples
 * are appended in strictly increasing (sec, usec) order, so every data file is
 * a sorted array. All multi-byte fields are little-endian. Double stores
 * also keep a hidden ".<name>.sum" file per data file with the sum, minimum
 * and maximum of every complete block of 1024 slots; readers use it for
 * range aggregates and fall back to the slots when it is absent or stale.
 *
 * Results: 0 (or a handle, or a boolean) on success, -1 on failure; failures
 * are logged with gwsyslog at error level and module GWLOG_MODULE_CHRONODB. */
#ifndef TESSALD_CHRONODB_CHRONODB_H
#define TESSALD_CHRONODB_CHRONODB_H

#include <stdint.h>
#include <stdio.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CHRONODB_HEADER_NAME ".chronodb"
#define CHRONODB_HEADER_SIZE 1968
#define CHRONODB_VERSION 2
#define CHRONODB_MAX_DATAFILES 64
#define CHRONODB_PATH_SIZE 128
#define CHRONODB_NAME_SIZE 16
#define CHRONODB_SLOT_HEAD 20   /* sec, usec, lat, long, seq */
#define CHRONODB_MIN_SLOT 32
#define CHRONODB_GROW_SLOTS 1024
#define CHRONODB_NAME_FORMAT "%Y-%m-%d-%H"
#define CHRONODB_DEFAULT_BASE "/var/chronodb"
#define CHRONODB_DEFAULT_OWNER "tessald"
/* Environment variable that replaces the default owner ("" keeps the creator). */
#define CHRONODB_OWNER_ENV "TESSALD_CHRONODB_OWNER"

/* dataType */
#define CHRONODB_TYPE_TEXT 1
#define CHRONODB_TYPE_DOUBLE 2

/* Period units (same numbering as the timer module). */
#define CHRONODB_UNIT_MILLISECOND 0
#define CHRONODB_UNIT_SECOND 1
#define CHRONODB_UNIT_MINUTE 2
#define CHRONODB_UNIT_HOUR 3
#define CHRONODB_UNIT_DAY 4
#define CHRONODB_UNIT_WEEK 5
#define CHRONODB_UNIT_MONTH 6
#define CHRONODB_UNIT_YEAR 7

/* Aggregation functions. */
#define CHRONODB_FUNC_NONE 0
#define CHRONODB_FUNC_MIN 1
#define CHRONODB_FUNC_MAX 2
#define CHRONODB_FUNC_AVERAGE 3
#define CHRONODB_FUNC_LAST 4
#define CHRONODB_FUNC_DELTA 5
#define CHRONODB_FUNC_DECIBELAVG 6
#define CHRONODB_FUNC_INVALID 7

/* One entry of the data file table (28 bytes). */
typedef struct chronodbDataFile {
    char name[CHRONODB_NAME_SIZE]; /* "%Y-%m-%d-%H", NUL-terminated */
    uint32_t usedSlots;            /* samples stored in the file */
    uint32_t startTime;            /* name parsed back as UTC, 0xFFFFFFFF if unparsable */
    uint32_t slotCapacity;         /* file length = slotCapacity * slotSize */
} chronodbDataFile;

/* The header file image (1968 bytes). */
typedef struct chronodbHeader {
    char magic[4];            /* 'C','R','N',0 */
    uint32_t version;         /* 2 */
    uint64_t nextPeriodStart; /* a sample at or after this starts a new data file */
    uint32_t dataFileCount;
    uint32_t slotSize;
    uint32_t slotsPerDataFile;
    uint32_t lastSequence;
    uint32_t dataType;
    uint32_t periodUnit;
    uint32_t periodCount;
    uint32_t maxDataFiles; /* 0 = keep all (bounded by the 64-entry table) */
    char path[CHRONODB_PATH_SIZE];
    chronodbDataFile dataFiles[CHRONODB_MAX_DATAFILES]; /* oldest first */
} chronodbHeader;

/* The fixed part of a sample slot; the data follows at offset 20 (a double
 * there is unaligned: read and write it with memcpy). */
typedef struct chronodbSlot {
    uint32_t sec;
    uint32_t usec;
    float lat;
    float lon;
    uint32_t seq;
} chronodbSlot;

/* An open store: the data behind a store handle (a memory handle). */
typedef struct chronodbOpenStore {
    chronodbHeader *header; /* header file, mapped shared read-write */
    uint8_t *data;          /* newest data file, mapped shared read-write */
    uint32_t maxData;       /* slotSize - 20 */
    uint32_t count;         /* samples in the mapped data file */
    uint32_t slotSize;
    uint64_t mappedLength;  /* slotCapacity * slotSize */
    uint64_t firstTime;     /* first 8 bytes of the mapped file */
    uint32_t lastSec;       /* last stored sample, 0 when the file is empty */
    uint32_t lastUsec;
} chronodbOpenStore;

/* Write path. */
int chronodbCreatex(const char *path, uint32_t dataSize, uint32_t slotCount, uint32_t dataType, time_t start,
                    uint32_t periodUnit, uint32_t periodCount, uint32_t maxDataFiles);
int chronodbCreate(const char *path, uint32_t dataSize, uint32_t slotCount, uint32_t dataType);
int chronodbExists(const char *path);
int chronodbOpenLast(const char *path);
int chronodbStore(int handle, uint32_t sec, uint32_t usec, uint32_t seq, const void *data, float lat, float lon);
uint32_t chronodbCurrentSequence(int handle);
int chronodbModifyTS(const char *path, uint32_t index, uint32_t sec, uint32_t usec);
int chronodbModifyData(const char *path, uint32_t index, const void *data);
int chronodbClose(int handle);

/* Read side. chronodbQuery returns the data of the first sample at or after
 * (sec, 0) in the newest data file as a new memory handle (text: string
 * handle; double: 8-byte block); -1 with *data = -1 when there is none. */
int chronodbQuery(int handle, uint32_t sec, int *data, uint32_t *size);
/* JSON export to stream when given (then flushed), else a malloc'ed text
 * through *out (release with free()). */
int chronodbExportJsonRange(const char *path, uint32_t start, uint32_t end, uint32_t maxSamples, uint32_t step,
                            int function, char **out, FILE *stream);
int chronodbExportJsonLast(const char *path, char **out, FILE *stream);
int chronodbStrToFunction(const char *name);
const char *chronodbFuncToStr(int function);
void chronodbInfo(const char *path);
void chronodbDump(const char *path);

/* Lower-bound search in one data file: first slot whose (sec, usec) is at or
 * after (t, 0); count when every sample is earlier. */
uint32_t chronodbSlotSearch(const uint8_t *data, uint32_t slotSize, uint32_t count, uint32_t t);

/* Owner given to every directory and file a store creates. Default "tessald"
 * (or the value of TESSALD_CHRONODB_OWNER when set); "" or NULL keeps the
 * creating user. */
void chronodbSetOwner(const char *user);
const char *chronodbGetOwner(void);

/* 1 when name is usable as one directory level below a base directory (not
 * empty, not "." or "..", no "/"), else 0. */
int chronodbValidName(const char *name);

/* Builds "%s/%d/%s/%s" (base, id, a, b) into dst; -1 (logged) when a or b is
 * not a valid name or the result does not fit. */
int chronodbStorePath(char *dst, size_t size, const char *base, int id, const char *a, const char *b);

#ifdef __cplusplus
}
#endif
#endif
