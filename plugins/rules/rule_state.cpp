/* Stateful and timed rule nodes: value windows, running totals, delayed and
 * pulsed outputs, the time-of-day schedule and the resampler. */
#include <json.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

#include "plugins/plugin.h"
#include "plugins/rules/rules.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/string.h"
#include "runtime/timer.h"

namespace {

// Short aliases for the log levels and module used in this file.
constexpr int W = GWLOG_WARNING;
constexpr int N = GWLOG_NOTICE;
constexpr int I = GWLOG_INFO;
constexpr int M = RULE_LOG_MODULE;

// Allocates raw storage of sizeof(T) with memAllocPtr. No constructor runs, so T must be a plain
// struct, and it is released with memFreePtr through freeState.
template <typename T> T *newState()
{
    return static_cast<T *>(memAllocPtr(sizeof(T)));
}

// The type must match the one that this node type's init stored in node->state.
template <typename T> T *stateOf(ruleNode *node)
{
    return static_cast<T *>(node->state);
}

// Clearing the pointer means a second teardown finds nullptr and frees nothing.
void freeState(ruleNode *node)
{
    if (node->state)
        memFreePtr(node->state);
    node->state = nullptr;
}

/* ---- Windows ------------------------------------------------------------ */

struct WindowKind {
    const char *init;      /* init function name in messages */
    const char *label;     /* type label in messages */
};

// Shared init for the window types. It reads "count" (default 10, also used when the field can't
// be read), rejects zero and negative counts, and stores a fifo of count doubles as the node
// state, which teardownWindow releases.
int initWindow(json_object *object, ruleNode *node, const WindowKind &kind)
{
    int count = 10;
    if (ruleGetIntValue(object, "count", &count, 10) != 0) {
        gwsyslog(W, M, "Count not defined for %s %s", kind.label, kind.init);
        count = 10;
    }
    if (count < 0) {
        gwsyslog(W, M, "Invalid negative count for %s %s", kind.label, kind.init);
        return -1;
    }
    if (count == 0) {
        gwsyslog(W, M, "Invalid zero count for %s %s", kind.label, kind.init);
        return -1;
    }
    gwFifo *fifo = fifoCreate(count, (int)sizeof(double));
    if (!fifo) {
        gwsyslog(W, M, "Could not create a window of %d values for %s %s", count, kind.label, kind.init);
        return -1;
    }
    node->state = fifo;
    return 0;
}

// Window state is a fifo from fifoCreate, so it is released with fifoDestroy rather than
// memFreePtr.
int teardownWindow(ruleNode *node)
{
    if (node->state)
        fifoDestroy(static_cast<gwFifo *>(node->state));
    node->state = nullptr;
    return 0;
}

gwFifo *windowOf(ruleNode *node)
{
    return static_cast<gwFifo *>(node->state);
}

// Reads entry i as a double, giving 0 when fifoGet returns null. memcpy avoids assuming the stored
// bytes are aligned for a double.
double windowAt(gwFifo *fifo, int i)
{
    double v = 0;
    if (void *p = fifoGet(fifo, i))
        memcpy(&v, p, sizeof v);
    return v;
}

bool checkInOut(ruleNode *node, const char *function)
{
    if (!node->output) {
        gwsyslog(W, M, "%s output is NULL\n", function);
        return false;
    }
    if (!node->input1) {
        gwsyslog(W, M, "%s input is NULL\n", function);
        return false;
    }
    return true;
}

// Parses the input1 tag text, so text strtod can't read, such as "abc", gives 0.
double strtodInput(ruleNode *node)
{
    return strtod(rules::tagValue(node->input1).c_str(), nullptr);
}

// When ruleGetFloatInputs fails the result is 0, which then enters the window like a real sample.
double floatInput(ruleNode *node)
{
    double v = 0;
    if (ruleGetFloatInputs(node, &v, nullptr) != 0)
        v = 0;
    return v;
}

// Per-type names, used only in init log messages.
const WindowKind kMinMax{"initMinMax", "MinMax"};
const WindowKind kStdDev{"initStdDev", "StdDev"};
const WindowKind kSum{"initSum", "Sum"};
const WindowKind kAverage{"initAverage", "average"};
const WindowKind kDelta{"initDelta", "Delta"};

int initMinMax(json_object *o, ruleNode *n) { return initWindow(o, n, kMinMax); }
int initStdDev(json_object *o, ruleNode *n) { return initWindow(o, n, kStdDev); }
int initSum(json_object *o, ruleNode *n) { return initWindow(o, n, kSum); }
int initAverage(json_object *o, ruleNode *n) { return initWindow(o, n, kAverage); }
int initDelta(json_object *o, ruleNode *n) { return initWindow(o, n, kDelta); }

// Adds the new input, then scans from entry 0: with entries 4, 9 and 2, max writes 9 and min
// writes 2.
int minMax(ruleNode *node, bool wantMax)
{
    if (!checkInOut(node, "minMax"))
        return -1;
    double v = strtodInput(node);
    gwFifo *fifo = windowOf(node);
    fifoAdd(fifo, &v);
    int count = fifoCount(fifo);
    double result = windowAt(fifo, 0);
    for (int i = 1; i < count; i++) {
        double x = windowAt(fifo, i);
        if (wantMax ? x > result : x < result)
            result = x;
    }
    return ruleSetFloatOutput(node, result);
}

int funcMin(ruleNode *node) { return minMax(node, false); }
int funcMax(ruleNode *node) { return minMax(node, true); }

// The result is the square root of the summed squared deviations from the window mean, not divided
// by the count: entries 1 and 3 have mean 2 and a sum of squares of 2, so about 1.414 is written.
// There is no input/output check here.
int funcStdDev(ruleNode *node)
{
    double v = floatInput(node);
    gwFifo *fifo = windowOf(node);
    fifoAdd(fifo, &v);
    int count = fifoCount(fifo);
    double mean = 0;
    for (int i = 0; i < count; i++)
        mean += windowAt(fifo, i);
    // The guard gives a mean of 0 if the window reports no entries.
    mean = count ? mean / count : 0;
    double squares = 0;
    for (int i = 0; i < count; i++) {
        double d = windowAt(fifo, i) - mean;
        squares += d * d;
    }
    double result = std::sqrt(squares);
    gwsyslog(N, M, "%s %s = %.2f\n", "funcStdDev", node->output, result);
    return ruleSetFloatOutput(node, result);
}

// Entries 1, 2 and 3 write 6. There is no input/output check here.
int funcSum(ruleNode *node)
{
    double v = floatInput(node);
    gwFifo *fifo = windowOf(node);
    fifoAdd(fifo, &v);
    double sum = 0;
    for (int i = 0, n = fifoCount(fifo); i < n; i++)
        sum += windowAt(fifo, i);
    gwsyslog(N, M, "%s %s = %.2f\n", "funcSum", node->output, sum);
    return ruleSetFloatOutput(node, sum);
}

// The mean of the window after the new value is added, so entries 2, 4 and 9 write 5.
int funcAverage(ruleNode *node)
{
    if (!checkInOut(node, "funcAverage"))
        return -1;
    double v = strtodInput(node);
    gwFifo *fifo = windowOf(node);
    fifoAdd(fifo, &v);
    int count = fifoCount(fifo);
    double sum = 0;
    for (int i = 0; i < count; i++)
        sum += windowAt(fifo, i);
    double mean = count ? sum / count : 0;
    gwsyslog(N, M, "%s %s = %f, count = %d", "funcAverage", node->output, mean, count);
    return ruleSetFloatOutput(node, mean);
}

// Last entry minus first entry after the add: entries 3, 5 and 8 write 5, and a single entry gives
// 0.
int funcDelta(ruleNode *node)
{
    double v = floatInput(node);
    gwFifo *fifo = windowOf(node);
    fifoAdd(fifo, &v);
    int count = fifoCount(fifo);
    double oldest = windowAt(fifo, 0);
    double newest = windowAt(fifo, count - 1);
    gwsyslog(N, M, "%s %s = %.2f == %.2f ?\n", "funcDelta", node->output, oldest, newest);
    return ruleSetFloatOutput(node, newest - oldest);
}

/* ---- Running totals ------------------------------------------------------- */

struct CounterState {
    // Sum of the input values added so far.
    double total;
    // Number of adds, used only in the log.
    int32_t count;
    // Control value from the previous call, used to detect changes.
    int32_t lastControl;
};

struct ResetAccumState {
    // Running sum since the last clear.
    double total;
    // Reset value from the previous call.
    int32_t lastReset;
};

struct AccumState {
    // Sum of the samples accepted in the current batch.
    double total;
    // Samples accepted in the current batch.
    int32_t count;
    // Batch size that triggers a write.
    int32_t target;
    // Minimum gap between accepted samples.
    int32_t intervalMs;
    timer watch; /* stopwatch, not on the timer list */
};

// Same as checkInOut, but input2 is also required.
bool checkTwoInputs(ruleNode *node, const char *function)
{
    if (!node->output) {
        gwsyslog(W, M, "%s output is NULL\n", function);
        return false;
    }
    if (!node->input1) {
        gwsyslog(W, M, "%s input1 is NULL\n", function);
        return false;
    }
    if (!node->input2) {
        gwsyslog(W, M, "%s input2 is NULL\n", function);
        return false;
    }
    return true;
}

// Two decimals, so 7.5 is written as "7.50".
void writeTotal(ruleNode *node, double total)
{
    char text[64];
    snprintf(text, sizeof text, "%.2f", total);
    ruleSetRequest(node->output, text);
}

// Reads a tag as a number and truncates it toward zero, so 3.7 gives 3 and -2.9 gives -2. Values
// outside the int range clamp to INT_MAX or INT_MIN, and NaN fails both comparisons and gives 0.
int truncatedInput(const char *tag)
{
    double v = strtod(rules::tagValue(tag).c_str(), nullptr);
    if (!(v > (double)INT_MIN && v < (double)INT_MAX))
        return v > 0 ? INT_MAX : (v < 0 ? INT_MIN : 0);
    return (int)v;
}

int initCounter(json_object *, ruleNode *node)
{
    node->state = newState<CounterState>();
    return 0;
}

// input1 is added only when the input2 control changes to a nonzero value: controls 0, 1, 1, 0, 2
// add on the second and fifth calls. Repeated values and drops to 0 write nothing, and each add
// writes the running total.
int funcCounter(ruleNode *node)
{
    if (!checkTwoInputs(node, "funcCounter"))
        return -1;
    auto *s = stateOf<CounterState>(node);
    int control = truncatedInput(node->input2);
    if (control == s->lastControl)
        return 0;
    s->lastControl = control;
    if (control == 0)
        return 0;
    s->total += strtodInput(node);
    s->count++;
    gwsyslog(N, M, "%s adding to result, count %d, total %.2f\n", "funcCounter", s->count, s->total);
    writeTotal(node, s->total);
    return 0;
}

int initResetAccum(json_object *, ruleNode *node)
{
    node->state = newState<ResetAccumState>();
    return 0;
}

// A change of the reset on input2 from 0 to nonzero clears the total, and every other call adds
// input1, including calls while the reset stays high. With input 5 and resets 0, 0, 1, 1, 0 the
// writes are 5.00, 10.00, 0.00, 5.00 and 10.00.
int funcResetAccum(ruleNode *node)
{
    if (!checkTwoInputs(node, "funcResetAccum"))
        return -1;
    auto *s = stateOf<ResetAccumState>(node);
    int reset = truncatedInput(node->input2);
    if (reset == 0 || s->lastReset != 0)
        s->total += strtodInput(node);
    else
        s->total = 0;
    s->lastReset = reset;
    gwsyslog(N, M, "%s adding to result, total %.2f\n", "funcResetAccum", s->total);
    writeTotal(node, s->total);
    return 0;
}

// Reads "milliseconds" (default 10000) and "count" (default 10), then starts the stopwatch, so the
// first sample is accepted only after one full interval.
int initAccum(json_object *object, ruleNode *node)
{
    auto *s = newState<AccumState>();
    int ms = 10000;
    if (ruleGetIntValue(object, "milliseconds", &ms, 10000) != 0) {
        gwsyslog(W, M, "Interval not defined for acumulator %s", "initAccum");
        ms = 10000;
    }
    int count = 10;
    if (ruleGetIntValue(object, "count", &count, 10) != 0) {
        gwsyslog(W, M, "Count not defined for acumulator %s", "initAccum");
        count = 10;
    }
    s->intervalMs = ms;
    s->target = count;
    timerReset(&s->watch);
    node->state = s;
    return 0;
}

// Accepts at most one sample per interval and ignores earlier calls. Each accepted sample adds
// input1, and after target samples the total is written and both total and count start again from
// zero. With 1000 ms and a count of 3, three samples at least a second apart produce one write of
// their sum.
int funcAccum(ruleNode *node)
{
    if (!checkInOut(node, "funcAccum"))
        return -1;
    auto *s = stateOf<AccumState>(node);
    int elapsed = timerElapsedMilliSec(&s->watch);
    gwsyslog(I, M, "%s %d elapsed since last\n", "funcAccum", elapsed);
    if (elapsed < s->intervalMs)
        return 0;
    // The stopwatch is reset before the add, so the next interval is measured from this accepted
    // sample.
    timerReset(&s->watch);
    s->total += strtodInput(node);
    s->count++;
    gwsyslog(I, M, "%s adding to result, count now %d\n", "funcAccum", s->count);
    if (s->count >= s->target) {
        gwsyslog(N, M, "%s count has been reached, setting output\n", "funcAccum");
        // The total is copied before it is zeroed, so the write carries the completed sum.
        double total = s->total;
        s->total = 0;
        s->count = 0;
        writeTotal(node, total);
    }
    return 0;
}

/* ---- Delay and one-shot ----------------------------------------------------- */

struct DelayState {
    // Whole seconds of the delay.
    int32_t sec;
    // Remaining microseconds of the delay.
    int32_t usec;
};

/* A write waiting for its one-shot timer. It is independent of the node, so
 * clearing the graph leaves it to fire. */
struct PendingWrite {
    // Timer name and map key; it is unique per node and type.
    std::string timerName;
    // Tag to write when the timer fires.
    std::string tag;
    // Text to write, captured when the timer was armed.
    std::string value;
    std::string message; /* "delay" or "oneshot" */
};

// The map is a function-local static created on first use, and each timer name maps to at most one
// record.
std::map<std::string, PendingWrite *> &pendingWrites()
{
    static std::map<std::string, PendingWrite *> pending;
    return pending;
}

// Drops the map entry only if it still points at this record, because a later armPending may have
// replaced it. It then writes the value and deletes the record; only "delay" writes are logged.
void firePending(void *arg)
{
    auto *p = static_cast<PendingWrite *>(arg);
    auto &pending = pendingWrites();
    auto it = pending.find(p->timerName);
    if (it != pending.end() && it->second == p)
        pending.erase(it);
    if (p->message == "delay")
        gwsyslog(N, M, "Delayed set value of %s to %s\n", p->tag.c_str(), p->value.c_str());
    ruleSetRequest(p->tag.c_str(), p->value.c_str());
    delete p;
}

// Starts a one-shot timer called name that writes value to tag after sec and usec. Only after the
// timer has started is the new record stored and any previous record under that name deleted. If
// the start fails, the new record is deleted and the map is left as it was.
void armPending(const std::string &name, const char *message, const char *tag, const char *value, int sec, int usec)
{
    auto *p = new PendingWrite{name, tag, value, message};
    auto &pending = pendingWrites();
    PendingWrite *old = nullptr;
    auto it = pending.find(name);
    if (it != pending.end())
        old = it->second;
    if (!timerCallback(name.c_str(), firePending, p, sec, usec)) {
        gwsyslog(GWLOG_ERR, M, "%s could not start timer %s\n", "armPending", name.c_str());
        delete p;
        return;
    }
    pending[name] = p;
    delete old;
}

// Shared by delay and oneshot: "interval" (default 10) in "interval-unit" (default second) becomes
// milliseconds. An unknown unit, a result of zero or less, or more seconds than an int holds fails
// the init. For example, 1500 ms splits into sec 1 and usec 500000.
int initDelayed(json_object *object, ruleNode *node)
{
    int interval = 10;
    if (ruleGetIntValue(object, "interval", &interval, 10) != 0) {
        gwsyslog(W, M, "'Interval' not defined for oneshot rule. Using default value: 10");
        interval = 10;
    }
    char *unit = nullptr;
    if (ruleGetStringValue(object, "interval-unit", &unit, "second") != 0) {
        gwsyslog(W, M, "'Interval unit' not defined for oneshot rule. Using default value: second");
        rules::setText(unit, "second");
    }
    int u = timerStringToPeriodUnit(unit);
    int64_t ms = u == TIMER_PERIOD_UNKNOWN ? -1 : timerPeriodUnitToMilliseconds(interval, u);
    if (ms <= 0 || ms / 1000 > INT_MAX) {
        gwsyslog(W, M, "Invalid rule oneshot interval: %d %s", interval, unit);
        rules::freeText(unit);
        return -1;
    }
    gwsyslog(N, M, "Init delay rule with %d %s interval", interval, unit);
    rules::freeText(unit);
    auto *s = newState<DelayState>();
    s->sec = (int32_t)(ms / 1000);
    s->usec = (int32_t)(ms % 1000) * 1000;
    node->state = s;
    return 0;
}

int teardownFree(ruleNode *node)
{
    freeState(node);
    return 0;
}

// Captures the input1 value now and writes it to the output after the delay. The timer name
// "rule-delay-<ix>" is per node, so each trigger rearms the same name.
int funcDelay(ruleNode *node)
{
    if (!checkInOut(node, "funcDelay"))
        return -1;
    auto *s = stateOf<DelayState>(node);
    std::string value = rules::tagValue(node->input1);
    gwsyslog(N, M, "%s delay set value %s from %s to %s\n", "funcDelay", value.c_str(), node->input1, node->output);
    armPending("rule-delay-" + std::to_string(node->ix), "delay", node->output, value.c_str(), s->sec, s->usec);
    return 0;
}

// Produces a pulse: a nonzero input is written to the output at once, and "0" is scheduled to
// follow after the interval. Inputs whose leading integer is 0, such as "0", "0.7" or "off", are
// ignored and leave any armed pulse running.
int funcOneShot(ruleNode *node)
{
    if (!checkInOut(node, "funcOneShot"))
        return -1;
    auto *s = stateOf<DelayState>(node);
    std::string value = rules::tagValue(node->input1);
    if (strtol(value.c_str(), nullptr, 10) == 0)
        return 0;
    gwsyslog(N, M, "%s one shot set value %s from %s to %s\n", "funcOneShot", value.c_str(), node->input1,
             node->output);
    // The reset is armed before the immediate write, so it is already pending when the value is
    // set.
    armPending("rule-oneshot-" + std::to_string(node->ix), "oneshot", node->output, "0", s->sec, s->usec);
    ruleSetRequest(node->output, value.c_str());
    return 0;
}

/* ---- Schedule -------------------------------------------------------------- */

struct ScheduleState {
    // Start of the active window; compared with seconds since local midnight.
    int32_t from;
    // End of the window, exclusive.
    int32_t to;
    // Enabled weekdays, with bit 0 for Sunday.
    int32_t dayMask;
    int32_t timerName; /* string handle */
    // Handle of the timer that drives scheduleTick.
    rules::NodeTimer *tick;
};

// Reads a time field as text (def when it is missing), converts it with ruleGetNumericInput and
// truncates it to int32; a parse failure fails the init. The number is later compared with seconds
// since local midnight.
bool readTimeOfDay(json_object *object, const char *field, const char *def, const char *message, int32_t *out)
{
    char *text = nullptr;
    if (ruleGetStringValue(object, field, &text, def) != 0) {
        gwsyslog(W, M, "%s", message);
        rules::setText(text, def);
    }
    double v = 0;
    if (ruleGetNumericInput(text, &v) != 0) {
        gwsyslog(W, M, "Failed to parse value %s - rule init failed", text);
        rules::freeText(text);
        return false;
    }
    rules::freeText(text);
    *out = (int32_t)v;
    return true;
}

// Runs from the node timer. It computes the seconds since local midnight and the weekday bit, then
// writes "1" when from <= now < to and that day is enabled, otherwise "0", on every tick, even
// when the value is unchanged.
void scheduleTick(ruleNode *node)
{
    auto *s = stateOf<ScheduleState>(node);
    if (!node->output) {
        gwsyslog(W, M, "Schedule rule's output is NULL");
        return;
    }
    long sec = 0, usec = 0;
    rules::nowRealTime(&sec, &usec);
    time_t now = (time_t)sec;
    struct tm local;
    localtime_r(&now, &local);
    int secondsOfDay = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
    // tm_wday counts from Sunday as 0, which matches the bit order of days in initSchedule.
    int dayBit = 1 << local.tm_wday;
    gwsyslog(I, M, "Schedule rule: from=%d, to=%d, now=%d, day-mask=%d, day=%d", s->from, s->to, secondsOfDay,
             s->dayMask, dayBit);
    // With from 28800, to 64800 and mask 34, Monday at 12:00 (43200) gives 1. Tuesday, or Monday
    // at 18:00 (64800, and to is exclusive), gives 0.
    int on = (s->from <= secondsOfDay && secondsOfDay < s->to && (s->dayMask & dayBit)) ? 1 : 0;
    gwsyslog(I, M, "Schedule rule: output=%d", on);
    ruleSetRequest(node->output, on ? "1" : "0");
}

// This type has no run function; only its timer drives it.
int initSchedule(json_object *object, ruleNode *node)
{
    static const char *const days[7] = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday",
                                        "saturday"};
    int32_t from = 0, to = 0;
    if (!readTimeOfDay(object, "from", "00:00", "'From' not defined for schedule rule. Using default value: 00:00",
                       &from))
        return -1;
    if (!readTimeOfDay(object, "to", "24:00", "'To' not defined for schedule rule. Using default value: 24:00", &to))
        return -1;
    int32_t mask = 0;
    // Bit d follows days[d], so monday and friday set bits 1 and 5 and the mask is 34.
    for (int d = 0; d < 7; d++) {
        int v = 0;
        if (ruleGetBooleanValue(object, days[d], &v, 0) != 0) {
            gwsyslog(W, M, "'%s' not defined for schedule rule. Using default value: 0", days[d]);
            v = 0;
        }
        gwsyslog(I, M, "Value of %s is %d", days[d], v);
        if (v)
            mask |= 1 << d;
    }
    auto *s = newState<ScheduleState>();
    s->from = from;
    s->to = to;
    s->dayMask = mask;
    s->timerName = stringAlloc(32);
    stringPrintf(s->timerName, "rule-schedule-%d", node->ix);
    // The state must be in place before the timer starts, because scheduleTick reads it.
    node->state = s;
    s->tick = rules::startNodeTimer(stringText(s->timerName), node, scheduleTick, 2, 0, false);
    // On failure the name handle and the state are released and node->state is cleared.
    if (!s->tick) {
        stringFree(s->timerName);
        freeState(node);
        return -1;
    }
    return 0;
}

