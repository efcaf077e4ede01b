/* Worker threads: task mode (one run per queued task) and periodic mode,
 * with thread-safe input and output queues, a completion callback woken on
 * the main thread and piping of results into another worker. */
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "host/host.h"
#include "plugins/plugin.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/runtime.h"

// running becomes true only after start succeeded; stopping and drain steer the thread loop;
// startDone and startResult carry the start outcome back to workerStart; mutex guards all of them.
struct gwWorker {
    std::string name;
    workerDescriptor desc{};
    runtimeProfile *callback = nullptr;
    void *userData = nullptr;

    std::mutex mutex;
    std::condition_variable cond;
    std::deque<void *> in, out;
    std::thread thread;
    bool running = false;  /* thread alive and started */
    bool stopping = false; /* stop requested */
    bool drain = false;    /* finish queued tasks before stopping */
    int startResult = 0;
    bool startDone = false;
    // Worker that deliver feeds results into; workerDestroy clears it when that worker goes away.
    gwWorker *pipeTo = nullptr;
};

namespace {

std::mutex registryMutex;
// Every live worker; the public functions refuse any pointer not in this set.
std::set<gwWorker *> registry;

// Leftover items are freed only when the memory manager recognises them; any other pointer is
// logged and left alone.
void freeItem(gwWorker *w, void *item, const char *queue)
{
    if (memVerifyPtr(item))
        memFreePtr(item);
    else
        gwsyslog(GWLOG_WARNING, GWLOG_MODULE_RUNTIME, "%s %s: dropped %s item %p not from the memory manager\n",
                 "workerDestroy", w->name.c_str(), queue, item);
}

int put(gwWorker *w, void *task)
{
    {
        std::lock_guard<std::mutex> lock(w->mutex);
        // Tasks are refused by a periodic worker, before workerStart has finished and once a stop
        // is requested.
        if (w->desc.taskMode != WORKER_TASK_MODE || !w->running || w->stopping)
            return -1;
        w->in.push_back(task);
    }
    w->cond.notify_all();
    return 0;
}

void deliver(gwWorker *w, void *item)
{
    {
        /* the registry lock keeps the pipe target alive while it is fed */
        std::lock_guard<std::mutex> reg(registryMutex);
        // Lock order is registryMutex, then a worker's mutex, the same order workerDestroy uses.
        gwWorker *to;
        {
            std::lock_guard<std::mutex> lock(w->mutex);
            to = w->pipeTo;
        }
        // If the pipe target refuses the item, for example because it is stopped, the item falls
        // back to this worker's own output queue and its callback is woken.
        if (to && registry.count(to) && put(to, item) == 0)
            return;
    }
    {
        std::lock_guard<std::mutex> lock(w->mutex);
        w->out.push_back(item);
    }
    if (w->callback)
        runtimeWakeup(w->callback);
}

void run(gwWorker *w)
{
    int rc = w->desc.start ? w->desc.start(w->userData) : 0;
    {
        std::lock_guard<std::mutex> lock(w->mutex);
        w->startResult = rc;
        w->startDone = true;
    }
    w->cond.notify_all();
    if (rc != 0)
        return;

    using clock = std::chrono::steady_clock;
    // A period of 0 or less runs as 1 ms.
    auto period = std::chrono::milliseconds(w->desc.period > 0 ? w->desc.period : 1);
    auto next = clock::now() + period;
    for (;;) {
        void *slot = nullptr;
        {
            std::unique_lock<std::mutex> lock(w->mutex);
            if (w->desc.taskMode == WORKER_TASK_MODE) {
                w->cond.wait(lock, [w] { return w->stopping || !w->in.empty(); });
                // An immediate stop leaves queued tasks in the input queue; a draining stop keeps
                // taking tasks until the queue is empty.
                if (w->stopping && (!w->drain || w->in.empty()))
                    break;
                slot = w->in.front();
                w->in.pop_front();
            } else {
                // wait_until returns true only when the stop flag is set, which ends the loop; a
                // timeout means the period has elapsed.
                if (w->cond.wait_until(lock, next, [w] { return w->stopping; }))
                    break;
                next += period;
                auto now = clock::now();
                // Example: with a 100 ms period and a 350 ms work call, next is still in the past
                // after the increment, so it moves to now plus 100 ms instead of giving several
                // back-to-back runs.
                if (next < now)
                    next = now + period; /* fell behind: no burst of catch-up runs */
            }
        }
        // The work function runs without the lock, so put and workerGet can proceed meanwhile; a
        // non-null slot afterwards becomes a result.
        w->desc.work(w->userData, &slot);
        if (slot)
            deliver(w, slot);
    }
    if (w->desc.stop)
        w->desc.stop(w->userData);
}

bool known(gwWorker *w)
{
    std::lock_guard<std::mutex> lock(registryMutex);
    return w && registry.count(w);
}

} // namespace

