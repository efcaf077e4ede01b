/* Table builder: collects typed values from native code and turns them into
 * one Lua table in a single step (tableToLua), consuming its elements. */
#ifndef TESSALD_RUNTIME_TABLE_H
#define TESSALD_RUNTIME_TABLE_H

#include <stdint.h>

#include "runtime/list.h"

struct lua_State;

#ifdef __cplusplus
extern "C" {
#endif

/* Kinds of table. */
#define TABLE_ARRAY 1 /* values only, keyed 1, 2, 3 ... in Lua */
#define TABLE_DICT 2  /* values with text keys */

/* Value types; the value pointer points to: */
#define TABLE_INT 1    /* an int32_t (copied) */
#define TABLE_DOUBLE 2 /* a double (copied) */
#define TABLE_STRING 3 /* a NUL-terminated text (duplicated) */
#define TABLE_TABLE 4  /* the pointer itself is a tableHeader * (ownership passes) */
#define TABLE_NIL 5    /* nothing (may be NULL) */

typedef struct tableHeader {
    listHeader list; /* of tableElement */
    int32_t kind;
} tableHeader;

typedef struct tableElement {
    listNode node;
    char *key; /* owned text, NULL in array tables */
    int32_t type;
    union {
        int32_t i;
        double d;
        char *s;              /* owned text */
        struct tableHeader *t; /* owned builder */
    } value;
} tableElement;

/* New empty builder of kind TABLE_ARRAY or TABLE_DICT (another kind gives a
 * builder that accepts no elements and that tableToLua refuses). */
tableHeader *tableNew(int kind);
/* Appends a keyed element to a dictionary table; 0, or -1 when the table is
 * not a dictionary or the type is unknown. */
int tableAddTable(tableHeader *table, const char *key, const void *value, int type);
/* Appends an element to an array table; 0, or -1 when the table is not an
 * array table or the type is unknown. */
int tableAddArray(tableHeader *table, const void *value, int type);
/* Pushes one new Lua table built from the elements, freeing them; 1, or -1
 * (nothing pushed) for an unknown kind. */
int tableToLua(tableHeader *table, struct lua_State *L);
/* Frees the builder record (and any elements still in it). */
void tableDestroy(tableHeader *table);

#ifdef __cplusplus
}
#endif
#endif
