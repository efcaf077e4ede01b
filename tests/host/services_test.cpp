/* Host services in-process: tags, traps and sensors, FIFOs, parameter lists,
 * the Fourier transform and workers. */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "host/internal.h"
#include "plugins/plugin.h"
#include "runtime/tessald.h"
#include "tests/common/testutil.h"

namespace {

// Memory and the main-thread mark are set once for the whole suite on the test thread, so deferred
// traps later run on that thread. Each test ends with rtdbReset so no tags or traps carry over
// into the next one.
class HostServices : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        memInit();
        hostSetMainThread();
    }
    void TearDown() override { rtdbReset(); }
};

// Records "tag=value" for each call, plus the thread of the latest call.
struct TrapLog {
    std::vector<std::string> calls;
    std::thread::id thread;
};

// Reads the tag back inside the trap, which shows the new value is already stored when the trap
// runs.
int logTrap(const char *tag, void *data)
{
    auto *log = static_cast<TrapLog *>(data);
    log->calls.push_back(std::string(tag) + "=" + rtdbGetRequest(tag));
    log->thread = std::this_thread::get_id();
    return 0;
}

TEST_F(HostServices, TagsStoreTextAndAlwaysAnswerText)
{
    // Unknown and null names read as an empty string, not null, and a null value is stored as "".
    EXPECT_STREQ(rtdbGetRequest("nothing"), "");
    EXPECT_STREQ(rtdbGetRequest(nullptr), "");
    EXPECT_EQ(rtdbSetRequest("a", "1", 0), 0);
    EXPECT_EQ(rtdbSetRequest("b", "two", 0), 0);
    EXPECT_EQ(rtdbSetRequest("c", nullptr, 0), 0);
    /* several values can be read first and parsed afterwards */
    const char *a = rtdbGetRequest("a");
    const char *b = rtdbGetRequest("b");
    const char *c = rtdbGetRequest("c");
    EXPECT_STREQ(a, "1");
    EXPECT_STREQ(b, "two");
    EXPECT_STREQ(c, "");
    EXPECT_EQ(rtdbTagCount(), 3);

    // Empty names, names containing CR or LF, and a null name are refused, and the tag count stays
    // at 3.
    for (const char *bad : {"", "a\nb", "a\rb"})
        EXPECT_EQ(rtdbSetRequest(bad, "x", 0), -1) << bad;
    EXPECT_EQ(rtdbSetRequest(nullptr, "x", 0), -1);
    EXPECT_EQ(rtdbTagCount(), 3);
}

TEST_F(HostServices, TrapsRunOnEveryWriteUntilCleared)
{
    TrapLog log;
    // Two traps on the same tag both run on each write, and each gets its own handle. A second
    // clear of the same handle, or a clear under another tag, returns -1.
    int h1 = rtdbTrapSet("t", logTrap, &log);
    int h2 = rtdbTrapSet("t", logTrap, &log);
    ASSERT_GE(h1, 0);
    ASSERT_GE(h2, 0);
    EXPECT_NE(h1, h2);
    EXPECT_EQ(rtdbTagCount(), 0); /* a trap alone does not make a tag */
    rtdbSetRequest("t", "1", 0);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"t=1", "t=1"}));
    EXPECT_EQ(rtdbTrapClear("t", h1), 0);
    EXPECT_EQ(rtdbTrapClear("t", h1), -1);
    EXPECT_EQ(rtdbTrapClear("other", h2), -1);
    rtdbSetRequest("t", "2", 0);
    EXPECT_EQ(log.calls.size(), 3u);
    /* unchanged values with the changed-only flag run no traps */
    rtdbSetRequest("t", "2", RTDB_SET_CHANGED);
    EXPECT_EQ(log.calls.size(), 3u);
    rtdbSetRequest("t", "3", RTDB_SET_CHANGED);
    EXPECT_EQ(log.calls.size(), 4u);
    // Only h2 remains registered after h1 was cleared.
    EXPECT_EQ(rtdbTrapCount(), 1);
    EXPECT_EQ(rtdbTrapSet("", logTrap, &log), -1);
    EXPECT_EQ(rtdbTrapSet("t", nullptr, &log), -1);
}

