/* Rule nodes that reach outside the graph: time-series stores and queries,
 * alarms, lookup maps, Lua chunks and remote devices. */
#include <json.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "chronodb/chronodb.h"
#include "plugins/plugin.h"
#include "plugins/rules/rules.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/path.h"
#include "runtime/string.h"
#include "runtime/timer.h"

namespace {

// Short aliases for the log levels and module used in this file.
constexpr int E = GWLOG_ERR;
constexpr int W = GWLOG_WARNING;
constexpr int N = GWLOG_NOTICE;
constexpr int I = GWLOG_INFO;
constexpr int M = RULE_LOG_MODULE;

// Every alarm node writes its record to this tag.
const char *const kAlarmTag = "_alarm";
// Remote sensor subscriptions are written here.
const char *const kSubscribeTag = "rules.remote.subscribe";
// Remote actuator requests are written here.
const char *const kPublishTag = "rules.remote.publish";

template <typename T> T *stateOf(ruleNode *node)
{
    return static_cast<T *>(node->state);
}

/* Reads an integer field, logging the message and keeping def when it is
 * missing or unreadable. */
int intField(json_object *object, const char *name, int def, const char *message)
{
    int v = def;
    if (ruleGetIntValue(object, name, &v, def) != 0) {
        gwsyslog(W, M, "%s", message);
        v = def;
    }
    return v;
}

/* Reads a text field the same way; the result is released with freeText. */
char *textField(json_object *object, const char *name, const char *def, const char *message)
{
    char *v = nullptr;
    if (ruleGetStringValue(object, name, &v, def) != 0) {
        gwsyslog(W, M, "%s", message);
        rules::setText(v, def);
    }
    return v;
}

/* count in unit as milliseconds; -1 for an unknown unit. */
int64_t toMilliseconds(int count, const char *unit)
{
    // 10 "second" gives 10000.
    int u = timerStringToPeriodUnit(unit);
    if (u == TIMER_PERIOD_UNKNOWN)
        return -1;
    return timerPeriodUnitToMilliseconds(count, u);
}

/* Store names become one directory under the store base. */
bool storeNameUsable(const char *name, const char *kind)
{
    // storePath uses the name as a single path component, so names that chronodbValidName refuses
    // are rejected first.
    if (!chronodbValidName(name)) {
        gwsyslog(W, M, "Invalid %s database name '%s': must be one directory name (not empty, '.', '..' or "
                       "containing '/')",
                 kind, name);
        return false;
    }
    return true;
}

std::string storePath(const char *name)
{
    // For example, "plant" becomes the pathFixed form of "/var/chronodb" followed by "/plant".
    return std::string(pathFixed("/var/chronodb")) + "/" + name;
}

/* ---- sampleDB-out ----------------------------------------------------------- */

struct StoreState {
    // Store name, owned by the state and released in teardownStore.
    char *name;
    // Handle from chronodbOpenLast, used for every store call.
    int handle;
};

// The interval, duration and max-duration settings are checked and used only when the database
// doesn't exist yet. An existing database is opened as it is, whatever those fields now say.
int initStore(json_object *object, ruleNode *node)
{
    char *name = nullptr;
    if (ruleGetStringValue(object, "name", &name, nullptr) != 0) {
        gwsyslog(W, M, "Database name not defined for store rule");
        rules::freeText(name);
        return -1;
    }
    if (!storeNameUsable(name, "store rule")) {
        rules::freeText(name);
        return -1;
    }
    int interval = intField(object, "interval", 10, "Interval not defined for store rule. Using default value: 10");
    char *intervalUnit = textField(object, "interval-unit", "second",
                                   "Interval unit not defined for store rule. Using default value: second");
    int duration = intField(object, "duration", 1, "Duration not defined for store rule. Using default value: 1");
    char *durationUnit = textField(object, "duration-unit", "hour",
                                   "Duration unit not defined for store rule. Using default value: hour");
    int maxDuration =
        intField(object, "max-duration", 1, "Max duration not defined for store rule. Using default value: 1");
    std::string path = storePath(name);
    int result = 0;
    if (!chronodbExists(path.c_str())) {
        gwsyslog(N, M, "chronodb database for %s not found. Creating new one.", path.c_str());
        int64_t intervalMs = toMilliseconds(interval, intervalUnit);
        int64_t durationMs = toMilliseconds(duration, durationUnit);
        if (intervalMs <= 0) {
            gwsyslog(W, M, "Invalid rule store interval: %d %s", interval, intervalUnit);
            result = -1;
        } else if (durationMs <= 0) {
            gwsyslog(W, M, "Invalid rule store duration: %d %s", duration, durationUnit);
            result = -1;
        } else if (durationMs < intervalMs) {
            gwsyslog(W, M, "Rule store's duration must be greater or equal than its interval");
            result = -1;
        } else if (durationMs / intervalMs > UINT32_MAX || maxDuration < 0) {
            gwsyslog(W, M, "Could not create chronodb database for node %s", node->id);
            result = -1;
        } else {
            long sec = 0, usec = 0;
            rules::nowRealTime(&sec, &usec);
            // The slot count is duration over interval, so 1 hour at 10 seconds gives 360 slots;
            // the database start time is the current real time.
            if (chronodbCreatex(path.c_str(), 8, (uint32_t)(durationMs / intervalMs), CHRONODB_TYPE_DOUBLE,
                                (time_t)sec, (uint32_t)timerStringToPeriodUnit(durationUnit), (uint32_t)duration,
                                (uint32_t)maxDuration) < 0) {
                gwsyslog(W, M, "Could not create chronodb database for node %s", node->id);
                result = -1;
            }
        }
    }
    // The unit texts are released on both the success and failure paths.
    rules::freeText(intervalUnit);
    rules::freeText(durationUnit);
    if (result != 0) {
        rules::freeText(name);
        return -1;
    }
    gwsyslog(N, M, "Opening chronodb database for %s", path.c_str());
    // This runs for a new database and an existing one alike.
    int handle = chronodbOpenLast(path.c_str());
    if (handle < 0) {
        gwsyslog(W, M, "Could not open chronodb database for node %s", node->id);
        rules::freeText(name);
        return -1;
    }
    auto *s = static_cast<StoreState *>(memAllocPtr(sizeof(StoreState)));
    s->name = name;
    s->handle = handle;
    node->state = s;
    return 0;
}

// Stores input1 as a double stamped with the current real time. An input that can't be read
// returns -1 and stores nothing.
int funcStore(ruleNode *node)
{
    auto *s = stateOf<StoreState>(node);
    if (!node->input1) {
        gwsyslog(W, M, "Store rule's input1 is NULL");
        return -1;
    }
    double value = 0;
    if (ruleGetFloatInputs(node, &value, nullptr) != 0) {
        gwsyslog(W, M, "Couldn't get input1 from store rule %s", node->id);
        return -1;
    }
    long sec = 0, usec = 0;
    rules::nowRealTime(&sec, &usec);
    // Seconds and microseconds are truncated to uint32.
    if (chronodbStore(s->handle, (uint32_t)sec, (uint32_t)usec, 0, &value, 0, 0) != 0) {
        gwsyslog(W, M, "Failed storing in chronodb for node");
        return -1;
    }
    return 0;
}

int teardownStore(ruleNode *node)
{
    auto *s = stateOf<StoreState>(node);
    // A null state means init failed or teardown already ran, so nothing is done.
    if (!s)
        return 0;
    gwsyslog(N, M, "Closing chronodb database for %s", s->name);
    chronodbClose(s->handle);
    rules::freeText(s->name);
    memFreePtr(s);
    node->state = nullptr;
    return 0;
}

/* ---- sampleDB-in and sampleDB-since ----------------------------------------- */

struct QueryState {
    // The node's "name" field, owned here and used as the timer name.
    char *timerName;
    // Full database path from storePath, owned here.
    char *path;
    rules::NodeTimer *tick;
    // Aggregate function code from chronodbStrToFunction.
    int32_t function;
    int32_t from; /* seconds before now (sampleDB-in) */
    // Seconds before now at which the range ends.
    int32_t to;
    int32_t since; /* period unit (sampleDB-since) */
};

/* Writes the first "val" of an export to the output; nothing without one. */
void writeQueryResult(ruleNode *node, const char *json)
{
    // Finds the first "val": key by plain text search and copies its raw text up to the next ','
    // or '}', so {"val":12.5} writes "12.5". A string value would keep its quotes.
    const char *val = strstr(json, "\"val\":");
    if (!val)
        return;
    val += strlen("\"val\":");
    size_t n = strcspn(val, ",}");
    std::string text(val, n);
    ruleSetRequest(node->output, text.c_str());
}

// Queries the range [now - from, now - to]; with from 900 and to 0 that is the last 15 minutes,
// aggregated by function.
void queryTick(ruleNode *node)
{
    auto *s = stateOf<QueryState>(node);
    if (!node->output) {
        gwsyslog(W, M, "Query rule's output is NULL");
        return;
    }
    long now = 0, usec = 0;
    rules::nowRealTime(&now, &usec);
    uint32_t start = (uint32_t)(now - s->from);
    uint32_t end = (uint32_t)(now - s->to);
    gwsyslog(N, M, "Query rule: path=%s, start=%u, end=%u, function=%d", s->path, start, end, s->function);
    char *json = nullptr;
    // The output is written only when the export succeeds and returns text.
    if (chronodbExportJsonRange(s->path, start, end, 1, 0, s->function, &json, nullptr) == 0 && json) {
        gwsyslog(N, M, "Query rule: json=%s", json);
        writeQueryResult(node, json);
    }
    free(json);
}

// Queries from the period boundary that timerStartOfNextPeriod gives for now, up to now.
void querySinceTick(ruleNode *node)
{
    auto *s = stateOf<QueryState>(node);
    if (!node->output) {
        gwsyslog(W, M, "QuerySince rule's output is NULL");
        return;
    }
    long now = 0, usec = 0;
    rules::nowRealTime(&now, &usec);
    time_t start = timerStartOfNextPeriod(s->since, 0, (time_t)now);
    // At an exact boundary the range would be empty, so start is moved with offset -1 from that
    // boundary.
    if (start == (time_t)now)
        start = timerStartOfNextPeriod(s->since, -1, start);
    gwsyslog(N, M, "QuerySince rule: path=%s, start=%d, end=%d, function=%d", s->path, (int)start, (int)now,
             s->function);
    char *json = nullptr;
    if (chronodbExportJsonRange(s->path, (uint32_t)start, (uint32_t)now, 1, 0, s->function, &json, nullptr) == 0 &&
        json) {
        gwsyslog(N, M, "QuerySince rule: json=%s", json);
        writeQueryResult(node, json);
    }
    free(json);
}

void freeQuery(QueryState *s)
{
    rules::freeText(s->timerName);
    rules::freeText(s->path);
    memFreePtr(s);
}

/* The fields both query types share; NULL on failure. */
QueryState *initQueryCommon(json_object *object, int64_t *intervalMs)
{
    // The node's "name" field becomes the timer name, and the state keeps that text.
    char *name = nullptr;
    if (ruleGetStringValue(object, "name", &name, nullptr) != 0) {
        gwsyslog(W, M, "Rule name not defined for query rule");
        rules::freeText(name);
        return nullptr;
    }
    char *dbName = nullptr;
    if (ruleGetStringValue(object, "db-name", &dbName, nullptr) != 0) {
        gwsyslog(W, M, "Database name not defined for query rule");
        rules::freeText(name);
        rules::freeText(dbName);
        return nullptr;
    }
    if (!storeNameUsable(dbName, "query rule")) {
        rules::freeText(name);
        rules::freeText(dbName);
        return nullptr;
    }
    int interval =
        intField(object, "interval", 10, "'Interval' not defined for query rule. Using default value: 10");
    char *unit = textField(object, "interval-unit", "second",
                           "'Interval unit' not defined for query rule. Using default value: second");
    char *function =
        textField(object, "function", "avg", "'Function' not defined for query rule. Using default value: avg");
    *intervalMs = toMilliseconds(interval, unit);
    // The interval must be positive, and its seconds must fit the int that the timer split uses.
    bool ok = *intervalMs > 0 && *intervalMs / 1000 <= INT_MAX;
    if (!ok)
        gwsyslog(W, M, "Invalid rule query interval: %d %s", interval, unit);
    // The function is parsed before its text is freed.
    int fn = chronodbStrToFunction(function);
    rules::freeText(unit);
    rules::freeText(function);
    if (!ok) {
        rules::freeText(name);
        rules::freeText(dbName);
        return nullptr;
    }
    // From here the caller owns s and must free it with freeQuery on failure. The range fields are
    // filled by the caller.
    auto *s = static_cast<QueryState *>(memAllocPtr(sizeof(QueryState)));
    s->timerName = name;
    s->path = rules::dupText(storePath(dbName).c_str());
    // An unknown function name falls back to the average.
    s->function = fn == CHRONODB_FUNC_INVALID ? CHRONODB_FUNC_AVERAGE : fn;
    rules::freeText(dbName);
    return s;
}

// The state is set before the timer starts because the tick reads it. On failure it is freed and
// node->state is cleared, so teardownQuery finds nullptr.
int startQueryTimer(ruleNode *node, QueryState *s, int64_t ms, void (*tick)(ruleNode *))
{
    node->state = s;
    s->tick = rules::startNodeTimer(s->timerName, node, tick, (int)(ms / 1000), (int)(ms % 1000) * 1000, true);
    if (!s->tick) {
        freeQuery(s);
        node->state = nullptr;
        return -1;
    }
    return 0;
}

// Defaults are "from" 15 minutes and "to" 0 seconds; from must be at least as far back as to.
int initQuery(json_object *object, ruleNode *node)
{
    int64_t intervalMs = 0;
    QueryState *s = initQueryCommon(object, &intervalMs);
    if (!s)
        return -1;
    int from = intField(object, "from", 15, "'From' not defined for query rule. Using default value: 15");
    char *fromUnit = textField(object, "from-unit", "minute",
                               "'From unint' not defined for query rule. Using default value: minute");
    int to = intField(object, "to", 0, "'To' not defined for query rule. Using default value: 0");
    char *toUnit =
        textField(object, "to-unit", "second", "'To unit' not defined for query rule. Using default value: second");
    int64_t fromMs = toMilliseconds(from, fromUnit);
    int64_t toMs = toMilliseconds(to, toUnit);
    int result = 0;
    // Units are checked here because an unknown unit gives -1 from toMilliseconds, which could
    // otherwise pass the comparison below.
    if (timerStringToPeriodUnit(fromUnit) == TIMER_PERIOD_UNKNOWN) {
        gwsyslog(W, M, "Invalid rule query 'from' unit: %d %s", from, fromUnit);
        result = -1;
    } else if (timerStringToPeriodUnit(toUnit) == TIMER_PERIOD_UNKNOWN) {
        gwsyslog(W, M, "Invalid rule query 'to' unit: %d %s", to, toUnit);
        result = -1;
    } else if (fromMs < toMs) {
        gwsyslog(W, M, "'to' must be less than 'from' for query rule");
        result = -1;
    }
    rules::freeText(fromUnit);
    rules::freeText(toUnit);
    if (result != 0) {
        freeQuery(s);
        return -1;
    }
    // The values are kept as whole seconds, so 1500 ms becomes 1.
    s->from = (int32_t)(fromMs / 1000);
    s->to = (int32_t)(toMs / 1000);
    return startQueryTimer(node, s, intervalMs, queryTick);
}

int initQuerySince(json_object *object, ruleNode *node)
{
    int64_t intervalMs = 0;
    QueryState *s = initQueryCommon(object, &intervalMs);
    if (!s)
        return -1;
    char *since =
        textField(object, "since", "day", "'Since unit' not defined for query rule. Using default value: day");
    int unit = timerStringToPeriodUnit(since);
    // The check relies on the period unit values from hour to year being contiguous.
    if (unit < TIMER_PERIOD_HOUR || unit > TIMER_PERIOD_YEAR) {
        gwsyslog(W, M, "Invalid rule query 'since' unit: %s", since);
        rules::freeText(since);
        freeQuery(s);
        return -1;
    }
    rules::freeText(since);
    s->since = unit;
    return startQueryTimer(node, s, intervalMs, querySinceTick);
}

int teardownQuery(ruleNode *node)
{
    auto *s = stateOf<QueryState>(node);
    if (!s)
        return 0;
    rules::stopNodeTimer(s->tick);
    freeQuery(s);
    node->state = nullptr;
    return 0;
}

/* ---- Parameter lists ------------------------------------------------------- */

struct ParamList {
    // Parameter list handed to the param functions.
    listHeader list{};
    ParamList() { listInit(&list); }
    // Clears the entries before destroying the list.
    ~ParamList()
    {
        paramListClear(&list);
        listDestroy(&list);
    }
    // Copying is disabled so one list is cleared and destroyed exactly once.
    ParamList(const ParamList &) = delete;
    ParamList &operator=(const ParamList &) = delete;
    // A null value is added as "".
    void add(const char *key, const char *value) { paramListAdd(&list, key, value ? value : ""); }
    /* csv text, or false when encoding fails */
    bool encode(std::string &out)
    {
        // The temporary string handle is freed whether or not encoding succeeds.
        int string = stringAlloc(64);
        bool ok = paramEncode(&list, string, "csv") == 0;
        if (ok)
            out = stringText(string);
        stringFree(string);
        return ok;
    }
};

/* ---- alarm ---------------------------------------------------------------- */

struct AlarmState {
    // Alarm notes; escape sequences are left unreplaced.
    char *notes;
    char *name;
    char *category;
};

// The alarm text fields default to "", "Unnamed" and "RULES". The output is fixed to kAlarmTag, so
// every alarm node writes the same tag.
int initAlarm(json_object *object, ruleNode *node)
{
    auto *s = static_cast<AlarmState *>(memAllocPtr(sizeof(AlarmState)));
    if (ruleGetStringValue(object, "notes", &s->notes, "") != 0) {
        gwsyslog(W, M, "Notes not defined for alarm %s", "initAlarm");
        rules::setText(s->notes, "");
    }
    if (ruleGetStringValue(object, "name", &s->name, "Unnamed") != 0) {
        gwsyslog(W, M, "Name not defined for alarm %s", "initAlarm");
        rules::setText(s->name, "Unnamed");
    }
    if (ruleGetStringValue(object, "category", &s->category, "RULES") != 0) {
        gwsyslog(W, M, "Category not defined for alarm %s", "initAlarm");
        rules::setText(s->category, "RULES");
    }
    node->state = s;
    rules::setText(node->output, kAlarmTag);
    return 0;
}

// input1 is read twice: as an integer for "active" and as text for "value". The whole alarm is
// then written as one csv record to the alarm tag.
int funcAlarm(ruleNode *node)
{
    auto *s = stateOf<AlarmState>(node);
    int active = 0;
    if (ruleGetIntegerInputs(node, &active, nullptr) != 0) {
        gwsyslog(W, M, "%s Failed to trigger alarm, couldn't get integer input", "funcAlarm");
        return -1;
    }
    char *value = nullptr;
    if (ruleGetStringInputs(node, &value, nullptr) != 0) {
        gwsyslog(W, M, "%s Failed to trigger alarm, couldn't get string input", "funcAlarm");
        return -1;
    }
    gwsyslog(N, M, "%s alarm %s triggered", "funcAlarm", node->id);
    // Escapes are replaced in a copy, so the stored notes stay unchanged for later triggers.
    int notes = stringDup(s->notes);
    gwsyslog(N, M, "replacing escape sequences in %s", s->notes);
    if (ruleReplaceEscapes(notes) != 0) {
        gwsyslog(E, M, "%s failed to replace escape sequences", "funcAlarm");
        stringFree(notes);
        rules::freeText(value);
        return -1;
    }
    long sec = 0, usec = 0;
    rules::nowRealTime(&sec, &usec);
    ParamList list;
    list.add("alarm_ID", node->id);
    list.add("notes", stringText(notes));
    list.add("name", s->name);
    list.add("category", s->category);
    list.add("value", value);
    list.add("active", active ? "1" : "0");
    // The coordinates are always "0", and "seconds" is the current real time.
    list.add("longitude", "0");
    list.add("latitude", "0");
    list.add("seconds", std::to_string(sec).c_str());
    stringFree(notes);
    rules::freeText(value);
    std::string text;
    if (!list.encode(text)) {
        gwsyslog(E, M, "%s Failed to encode alarm tag %s", "funcAlarm", node->output);
        return -1;
    }
    return ruleSetRequest(node->output, text.c_str());
}

int teardownAlarm(ruleNode *node)
{
    auto *s = stateOf<AlarmState>(node);
    if (!s)
        return 0;
    rules::freeText(s->notes);
    rules::freeText(s->name);
    rules::freeText(s->category);
    memFreePtr(s);
    node->state = nullptr;
    return 0;
}

/* ---- map ------------------------------------------------------------------- */

struct MapState {
    // Parsed JSON object used for lookups, released with json_object_put.
    json_object *map;
    // Text written when a key has no string value.
    char *defaultValue;
};

// Both "map" and "defaultValue" are required. The map text must parse to a JSON object; anything
// else fails the init.
int initMap(json_object *object, ruleNode *node)
{
    char *text = nullptr;
    if (ruleGetStringValue(object, "map", &text, nullptr) != 0) {
        gwsyslog(W, M, "Map not defined %s", "initMap");
        rules::freeText(text);
        return -1;
    }
    char *def = nullptr;
    if (ruleGetStringValue(object, "defaultValue", &def, nullptr) != 0) {
        gwsyslog(W, M, "Default value not defined for map %s", "initMap");
        rules::freeText(text);
        rules::freeText(def);
        return -1;
    }
    gwsyslog(N, M, "%s %s\n", "initMap", text);
    json_object *map = json_tokener_parse(text);
    rules::freeText(text);
    if (!json_object_is_type(map, json_type_object)) {
        gwsyslog(W, M, "%s JSON parse failed, was expecting an array but got %d", "initMap",
                 map ? (int)json_object_get_type(map) : 0);
        if (map)
            json_object_put(map);
        rules::freeText(def);
        return -1;
    }
    auto *s = static_cast<MapState *>(memAllocPtr(sizeof(MapState)));
    s->map = map;
    s->defaultValue = def;
    node->state = s;
    return 0;
}

// Uses the input1 text as the key, and only string values count. With the map {"1":"On"}, "1"
// writes "On", while "2" or a key mapped to a number writes defaultValue.
int funcMap(ruleNode *node)
{
    auto *s = stateOf<MapState>(node);
    char *key = nullptr;
    if (ruleGetStringInputs(node, &key, nullptr) != 0) {
        gwsyslog(W, M, "%s Failed to map values, couldn't get string input", "funcMap");
        return -1;
    }
    json_object *found = nullptr;
    const char *result = s->defaultValue;
    if (json_object_object_get_ex(s->map, key, &found) && json_object_is_type(found, json_type_string)) {
        result = json_object_get_string(found);
        gwsyslog(N, M, "%s Found value for '%s' = '%s'", "funcMap", key, result);
    } else {
        gwsyslog(W, M, "%s Value for '%s' not found", "funcMap", key);
    }
    // The result is copied into a string handle, so replacing escapes never alters the map or the
    // default.
    int text = stringDup(result);
    rules::freeText(key);
    gwsyslog(N, M, "%s replacing escape sequences in %s", "funcMap", stringText(text));
    if (ruleReplaceEscapes(text) != 0) {
        gwsyslog(E, M, "%s failed to replace escape sequences", "funcMap");
        stringFree(text);
        return -1;
    }
    ruleSetRequest(node->output, stringText(text));
    stringFree(text);
    return 0;
}

int teardownMap(ruleNode *node)
{
    auto *s = stateOf<MapState>(node);
    if (!s)
        return 0;
    json_object_put(s->map);
    rules::freeText(s->defaultValue);
    memFreePtr(s);
    node->state = nullptr;
    return 0;
}

/* ---- lua ------------------------------------------------------------------- */

/* Chunks run on a thread of the host's state kept in the registry, so a
 * chunk triggered while a script context is running never touches that
 * context's stack. */
lua_State *chunkThread(lua_State *L)
{
    // The address of this static is a registry key that no other code can produce.
    static const char key = 0;
    lua_pushlightuserdata(L, (void *)&key);
    lua_rawget(L, LUA_REGISTRYINDEX);
    // lua_tothread gives NULL when the entry is missing or isn't a thread.
    lua_State *thread = lua_tothread(L, -1);
    lua_pop(L, 1);
    if (thread)
        return thread;
    lua_pushlightuserdata(L, (void *)&key);
    // lua_newthread pushes the thread, and lua_rawset pops the key and the thread into the
    // registry. That reference keeps the thread alive and leaves the host stack as it was.
    thread = lua_newthread(L);
    lua_rawset(L, LUA_REGISTRYINDEX);
    return thread;
}

// The code text itself is the node state. The default "return nil" produces no string, so funcLua
// fails for it.
int initLua(json_object *object, ruleNode *node)
{
    char *code = nullptr;
    if (ruleGetStringValue(object, "luaCode", &code, "return nil") != 0) {
        gwsyslog(W, M, "No lua code for LUA rule %s", "initLua");
        rules::setText(code, "return nil");
    }
    node->state = code;
    return 0;
}

// Runs the chunk with the input1 value and then, only when input1 exists, the input2 value as
// string arguments. The single result must be a string or a number and is written to the output.
int funcLua(ruleNode *node)
{
    if (!node->output) {
        gwsyslog(W, M, "%s tried to call lua function without output parameter", "funcLua");
        return -1;
    }
    if (!node->state) {
        gwsyslog(W, M, "%s tried to call lua function without code", "funcLua");
        return -1;
    }
    lua_State *host = rulesGetlState();
    if (!host) {
        gwsyslog(W, M, "%s Failed to execute lua function: %s", "funcLua", "no Lua state");
        return -1;
    }
    /* The chunk may clear the graph (rulesClear is a global): nothing of the
     * node is used once it ran. */
    const std::string code = static_cast<const char *>(node->state);
    const std::string output = node->output;
    lua_State *L = chunkThread(host);
    // Restoring this top afterwards removes the result or error message, so repeated runs don't
    // grow the thread stack.
    int top = lua_gettop(L);
    // The chunk is named after the node id, or "rule" when there is none, so errors show which
    // node failed.
    int status = luaL_loadbuffer(L, code.data(), code.size(), node->id ? node->id : "rule");
    if (status == LUA_OK) {
        int args = 0;
        if (node->input1) {
            lua_pushstring(L, rules::tagValue(node->input1).c_str());
            args++;
            if (node->input2) {
                lua_pushstring(L, rules::tagValue(node->input2).c_str());
                args++;
            }
        }
        // pcall runs without a message handler, so an error leaves only its message on the stack.
        status = lua_pcall(L, args, 1, 0);
    }
    std::string result;
    bool ok = false;
    if (status != LUA_OK) {
        const char *message = lua_tostring(L, -1);
        gwsyslog(W, M, "%s Failed to execute lua function: %s", "funcLua",
                 message ? message : "(error object is not a string)");
    } else if (lua_type(L, -1) != LUA_TSTRING && lua_type(L, -1) != LUA_TNUMBER) {
        gwsyslog(W, M, "%s lua function returned non string '%s'", "funcLua", code.c_str());
    } else {
        // lua_tostring turns a number into text, so 42 is written as "42".
        result = lua_tostring(L, -1);
        ok = true;
    }
    lua_settop(L, top);
    // The write uses the output name copied before the run.
    return ok ? ruleSetRequest(output.c_str(), result.c_str()) : -1;
}

int teardownLua(ruleNode *node)
{
    char *code = static_cast<char *>(node->state);
    rules::freeText(code);
    node->state = nullptr;
    return 0;
}

/* ---- remote-sensor and remote-actuator ---------------------------------------- */

int initRemoteSensor(json_object *object, ruleNode *node)
{
    // "name" and "deviceID" are both required. The watched tag is "<vendor>.<device>.<name>", so
    // vendor "v", device "d1" and name "temp" give "v.d1.temp", and a missing vendor gives
    // ".d1.temp".
    char *name = nullptr;
    if (ruleGetStringValue(object, "name", &name, nullptr) != 0) {
        gwsyslog(W, M, "Name not defined for rsensor %s", "initRemoteSensor");
        rules::freeText(name);
        return -1;
    }
    char *device = nullptr;
    // A missing device fails the init without its own log message.
    if (ruleGetStringValue(object, "deviceID", &device, nullptr) != 0) {
        rules::freeText(name);
        rules::freeText(device);
        return -1;
    }
    const char *vendor = rulesGetVendorID();
    std::string input = std::string(vendor ? vendor : "") + "." + device + "." + name;
    rules::setText(node->input1, input.c_str());
    node->trap1 = rtdbTrapSet(node->input1, ruleCallback, node);
    gwsyslog(I, M, "input trap set on :%s\n", node->input1);
    ParamList list;
    list.add("deviceID", device);
    list.add("sensorID", name);
    rules::freeText(name);
    rules::freeText(device);
    std::string text;
    if (!list.encode(text)) {
        gwsyslog(E, M, "%s Failed to encode remote sensor subscribe", "initRemoteSensor");
        return -1;
    }
    gwsyslog(N, M, "%s subscribe to %s\n", "initRemoteSensor", text.c_str());
    // The subscription is a csv record of deviceID and sensorID; the return of ruleSetRequest is
    // ignored.
    ruleSetRequest(kSubscribeTag, text.c_str());
    return 0;
}

// input1 holds an encoded parameter message. Only its "value" entry is copied to the output, and a
// message without one returns 0 and writes nothing.
int funcRemoteSensor(ruleNode *node)
{
    if (!node->output) {
        gwsyslog(W, M, "%s output is NULL\n", "funcRemoteSensor");
        return -1;
    }
    if (!node->input1) {
        gwsyslog(W, M, "%s input is NULL\n", "funcRemoteSensor");
        return -1;
    }
    std::string message = rules::tagValue(node->input1);
    ParamList list;
    if (paramDecodeHeader(&list.list, message.c_str()) != 0) {
        gwsyslog(E, M, "%s Failed to parse remote sensor message %s", "funcRemoteSensor", message.c_str());
        return -1;
    }
    const char *value = paramListGet(&list.list, "value");
    if (!value)
        return 0;
    gwsyslog(N, M, "%s copy value %s from %s to %s\n", "funcRemoteSensor", value, node->input1, node->output);
    // The copy keeps the value apart from the list entry it came from.
    std::string copy = value;
    return ruleSetRequest(node->output, copy.c_str());
}

// The node takes ownership of both texts, the name as output and the deviceID as device. No trap
// is set.
int initRemoteActuator(json_object *object, ruleNode *node)
{
    char *name = nullptr;
    if (ruleGetStringValue(object, "name", &name, nullptr) != 0) {
        gwsyslog(W, M, "Name not defined for ractuator %s", "initRemoteActuator");
        rules::freeText(name);
        return -1;
    }
    char *device = nullptr;
    if (ruleGetStringValue(object, "deviceID", &device, nullptr) != 0) {
        gwsyslog(W, M, "device ID not defined for ractuator %s", "initRemoteActuator");
        rules::freeText(name);
        rules::freeText(device);
        return -1;
    }
    rules::freeText(node->output);
    node->output = name;
    rules::freeText(node->device);
    node->device = device;
    return 0;
}

// Publishes a csv record of the input value and the topic "<device>.<name>", for example
// "d1.valve", to kPublishTag. The output tag itself is never written.
int funcRemoteActuator(ruleNode *node)
{
    if (!node->output) {
        gwsyslog(W, M, "%s output is NULL\n", "funcRemoteActuator");
        return -1;
    }
    if (!node->device) {
        gwsyslog(W, M, "%s device is NULL\n", "funcRemoteActuator");
        return -1;
    }
    if (!node->input1) {
        gwsyslog(W, M, "%s input is NULL\n", "funcRemoteActuator");
        return -1;
    }
    std::string value = rules::tagValue(node->input1);
    gwsyslog(N, M, "%s remote set value %s from %s to %s\n", "funcRemoteActuator", value.c_str(), node->input1,
             node->output);
    std::string topic = std::string(node->device) + "." + node->output;
    ParamList list;
    list.add("value", value.c_str());
    list.add("topic", topic.c_str());
    std::string text;
    if (!list.encode(text)) {
        gwsyslog(E, M, "%s Failed to encode remote actuator request", "funcRemoteActuator");
        return -1;
    }
    return ruleSetRequest(kPublishTag, text.c_str());
}

} // namespace

extern "C" {

// The two query types have no run function, so only their timers drive them; the remote types have
// no teardown.
int ruleLuaCreate(void) { return ruleInsert("lua", initLua, funcLua, teardownLua); }
int ruleRemoteSensorCreate(void) { return ruleInsert("remote-sensor", initRemoteSensor, funcRemoteSensor, nullptr); }
int ruleQuerySinceCreate(void) { return ruleInsert("sampleDB-since", initQuerySince, nullptr, teardownQuery); }
int ruleAlarmCreate(void) { return ruleInsert("alarm", initAlarm, funcAlarm, teardownAlarm); }
int ruleQueryCreate(void) { return ruleInsert("sampleDB-in", initQuery, nullptr, teardownQuery); }
int ruleMapCreate(void) { return ruleInsert("map", initMap, funcMap, teardownMap); }
int ruleStoreCreate(void) { return ruleInsert("sampleDB-out", initStore, funcStore, teardownStore); }
int ruleRemoteActuatorCreate(void)
{
    return ruleInsert("remote-actuator", initRemoteActuator, funcRemoteActuator, nullptr);
}

} // extern "C"
