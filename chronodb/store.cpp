/* Store creation, opening, appending, in-place modification and closing. */
#include "chronodb/internal.h"
#include "runtime/mem.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using cdb::Mapping;

namespace {

using cdb::OpenImpl;

// The cast treats a chronodbOpenStore address as the address of its OpenImpl, so every store
// passed here must be the pub member of an OpenImpl, as built in chronodbOpenLast and handed back
// by storeOf.
OpenImpl *implOf(chronodbOpenStore *s)
{
    return reinterpret_cast<OpenImpl *>(s);
}

/* ---- ownership ---------------------------------------------------------- */

std::mutex ownerMutex;
// Shared by owner() and chronodbSetOwner and only touched under ownerMutex; ownerSet stays false
// until the first lookup or explicit set, and after an explicit set the environment variable is
// never read.
bool ownerSet = false;
bool ownerIsDefault = false;
std::string ownerName;

// The environment variable is read once, on the first call that finds nothing set. Its absence
// selects CHRONODB_DEFAULT_OWNER and marks the owner as default. A copy is returned so callers
// never hold the lock.
std::string owner(bool *isDefault = nullptr)
{
    std::lock_guard<std::mutex> lock(ownerMutex);
    if (!ownerSet) {
        const char *env = getenv(CHRONODB_OWNER_ENV);
        ownerName = env ? env : CHRONODB_DEFAULT_OWNER;
        ownerIsDefault = !env;
        ownerSet = true;
    }
    if (isDefault)
        *isDefault = ownerIsDefault;
    return ownerName;
}

/* Gives path to the configured owner (nothing when the owner is empty) and
 * sets its mode. */
int giveToOwner(const char *path, mode_t mode)
{
    // An empty owner, set through chronodbSetOwner with null or "", skips the user lookup and
    // chown, but the chmod below still runs.
    bool isDefault = false;
    std::string user = owner(&isDefault);
    if (!user.empty()) {
        struct passwd pw, *res = nullptr;
        std::vector<char> buf(16384);
        int rc = getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &res);
        // A missing user is tolerated only for the built-in default owner; the notice is logged
        // once per process. A missing user named by the environment or by chronodbSetOwner, or any
        // lookup error, makes every file creation fail.
        if (!res && isDefault && rc == 0) {
            /* No system user for stores on this machine: keep the creator. */
            static std::once_flag told;
            std::call_once(told, [&] {
                CDB_LOG(GWLOG_NOTICE, "%s: no user %s, stores keep the creating user", __func__, user.c_str());
            });
        } else if (!res) {
            CDB_LOG(GWLOG_ERR, "%s: Can't get info of user %s: %s", __func__, user.c_str(),
                    rc ? strerror(rc) : "no such user");
            return -1;
        } else if (chown(path, pw.pw_uid, pw.pw_gid) != 0) {
            CDB_LOG(GWLOG_ERR, "%s: Can't change owner of %s to user '%s': %s", __func__, path, user.c_str(),
                    strerror(errno));
            return -1;
        }
    }
    // This runs in the tolerated case too, so a file kept by its creator still ends up with the
    // requested mode.
    if (chmod(path, mode) != 0) {
        CDB_LOG(GWLOG_ERR, "%s: Can't change permissions %s to user/group: %s", __func__, path, strerror(errno));
        return -1;
    }
    return 0;
}

/* ---- creation helpers --------------------------------------------------- */

int makeDir(const std::string &dir)
{
    // An existing directory is accepted as it is and is not re-owned. Only a directory this call
    // creates goes through giveToOwner.
    struct stat st;
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return 0;
    if (mkdir(dir.c_str(), 0700) != 0) {
        // EEXIST with a directory now present covers another process creating it between the stat
        // and the mkdir.
        if (errno == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return 0;
        CDB_LOG(GWLOG_ERR, "%s: Can't create directory %s: %s", __func__, dir.c_str(), strerror(errno));
        return -1;
    }
    return giveToOwner(dir.c_str(), 0700);
}

// Each prefix ending before a '/' is created in order, and the root is never attempted because i
// starts at 1. Runs of slashes are only tried at their first slash. For "/a//b/", the trailing
// slash is dropped, "/a" is made at i=2, i=3 is skipped, and the final call makes "/a//b".
int makeDirs(const char *path)
{
    std::string p(path);
    if (p.size() > 1 && p.back() == '/')
        p.pop_back();
    for (size_t i = 1; i < p.size(); ++i) {
        if (p[i] == '/' && p[i - 1] != '/' && makeDir(p.substr(0, i)) != 0)
            return -1;
    }
    return makeDir(p);
}

/* Creates an empty summary file for a data file; without it readers use the
 * slots themselves. */
void createSums(const chronodbHeader *h, const char *name, uint32_t capacity)
{
    // Every failure is only a warning, and the partial file is unlinked so that no short or
    // wrongly owned summary is left. The data file being created is unaffected.
    std::string path = cdb::sumPath(h, name);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(cdb::sumLength(capacity))) != 0 ||
        giveToOwner(path.c_str(), 0600) != 0) {
        CDB_LOG(GWLOG_WARNING, "%s: Can't create summary file %s: %s", __func__, path.c_str(), strerror(errno));
        if (fd >= 0)
            close(fd);
        unlink(path.c_str());
        return;
    }
    close(fd);
}