struct SelfClear {
    int handle = -1;
    int calls = 0;
};

// Clears whatever handle is stored in its data, not necessarily its own trap.
int clearSelf(const char *tag, void *data)
{
    auto *s = static_cast<SelfClear *>(data);
    s->calls++;
    rtdbTrapClear(tag, s->handle);
    return 0;
}

TEST_F(HostServices, TrapClearedByAnEarlierCallbackDoesNotRun)
{
    SelfClear first, second;
    first.handle = rtdbTrapSet("sc", clearSelf, &first);
    /* the first callback clears the second trap before it runs */
    second.handle = rtdbTrapSet("sc", clearSelf, &second);
    // first now holds second's handle, so the first callback removes the second trap during the
    // same write. The trap list must tolerate removal while it is being walked.
    first.handle = second.handle;
    rtdbSetRequest("sc", "x", 0);
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 0);
}

int rewrite(const char *tag, void *data)
{
    int *count = static_cast<int *>(data);
    // Each call rewrites the tag until the count reaches 40. The last write stores "39", and the
    // trap it triggers stops at 40.
    if (++*count < 40)
        rtdbSetRequest(tag, std::to_string(*count).c_str(), 0);
    return 0;
}

TEST_F(HostServices, RecursiveTrapChainsAreDeferredNotOverflowed)
{
    int count = 0;
    rtdbTrapSet("loop", rewrite, &count);
    rtdbSetRequest("loop", "0", 0);
    // Nested writes run their traps directly only up to RTDB_TRAP_DEPTH levels. The rest are
    // queued, and draining the queue finishes the chain.
    EXPECT_EQ(count, RTDB_TRAP_DEPTH);
    EXPECT_TRUE(rtdbDeferredPending());
    while (rtdbDeferredPending())
        rtdbRunDeferred();
    EXPECT_EQ(count, 40);
    EXPECT_STREQ(rtdbGetRequest("loop"), "39");
}

TEST_F(HostServices, WritesFromOtherThreadsRunTrapsOnTheMainThread)
{
    TrapLog log;
    rtdbTrapSet("remote", logTrap, &log);
    // Writes from another thread store the value at once but only queue their traps. All 100 traps
    // then run from the drain loop on the thread marked as main.
    std::thread writer([] {
        for (int i = 0; i < 100; i++)
            rtdbSetRequest("remote", std::to_string(i).c_str(), 0);
    });
    writer.join();
    EXPECT_TRUE(log.calls.empty());
    EXPECT_STREQ(rtdbGetRequest("remote"), "99");
    while (rtdbDeferredPending())
        rtdbRunDeferred();
    EXPECT_EQ(log.calls.size(), 100u);
    EXPECT_EQ(log.thread, std::this_thread::get_id());
}

TEST_F(HostServices, SensorsCarryStampAndFailedMark)
{
    TrapLog log;
    rtdbTrapSet("s", logTrap, &log);
    struct timeval tv = {1000, 500};
    // Given an explicit time, the sensor keeps that stamp, is not marked failed, and runs the trap
    // once.
    EXPECT_EQ(sensorSet("s", "21.5", &tv), 0);
    struct timeval got {};
    int failed = -1;
    ASSERT_EQ(rtdbTagInfo("s", &got, &failed), 1);
    EXPECT_EQ(got.tv_sec, 1000);
    EXPECT_EQ(got.tv_usec, 500);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(log.calls.size(), 1u);

    struct timeval before;
    gettimeofday(&before, nullptr);
    // A null value marks the sensor failed and stamps it with the current time. It keeps the last
    // value and runs no trap.
    EXPECT_EQ(sensorSet("s", nullptr, nullptr), 0);
    ASSERT_EQ(rtdbTagInfo("s", &got, &failed), 1);
    EXPECT_EQ(failed, 1);
    EXPECT_GE(got.tv_sec, before.tv_sec);
    EXPECT_STREQ(rtdbGetRequest("s"), "21.5"); /* last value kept */
    EXPECT_EQ(log.calls.size(), 1u);           /* no trap for a failure */

    // A new value clears the failed mark. rtdbTagInfo accepts null out-pointers and returns 0 for
    // an unknown tag.
    EXPECT_EQ(sensorSet("s", "22", nullptr), 0);
    ASSERT_EQ(rtdbTagInfo("s", nullptr, &failed), 1);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(rtdbTagInfo("unknown", nullptr, nullptr), 0);
}

