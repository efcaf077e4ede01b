/* Strings: memory handles holding NUL-terminated texts that grow as needed;
 * escape sequences (names between two delimiters) as used for tag names. */
#ifndef TESSALD_RUNTIME_STRING_H
#define TESSALD_RUNTIME_STRING_H

#ifdef __cplusplus
extern "C" {
#endif

/* Each ...Actual function takes the calling line and file as its last two arguments; the macros at
   the end fill these in with __LINE__ and __FILE__, so callers use the macros. */
int stringAllocActual(int length, int line, const char *file);
void stringFreeActual(int handle, int line, const char *file);
/* The Ptr variants work on plain char pointers instead of handles; a text from stringDupPtr is
   released with stringFreePtr, as the table and timer code does. */
void stringFreePtrActual(void *ptr, int line, const char *file);
int stringDupActual(const char *text, int line, const char *file);
char *stringDupPtrActual(const char *text, int line, const char *file);
/* The printf format attribute has the compiler check the arguments from the third on against the
   format given as the second. */
int stringPrintf(int handle, const char *format, ...) __attribute__((format(printf, 2, 3)));
int stringCopy(int handle, const char *text);
int stringCopyN(int handle, const char *text, int n);
int stringCats(int handle, const char *text);
int stringCat(int handle, int handle2);
int stringComp(int handle, int handle2);
int stringCompN(int handle, int handle2, int n);
int stringLen(int handle);
int stringReplaceChar(int handle, char from, char to);
int stringReplace(int handle, unsigned start, unsigned end, const char *text);
int stringFindEscapeSeqPtr(const char *text, const char *delimiter, int *start, int *end);
int stringFindEscapeSeq(int handle, const char *delimiter, int *start, int *end);

/* The text of a string handle. */
#define stringText(handle) ((char *)memGetData(handle))

#define stringAlloc(length) stringAllocActual((length), __LINE__, __FILE__)
#define stringFree(handle) stringFreeActual((handle), __LINE__, __FILE__)
#define stringFreePtr(ptr) stringFreePtrActual((ptr), __LINE__, __FILE__)
#define stringDup(text) stringDupActual((text), __LINE__, __FILE__)
#define stringDupPtr(text) stringDupPtrActual((text), __LINE__, __FILE__)

#ifdef __cplusplus
}
#endif
#endif