// Clearing both fields makes repeated calls harmless and lets growSums and chronodbStore see that
// no summaries are kept.
void unmapSums(OpenImpl *o)
{
    if (o->sums)
        munmap(o->sums, o->sumsLength);
    o->sums = nullptr;
    o->sumsLength = 0;
}

/* Maps (and if needed lengthens) the summary file of the newest data file;
 * summaries are simply not kept when that fails. */
void mapSums(OpenImpl *o, const chronodbDataFile *e)
{
    // The previous mapping is dropped first, so at most the newest file's summaries stay mapped.
    // Non-double stores and a missing summary file leave o->sums null.
    unmapSums(o);
    const chronodbHeader *h = o->pub.header;
    if (h->dataType != CHRONODB_TYPE_DOUBLE)
        return;
    std::string path = cdb::sumPath(h, e->name);
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return;
    size_t len = cdb::sumLength(e->slotCapacity);
    struct stat st;
    // A file shorter than the current slotCapacity needs is lengthened before mapping. A longer
    // one is mapped only up to len.
    if (fstat(fd, &st) != 0 || (static_cast<size_t>(st.st_size) < len && ftruncate(fd, static_cast<off_t>(len)) != 0)) {
        close(fd);
        return;
    }
    void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The descriptor can be closed right away because a MAP_SHARED mapping stays valid after
    // close.
    close(fd);
    if (p == MAP_FAILED)
        return;
    o->sums = static_cast<cdb::BlockSum *>(p);
    o->sumsLength = len;
}

/* Lengthens the summary mapping after the data file grew. */
void growSums(OpenImpl *o, const chronodbDataFile *e, uint32_t capacity)
{
    // A store without mapped summaries stays without them, and the mapping is never shrunk.
    if (!o->sums)
        return;
    size_t len = cdb::sumLength(capacity);
    if (len <= o->sumsLength)
        return;
    std::string path = cdb::sumPath(o->pub.header, e->name);
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    void *p = MAP_FAILED;
    // The file is extended before mremap. Any failure drops the summaries entirely rather than
    // keeping a mapping shorter than the data.
    if (fd >= 0 && ftruncate(fd, static_cast<off_t>(len)) == 0)
        p = mremap(o->sums, o->sumsLength, len, MREMAP_MAYMOVE);
    if (fd >= 0)
        close(fd);
    if (p == MAP_FAILED) {
        unmapSums(o);
        return;
    }
    o->sums = static_cast<cdb::BlockSum *>(p);
    o->sumsLength = len;
}

/* Creates (or empties and resizes) the data file for the period holding t
 * and fills the table entry for it; the caller appends the entry. */
int createDataFile(const chronodbHeader *h, uint64_t t, chronodbDataFile *entry)
{
    // An offset of 0 asks periodStart for the start of the period holding t. A result of 0 is its
    // failure value. startTime is later parsed back from the name, so the entry always agrees with
    // the file name.
    uint64_t start = cdb::periodStart(h->periodUnit, 0, t);
    chronodbDataFile e;
    memset(&e, 0, sizeof e);
    if (start == 0 || !cdb::periodName(start, e.name)) {
        CDB_LOG(GWLOG_ERR, "%s: Can't name data file for time %llu", __func__, static_cast<unsigned long long>(t));
        return -1;
    }
    std::string path = cdb::dataPath(h, e.name);
    /* A file of this name is never in the table (names strictly increase),
     * so whatever it holds is left over from an interrupted rollover. */
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
    if (fd < 0) {
        CDB_LOG(GWLOG_ERR, "%s: Can't open %s: %s", __func__, path.c_str(), strerror(errno));
        return -1;
    }
    // The cast to off_t comes before the multiply so large files do not wrap in 32 bits. For
    // example, 2^20 slots of 8192 bytes is 2^33 bytes. ftruncate leaves the new space zero-filled.
    off_t len = static_cast<off_t>(h->slotsPerDataFile) * h->slotSize;
    if (ftruncate(fd, len) != 0) {
        CDB_LOG(GWLOG_ERR, "%s: Can't truncate %s: %s", __func__, path.c_str(), strerror(errno));
        close(fd);
        unlink(path.c_str());
        return -1;
    }
    close(fd);
    if (giveToOwner(path.c_str(), 0600) != 0) {
        unlink(path.c_str());
        return -1;
    }
    if (h->dataType == CHRONODB_TYPE_DOUBLE)
        createSums(h, e.name, h->slotsPerDataFile);
    // The entry is copied out only after every step succeeded, so on failure *entry is untouched
    // and no file remains.
    e.usedSlots = 0;
    e.startTime = cdb::parseName(e.name);
    e.slotCapacity = h->slotsPerDataFile;
    *entry = e;
    return 0;
}