TEST_F(HostServices, FifoKeepsTheLatestElements)
{
    // With capacity 3, adding 1 to 5 keeps 3, 4 and 5. Index 0 is the oldest element, and indexes
    // outside 0..count-1 give null. A zero capacity or zero element size is refused.
    gwFifo *f = fifoCreate(3, sizeof(double));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fifoCount(f), 0);
    EXPECT_EQ(fifoGet(f, 0), nullptr);
    for (double d = 1; d <= 5; d++)
        EXPECT_EQ(fifoAdd(f, &d), 0);
    ASSERT_EQ(fifoCount(f), 3);
    EXPECT_EQ(*(double *)fifoGet(f, 0), 3);
    EXPECT_EQ(*(double *)fifoGet(f, 2), 5);
    EXPECT_EQ(fifoGet(f, 3), nullptr);
    EXPECT_EQ(fifoGet(f, -1), nullptr);
    fifoDestroy(f);
    EXPECT_EQ(fifoCreate(0, 8), nullptr);
    EXPECT_EQ(fifoCreate(4, 0), nullptr);
}

TEST_F(HostServices, ParameterListsAddGetReplaceClear)
{
    listHeader list;
    listInit(&list);
    EXPECT_EQ(paramListGet(&list, "a"), nullptr);
    // Adding an existing key replaces its value but keeps its place, so deviceID still encodes
    // first. The encoded 23-character text outgrows the string's initial size of 8.
    paramListAdd(&list, "deviceID", "d1");
    paramListAdd(&list, "sensorID", "s1");
    paramListAdd(&list, "deviceID", "d2");
    EXPECT_STREQ(paramListGet(&list, "deviceID"), "d2");
    EXPECT_EQ(paramListGet(&list, "device"), nullptr); /* exact keys */
    int s = stringAlloc(8);
    ASSERT_EQ(paramEncode(&list, s, "csv"), 0);
    EXPECT_STREQ(stringText(s), "deviceID=d2,sensorID=s1");
    // Only the csv form is known; any other format name returns -1.
    EXPECT_EQ(paramEncode(&list, s, "xml"), -1);
    paramListClear(&list);
    EXPECT_EQ(listCount(&list), 0);
    ASSERT_EQ(paramEncode(&list, s, "csv"), 0);
    EXPECT_STREQ(stringText(s), "");
    stringFree(s);
}

TEST_F(HostServices, CsvFormRoundTripsAndRejectsMalformedText)
{
    struct Case {
        std::vector<std::pair<std::string, std::string>> items;
        // Comma, equals sign, percent, CR and LF are escaped as %XX with uppercase hex, in keys as
        // well as values. Each case must decode back to the same pairs.
        std::string text;
    } cases[] = {
        {{{"value", "21.5"}, {"topic", "dev.out"}}, "value=21.5,topic=dev.out"},
        {{{"payload", "a,b=c%d"}}, "payload=a%2Cb%3Dc%25d"},
        {{{"k", "line1\r\nline2"}}, "k=line1%0D%0Aline2"},
        {{{"empty", ""}}, "empty="},
        {{{"k,1", "v"}}, "k%2C1=v"},
    };
    for (const Case &c : cases) {
        listHeader list;
        listInit(&list);
        for (auto &kv : c.items)
            paramListAdd(&list, kv.first.c_str(), kv.second.c_str());
        int s = stringAlloc(8);
        ASSERT_EQ(paramEncode(&list, s, "csv"), 0);
        EXPECT_EQ(std::string(stringText(s)), c.text);
        listHeader back;
        listInit(&back);
        ASSERT_EQ(paramDecodeHeader(&back, stringText(s)), 0) << c.text;
        for (auto &kv : c.items) {
            const char *v = paramListGet(&back, kv.first.c_str());
            ASSERT_NE(v, nullptr) << c.text;
            EXPECT_EQ(std::string(v), kv.second);
        }
        paramListClear(&list);
        paramListClear(&back);
        stringFree(s);
    }

    listHeader list;
    listInit(&list);
    // Empty items are skipped, and a key without '=' gets an empty value.
    ASSERT_EQ(paramDecodeHeader(&list, "a=1,,flag"), 0);
    EXPECT_STREQ(paramListGet(&list, "a"), "1");
    EXPECT_STREQ(paramListGet(&list, "flag"), "");
    paramListClear(&list);
    // Decoding fails on bad hex, an empty key, a truncated escape, and an escape that is not
    // followed by two hex digits.
    for (const char *bad : {"a=%zz", "=x", "a=%4", "%=1"}) {
        EXPECT_EQ(paramDecodeHeader(&list, bad), -1) << bad;
        paramListClear(&list);
    }
}