extern "C" gwWorker *workerNew(const workerDescriptor *descriptor, runtimeProfile *callback, void *userData)
{
    if (!descriptor || !descriptor->work) {
        gwsyslog(GWLOG_ERR, GWLOG_MODULE_RUNTIME, "%s descriptor without work function\n", "workerNew");
        return nullptr;
    }
    if (descriptor->taskMode != WORKER_TASK_MODE && descriptor->taskMode != WORKER_PERIODIC_MODE) {
        gwsyslog(GWLOG_ERR, GWLOG_MODULE_RUNTIME, "%s bad task mode %d\n", "workerNew", (int)descriptor->taskMode);
        return nullptr;
    }
    gwWorker *w = new gwWorker;
    // The descriptor is copied and its name pointed at the worker's own string, so the caller's
    // descriptor may be a temporary; the default name is "worker".
    w->name = descriptor->name ? descriptor->name : "worker";
    w->desc = *descriptor;
    w->desc.name = w->name.c_str();
    w->callback = callback;
    w->userData = userData;
    std::lock_guard<std::mutex> lock(registryMutex);
    registry.insert(w);
    return w;
}

extern "C" int workerStart(gwWorker *w)
{
    if (!known(w))
        return -1;
    {
        std::lock_guard<std::mutex> lock(w->mutex);
        if (w->running)
            return -1;
        w->stopping = false;
        w->drain = false;
        w->startDone = false;
        w->startResult = 0;
    }
    try {
        w->thread = std::thread(run, w);
    } catch (...) {
        gwsyslog(GWLOG_ERR, GWLOG_MODULE_RUNTIME, "%s %s: cannot create thread\n", "workerStart", w->name.c_str());
        return -1;
    }
    std::unique_lock<std::mutex> lock(w->mutex);
    // Blocks until the new thread has run start; if start failed, the thread has already returned,
    // so join does not wait on any work.
    w->cond.wait(lock, [w] { return w->startDone; });
    if (w->startResult != 0) {
        lock.unlock();
        w->thread.join();
        gwsyslog(GWLOG_ERR, GWLOG_MODULE_RUNTIME, "%s %s: start function failed, result %d\n", "workerStart",
                 w->name.c_str(), w->startResult);
        return -1;
    }
    w->running = true;
    lock.unlock();
    /* results queued while stopped are announced again */
    if (w->callback && workerTasksOutCount(w) > 0)
        runtimeWakeup(w->callback);
    return 0;
}

extern "C" int workerStop(gwWorker *w, int immediate)
{
    if (!known(w))
        return -1;
    {
        std::lock_guard<std::mutex> lock(w->mutex);
        if (!w->running)
            return -1;
        // A thread cannot join itself, so a stop requested from inside the worker is refused.
        if (w->thread.get_id() == std::this_thread::get_id()) {
            gwsyslog(GWLOG_ERR, GWLOG_MODULE_RUNTIME, "%s %s: called from its own thread\n", "workerStop",
                     w->name.c_str());
            return -1;
        }
        w->stopping = true;
        // drain matters only in task mode; a periodic worker stops at its next wait either way.
        w->drain = immediate == 0;
    }
    w->cond.notify_all();
    w->thread.join();
    std::lock_guard<std::mutex> lock(w->mutex);
    w->running = false;
    w->stopping = false;
    return 0;
}

extern "C" void workerDestroy(gwWorker *w)
{
    if (!known(w))
        return;
    // Stops without draining, then removes the worker from the registry and from every pipe
    // pointing at it, before the queues are emptied and the object deleted.
    workerStop(w, 1);
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        registry.erase(w);
        for (gwWorker *other : registry) {
            std::lock_guard<std::mutex> l(other->mutex);
            if (other->pipeTo == w)
                other->pipeTo = nullptr;
        }
    }
    for (void *item : w->in)
        freeItem(w, item, "input");
    for (void *item : w->out)
        freeItem(w, item, "output");
    delete w;
}

extern "C" int workerRunning(gwWorker *w)
{
    if (!known(w))
        return 0;
    std::lock_guard<std::mutex> lock(w->mutex);
    return w->running ? 1 : 0;
}

extern "C" int workerPut(gwWorker *w, void *task)
{
    if (!known(w) || !task)
        return -1;
    return put(w, task);
}

extern "C" int workerTasksInCount(gwWorker *w)
{
    if (!known(w))
        return 0;
    std::lock_guard<std::mutex> lock(w->mutex);
    return (int)w->in.size();
}

extern "C" int workerTasksOutCount(gwWorker *w)
{
    if (!known(w))
        return 0;
    std::lock_guard<std::mutex> lock(w->mutex);
    return (int)w->out.size();
}

extern "C" void *workerGet(gwWorker *w)
{
    if (!known(w))
        return nullptr;
    std::lock_guard<std::mutex> lock(w->mutex);
    if (w->out.empty())
        return nullptr;
    void *item = w->out.front();
    w->out.pop_front();
    return item;
}

extern "C" int workerPipe(gwWorker *from, gwWorker *to)
{
    if (!known(from) || (to && !known(to)) || from == to)
        return -1;
    // Only a task-mode worker can receive piped results; a null target removes the pipe.
    if (to && to->desc.taskMode != WORKER_TASK_MODE)
        return -1;
    std::lock_guard<std::mutex> lock(from->mutex);
    from->pipeTo = to;
    return 0;
}

extern "C" int workerCount(void)
{
    std::lock_guard<std::mutex> lock(registryMutex);
    return (int)registry.size();
}
