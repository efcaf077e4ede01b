/* Intrusive circular doubly linked lists with a sentinel head; each head
 * carries its own mutex and count. Elements are passed as the address of
 * their listNode, which must be their first field (or a field further inside
 * for a second list). Lists never allocate through the memory manager. */
#ifndef TESSALD_RUNTIME_LIST_H
#define TESSALD_RUNTIME_LIST_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct listNode {
    struct listNode *next;
    struct listNode *prev;
    int32_t member;
} listNode;

/* first/last mirror next/prev of a node, so the head is a node too. */
typedef struct listHeader {
    listNode *first;
    listNode *last;
    pthread_mutex_t mutex;
    int32_t initialised;
    int32_t count;
} listHeader;

void listInit(listHeader *head);
void listCheckInit(listHeader *head);
void listAdd(listHeader *head, void *element);
void listPush(listHeader *head, void *element);
void *listPop(listHeader *head);
void *listPull(listHeader *head);
void listRemove(listHeader *head, void *element);
void *listHead(listHeader *head);
void *listNext(listHeader *head, void *element);
int listEnd(listHeader *head, void *element);
int listCount(listHeader *head);
int listEmpty(listHeader *head);
int listIsMember(void *element);
void *listAlloc(listHeader *freePool, listHeader *inUse, int size);
void listFree(listHeader *freePool, listHeader *inUse, void *element);
void listDestroy(listHeader *head);

#ifdef __cplusplus
}
#endif
#endif
