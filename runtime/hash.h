/* Hash: a fixed-size open-addressing table in one memory handle that maps
 * names to slot numbers with reference counts. Each slot counts the stored
 * names whose probe path crosses it ("passes"), so a lookup of an absent name
 * stops at the first slot no stored name passes through and removals need no
 * tombstones. A hash holds at most slots/2 names; it never grows. */
#ifndef TESSALD_RUNTIME_HASH_H
#define TESSALD_RUNTIME_HASH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HASH_MAGIC 0x68617368u /* "hsah" in memory order */
#define HASH_PRIME_COUNT 10
#define HASH_MAX_SLOTS 100049

/* Ascending hash sizes: 1237, 28001, ..., 100049. */
extern const int primes[HASH_PRIME_COUNT];

typedef struct hashSlot {
    int32_t name;       /* string handle of the name, -1 when empty */
    int32_t references; /* adds not yet removed */
    int32_t passes;     /* stored names whose probe path includes this slot */
    int32_t home;       /* home slot of the name stored here */
} hashSlot;

/* Layout of a hash handle's data (16 * slots + 28 bytes). */
typedef struct hashHeader {
    uint32_t magic;
    int32_t count;
    int32_t slots;
    hashSlot slot[];
} hashHeader;

/* Smallest listed prime >= n; fatal when n > 100049. */
int roundUpToPrime(int n);
/* A hash with n empty slots (pass a size from roundUpToPrime). */
int hashAlloc(int n);
/* Frees every stored name and the hash. */
void hashFree(int hash);
/* Slot of the name, or -1 when absent. Nothing changes. */
int hashCheck(int hash, const char *name);
/* Adds a reference to the name, storing it first when absent; its slot.
 * Fatal when the hash is half full. */
int hashAdd(int hash, const char *name);
/* Name stored in a slot, or NULL (out of range or empty). */
const char *hashGet(int hash, int slot);
/* Drops one reference; removes the name when none is left. */
void hashRemove(int hash, int slot);
/* Names stored. */
int hashCount(int hash);

#ifdef __cplusplus
}
#endif
#endif