/* Appends a filled entry; the count is published last. */
void appendEntry(chronodbHeader *h, const chronodbDataFile &e)
{
    // No bounds check is done here; rollover frees a slot when the table is full. The entry is
    // written before the release store of the count, so a reader that sees n+1 also sees the whole
    // entry.
    uint32_t n = h->dataFileCount;
    h->dataFiles[n] = e;
    cdb::storeRelease(&h->dataFileCount, n + 1);
}

/* Drops the oldest table entry, then deletes its file. */
void removeOldest(chronodbHeader *h)
{
    uint32_t n = h->dataFileCount;
    if (n == 0)
        return;
    char name[CHRONODB_NAME_SIZE];
    // The name is copied before the shift because the memmove overwrites entry 0.
    memcpy(name, h->dataFiles[0].name, sizeof name);
    name[CHRONODB_NAME_SIZE - 1] = 0;
    // If the process stops after this shift but before the count is lowered, entries n-2 and n-1
    // hold the same name. repairTable later removes that pair. The vacated last entry is zeroed
    // only after the smaller count is published.
    memmove(&h->dataFiles[0], &h->dataFiles[1], (n - 1) * sizeof(chronodbDataFile));
    cdb::storeRelease(&h->dataFileCount, n - 1);
    memset(&h->dataFiles[n - 1], 0, sizeof(chronodbDataFile));
    unlink(cdb::sumPath(h, name).c_str());
    std::string path = cdb::dataPath(h, name);
    // ENOENT is treated as success, so a file already deleted still logs as removed.
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        CDB_LOG(GWLOG_WARNING, "%s: Can't remove %s: %s", __func__, path.c_str(), strerror(errno));
    else
        CDB_LOG(GWLOG_INFO, "%s: Removed data file %s", __func__, path.c_str());
}

/* Removes adjacent duplicate entries an interrupted table shift can leave. */
void repairTable(chronodbHeader *h)
{
    // Whole name buffers are compared. On a match, entries i..n-1 move down over i-1 and i is not
    // advanced, so a run of three equal names collapses to one. For names A,B,B, i=2 matches,
    // entry 1 takes entry 2 and the count becomes 2.
    uint32_t n = h->dataFileCount;
    for (uint32_t i = 1; i < n;) {
        if (memcmp(h->dataFiles[i].name, h->dataFiles[i - 1].name, CHRONODB_NAME_SIZE) == 0) {
            CDB_LOG(GWLOG_WARNING, "%s: Dropping duplicate table entry %.16s", __func__, h->dataFiles[i].name);
            memmove(&h->dataFiles[i - 1], &h->dataFiles[i], (n - i) * sizeof(chronodbDataFile));
            --n;
            cdb::storeRelease(&h->dataFileCount, n);
        } else {
            ++i;
        }
    }
}

chronodbOpenStore *storeOf(int handle, const char *func)
{
    // Besides validity, the allocation size must equal sizeof(OpenImpl), which rejects handles
    // from other memAlloc users.
    if (!memIsValid(handle) || memGetSize(handle) != static_cast<int>(sizeof(OpenImpl))) {
        CDB_LOG(GWLOG_ERR, "%s: Invalid store handle %d", func, handle);
        return nullptr;
    }
    return static_cast<chronodbOpenStore *>(memGetData(handle));
}

/* Maps the newest data file of the header into s (read-write). */
int mapNewest(chronodbOpenStore *s)
{
    chronodbHeader *h = s->header;
    if (h->dataFileCount == 0) {
        CDB_LOG(GWLOG_ERR, "%s: Store %.128s has no data file", __func__, h->path);
        return -1;
    }
    chronodbDataFile *e = &h->dataFiles[h->dataFileCount - 1];
    std::string path = cdb::dataPath(h, e->name);
    Mapping m;
    std::string err;
    size_t len = static_cast<size_t>(e->slotCapacity) * h->slotSize;
    // The existence check gives a clear error before mapFile is tried.
    if (access(path.c_str(), F_OK) != 0) {
        CDB_LOG(GWLOG_ERR, "%s: Can't open data file %s: %s\n", __func__, path.c_str(), strerror(errno));
        return -1;
    }
    if (!cdb::mapFile(path, len, true, m, err)) {
        CDB_LOG(GWLOG_ERR, "%s: mmaping data file failed: %s\n", __func__, err.c_str());
        return -1;
    }
    // release() hands the mapping to s, so unmapData is now responsible for the munmap.
    s->data = static_cast<uint8_t *>(m.release());
    s->mappedLength = len;
    s->slotSize = h->slotSize;
    s->maxData = h->slotSize - CHRONODB_SLOT_HEAD;
    s->count = cdb::usedOf(e);
    // This is copied from slot 0 even when count is 0. For a newly created file those bytes are
    // zero because of ftruncate.
    memcpy(&s->firstTime, s->data, sizeof s->firstTime);
    if (s->count > 0) {
        const chronodbSlot *last = cdb::slotAt(s->data, s->slotSize, s->count - 1);
        // The last used slot's time becomes the baseline that chronodbStore requires new samples
        // to exceed.
        s->lastSec = last->sec;
        s->lastUsec = last->usec;
    } else {
        s->lastSec = 0;
        s->lastUsec = 0;
    }
    mapSums(implOf(s), e);
    return 0;
}