TEST_F(HostServices, TransformMatchesTheDefinitionForAnyLength)
{
    // Lengths 5, 12 and 97 are not powers of two. Each result is compared with the direct O(n²)
    // sum using exp(-2πijk/n), within 1e-9.
    for (int n : {1, 2, 8, 5, 12, 97}) {
        std::vector<double> re(n), im(n);
        for (int j = 0; j < n; j++) {
            re[j] = std::sin(0.7 * j) + 0.25 * j;
            im[j] = (j % 3) - 1.0;
        }
        std::vector<std::complex<double>> want(n);
        for (int k = 0; k < n; k++)
            for (int j = 0; j < n; j++)
                want[k] += std::complex<double>(re[j], im[j]) * std::polar(1.0, -2 * M_PI * j * k / n);
        ASSERT_EQ(transform(re.data(), im.data(), n), 0);
        for (int k = 0; k < n; k++) {
            EXPECT_NEAR(re[k], want[k].real(), 1e-9) << n << " " << k;
            EXPECT_NEAR(im[k], want[k].imag(), 1e-9) << n << " " << k;
        }
    }
    double r = 0, i = 0;
    // A zero length or a null array returns -1.
    EXPECT_EQ(transform(&r, &i, 0), -1);
    EXPECT_EQ(transform(nullptr, &i, 1), -1);
}

/* ---- workers ---- */

struct Job {
    // Job starts with a workerTask, so a Job pointer can be handed to workerPut and read back from
    // workerGet.
    workerTask head;
    int n;
    int result;
};

// Atomic because the start and stop functions run on worker threads.
std::atomic<int> startCalls{0}, stopCalls{0};
std::thread::id stopThread;

int startOk(void *) { startCalls++; return 0; }
int startFails(void *) { startCalls++; return -1; }
int stopCount(void *)
{
    stopCalls++;
    stopThread = std::this_thread::get_id();
    return 0;
}

// The slot holds the queued task. A negative n fails the task, yet the task still comes back out
// of the worker.
int doubleIt(void *, void **slot)
{
    Job *j = (Job *)*slot;
    if (j->n < 0) {
        j->result = -1;
        return -1;
    }
    j->result = 2 * j->n;
    return 0;
}

std::atomic<int> produced{0};
int produce(void *, void **slot)
{
    // Even periods leave the slot empty, so only odd counts produce a Job, with n equal to the
    // count.
    if (++produced % 2 == 0)
        return 0; /* nothing this period */
    Job *j = (Job *)memAllocPtr(sizeof(Job));
    j->n = produced;
    *slot = j;
    return 0;
}

int woken = 0;
// Counts how often the worker's completion callback runs.
int onDone(void *) { return ++woken; }

Job *job(int n)
{
    // Ownership passes to the worker on a successful put. The test frees a Job after workerGet, or
    // itself when the put is refused.
    Job *j = (Job *)memAllocPtr(sizeof(Job));
    j->n = n;
    return j;
}

