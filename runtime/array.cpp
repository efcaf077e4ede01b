/*
 * Keeps up to a fixed number of name/value text pairs in the data of one memory handle. Each name
 * and value is its own string handle, and -1 marks an empty slot. Every public call goes through
 * header(), which asserts the magic number, and lookups scan the names in order, ignoring case.
 * Elements are only ever appended. They are removed all at once by freeElements, from arrayFree or
 * arrayCopy.
 */
#include "runtime/array.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/string.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#define ARRAY_FILE "array"
#define MODULE GWLOG_MODULE_DATA

// 4-byte magic and count plus two 1,000-entry tables of 4-byte handles: 4 + 4 + 4,000 + 4,000.
static_assert(sizeof(arrayHeader) == 8008, "array layout");

namespace {

// Data of an array handle; a handle whose data lacks the magic number is fatal.
arrayHeader *header(int array)
{
    arrayHeader *a = static_cast<arrayHeader *>(memGetData(array));
    GW_ASSERT(a && a->magic == ARRAY_MAGIC, ARRAY_FILE);
    return a;
}

// Frees each element's strings, marks the slots -1 and zeroes the count, leaving the array handle
// itself allocated.
void freeElements(arrayHeader *a)
{
    for (int i = 0; i < a->count && i < ARRAY_MAX_ELEMENTS; i++) {
        if (a->names[i] >= 0)
            stringFree(a->names[i]);
        if (a->values[i] >= 0)
            stringFree(a->values[i]);
        a->names[i] = a->values[i] = -1;
    }
    a->count = 0;
}

} // namespace

int arrayAlloc(void)
{
    int handle = memAlloc((int)sizeof(arrayHeader));
    arrayHeader *a = static_cast<arrayHeader *>(memGetData(handle));
    gwsyslog(GWLOG_DEBUG, MODULE, "arrayAlloc: got handle %d ptr %p", handle, (void *)a);
    a->magic = ARRAY_MAGIC;
    a->count = 0;
    for (int i = 0; i < ARRAY_MAX_ELEMENTS; i++)
        a->names[i] = a->values[i] = -1;
    return handle;
}

void arrayFree(int array)
{
    arrayHeader *a = header(array);
    for (int i = 0; i < a->count && i < ARRAY_MAX_ELEMENTS; i++)
        gwsyslog(GWLOG_DEBUG, MODULE, "arrayFree: free name %d value %d", a->names[i], a->values[i]);
    freeElements(a);
    // Clearing the magic makes header() reject this data from now on.
    a->magic = 0;
    gwsyslog(GWLOG_DEBUG, MODULE, "arrayFree: free handle %d", array);
    memFree(array);
}

int arrayPut(int array, const char *name, const char *value)
{
    gwsyslog(GWLOG_DEBUG, MODULE, "arrayPut: h=%d n=%s v=%s", array, name, value);
    arrayHeader *a = header(array);
    GW_ASSERT(a->count >= 0 && a->count <= ARRAY_MAX_ELEMENTS, ARRAY_FILE);
    int i = 0;
    // A name already present (ignoring case) keeps its slot and only has its value replaced.
    for (; i < a->count; i++)
        if (a->names[i] >= 0 && strcasecmp(stringText(a->names[i]), name) == 0)
            break;
    if (i < a->count) {
        gwsyslog(GWLOG_DEBUG, MODULE, "arrayPut: storing '%s' to %d", value, i);
    } else {
        // The warning fires once, while the 751st name is being added.
        if (a->count == ARRAY_WARN_ELEMENTS)
            gwsyslog(GWLOG_ERR, MODULE, "%s: WARNING while adding %s=>%s - array is growing too large, crash may occur",
                     "arrayPut", name, value);
        GW_ASSERT(a->count < ARRAY_MAX_ELEMENTS, ARRAY_FILE);
        int n = stringDup(name);
        int v = stringDup("");
        // Fetched again after the string allocations, so the slot writes do not rely on a pointer
        // obtained before them.
        a = header(array);
        a->names[i] = n;
        a->values[i] = v;
        a->count++;
        gwsyslog(GWLOG_DEBUG, MODULE, "arrayPut: added new elem %d, %d, count now %d", n, v, a->count);
    }
    // New elements start with an empty value, so both paths end by copying the given value into
    // the slot's string.
    return stringCopy(a->values[i], value);
}

