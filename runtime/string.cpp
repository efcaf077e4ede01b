/*
 * Builds text operations on memory handles whose blocks each hold a terminated string. Operations
 * that may lengthen a string resize the block first and fetch its data pointer after the resize.
 * The sizes returned by copying and appending count the terminator.
 */
#include "runtime/string.h"
#include "runtime/mem.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

static inline char *text(int handle) { return static_cast<char *>(memGetData(handle)); }

int stringAllocActual(int length, int line, const char *file)
{
    // One extra byte holds the terminator.
    return memAllocActual(length + 1, line, file);
}

void stringFreeActual(int handle, int line, const char *file) { memFreeActual(handle, line, file); }
void stringFreePtrActual(void *ptr, int line, const char *file) { memFreePtrActual(ptr, line, file); }

int stringDupActual(const char *src, int line, const char *file)
{
    int len = (int)strlen(src);
    int h = memAllocActual(len + 1, line, file);
    memcpy(text(h), src, (size_t)len + 1);
    return h;
}

char *stringDupPtrActual(const char *src, int line, const char *file)
{
    return text(stringDupActual(src, line, file));
}

int stringPrintf(int handle, const char *format, ...)
{
    for (;;) {
        int size = memGetSize(handle);
        va_list ap;
        // va_start is redone on each pass because vsnprintf consumes the argument list.
        va_start(ap, format);
        // n is the size needed including the terminator. With a 16-byte block and 20 characters of
        // output, n is 21, so the block grows to 21 and the second pass fits.
        int n = vsnprintf(text(handle), (size_t)size, format, ap) + 1;
        va_end(ap);
        if (n <= size)
            return 0;
        memResize(handle, 0, n);
    }
}

int stringCopy(int handle, const char *src)
{
    int size = (int)strlen(src) + 1;
    memResize(handle, 0, size);
    memcpy(text(handle), src, (size_t)size);
    return size;
}

int stringCopyN(int handle, const char *src, int n)
{
    memResize(handle, 0, n + 1);
    char *t = text(handle);
    // strncpy pads with zeros when src is shorter than n, and t[n] terminates when it is not; the
    // result is n + 1 whatever the source length.
    strncpy(t, src, (size_t)n);
    t[n] = 0;
    return n + 1;
}

int stringCats(int handle, const char *src)
{
    int len = (int)strlen(text(handle));
    int add = (int)strlen(src);
    // Appending "cde" to "ab" gives a size of 6, terminator included.
    int size = len + add + 1;
    memResize(handle, 1, size);
    memcpy(text(handle) + len, src, (size_t)add + 1);
    return size;
}

int stringCat(int handle, int handle2)
{
    /* The second text may live in the same block as the first. */
    int copy = stringDup(text(handle2));
    int size = stringCats(handle, text(copy));
    stringFree(copy);
    return size;
}

int stringComp(int handle, int handle2) { return strcmp(text(handle), text(handle2)); }
int stringCompN(int handle, int handle2, int n) { return strncmp(text(handle), text(handle2), (size_t)n); }
int stringLen(int handle) { return (int)strlen(text(handle)); }

int stringReplaceChar(int handle, char from, char to)
{
    int count = 0;
    for (char *p = text(handle); *p; p++)
        if (*p == from) {
            *p = to;
            count++;
        }
    return count;
}

int stringReplace(int handle, unsigned start, unsigned end, const char *repl)
{
    unsigned len = (unsigned)strlen(text(handle));
    // Replaces the bytes from start up to end, excluding end; a range outside the text gives -1.
    if (end < start || end > len)
        return -1;
    unsigned rlen = (unsigned)strlen(repl);
    unsigned newLen = len + rlen - (end - start);
    if (newLen > len)
        memResize(handle, 1, (int)newLen + 1);
    char *t = text(handle);
    // The new text is built in a scratch string, so the tail moves without overlapping writes. For
    // example, "abc" with start 1, end 2 and "XYZ" gives newLen 5 and "aXYZc".
    int tmp = stringAlloc((int)newLen);
    char *r = text(tmp);
    memcpy(r, t, start);
    memcpy(r + start, repl, rlen);
    memcpy(r + start + rlen, t + end, len - end);
    r[newLen] = 0;
    memcpy(t, r, (size_t)newLen + 1);
    stringFree(tmp);
    return 0;
}

int stringFindEscapeSeqPtr(const char *txt, const char *delimiter, int *start, int *end)
{
    size_t dlen = strlen(delimiter);
    if (dlen == 0)
        return -1;
    size_t k = 0;
    bool opened = false;
    const char *p = txt + *start;
    // Finds the delimiter, then any text, then the delimiter again, starting at *start; a space,
    // tab or newline cancels a partial or opened match. With "$$" in "a $$x$$ b", *start becomes 2
    // and *end becomes 7, one past the closing delimiter. Reaching the end of the text gives -1.
    for (;;) {
        char want = delimiter[k];
        while (*p && *p != want && *p != ' ' && *p != '\t' && *p != '\n')
            p++;
        if (!*p)
            return -1;
        int n = (int)(p - txt);
        if (*p == want) {
            if (k == 0 && !opened)
                *start = n;
            k++;
            if (k == dlen) {
                if (opened) {
                    *end = n + 1;
                    return 0;
                }
                k = 0;
                opened = true;
            }
        } else {
            k = 0;
            opened = false;
        }
        p++;
    }
}

int stringFindEscapeSeq(int handle, const char *delimiter, int *start, int *end)
{
    return stringFindEscapeSeqPtr(text(handle), delimiter, start, end);
}
