/* Name/value array: up to 1,000 text pairs in one memory handle, names
 * compared ignoring case, searched linearly. Meant for short records. */
#ifndef TESSALD_RUNTIME_ARRAY_H
#define TESSALD_RUNTIME_ARRAY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ARRAY_MAGIC 0x06572726u
#define ARRAY_MAX_ELEMENTS 1000
#define ARRAY_WARN_ELEMENTS 750
#define ARRAY_LONG_TEXT 16384

/* Layout of an array handle's data (8,008 bytes). */
typedef struct arrayHeader {
    uint32_t magic;
    int32_t count;
    int32_t names[ARRAY_MAX_ELEMENTS];  /* string handles */
    int32_t values[ARRAY_MAX_ELEMENTS]; /* string handles */
} arrayHeader;

/* New empty array handle. */
int arrayAlloc(void);
/* Frees every name and value, then the array. */
void arrayFree(int array);
/* Sets the value of a name (adding the element when absent); value length + 1.
 * Fatal when a 1,001st name is added. */
int arrayPut(int array, const char *name, const char *value);
/* Value of a name (ignoring case), or NULL. */
const char *arrayGet(int array, const char *name);
/* Name of element i, or NULL when i is not below the count. */
const char *arrayIndexName(int array, int i);
/* Elements in use. */
int arrayCount(int array);
/* Replaces the destination's contents by copies of the source's; the count. */
int arrayCopy(int destination, int source);
/* Writes "name=value,name=value..." into the string handle; its size (or the
 * count, 0, when the array is empty). */
int arrayCSV(int array, int string);

#ifdef __cplusplus
}
#endif
#endif