// Summaries are unmapped first. The data is flushed with MS_ASYNC, which only schedules the
// write-back, then unmapped. With nothing mapped, only the fields are reset.
void unmapData(chronodbOpenStore *s)
{
    unmapSums(implOf(s));
    if (s->data) {
        msync(s->data, s->mappedLength, MS_ASYNC);
        munmap(s->data, s->mappedLength);
    }
    s->data = nullptr;
    s->mappedLength = 0;
}

/* Starts the data file for the period holding sec. */
int rollover(chronodbOpenStore *s, uint32_t sec)
{
    chronodbHeader *h = s->header;
    // start is the period holding sec and next is the boundary periodCount units later. A zero
    // start, or a boundary not past sec, means the unit or count cannot be applied.
    uint64_t start = cdb::periodStart(h->periodUnit, 0, sec);
    uint64_t next = cdb::periodStart(h->periodUnit, static_cast<int>(h->periodCount), sec);
    if (start == 0 || next <= sec) {
        CDB_LOG(GWLOG_ERR, "%s: Can't create next data file", __func__);
        return -1;
    }
    if (h->dataFileCount > 0 && h->dataFiles[h->dataFileCount - 1].startTime == start) {
        /* The file exists already (an earlier rollover stopped before
         * advancing nextPeriodStart). */
        h->nextPeriodStart = next;
        // An existing mapping is kept; mapNewest runs only when nothing is mapped.
        return s->data ? 0 : mapNewest(s);
    }
    chronodbDataFile entry;
    // The new file is created before the old data is unmapped, so a failure here leaves the store
    // still writing into its current file.
    if (createDataFile(h, sec, &entry) != 0) {
        CDB_LOG(GWLOG_ERR, "%s: Can't create data file", __func__);
        CDB_LOG(GWLOG_ERR, "%s: Can't create next data file", __func__);
        return -1;
    }
    unmapData(s);
    // The oldest file is dropped first so appendEntry always has a free entry in the fixed-size
    // table.
    if (h->dataFileCount >= CHRONODB_MAX_DATAFILES) {
        CDB_LOG(GWLOG_WARNING, "%s: Data file table of %.128s is full (%d files), removing the oldest", __func__,
                h->path, CHRONODB_MAX_DATAFILES);
        removeOldest(h);
    }
    appendEntry(h, entry);
    // A maxDataFiles of 0 means no limit; otherwise the oldest files go until the count fits.
    while (h->maxDataFiles != 0 && h->dataFileCount > h->maxDataFiles)
        removeOldest(h);
    h->nextPeriodStart = next;
    msync(h, CHRONODB_HEADER_SIZE, MS_ASYNC);
    if (mapNewest(s) != 0) {
        CDB_LOG(GWLOG_ERR, "%s: Can't mmap last data file", __func__);
        CDB_LOG(GWLOG_ERR, "%s: Can't create next data file", __func__);
        return -1;
    }
    return 0;
}

