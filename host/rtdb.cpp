/* Tag database: named text values with a write stamp and a failed mark,
 * traps that run on the main thread. */
#include <sys/time.h>

#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/host.h"
#include "host/internal.h"
#include "runtime/log.h"

namespace {

struct Trap {
    int handle;
    rtdbTrapCallback callback;
    void *data;
};

// value keeps the last good text after a failed mark; written stays false for an entry created
// only to hold traps, which rtdbTagInfo and rtdbTagCount then skip.
struct Tag {
    std::string value;
    struct timeval stamp {};
    bool written = false;
    bool failed = false;
    std::vector<Trap> traps;
};

std::mutex mutex;
std::unordered_map<std::string, Tag> tags;
int nextHandle = 0;
int trapTotal = 0;
// Names of tags whose traps could not run in place; a tag stored twice before the queue is run
// appears twice, and its traps then run twice.
std::deque<std::string> deferred;

thread_local int depth = 0;
// Eight rotating per-thread buffers for rtdbGetRequest, so a returned pointer stays valid until
// eight more calls on the same thread.
thread_local std::string results[8];
thread_local unsigned resultIndex = 0;

bool validName(const char *tag)
{
    if (!tag || !*tag)
        return false;
    for (const char *p = tag; *p; p++)
        if (*p == '\r' || *p == '\n')
            return false;
    return true;
}

// Checks again under the lock that a handle is still registered on the tag, because runTraps walks
// a copy of the trap list taken earlier.
bool trapAlive(const std::string &name, int handle)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = tags.find(name);
    if (it == tags.end())
        return false;
    for (const Trap &t : it->second.traps)
        if (t.handle == handle)
            return true;
    return false;
}

/* Runs the traps of one tag on the main thread; a trap cleared by an earlier
 * callback of the same round is skipped. */
void runTraps(const std::string &name, std::vector<Trap> &traps)
{
    depth++;
    // Callbacks run with the mutex unlocked; std::mutex is not recursive, so a callback that calls
    // any rtdb function would otherwise block forever.
    for (const Trap &t : traps)
        if (trapAlive(name, t.handle))
            t.callback(name.c_str(), t.data);
    depth--;
}

void dispatch(const std::string &name, std::vector<Trap> &traps)
{
    if (traps.empty())
        return;
    // Traps run in place only on the main thread and below RTDB_TRAP_DEPTH nested rounds;
    // otherwise the name is queued and hostWake is called so that rtdbRunDeferred picks it up.
    if (hostOnMainThread() && depth < RTDB_TRAP_DEPTH) {
        runTraps(name, traps);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        deferred.push_back(name);
    }
    hostWake();
}

int store(const char *tag, const char *value, const struct timeval *time, int flag)
{
    if (!validName(tag)) {
        gwsyslog(GWLOG_ERR, GWLOG_MODULE_DATA, "%s invalid tag name\n", "rtdbSetRequest");
        return -1;
    }
    std::string name(tag);
    std::vector<Trap> traps;
    {
        std::lock_guard<std::mutex> lock(mutex);
        Tag &t = tags[name];
        if (value) {
            // With RTDB_SET_CHANGED, an unchanged value on a written, non-failed tag returns
            // before the stamp is touched and without running traps.
            if ((flag & RTDB_SET_CHANGED) && t.written && !t.failed && t.value == value)
                return 0;
            t.value.assign(value);
            t.failed = false;
        } else {
            // A null value marks the tag failed, keeps the old text and updates the stamp; it
            // returns before dispatch, so a failure fires no traps.
            t.failed = true;
        }
        t.written = true;
        if (time)
            t.stamp = *time;
        else
            gettimeofday(&t.stamp, nullptr);
        if (!value)
            return 0;
        traps = t.traps;
    }
    dispatch(name, traps);
    return 0;
}

} // namespace

extern "C" const char *rtdbGetRequest(const char *tag)
{
    // An unknown tag or a null name gives an empty string rather than null.
    std::string &out = results[resultIndex++ & 7];
    out.clear();
    if (!tag)
        return out.c_str();
    std::lock_guard<std::mutex> lock(mutex);
    auto it = tags.find(tag);
    if (it != tags.end())
        out.assign(it->second.value);
    return out.c_str();
}

extern "C" int rtdbSetRequest(const char *tag, const char *value, int flag)
{
    // A null value is stored as an empty string, so this path never marks a tag failed.
    return store(tag, value ? value : "", nullptr, flag);
}

extern "C" int sensorSet(const char *tag, const char *value, const struct timeval *time)
{
    return store(tag, value, time, 0);
}

extern "C" int rtdbTrapSet(const char *tag, rtdbTrapCallback callback, void *data)
{
    if (!validName(tag) || !callback) {
        gwsyslog(GWLOG_ERR, GWLOG_MODULE_DATA, "%s invalid tag or callback\n", "rtdbTrapSet");
        return -1;
    }
    std::lock_guard<std::mutex> lock(mutex);
    // Handles count up from 0 and wrap to 0 after 0x7ffffffe, so every handle is non-negative and
    // -1 can only mean refusal.
    if (nextHandle == 0x7fffffff)
        nextHandle = 0;
    int handle = nextHandle++;
    tags[tag].traps.push_back(Trap{handle, callback, data});
    trapTotal++;
    return handle;
}

extern "C" int rtdbTrapClear(const char *tag, int handle)
{
    if (!tag)
        return -1;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = tags.find(tag);
    if (it == tags.end())
        return -1;
    auto &traps = it->second.traps;
    for (auto t = traps.begin(); t != traps.end(); ++t) {
        if (t->handle == handle) {
            traps.erase(t);
            trapTotal--;
            // A tag that was never written is dropped once its last trap goes.
            if (traps.empty() && !it->second.written)
                tags.erase(it);
            return 0;
        }
    }
    return -1;
}

extern "C" int rtdbTagInfo(const char *tag, struct timeval *stamp, int *failed)
{
    if (!tag)
        return 0;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = tags.find(tag);
    if (it == tags.end() || !it->second.written)
        return 0;
    if (stamp)
        *stamp = it->second.stamp;
    if (failed)
        *failed = it->second.failed ? 1 : 0;
    return 1;
}

extern "C" int rtdbTagCount(void)
{
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    for (auto &kv : tags)
        if (kv.second.written)
            n++;
    return n;
}

extern "C" int rtdbTrapCount(void)
{
    std::lock_guard<std::mutex> lock(mutex);
    return trapTotal;
}

int rtdbRunDeferred(void)
{
    std::deque<std::string> batch;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Swapping out the queue sends traps that defer during this run into a fresh queue for the
        // next call instead of lengthening this loop.
        batch.swap(deferred);
    }
    int ran = 0;
    for (const std::string &name : batch) {
        std::vector<Trap> traps;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = tags.find(name);
            if (it == tags.end())
                continue;
            traps = it->second.traps;
        }
        runTraps(name, traps);
        // Counts each queued name whose tag still exists, even one left without traps.
        ran++;
    }
    return ran;
}

bool rtdbDeferredPending(void)
{
    std::lock_guard<std::mutex> lock(mutex);
    return !deferred.empty();
}

void rtdbReset(void)
{
    std::lock_guard<std::mutex> lock(mutex);
    tags.clear();
    deferred.clear();
    trapTotal = 0;
    nextHandle = 0;
}
