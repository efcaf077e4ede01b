/*
 * Implements intrusive circular lists whose header doubles as the sentinel node, so an empty list
 * has first and last pointing at the header and the ends need no null checks. Each call that
 * links, unlinks or steps takes the header's own mutex through Locked, while listCheckInit
 * serialises lazy setup through one process-wide mutex. listAlloc and listFree use a pair of lists
 * as a free pool and an in-use set, moving elements between them and calling calloc only when the
 * pool is empty.
 */
#include "runtime/list.h"
#include "runtime/log.h"

#include <stdlib.h>

#define LIST_FILE "list"

namespace {
pthread_mutex_t initLock = PTHREAD_MUTEX_INITIALIZER;

inline listNode *asNode(listHeader *head) { return reinterpret_cast<listNode *>(head); }

void checkHead(listHeader *head, int line)
{
    // A header that was never set up has a null first pointer, so a zeroed header is rejected too.
    if (!head || !head->initialised || !head->first)
        gwlogAssertFail(LIST_FILE, line);
}

// Clears member so that listRemove, listPop and listPull can assert on a node that is not linked;
// the count never goes below zero.
void unlink(listHeader *head, listNode *e)
{
    e->prev->next = e->next;
    e->next->prev = e->prev;
    e->member = 0;
    if (head->count > 0)
        head->count--;
}

struct Locked {
    pthread_mutex_t *m;
    // Holds the list's mutex for the enclosing scope and releases it on every return path.
    explicit Locked(listHeader *h) : m(&h->mutex) { pthread_mutex_lock(m); }
    ~Locked() { pthread_mutex_unlock(m); }
};
} // namespace

void listInit(listHeader *head)
{
    // The header's first and last overlay a node's next and prev, so the sentinel links like any
    // element.
    head->first = head->last = asNode(head);
    pthread_mutex_init(&head->mutex, nullptr);
    head->count = 0;
    head->initialised = 1;
}

void listCheckInit(listHeader *head)
{
    // Checking initialised under the global lock keeps two threads from setting up the same header
    // twice.
    pthread_mutex_lock(&initLock);
    if (!head->initialised)
        listInit(head);
    pthread_mutex_unlock(&initLock);
}

void listAdd(listHeader *head, void *element)
{
    checkHead(head, __LINE__);
    GW_ASSERT(element, LIST_FILE);
    listNode *e = static_cast<listNode *>(element);
    Locked lock(head);
    // Appends at the tail, while listPush inserts at the front, so listPop returns elements in the
    // order listAdd added them and in reverse of the order listPush added them.
    e->next = asNode(head);
    e->prev = head->last;
    head->last->next = e;
    head->last = e;
    e->member = 1;
    head->count++;
}

void listPush(listHeader *head, void *element)
{
    checkHead(head, __LINE__);
    GW_ASSERT(element, LIST_FILE);
    listNode *e = static_cast<listNode *>(element);
    Locked lock(head);
    e->next = head->first;
    e->prev = asNode(head);
    head->first->prev = e;
    head->first = e;
    e->member = 1;
    head->count++;
}

void listRemove(listHeader *head, void *element)
{
    GW_ASSERT(head && head->initialised, LIST_FILE);
    GW_ASSERT(element, LIST_FILE);
    listNode *e = static_cast<listNode *>(element);
    Locked lock(head);
    GW_ASSERT(e->member == 1, LIST_FILE);
    unlink(head, e);
}

void *listPop(listHeader *head)
{
    GW_ASSERT(head && head->initialised, LIST_FILE);
    Locked lock(head);
    // An empty list returns null rather than asserting.
    if (head->first == asNode(head))
        return nullptr;
    listNode *e = head->first;
    GW_ASSERT(e->member == 1, LIST_FILE);
    unlink(head, e);
    return e;
}

void *listPull(listHeader *head)
{
    GW_ASSERT(head && head->initialised, LIST_FILE);
    Locked lock(head);
    if (head->last == asNode(head))
        return nullptr;
    listNode *e = head->last;
    GW_ASSERT(e->member == 1, LIST_FILE);
    unlink(head, e);
    return e;
}

void *listHead(listHeader *head)
{
    // Sets the header up on first use, so iteration may start on a zeroed header.
    listCheckInit(head);
    Locked lock(head);
    listNode *e = head->first;
    return e == asNode(head) ? nullptr : e;
}

void *listNext(listHeader *head, void *element)
{
    Locked lock(head);
    // The lock covers this single step only; nothing is held between calls while a caller
    // iterates.
    listNode *e = static_cast<listNode *>(element)->next;
    return e == asNode(head) ? nullptr : e;
}

int listEnd(listHeader *head, void *element) { return element == static_cast<void *>(head); }
int listCount(listHeader *head) { return head->count; }

int listEmpty(listHeader *head)
{
    GW_ASSERT(head && head->initialised, LIST_FILE);
    return head->first == asNode(head);
}

int listIsMember(void *element) { return static_cast<listNode *>(element)->member; }

void *listAlloc(listHeader *freePool, listHeader *inUse, int size)
{
    listCheckInit(freePool);
    listCheckInit(inUse);
    void *e = listPop(freePool);
    // A pooled element keeps its previous contents; only a fresh one is zeroed by calloc.
    if (!e)
        e = calloc(1, (size_t)size);
    listAdd(inUse, e);
    return e;
}

void listFree(listHeader *freePool, listHeader *inUse, void *element)
{
    listRemove(inUse, element);
    // The element goes to the pool rather than to free, so its memory stays reserved for the next
    // listAlloc.
    listAdd(freePool, element);
}

void listDestroy(listHeader *head)
{
    GW_ASSERT(head && head->initialised, LIST_FILE);
    // Only an empty list may be destroyed.
    GW_ASSERT(head->first == asNode(head), LIST_FILE);
    pthread_mutex_destroy(&head->mutex);
    head->initialised = 0;
}
