/* Parameter strings: "key=value,key=value" with no quoting; keys are matched
 * as prefixes of the name asked for, and the first match wins. */
#ifndef TESSALD_RUNTIME_PARAM_H
#define TESSALD_RUNTIME_PARAM_H

#ifdef __cplusplus
extern "C" {
#endif

/* Copies the value of the first item whose key starts with name into
 * destination (at most size - 1 characters, terminated). 0 when found or
 * absent (empty text stored when absent); -1 with the empty text when the
 * matching item has no "=". A NULL text counts as empty. */
int paramGetString(const char *text, const char *name, char *destination, int size);
/* Decimal value of that item into *out, 0 when absent or not a number.
 * Always 0. */
int paramGetNumber(const char *text, const char *name, int *out);

#ifdef __cplusplus
}
#endif
#endif