/* Adds 1024 slots to the newest data file. */
int grow(chronodbOpenStore *s)
{
    chronodbHeader *h = s->header;
    // This assumes dataFileCount > 0, which chronodbStore guarantees by rolling over first when
    // nothing is mapped.
    chronodbDataFile *e = &h->dataFiles[h->dataFileCount - 1];
    uint32_t cap = e->slotCapacity;
    uint64_t newLen = (static_cast<uint64_t>(cap) + CHRONODB_GROW_SLOTS) * s->slotSize;
    // This rejects a capacity whose increase would pass 2^32-1 slots, and a new length below the
    // current mapping. With the 1024 named above, cap 1024 gives newLen = 2048 * slotSize.
    if (cap >= 0xFFFFFFFFu - CHRONODB_GROW_SLOTS + 1 || newLen < s->mappedLength) {
        CDB_LOG(GWLOG_ERR, "%s: Something went really wrong extending data file\n", __func__);
        CDB_LOG(GWLOG_ERR, "%s: Can't extend data file", __func__);
        return -1;
    }
    std::string path = cdb::dataPath(h, e->name);
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        CDB_LOG(GWLOG_ERR, "%s: Can't open %s: %s", __func__, path.c_str(), strerror(errno));
        CDB_LOG(GWLOG_ERR, "%s: Can't extend data file", __func__);
        return -1;
    }
    if (ftruncate(fd, static_cast<off_t>(newLen)) != 0) {
        CDB_LOG(GWLOG_ERR, "%s: Can't truncate %s: %s", __func__, path.c_str(), strerror(errno));
        CDB_LOG(GWLOG_ERR, "%s: Can't extend data file", __func__);
        close(fd);
        return -1;
    }
    // The file is extended before remapping. If mremap fails, a fresh mapping is made, and the old
    // one is unmapped only once the new one exists, so a failure leaves s->data usable at its old
    // length.
    void *p = mremap(s->data, s->mappedLength, newLen, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) {
        p = mmap(nullptr, newLen, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
            CDB_LOG(GWLOG_ERR, "%s: Can't mmap %s", __func__, path.c_str());
            CDB_LOG(GWLOG_ERR, "%s: Can't extend data file", __func__);
            close(fd);
            return -1;
        }
        munmap(s->data, s->mappedLength);
    }
    close(fd);
    s->data = static_cast<uint8_t *>(p);
    s->mappedLength = newLen;
    // The larger capacity is published only after the file and mapping cover it, so readers using
    // the new capacity never go past the end of the file.
    cdb::storeRelease(&e->slotCapacity, cap + CHRONODB_GROW_SLOTS);
    growSums(implOf(s), e, cap + CHRONODB_GROW_SLOTS);
    return 0;
}

/* Header of a store addressed by path plus the file holding a global index. */
struct Located {
    // Both mappings live as long as the Located, so the slot pointers derived from them stay valid
    // only within the calling function.
    Mapping header;
    Mapping data;
    uint32_t slot = 0;
    uint32_t slotSize = 0;
    uint32_t dataType = 0;
    // This is the file's used-slot count at the time of the lookup; refreshSum uses it to judge
    // whether a block is complete.
    uint32_t used = 0;
    std::string sums;
};

int locate(const char *path, uint32_t index, Located &loc, const char *func)
{
    if (!path || !cdb::mapHeader(path, true, loc.header))
        return -1;
    const chronodbHeader *h = static_cast<const chronodbHeader *>(loc.header.addr);
    uint64_t before = 0;
    // Global indexes count only used slots, oldest file first. With used counts 100 and 50, index
    // 120 falls in the second file at slot 20, and an index of 150 or more is not found. before is
    // 64-bit so the running total cannot wrap.
    for (uint32_t i = 0; i < h->dataFileCount; ++i) {
        const chronodbDataFile *e = &h->dataFiles[i];
        uint32_t used = cdb::usedOf(e);
        if (index < before + used) {
            std::string dp = cdb::dataPath(h, e->name);
            std::string err;
            if (!cdb::mapFile(dp, static_cast<size_t>(e->slotCapacity) * h->slotSize, true, loc.data, err)) {
                CDB_LOG(GWLOG_ERR, "%s: Can't map datafile %s", func, dp.c_str());
                return -1;
            }
            loc.slot = static_cast<uint32_t>(index - before);
            loc.slotSize = h->slotSize;
            loc.dataType = h->dataType;
            loc.used = used;
            loc.sums = cdb::sumPath(h, e->name);
            return 0;
        }
        before += used;
    }
    CDB_LOG(GWLOG_ERR, "%s: Can't find slot with index %d", func, static_cast<int>(index));
    return -1;
}

/* Recomputes the summary of the block holding a modified slot. */
void refreshSum(const Located &loc)
{
    // Only as many summaries as reach the modified block are mapped. If the summary file cannot be
    // mapped at that length, the change is left unsummarized.
    uint32_t block = loc.slot / cdb::kSumBlock;
    Mapping m;
    std::string err;
    size_t len = (block + 1) * sizeof(cdb::BlockSum);
    if (!cdb::mapFile(loc.sums, len, true, m, err))
        return;
    cdb::BlockSum *b = static_cast<cdb::BlockSum *>(m.addr) + block;
    // A block is recomputed only when all kSumBlock of its slots are used. A partial block has its
    // count set to 0 with a release store. For example, if kSumBlock were 256, slot 300 is in
    // block 1, which is recomputed only when used is at least 512.
    if ((block + 1) * cdb::kSumBlock <= loc.used)
        cdb::computeBlock(static_cast<const uint8_t *>(loc.data.addr), loc.slotSize, block, b);
    else
        __atomic_store_n(&b->count, 0u, __ATOMIC_RELEASE);
}

