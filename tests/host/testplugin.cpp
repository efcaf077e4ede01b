/* A plug-in for the host tests. Built twice: "hosttest" exports
 * hostTestValue(); "hosttestcaller" (HOSTTEST_CALLER) calls it by name, so it
 * loads only after hosttest.
 *
 * Parameters: pollInterval (step interval, us), name (shown in the shutdown
 * marker), marker (file to which moduleShutdown appends "<name> shutdown").
 *
 * Script functions (prefix ht, or htc for the caller variant):
 *   htWork(n)          blocks on a task worker; resumes with 2n, or -1 for n < 0
 *   htSampleStart(ms)  periodic sampler piped into a task worker
 *   htSampleStop()     stops both; returns the number of samples processed
 *   htSamples()        samples processed so far (drained by moduleStep)
 *   htSteps()          moduleStep calls so far
 *   htTrap(tag)        trap copying every write of tag to tag.."_copy"
 *   htTrapCount()      trap calls so far
 *   htSensor(tag, v)   sensorSet (nil v marks failed)
 *   htFifo(cap, ...)   adds the numbers to a FIFO, returns "a;b;c" oldest first
 *   htParams(text)     decodes a csv text and re-encodes it
 *   htcValue()         hostTestValue() through the other plug-in */
#include <stdio.h>
#include <string.h>

#include <string>

#include "plugins/plugin.h"

#ifdef HOSTTEST_CALLER
extern "C" int hostTestValue(void);
#define PREFIX "htc"
#else
extern "C" PLUGIN_EXPORT int hostTestValue(void) { return 4242; }
#define PREFIX "ht"
#endif

namespace {

struct Task {
    workerTask head;
    char event[64];
    int n;
    int result;
};

struct Sample {
    workerTask head;
    int value;
};

int pollInterval = 0;
char name[64] = "hosttest";
char marker[1024] = "";
int steps = 0;
int trapCalls = 0;
int samples = 0;
runtimeProfile *doneCallback = nullptr;
gwWorker *taskWorker = nullptr;
gwWorker *sampler = nullptr;
gwWorker *processor = nullptr;
int sampleCounter = 0;

int workDouble(void *, void **slot)
{
    Task *t = (Task *)*slot;
    if (t->n < 0) {
        t->result = -1;
        return -1;
    }
    t->result = t->n * 2;
    return 0;
}

int taskDone(void *)
{
    int n = 0;
    while (workerTasksOutCount(taskWorker) > 0) {
        Task *t = (Task *)workerGet(taskWorker);
        if (!t)
            break;
        int result = t->result;
        eventPost(t->event, &result, 0);
        memFreePtr(t);
        n++;
    }
    return n;
}

int sample(void *, void **slot)
{
    Sample *s = (Sample *)memAllocPtr(sizeof(Sample));
    s->value = ++sampleCounter;
    *slot = s;
    return 0;
}

int process(void *, void **slot)
{
    Sample *s = (Sample *)*slot;
    s->value *= 10;
    return 0;
}

void drainSamples()
{
    if (!processor)
        return;
    while (void *p = workerGet(processor)) {
        samples++;
        memFreePtr(p);
    }
}

int htWork(lua_State *L)
{
    int n = (int)luaL_checkinteger(L, 1);
    if (!contextGetCurrent())
        return luaL_error(L, "htWork: not in a script context");
    Task *t = (Task *)memAllocPtr(sizeof(Task));
    snprintf(t->event, sizeof t->event, "%s", eventCreateUnique());
    t->n = n;
    eventBlock(t->event, EVENT_BLOCK_NAMED, EVENT_RESULT_INTEGER);
    if (workerPut(taskWorker, t) != 0) {
        memFreePtr(t);
        return luaL_error(L, "htWork: worker refused the task");
    }
    return lua_yieldk(L, 1, 0, 0);
}

void stopSampling()
{
    if (sampler) {
        workerStop(sampler, 1);
        workerDestroy(sampler);
        sampler = nullptr;
    }
    if (processor) {
        workerStop(processor, 0);
        drainSamples();
        workerDestroy(processor);
        processor = nullptr;
    }
}

int htSampleStart(lua_State *L)
{
    int period = (int)luaL_checkinteger(L, 1);
    stopSampling();
    workerDescriptor s = {"hosttest sampler", nullptr, sample, nullptr, WORKER_PERIODIC_MODE, period};
    workerDescriptor p = {"hosttest processor", nullptr, process, nullptr, WORKER_TASK_MODE, 0};
    sampler = workerNew(&s, nullptr, nullptr);
    processor = workerNew(&p, nullptr, nullptr);
    bool ok = sampler && processor && workerPipe(sampler, processor) == 0 && workerStart(processor) == 0 &&
              workerStart(sampler) == 0;
    lua_pushboolean(L, ok);
    return 1;
}

int htSampleStop(lua_State *L)
{
    stopSampling();
    lua_pushinteger(L, samples);
    return 1;
}

int htSamples(lua_State *L)
{
    lua_pushinteger(L, samples);
    return 1;
}

int htSteps(lua_State *L)
{
    lua_pushinteger(L, steps);
    return 1;
}

int copyTrap(const char *tag, void *)
{
    trapCalls++;
    std::string copy = std::string(tag) + "_copy";
    rtdbSetRequest(copy.c_str(), rtdbGetRequest(tag), 0);
    return 0;
}

int htTrap(lua_State *L)
{
    lua_pushinteger(L, rtdbTrapSet(luaL_checkstring(L, 1), copyTrap, nullptr));
    return 1;
}

int htTrapCount(lua_State *L)
{
    lua_pushinteger(L, trapCalls);
    return 1;
}

int htSensor(lua_State *L)
{
    const char *tag = luaL_checkstring(L, 1);
    const char *value = lua_isnoneornil(L, 2) ? nullptr : luaL_checkstring(L, 2);
    lua_pushboolean(L, sensorSet(tag, value, nullptr) == 0);
    return 1;
}

int htFifo(lua_State *L)
{
    int cap = (int)luaL_checkinteger(L, 1);
    gwFifo *f = fifoCreate(cap, sizeof(double));
    if (!f) {
        lua_pushnil(L);
        return 1;
    }
    for (int i = 2; i <= lua_gettop(L); i++) {
        double d = luaL_checknumber(L, i);
        fifoAdd(f, &d);
    }
    std::string out;
    for (int i = 0; i < fifoCount(f); i++) {
        char buf[32];
        snprintf(buf, sizeof buf, "%s%g", i ? ";" : "", *(double *)fifoGet(f, i));
        out += buf;
    }
    fifoDestroy(f);
    lua_pushstring(L, out.c_str());
    return 1;
}

int htParams(lua_State *L)
{
    const char *text = luaL_checkstring(L, 1);
    listHeader list;
    listInit(&list);
    if (paramDecodeHeader(&list, text) != 0) {
        paramListClear(&list);
        lua_pushnil(L);
        return 1;
    }
    int s = stringAlloc(64);
    paramEncode(&list, s, "csv");
    lua_pushstring(L, stringText(s));
    stringFree(s);
    paramListClear(&list);
    return 1;
}

#ifdef HOSTTEST_CALLER
int htcValue(lua_State *L)
{
    lua_pushinteger(L, hostTestValue());
    return 1;
}
#endif

void reg(lua_State *L, const char *fn, lua_CFunction f)
{
    std::string n = std::string(PREFIX) + fn;
    lua_pushcclosure(L, f, 0);
    lua_setglobal(L, n.c_str());
}

} // namespace