// The timer is stopped before the state its tick reads is freed.
int teardownTimed(ruleNode *node, rules::NodeTimer *tick, int32_t nameHandle)
{
    rules::stopNodeTimer(tick);
    stringFree(nameHandle);
    freeState(node);
    return 0;
}

int teardownSchedule(ruleNode *node)
{
    return teardownTimed(node, stateOf<ScheduleState>(node)->tick, stateOf<ScheduleState>(node)->timerName);
}

/* ---- Resample -------------------------------------------------------------- */

struct ResampleState {
    // Handle of the text naming the timer.
    int32_t timerName; /* string handle */
    // Input runs counted since the last tick.
    int32_t changes;
    rules::NodeTimer *tick;
};

// Writes the current input1 value only if funcResample ran since the last tick, then clears the
// count. Many changes within one interval give one write of the latest value, and no change gives
// no write.
void resampleTick(ruleNode *node)
{
    auto *s = stateOf<ResampleState>(node);
    if (!node->output) {
        gwsyslog(W, M, "Resample rule's output is NULL");
        return;
    }
    if (!node->input1) {
        gwsyslog(W, M, "Resample rule's input1 is NULL");
        return;
    }
    bool changed = s->changes > 0;
    s->changes = 0;
    if (changed)
        ruleSetRequest(node->output, rules::tagValue(node->input1).c_str());
}