int textFits(const char *text, uint32_t slotSize, const char *func)
{
    // strnlen bounded by slotSize keeps an unterminated buffer from being scanned far. The text
    // plus its terminator must fit in slotSize - CHRONODB_SLOT_HEAD bytes.
    size_t len = strnlen(text, slotSize);
    if (len >= slotSize - CHRONODB_SLOT_HEAD) {
        CDB_LOG(GWLOG_ERR, "%s: Trying to store %u bytes in %u", func, static_cast<unsigned>(strlen(text)),
                slotSize - CHRONODB_SLOT_HEAD);
        return 0;
    }
    return 1;
}

} // namespace

extern "C" {

void chronodbSetOwner(const char *user)
{
    std::lock_guard<std::mutex> lock(ownerMutex);
    // A null user becomes the empty owner, so later files keep the creating user and are only
    // chmod-ed. This overrides the environment for the rest of the process.
    ownerName = user ? user : "";
    ownerIsDefault = false;
    ownerSet = true;
}

const char *chronodbGetOwner(void)
{
    // The returned pointer is to a per-thread copy, valid until the same thread calls again.
    static thread_local std::string copy;
    copy = owner();
    return copy.c_str();
}

int chronodbValidName(const char *name)
{
    if (!name || !*name || strchr(name, '/'))
        return 0;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return 0;
    return 1;
}

int chronodbStorePath(char *dst, size_t size, const char *base, int id, const char *a, const char *b)
{
    if (!dst || size == 0)
        return -1;
    dst[0] = 0;
    if (!chronodbValidName(a) || !chronodbValidName(b)) {
        CDB_LOG(GWLOG_ERR, "%s: Invalid store name '%s/%s': names must be non-empty, not '.' or '..', without '/'",
                __func__, a ? a : "(null)", b ? b : "(null)");
        return -1;
    }
    // A null base yields a path starting with "/". For base "/var/db", id 7, a "x" and b "y", the
    // result is "/var/db/7/x/y". Truncation is an error, and dst is left empty.
    int n = snprintf(dst, size, "%s/%d/%s/%s", base ? base : "", id, a, b);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        CDB_LOG(GWLOG_ERR, "%s: Store path for '%s/%s' is too long", __func__, a, b);
        dst[0] = 0;
        return -1;
    }
    return 0;
}