int moduleInit(lua_State *L, const char *params)
{
    paramGetNumber(params, "pollInterval", &pollInterval);
    char buf[sizeof name];
    if (paramGetString(params, "name", buf, sizeof buf) == 0 && buf[0])
        memcpy(name, buf, sizeof name);
    paramGetString(params, "marker", marker, sizeof marker);

    doneCallback = runtimeNewCallback(name, taskDone, nullptr);
    workerDescriptor d = {"hosttest worker", nullptr, workDouble, nullptr, WORKER_TASK_MODE, 0};
    taskWorker = workerNew(&d, doneCallback, nullptr);
    if (workerStart(taskWorker) != 0) {
        gwsyslog(GWLOG_ERR, GWLOG_MODULE_APP, "%s: failed to start worker\n", name);
        return 0;
    }
    reg(L, "Work", htWork);
    reg(L, "SampleStart", htSampleStart);
    reg(L, "SampleStop", htSampleStop);
    reg(L, "Samples", htSamples);
    reg(L, "Steps", htSteps);
    reg(L, "Trap", htTrap);
    reg(L, "TrapCount", htTrapCount);
    reg(L, "Sensor", htSensor);
    reg(L, "Fifo", htFifo);
    reg(L, "Params", htParams);
#ifdef HOSTTEST_CALLER
    reg(L, "Value", htcValue);
#endif
    return 0;
}

int moduleStep(void)
{
    steps++;
    drainSamples();
    return 0;
}

int moduleStepInterval(void) { return pollInterval; }

int moduleShutdown(void)
{
    stopSampling();
    if (taskWorker) {
        workerDestroy(taskWorker);
        taskWorker = nullptr;
    }
    if (doneCallback) {
        runtimeDeleteCallback(doneCallback);
        doneCallback = nullptr;
    }
    if (marker[0]) {
        FILE *f = fopen(marker, "a");
        if (f) {
            fprintf(f, "%s shutdown\n", name);
            fclose(f);
        }
    }
    return 0;
}