TEST_F(HostServices, TaskWorkerRunsEveryTaskAndWakesTheCallback)
{
    runtimeProfile *cb = runtimeNewCallback("workertest", onDone, nullptr);
    workerDescriptor d = {"doubler", startOk, doubleIt, stopCount, WORKER_TASK_MODE, 0};
    char name[16] = "doubler";
    d.name = name;
    gwWorker *w = workerNew(&d, cb, nullptr);
    name[0] = 'X'; /* the host keeps its own copy */
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(workerRunning(w), 0);
    Job *early = job(1);
    // A worker takes no tasks before it is started, so the test frees the refused Job itself.
    EXPECT_EQ(workerPut(w, early), -1); /* not running */
    memFreePtr(early);

    startCalls = stopCalls = 0;
    woken = 0;
    ASSERT_EQ(workerStart(w), 0);
    EXPECT_EQ(workerStart(w), -1);
    EXPECT_EQ(workerRunning(w), 1);
    EXPECT_EQ(workerPut(w, nullptr), -1);
    for (int n : {1, 2, -3, 4})
        ASSERT_EQ(workerPut(w, job(n)), 0);
    // The callback only runs through runtimeExecCallbacks, so the loop sleeps, runs callbacks, and
    // checks the output count each round.
    ASSERT_TRUE(tt::waitFor([&] {
        runtimeSleep(10000);
        runtimeExecCallbacks();
        return workerTasksOutCount(w) == 4;
    }));
    EXPECT_GE(woken, 1);
    std::vector<int> results;
    while (Job *j = (Job *)workerGet(w)) {
        results.push_back(j->result);
        memFreePtr(j);
    }
    // Results come back in the order the tasks were put.
    EXPECT_EQ(results, (std::vector<int>{2, 4, -1, 8})); /* a failed task comes back too */
    EXPECT_EQ(workerGet(w), nullptr);

    EXPECT_EQ(workerStop(w, 0), 0);
    // A second start or stop of the same worker returns -1. The start and stop functions each ran
    // once.
    EXPECT_EQ(workerStop(w, 0), -1);
    EXPECT_EQ(startCalls, 1);
    EXPECT_EQ(stopCalls, 1);
    EXPECT_NE(stopThread, std::this_thread::get_id()); /* stop runs on the worker thread */
    workerDestroy(w);
    runtimeExecCallbacks();
    runtimeDeleteCallback(cb);
}

std::atomic<bool> gateOpen{false};
std::atomic<int> gateEntered{0};
int gated(void *, void **slot)
{
    gateEntered++;
    // Holds the first task inside the worker until the test opens the gate.
    while (!gateOpen)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return doubleIt(nullptr, slot);
}

TEST_F(HostServices, StopFinishesQueuedTasksUnlessImmediate)
{
    workerDescriptor d = {"gated", nullptr, gated, nullptr, WORKER_TASK_MODE, 0};
    gwWorker *w = workerNew(&d, nullptr, nullptr);
    gateOpen = false;
    gateEntered = 0;
    ASSERT_EQ(workerStart(w), 0);
    for (int n : {1, 2, 3})
        ASSERT_EQ(workerPut(w, job(n)), 0);
    ASSERT_TRUE(tt::waitFor([] { return gateEntered == 1; }));
    // Immediate stop is requested from another thread while the worker is held at the gate. Puts
    // that land before the stop is seen are counted, and they stay queued too.
    std::thread stopper([w] { workerStop(w, 1); });
    /* probe until the stop request is seen: puts are refused from then on */
    int accepted = 0;
    ASSERT_TRUE(tt::waitFor([&] {
        Job *probe = job(100);
        if (workerPut(w, probe) == 0) {
            accepted++;
            return false;
        }
        memFreePtr(probe);
        return true;
    }));
    gateOpen = true;
    stopper.join();
    EXPECT_EQ(workerRunning(w), 0);
    EXPECT_EQ(workerTasksOutCount(w), 1);
    // Only the task already running finishes. The untouched tasks, plus any accepted probes, stay
    // queued for the next start.
    EXPECT_EQ(workerTasksInCount(w), 2 + accepted); /* kept for a later start */

    ASSERT_EQ(workerStart(w), 0);
    ASSERT_EQ(workerPut(w, job(4)), 0);
    // A normal stop runs every queued task first. Probe jobs carry n = 100 and are left out of the
    // results.
    EXPECT_EQ(workerStop(w, 0), 0); /* finishes everything queued */
    EXPECT_EQ(workerTasksInCount(w), 0);
    std::vector<int> results;
    while (Job *j = (Job *)workerGet(w)) {
        if (j->n != 100)
            results.push_back(j->result);
        memFreePtr(j);
    }
    EXPECT_EQ(results, (std::vector<int>{2, 4, 6, 8}));
    workerDestroy(w);
}