// Interval parsing matches initDelayed, but here the timer repeats every interval.
int initResample(json_object *object, ruleNode *node)
{
    int interval = 10;
    if (ruleGetIntValue(object, "interval", &interval, 10) != 0) {
        gwsyslog(W, M, "Interval not defined for store rule. Using default value: 10");
        interval = 10;
    }
    char *unit = nullptr;
    if (ruleGetStringValue(object, "interval-unit", &unit, "second") != 0) {
        gwsyslog(W, M, "Interval unit not defined for store rule. Using default value: second");
        rules::setText(unit, "second");
    }
    int u = timerStringToPeriodUnit(unit);
    int64_t ms = u == TIMER_PERIOD_UNKNOWN ? -1 : timerPeriodUnitToMilliseconds(interval, u);
    if (ms <= 0 || ms / 1000 > INT_MAX) {
        gwsyslog(W, M, "Invalid rule resample interval: %d %s", interval, unit);
        rules::freeText(unit);
        return -1;
    }
    rules::freeText(unit);
    auto *s = newState<ResampleState>();
    s->timerName = stringAlloc(32);
    stringPrintf(s->timerName, "rule-resample-%d", node->ix);
    node->state = s;
    s->tick = rules::startNodeTimer(stringText(s->timerName), node, resampleTick, (int)(ms / 1000),
                                    (int)(ms % 1000) * 1000, true);
    if (!s->tick) {
        stringFree(s->timerName);
        freeState(node);
        return -1;
    }
    return 0;
}