const char *arrayGet(int array, const char *name)
{
    gwsyslog(GWLOG_DEBUG, MODULE, "arrayGet: h=%d n=%s", array, name);
    arrayHeader *a = header(array);
    gwsyslog(GWLOG_DEBUG, MODULE, "arrayGet: a->nelements=%d", a->count);
    // A count outside 0..1000 means the data is corrupt: memory statistics are printed and flushed
    // before the assertion stops the program.
    if (a->count > ARRAY_MAX_ELEMENTS || a->count < 0) {
        memStats();
        fflush(stdout);
        GW_ASSERT(0, ARRAY_FILE);
    }
    for (int i = 0; i < a->count; i++) {
        if (a->names[i] < 0)
            continue;
        if (strcasecmp(stringText(a->names[i]), name) == 0) {
            // A name without a value handle reads as an empty string; NULL is returned only when
            // the name is absent.
            const char *v = a->values[i] >= 0 ? stringText(a->values[i]) : "";
            gwsyslog(GWLOG_DEBUG, MODULE, "arrayGet: name=%s value=%s", name, v);
            return v;
        }
    }
    gwsyslog(GWLOG_DEBUG, MODULE, "arrayGet: not found, return NULL");
    return nullptr;
}

const char *arrayIndexName(int array, int i)
{
    gwsyslog(GWLOG_DEBUG, MODULE, "arrayIndexName: h=%d i=%d", array, i);
    arrayHeader *a = header(array);
    if (i < 0 || i >= a->count || i >= ARRAY_MAX_ELEMENTS || a->names[i] < 0)
        return nullptr;
    return stringText(a->names[i]);
}

int arrayCount(int array) { return header(array)->count; }

int arrayCopy(int destination, int source)
{
    arrayHeader *d = header(destination);
    arrayHeader *s = header(source);
    // Copying onto itself would free the source before reading it, so the count is returned
    // unchanged.
    if (destination == source)
        return s->count;
    GW_ASSERT(s->count >= 0 && s->count <= ARRAY_MAX_ELEMENTS, ARRAY_FILE);
    gwsyslog(GWLOG_DEBUG, MODULE, "arrayCopy, delete %d elems from h=%d", d->count, destination);
    freeElements(d);
    gwsyslog(GWLOG_DEBUG, MODULE, "arrayCopy, copy %d elems from h=%d to h=%d", s->count, source, destination);
    int count = s->count;
    for (int i = 0; i < count; i++) {
        // Both headers are fetched again each round because the duplications below go through the
        // memory module.
        s = header(source);
        int sn = s->names[i], sv = s->values[i];
        if (sn >= 0) {
            int len = stringLen(sn);
            // Long names and values are only logged; they are still copied in full.
            if (len >= ARRAY_LONG_TEXT)
                gwsyslog(GWLOG_ERR, MODULE, "%s: WARNING - Array index too long (length: %d, index: %s)",
                         "arrayCopy", len, stringText(sn));
        }
        if (sv >= 0) {
            int len = stringLen(sv);
            if (len >= ARRAY_LONG_TEXT)
                gwsyslog(GWLOG_ERR, MODULE, "%s: WARNING - Array value too long (length: %d, value: %s)",
                         "arrayCopy", len, stringText(sv));
        }
        // Empty slots stay -1; the others get duplicated handles owned by the destination.
        int dn = sn >= 0 ? memDupActual(sn, __LINE__, __FILE__) : -1;
        int dv = sv >= 0 ? memDupActual(sv, __LINE__, __FILE__) : -1;
        d = header(destination);
        d->names[i] = dn;
        d->values[i] = dv;
    }
    d = header(destination);
    // The count is set only after every slot has been written.
    d->count = count;
    return count;
}

int arrayCSV(int array, int string)
{
    arrayHeader *a = header(array);
    stringCopy(string, "");
    int size = 0;
    int count = a->count;
    for (int i = 0; i < count && i < ARRAY_MAX_ELEMENTS; i++) {
        a = header(array);
        int n = a->names[i], v = a->values[i];
        if (i > 0)
            stringCats(string, ",");
        stringCats(string, n >= 0 ? stringText(n) : "");
        stringCats(string, "=");
        size = stringCats(string, v >= 0 ? stringText(v) : "");
    }
    // Example: names a and b with values 1 and 2 write "a=1,b=2" and return the size from the last
    // append; an empty array leaves the string empty and returns 0.
    return count > 0 ? size : count;
}