TEST_F(HostServices, WorkerWhoseStartFailsDoesNotRun)
{
    workerDescriptor d = {"broken", startFails, doubleIt, stopCount, WORKER_TASK_MODE, 0};
    gwWorker *w = workerNew(&d, nullptr, nullptr);
    stopCalls = 0;
    // When the start function fails, the worker does not run and its stop function is never
    // called.
    EXPECT_EQ(workerStart(w), -1);
    EXPECT_EQ(workerRunning(w), 0);
    EXPECT_EQ(stopCalls, 0);
    workerDestroy(w);
    workerDescriptor none = {"none", nullptr, nullptr, nullptr, WORKER_TASK_MODE, 0};
    // A descriptor without a task function, or with an unknown mode such as 7, is refused.
    EXPECT_EQ(workerNew(&none, nullptr, nullptr), nullptr);
    workerDescriptor mode = {"mode", nullptr, doubleIt, nullptr, 7, 0};
    EXPECT_EQ(workerNew(&mode, nullptr, nullptr), nullptr);
}

TEST_F(HostServices, PeriodicWorkerPipedIntoTaskWorker)
{
    // The producer runs periodically with period 2 and hands each filled slot to the consumer.
    workerDescriptor pd = {"producer", nullptr, produce, nullptr, WORKER_PERIODIC_MODE, 2};
    workerDescriptor td = {"consumer", nullptr, doubleIt, nullptr, WORKER_TASK_MODE, 0};
    gwWorker *producer = workerNew(&pd, nullptr, nullptr);
    gwWorker *consumer = workerNew(&td, nullptr, nullptr);
    EXPECT_EQ(workerPut(producer, job(1)), -1); /* periodic workers take no tasks */
    // A pipe only goes from the periodic worker to the task worker; the reverse, like a put on a
    // periodic worker, returns -1.
    EXPECT_EQ(workerPipe(consumer, producer), -1);
    ASSERT_EQ(workerPipe(producer, consumer), 0);
    ASSERT_EQ(workerStart(consumer), 0);
    produced = 0;
    ASSERT_EQ(workerStart(producer), 0);
    ASSERT_TRUE(tt::waitFor([&] { return workerTasksOutCount(consumer) >= 5; }));
    // The producer stops first so nothing new arrives while the consumer drains everything it was
    // handed.
    workerStop(producer, 0);
    workerStop(consumer, 0); /* drains what the producer handed over */
    EXPECT_EQ(workerTasksInCount(consumer), 0);
    EXPECT_EQ(workerTasksOutCount(producer), 0);
    int last = 0;
    while (Job *j = (Job *)workerGet(consumer)) {
        EXPECT_EQ(j->result, 2 * j->n);
        // Results arrive in production order, and empty periods produced nothing, so each n is odd
        // and larger than the last.
        EXPECT_EQ(j->n % 2, 1); /* empty periods produced nothing */
        EXPECT_GT(j->n, last);
        last = j->n;
        memFreePtr(j);
    }
    /* results left in queues are freed with the worker */
    workerDescriptor pd2 = pd;
    gwWorker *lone = workerNew(&pd2, nullptr, nullptr);
    ASSERT_EQ(workerStart(lone), 0);
    ASSERT_TRUE(tt::waitFor([&] { return workerTasksOutCount(lone) >= 2; }));
    // Results still queued are freed when the worker is destroyed. With all workers destroyed, the
    // count returns to 0.
    workerDestroy(lone);
    workerDestroy(producer);
    workerDestroy(consumer);
    EXPECT_EQ(workerCount(), 0);
}

} // namespace