// An input change is only counted here; resampleTick does the writing.
int funcResample(ruleNode *node)
{
    stateOf<ResampleState>(node)->changes++;
    return 0;
}

int teardownResample(ruleNode *node)
{
    return teardownTimed(node, stateOf<ResampleState>(node)->tick, stateOf<ResampleState>(node)->timerName);
}

} // namespace

namespace rules {
// Stops each pending delay or one-shot timer by name, deletes its record and empties the map.
void stopPendingTimers(void)
{
    auto &pending = pendingWrites();
    for (auto &entry : pending) {
        timerStopByName(entry.first.c_str());
        delete entry.second;
    }
    pending.clear();
}
} // namespace rules

extern "C" {

// Window types release their fifo, other stateful types free their struct, and schedule and
// resample also stop their timer.
int ruleMinCreate(void) { return ruleInsert("min", initMinMax, funcMin, teardownWindow); }
int ruleMaxCreate(void) { return ruleInsert("max", initMinMax, funcMax, teardownWindow); }
int ruleStdDevCreate(void) { return ruleInsert("stddev", initStdDev, funcStdDev, teardownWindow); }
int ruleSumCreate(void) { return ruleInsert("sum", initSum, funcSum, teardownWindow); }
int ruleAverageCreate(void) { return ruleInsert("average", initAverage, funcAverage, teardownWindow); }
int ruleDeltaCreate(void) { return ruleInsert("delta", initDelta, funcDelta, teardownWindow); }
int ruleCounterCreate(void) { return ruleInsert("counter", initCounter, funcCounter, teardownFree); }
int ruleResetAccumCreate(void) { return ruleInsert("reset-accum", initResetAccum, funcResetAccum, teardownFree); }
int ruleAccumCreate(void) { return ruleInsert("accum", initAccum, funcAccum, teardownFree); }
int ruleDelayCreate(void) { return ruleInsert("delay", initDelayed, funcDelay, teardownFree); }
int ruleOneShotCreate(void) { return ruleInsert("oneshot", initDelayed, funcOneShot, teardownFree); }
int ruleScheduleCreate(void) { return ruleInsert("schedule", initSchedule, nullptr, teardownSchedule); }
int ruleResampleCreate(void) { return ruleInsert("resample", initResample, funcResample, teardownResample); }

} // extern "C"
