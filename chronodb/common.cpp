/* Period arithmetic, names, mappings and header checks shared by the write
 * path and the readers. */
#include "chronodb/internal.h"
#include "runtime/timer.h"

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace cdb {

const char *unitName(uint32_t unit)
{
    // Any unit above 8 is passed to the timer module as 8.
    return timerPeriodUnitToString(unit > 8 ? 8 : static_cast<int>(unit));
}

uint64_t periodStart(uint32_t unit, int count, uint64_t t)
{
    // A negative result from the timer module becomes 0.
    time_t r = timerStartOfNextPeriod(unit > 8 ? 8 : static_cast<int>(unit), count, static_cast<time_t>(t));
    return r < 0 ? 0 : static_cast<uint64_t>(r);
}

bool periodName(uint64_t t, char name[CHRONODB_NAME_SIZE])
{
    time_t tt = static_cast<time_t>(t);
    struct tm tmv;
    // Zeroing first leaves the name NUL-padded to 16 bytes, the form a table entry stores.
    // strftime returns 0 when the text does not fit, so both 0 and 16 count as failure.
    memset(name, 0, CHRONODB_NAME_SIZE);
    if (!gmtime_r(&tt, &tmv))
        return false;
    size_t n = strftime(name, CHRONODB_NAME_SIZE, CHRONODB_NAME_FORMAT, &tmv);
    return n > 0 && n < CHRONODB_NAME_SIZE;
}

uint32_t parseName(const char *name)
{
    struct tm tmv;
    memset(&tmv, 0, sizeof tmv);
    const char *end = strptime(name, CHRONODB_NAME_FORMAT, &tmv);
    // Trailing characters after the format make a name unparsable. So does a time before the epoch
    // or at or above 0xFFFFFFFF, which means the sentinel can never equal a real start time.
    if (!end || *end)
        return 0xFFFFFFFFu;
    time_t r = timegm(&tmv);
    if (r < 0 || static_cast<uint64_t>(r) >= 0xFFFFFFFFull)
        return 0xFFFFFFFFu;
    return static_cast<uint32_t>(r);
}

std::string headerPath(const char *dir)
{
    return std::string(dir) + "/" CHRONODB_HEADER_NAME;
}

std::string dataPath(const chronodbHeader *h, const char *name)
{
    // The length is bounded by strnlen because the path and name fields can fill their arrays with
    // no terminating NUL.
    std::string p(h->path, strnlen(h->path, CHRONODB_PATH_SIZE));
    p += "/";
    p.append(name, strnlen(name, CHRONODB_NAME_SIZE));
    return p;
}

std::string sumPath(const chronodbHeader *h, const char *name)
{
    std::string p(h->path, strnlen(h->path, CHRONODB_PATH_SIZE));
    p += "/.";
    p.append(name, strnlen(name, CHRONODB_NAME_SIZE));
    p += ".sum";
    return p;
}

void computeBlock(const uint8_t *data, uint32_t slotSize, uint32_t block, BlockSum *out)
{
    // Block k covers slots [k*1024, (k+1)*1024), so every slot of the block must already be
    // written. The minimum and maximum start from the block's first slot.
    uint32_t a = block * kSumBlock, b = a + kSumBlock;
    double sum = 0, mn = slotDouble(data, slotSize, a), mx = mn;
    for (uint32_t i = a; i < b; ++i) {
        double v = slotDouble(data, slotSize, i);
        sum += v;
        mn = std::fmin(mn, v);
        mx = std::fmax(mx, v);
    }
    // count is set to 0 before the fields are written and to 1024 after them, both with release
    // order. aggregateFile reads count before and after copying a summary and uses it only when
    // both reads give 1024, so a half-written summary is never used.
    __atomic_store_n(&out->count, 0u, __ATOMIC_RELEASE);
    out->sum = sum;
    out->min = mn;
    out->max = mx;
    out->reserved = 0;
    __atomic_store_n(&out->count, kSumBlock, __ATOMIC_RELEASE);
}

void Mapping::reset()
{
    if (addr)
        munmap(addr, length);
    addr = nullptr;
    length = 0;
}

bool mapFile(const std::string &path, size_t length, bool writable, Mapping &m, std::string &err)
{
    m.reset();
    int fd = open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) {
        err = strerror(errno);
        return false;
    }
    struct stat st;
    // A zero length is refused. The file must be at least length bytes long so that every mapped
    // page is backed by the file.
    if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < length || length == 0) {
        err = length == 0 ? "empty mapping" : "file shorter than its recorded capacity";
        close(fd);
        return false;
    }
    void *p = mmap(nullptr, length, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    // errno is saved before close, which may change it. Closing the descriptor right after mmap
    // does not remove the mapping.
    int e = errno;
    close(fd);
    if (p == MAP_FAILED) {
        err = strerror(e);
        return false;
    }
    m.addr = p;
    m.length = length;
    return true;
}

bool headerSane(const chronodbHeader *h)
{
    uint32_t s = h->slotSize;
    // Power-of-two test: 64 & 63 = 0 passes, while 48 & 47 = 32 fails. Sizes outside 32..2^30 are
    // also refused.
    if (s < CHRONODB_MIN_SLOT || (s & (s - 1)) != 0 || s > (1u << 30))
        return false;
    if (h->dataFileCount > CHRONODB_MAX_DATAFILES)
        return false;
    if (h->dataType != CHRONODB_TYPE_TEXT && h->dataType != CHRONODB_TYPE_DOUBLE)
        return false;
    return true;
}

bool mapHeader(const char *dir, bool writable, Mapping &m)
{
    std::string hp = headerPath(dir);
    int fd = open(hp.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) {
        CDB_LOG(GWLOG_ERR, "%s: Can't open header %s: %s\n", __func__, hp.c_str(), strerror(errno));
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < CHRONODB_HEADER_SIZE) {
        CDB_LOG(GWLOG_ERR, "%s: Can't mmap header %s: %s\n", __func__, hp.c_str(), "file too short");
        close(fd);
        return false;
    }
    void *p = mmap(nullptr, CHRONODB_HEADER_SIZE, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    int e = errno;
    close(fd);
    if (p == MAP_FAILED) {
        CDB_LOG(GWLOG_ERR, "%s: Can't mmap header %s: %s\n", __func__, hp.c_str(), strerror(e));
        return false;
    }
    m.addr = p;
    m.length = CHRONODB_HEADER_SIZE;
    const chronodbHeader *h = static_cast<const chronodbHeader *>(p);
    // The magic is compared over all four bytes, including its NUL.
    if (memcmp(h->magic, "CRN", 4) != 0) {
        CDB_LOG(GWLOG_ERR, "%s: Can't find magic field. Is this a chronodb header?", __func__);
        // On any failed check the mapping is released, so the caller's Mapping is empty when this
        // returns false.
        m.reset();
        return false;
    }
    if (!headerSane(h)) {
        CDB_LOG(GWLOG_ERR, "%s: Damaged chronodb header %s", __func__, hp.c_str());
        m.reset();
        return false;
    }
    return true;
}

} // namespace cdb