int chronodbCreatex(const char *path, uint32_t dataSize, uint32_t slotCount, uint32_t dataType, time_t start,
                    uint32_t periodUnit, uint32_t periodCount, uint32_t maxDataFiles)
{
    if (!path || !*path) {
        CDB_LOG(GWLOG_ERR, "%s: No store path given", __func__);
        return -1;
    }
    if (dataType != CHRONODB_TYPE_TEXT && dataType != CHRONODB_TYPE_DOUBLE) {
        CDB_LOG(GWLOG_ERR, "%s: Unknown data type %u", __func__, dataType);
        return -1;
    }
    // The 2^24 limit keeps dataSize + CHRONODB_SLOT_HEAD from overflowing and keeps the doubling
    // loop below finite.
    if (dataSize > (1u << 24)) {
        CDB_LOG(GWLOG_ERR, "%s: Data size %u too large", __func__, dataSize);
        return -1;
    }
    if (periodCount == 0) {
        CDB_LOG(GWLOG_ERR, "%s: Period count must be at least 1", __func__);
        return -1;
    }
    chronodbHeader img;
    memset(&img, 0, sizeof img);
    memcpy(img.magic, "CRN", 4);
    img.version = CHRONODB_VERSION;

    // Slots are the smallest power-of-two multiple of CHRONODB_MIN_SLOT that holds the data plus
    // the slot head. With a minimum of 32 and a head of 24, for example, dataSize 100 needs 124
    // bytes and gets 128.
    uint32_t slotSize = CHRONODB_MIN_SLOT;
    while (slotSize < dataSize + CHRONODB_SLOT_HEAD)
        slotSize <<= 1;
    img.slotSize = slotSize;

    uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    uint64_t bytes = static_cast<uint64_t>(slotCount) * slotSize;
    // The file is rounded up to whole pages, then the slot count to a power of two. With 4096-byte
    // pages, 1000 slots of 128 bytes give 128000, rounded to 131072, so n = 1024 and cap = 1024. A
    // slotCount of 0 gives cap 1.
    bytes = (bytes + page - 1) / page * page;
    uint64_t n = bytes / slotSize;
    uint64_t cap = 1;
    while (cap < n)
        cap <<= 1;
    if (cap > (1ull << 31) || cap * slotSize > (1ull << 40)) {
        CDB_LOG(GWLOG_ERR, "%s: Slot count %u too large", __func__, slotCount);
        return -1;
    }
    img.slotsPerDataFile = static_cast<uint32_t>(cap);
    img.dataType = dataType;
    img.periodUnit = periodUnit;
    img.periodCount = periodCount;
    img.maxDataFiles = maxDataFiles;
    img.dataFileCount = 0;
    img.lastSequence = 0;
    if (strlen(path) >= CHRONODB_PATH_SIZE) {
        CDB_LOG(GWLOG_ERR, "%s: Path '%s' is too long\n", __func__, path);
        return -1;
    }
    strcpy(img.path, path);

    std::string hp = cdb::headerPath(path);
    if (access(hp.c_str(), F_OK) == 0) {
        CDB_LOG(GWLOG_ERR, "%s: Refusing to overwrite chronodb header at %s", __func__, hp.c_str());
        return -1;
    }
    uint64_t next = cdb::periodStart(periodUnit, static_cast<int>(periodCount), static_cast<uint64_t>(start));
    // The boundary must fit in 32 bits because chronodbStore compares it with a uint32_t second.
    if (next == 0 || next > 0xFFFFFFFFull) {
        CDB_LOG(GWLOG_ERR, "%s: Can't compute the next period of unit %s", __func__, cdb::unitName(periodUnit));
        return -1;
    }
    img.nextPeriodStart = next;

    // Directories and the first data file exist before the header is written. The table entry is
    // appended to the in-memory image, and the header file appears last, written in one pwrite.
    if (makeDirs(path) != 0)
        return -1;
    chronodbDataFile first;
    if (createDataFile(&img, static_cast<uint64_t>(start), &first) != 0)
        return -1;
    appendEntry(&img, first);
    std::string firstPath = cdb::dataPath(&img, first.name);

    int fd = open(hp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    if (fd < 0) {
        CDB_LOG(GWLOG_ERR, "%s: Can't open %s: %s", __func__, hp.c_str(), strerror(errno));
        unlink(firstPath.c_str());
        return -1;
    }
    int rc = 0;
    if (ftruncate(fd, CHRONODB_HEADER_SIZE) != 0) {
        CDB_LOG(GWLOG_ERR, "%s: Can't truncate %s: %s", __func__, hp.c_str(), strerror(errno));
        rc = -1;
    } else if (giveToOwner(hp.c_str(), 0600) != 0) {
        rc = -1;
    } else {
        ssize_t w = pwrite(fd, &img, CHRONODB_HEADER_SIZE, 0);
        if (w != CHRONODB_HEADER_SIZE) {
            CDB_LOG(GWLOG_ERR, "%s: Can't write to %s: %s", __func__, hp.c_str(), w < 0 ? strerror(errno) : "short write");
            rc = -1;
        }
    }
    close(fd);
    // On any failure after the header was opened, both the header and the first data file are
    // removed, so chronodbExists stays false.
    if (rc != 0) {
        unlink(hp.c_str());
        unlink(firstPath.c_str());
    }
    return rc;
}

int chronodbCreate(const char *path, uint32_t dataSize, uint32_t slotCount, uint32_t dataType)
{
    // Uses the current time, one-month periods and an unlimited number of data files.
    return chronodbCreatex(path, dataSize, slotCount, dataType, time(nullptr), CHRONODB_UNIT_MONTH, 1, 0);
}

int chronodbExists(const char *path)
{
    if (!path)
        return 0;
    // Only the header file is checked, not the data files.
    return access(cdb::headerPath(path).c_str(), F_OK) == 0 ? 1 : 0;
}

int chronodbOpenLast(const char *path)
{
    if (!path) {
        CDB_LOG(GWLOG_ERR, "%s: No store path given", __func__);
        return -1;
    }
    Mapping hm;
    if (!cdb::mapHeader(path, true, hm))
        return -1;
    OpenImpl o;
    memset(&o, 0, sizeof o);
    o.pub.header = static_cast<chronodbHeader *>(hm.addr);
    // Duplicates left by an interrupted removeOldest must go before mapNewest picks the last
    // entry.
    repairTable(o.pub.header);
    if (mapNewest(&o.pub) != 0) {
        unmapSums(&o);
        return -1;
    }
    int handle = memAlloc(sizeof(OpenImpl));
    // Ownership of the header mapping passes to the handle only after the data is mapped; on the
    // error paths above it stays with hm.
    hm.release();
    memcpy(memGetData(handle), &o, sizeof o);
    return handle;
}

int chronodbStore(int handle, uint32_t sec, uint32_t usec, uint32_t seq, const void *data, float lat, float lon)
{
    chronodbOpenStore *s = storeOf(handle, __func__);
    if (!s)
        return -1;
    if (!data) {
        CDB_LOG(GWLOG_ERR, "%s: No sample data given", __func__);
        return -1;
    }
    // Timestamps must strictly increase as (sec, usec). After 10.000005, another 10.000005 is
    // rejected and 10.000006 is accepted.
    if (sec < s->lastSec || (sec == s->lastSec && usec <= s->lastUsec)) {
        CDB_LOG(GWLOG_ERR, "%s: Timestamp %u.%06u not greater than last (%u.%06u)\n", __func__, sec, usec, s->lastSec,
                s->lastUsec);
        return -1;
    }
    chronodbHeader *h = s->header;
    size_t textLen = 0;
    if (h->dataType == CHRONODB_TYPE_TEXT) {
        // Text is checked before any rollover, so a rejected sample never creates a new data file.
        if (!textFits(static_cast<const char *>(data), s->slotSize, __func__))
            return -1;
        textLen = strlen(static_cast<const char *>(data));
    }
    // A rollover happens when sec reaches the next period boundary, or when nothing is mapped
    // after an earlier failure.
    if (sec >= h->nextPeriodStart || !s->data) {
        if (rollover(s, sec) != 0)
            return -1;
    }
    chronodbDataFile *e = &h->dataFiles[h->dataFileCount - 1];
    if (s->count >= e->slotCapacity && grow(s) != 0)
        return -1;

    uint8_t *slot = s->data + static_cast<size_t>(s->count) * s->slotSize;
    // Text is copied with its terminator, which textFits already allowed for; doubles copy exactly
    // eight bytes. The head is written after the value.
    if (h->dataType == CHRONODB_TYPE_TEXT)
        memcpy(slot + CHRONODB_SLOT_HEAD, data, textLen + 1);
    else
        memcpy(slot + CHRONODB_SLOT_HEAD, data, sizeof(double));
    chronodbSlot head = {sec, usec, lat, lon, seq};
    memcpy(slot, &head, sizeof head);
    if (s->count == 0)
        memcpy(&s->firstTime, slot, sizeof s->firstTime);

    // seq is stored as given; it is not checked for order.
    h->lastSequence = seq;
    s->lastSec = sec;
    s->lastUsec = usec;
    ++s->count;
    /* The slot is complete before the count that exposes it. */
    cdb::storeRelease(&e->usedSlots, s->count);
    OpenImpl *o = implOf(s);
    // A summary is computed only when the slot just written completes a block, and only if the
    // mapping covers it. If kSumBlock were 256, count 512 summarizes block 1, slots 256 to 511.
    if (o->sums && s->count % cdb::kSumBlock == 0) {
        uint32_t block = s->count / cdb::kSumBlock - 1;
        if ((block + 1) * sizeof(cdb::BlockSum) <= o->sumsLength)
            cdb::computeBlock(s->data, s->slotSize, block, &o->sums[block]);
    }
    return 0;
}

uint32_t chronodbCurrentSequence(int handle)
{
    chronodbOpenStore *s = storeOf(handle, __func__);
    // A bad handle returns 0, which cannot be told apart from a store whose last sequence is 0.
    return s ? s->header->lastSequence : 0;
}

int chronodbModifyTS(const char *path, uint32_t index, uint32_t sec, uint32_t usec)
{
    // The store need not be open here: locate maps the header and data by path, and both are
    // unmapped when loc goes out of scope.
    Located loc;
    if (locate(path, index, loc, __func__) != 0)
        return -1;
    chronodbSlot *slot = reinterpret_cast<chronodbSlot *>(static_cast<uint8_t *>(loc.data.addr) +
                                                          static_cast<size_t>(loc.slot) * loc.slotSize);
    // Only sec and usec change. Neighbouring slots are not checked for order, and no open handle's
    // lastSec or lastUsec is updated.
    slot->sec = sec;
    slot->usec = usec;
    return 0;
}

int chronodbModifyData(const char *path, uint32_t index, const void *data)
{
    if (!data) {
        CDB_LOG(GWLOG_ERR, "%s: No sample data given", __func__);
        return -1;
    }
    Located loc;
    if (locate(path, index, loc, __func__) != 0)
        return -1;
    uint8_t *slot = static_cast<uint8_t *>(loc.data.addr) + static_cast<size_t>(loc.slot) * loc.slotSize;
    // Text stores keep no summaries, so only the double branch refreshes the block holding the
    // slot.
    if (loc.dataType == CHRONODB_TYPE_TEXT) {
        if (!textFits(static_cast<const char *>(data), loc.slotSize, __func__))
            return -1;
        memcpy(slot + CHRONODB_SLOT_HEAD, data, strlen(static_cast<const char *>(data)) + 1);
    } else {
        memcpy(slot + CHRONODB_SLOT_HEAD, data, sizeof(double));
        refreshSum(loc);
    }
    return 0;
}

int chronodbClose(int handle)
{
    chronodbOpenStore *s = storeOf(handle, __func__);
    if (!s)
        return -1;
    // Data and summaries go first, then the header is flushed and unmapped. memFree then makes the
    // handle invalid for every later call.
    unmapData(s);
    if (s->header) {
        msync(s->header, CHRONODB_HEADER_SIZE, MS_ASYNC);
        munmap(s->header, CHRONODB_HEADER_SIZE);
    }
    memFree(handle);
    return 0;
}

} // extern "C"
