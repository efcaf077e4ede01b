/* Rules engine core: node type table, graph installation and wiring, trap
 * dispatch, clearing, statistics records and the script functions. */
#include "plugins/rules/rules.h"

#include <json.h>
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

#include <cstring>
#include <string>

#include "plugins/plugin.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/param.h"
#include "runtime/string.h"

extern "C" {
// Count of filled entries in nodeTypes. ruleInsert appends at this position, and a node's type
// field is valid only when it is below this count.
int32_t nodeTypeCount = 0;
ruleType nodeTypes[RULE_MAX_TYPES];
}

namespace {

// Every installed node of every installation, in one list. rulesClear empties it and
// rulesStatsQuery walks it.
listHeader nodeList;
// Lua state handed over by rulesInit, given back by rulesGetlState and cleared by moduleShutdown.
lua_State *luaState = nullptr;
// Copy of the vendor id from the last rulesInstall call; rulesClear frees it.
char *vendorID = nullptr;
// Step interval reported by moduleStepInterval; it stays 0 unless moduleInit finds a non-empty
// pollInterval parameter.
int pollInterval = 0;
/* Nesting of trap callbacks: a wiring loop (a -> b -> a) would otherwise
 * recurse until the stack is gone. */
int callbackDepth = 0;
// At most 256 nested input calls run; a callback arriving at that depth is logged and skipped
// instead of running its node.
constexpr int kMaxCallbackDepth = 256;

// Sets the list up on first use, so install, clear and stats queries work even if rulesInit has
// not run yet.
void ensureList()
{
    if (!nodeList.initialised)
        listInit(&nodeList);
}

// Returns null for an empty list, so callers' loops only need to test for null.
ruleNode *firstNode()
{
    ensureList();
    if (listEmpty(&nodeList))
        return nullptr;
    return static_cast<ruleNode *>(listHead(&nodeList));
}

// Turns the list's end marker into null, which is what ends every node loop in this file.
ruleNode *nextNode(ruleNode *node)
{
    void *n = listNext(&nodeList, node);
    if (!n || listEnd(&nodeList, n))
        return nullptr;
    return static_cast<ruleNode *>(n);
}

// Nodes whose type never resolved keep -1, and any index outside the table prints as "unknown"
// instead of reading past it.
const char *typeName(const ruleNode *node)
{
    if (node->type < 0 || node->type >= nodeTypeCount)
        return "unknown";
    return nodeTypes[node->type].name;
}

// Gives the log and stats format strings a non-null text for fields that were never set.
const char *orEmpty(const char *text)
{
    return text ? text : "";
}

// Clears both traps first, so no later callback reaches the freed node. Teardown runs only for
// nodes whose init returned 0; pending or failed nodes skip it. The caller must already have
// unlinked the node from the list.
void freeNode(ruleNode *node)
{
    if (node->trap1 >= 0 && node->input1)
        rtdbTrapClear(node->input1, node->trap1);
    node->trap1 = -1;
    if (node->trapOut >= 0 && node->id)
        rtdbTrapClear(node->id, node->trapOut);
    node->trapOut = -1;
    if (node->type >= 0 && node->type < nodeTypeCount && node->initResult == 0 && nodeTypes[node->type].teardown)
        nodeTypes[node->type].teardown(node);
    rules::freeText(node->id);
    rules::freeText(node->output);
    rules::freeText(node->device);
    rules::freeText(node->input1);
    rules::freeText(node->input2);
    memFreePtr(node);
}

/* Attaches source as an input of target: the upper wire becomes input1. */
int attachInput(ruleNode *source, ruleNode *target)
{
    // The first input always takes input1, and its source's y is kept for ordering a second input.
    if (!target->input1) {
        rules::setText(target->input1, source->id);
        target->input1Y = source->y;
        return 0;
    }
    // A third input is refused, and the wiring pass fails.
    if (target->input2) {
        gwsyslog(GWLOG_ERR, RULE_LOG_MODULE, "%s target %d has more than 2 inputs\n", "rulesAddCallback", target->ix);
        return -1;
    }
    // A smaller y puts the new source first. For example, with input1 from a node at y=200 and a
    // new source at y=80, the new source becomes input1 and the old one moves to input2.
    if (source->y < target->input1Y) {
        gwsyslog(GWLOG_NOTICE, RULE_LOG_MODULE, "%s SWAPPING inputs\n", "rulesAddCallback");
        target->input2 = target->input1;
        target->input1 = rules::dupText(source->id);
    } else {
        rules::setText(target->input2, source->id);
    }
    return 0;
}

/* Wires one node from its "wires" field; target ids are looked up among the
 * nodes of the same installation. */
int wireNode(json_object *array, ruleNode *node, ruleNode *first)
{
    gwsyslog(GWLOG_NOTICE, RULE_LOG_MODULE, "Wiring node ");
    gwsyslog(GWLOG_NOTICE, RULE_LOG_MODULE, "Wiring rule node %s", node->id);
    // ix is the node's index in the parsed array, so the node's own JSON object can be found again
    // without storing it.
    json_object *object = json_object_array_get_idx(array, (size_t)node->ix);
    json_object *wires = nullptr;
    if (!object || !json_object_object_get_ex(object, "wires", &wires)) {
        gwsyslog(GWLOG_WARNING, RULE_LOG_MODULE, "JSON parse failed, field 'wires' not found in %s", node->id);
        return -1;
    }
    if (!json_object_is_type(wires, json_type_array)) {
        gwsyslog(GWLOG_WARNING, RULE_LOG_MODULE, "JSON parse failed, expected field 'wires' to be an array");
        return -1;
    }
    // An empty wires list means the node feeds nothing and needs no trap.
    if (json_object_array_length(wires) == 0)
        return 0;
    json_object *inner = json_object_array_get_idx(wires, 0);
    if (!json_object_is_type(inner, json_type_array)) {
        gwsyslog(GWLOG_WARNING, RULE_LOG_MODULE, "JSON parse failed, missing inner 'wires' array");
        return -1;
    }
    size_t n = json_object_array_length(inner);
    // Only one target per node is accepted, because the trap below carries a single target
    // pointer.
    if (n > 1) {
        gwsyslog(GWLOG_WARNING, RULE_LOG_MODULE, "JSON parse failed, node %s has 2 or more outputs", node->id);
        return -1;
    }
    if (n == 0)
        return 0;
    json_object *targetId = json_object_array_get_idx(inner, 0);
    // A target id that is not a string leaves want null. The search loop then never runs, and the
    // id is reported by its JSON text.
    const char *want = json_object_is_type(targetId, json_type_string) ? json_object_get_string(targetId) : nullptr;
    ruleNode *target = nullptr;
    for (ruleNode *t = first; t && want; t = nextNode(t))
        if (t->id && strcmp(t->id, want) == 0) {
            target = t;
            break;
        }
    if (!target) {
        gwsyslog(GWLOG_ERR, RULE_LOG_MODULE, "%s: %s NOT found\n", "rulesAddCallback",
                 want ? want : json_object_to_json_string(targetId));
        return -1;
    }
    gwsyslog(GWLOG_INFO, RULE_LOG_MODULE, "%s rule %d outputs to rule %d adding callback on tag %s\n",
             "rulesAddCallback", node->ix, target->ix, node->id);
    // Rewiring replaces any earlier trap on this node instead of adding a second one.
    if (node->trapOut >= 0)
        rtdbTrapClear(node->id, node->trapOut);
    // The trap is on the tag named by this node's id, with the target as its data. When that tag
    // is set, ruleCallback runs the target's input function.
    node->trapOut = rtdbTrapSet(node->id, ruleCallback, target);
    return attachInput(node, target);
}

/* Creates the nodes of one array; returns the first node appended (or NULL
 * when none) through first. */
int createNodes(json_object *array, ruleNode **first)
{
    *first = nullptr;
    // Every array entry is visited, but ix keeps the array index even after skipped "tab" entries,
    // which is what lets wireNode find each node's object again.
    size_t count = json_object_array_length(array);
    for (size_t i = 0; i < count; i++) {
        json_object *object = json_object_array_get_idx(array, i);
        auto *node = static_cast<ruleNode *>(memAllocPtr(sizeof(ruleNode)));
        // These fields are set before any early return, so freeNode sees no traps to clear.
        // RULE_INIT_PENDING keeps input and teardown from running before init has returned.
        node->type = -1;
        node->ix = (int32_t)i;
        node->trap1 = -1;
        node->trapOut = -1;
        node->initResult = RULE_INIT_PENDING;
        // The node is not in the list yet, so it is freed here, and the whole installation fails.
        if (!json_object_is_type(object, json_type_object)) {
            gwsyslog(GWLOG_WARNING, RULE_LOG_MODULE, "JSON parse failed, was expecting an object within the array");
            memFreePtr(node);
            return -1;
        }
        char *type = nullptr;
        if (ruleGetStringValue(object, "type", &type, nullptr) != 0) {
            gwsyslog(GWLOG_WARNING, RULE_LOG_MODULE, "JSON parse failed, expected field 'type' to be a string");
            memFreePtr(node);
            return -1;
        }
        // Entries of type "tab" create no node.
        if (strcmp(type, "tab") == 0) {
            rules::freeText(type);
            memFreePtr(node);
            continue;
        }
        // From here on the node is in the list, so later failures return without freeing it;
        // rulesInstall's rulesClear frees it with the rest.
        listAdd(&nodeList, node);
        if (!*first)
            *first = node;
        // Linear lookup by name in registration order; the first matching name wins.
        for (int t = 0; t < nodeTypeCount; t++)
            if (strcmp(nodeTypes[t].name, type) == 0) {
                node->type = t;
                break;
            }
        if (node->type < 0) {
            gwsyslog(GWLOG_WARNING, RULE_LOG_MODULE, "%s JSON parse failed, unknown node type %s", "setRuleNodeType",
                     type);
            rules::freeText(type);
            return -1;
        }
        rules::freeText(type);
        int y = 0;
        if (ruleGetIntValue(object, "y", &y, 0) != 0) {
            gwsyslog(GWLOG_WARNING, RULE_LOG_MODULE, "JSON parse failed, expected field 'y' to be a number");
            return -1;
        }
        node->y = y;
        if (ruleGetStringValue(object, "id", &node->id, nullptr) != 0) {
            gwsyslog(GWLOG_WARNING, RULE_LOG_MODULE, "JSON parse failed, expected field 'id' to be a string");
            return -1;
        }
        // A node's output tag starts as its own id, which is the tag wireNode traps on.
        node->output = rules::dupText(node->id);
        const ruleType &rt = nodeTypes[node->type];
        // Only the low byte of init's result is kept. 0 marks the node ready; any other value
        // makes ruleCallback ignore the node and freeNode skip its teardown.
        node->initResult = rt.init ? (uint8_t)(rt.init(object, node) & 0xff) : 0;
    }
    return 0;
}

// Lua call rulesInstall(vendor, json) returns true on success. luaL_checkstring raises a Lua error
// when either argument is not a string.
int luaRulesInstall(lua_State *L)
{
    const char *vendor = luaL_checkstring(L, 1);
    const char *json = luaL_checkstring(L, 2);
    int result = rulesInstall(vendor, json);
    if (result != 0)
        gwsyslog(GWLOG_ERR, RULE_LOG_MODULE, "%s failed, result %d\n", "luaRulesInstall", result);
    lua_pushboolean(L, result == 0);
    return 1;
}

// Always reports true, since rulesClear always returns 0.
int luaRulesClear(lua_State *L)
{
    rulesClear();
    lua_pushboolean(L, 1);
    return 1;
}

// Always returns the fixed parser name "csv".
int luaRulesParserType(lua_State *L)
{
    lua_pushstring(L, "csv");
    return 1;
}

} // namespace

/* Registers every node type in table order when the plug-in is loaded. */
__attribute__((constructor)) static void rulesRegisterTypes()
{
    // If the table is already filled, a second run leaves it untouched instead of appending
    // duplicates.
    if (nodeTypeCount > 0)
        return;
    // The order of these calls fixes each type's index in nodeTypes.
    ruleLuaCreate();
    ruleRemoteSensorCreate();
    ruleMinCreate();
    ruleMaxCreate();
    ruleStdDevCreate();
    ruleLocalInCreate();
    ruleLocalOutCreate();
    ruleTagInCreate();
    ruleTagOutCreate();
    ruleSensorCreate();
    ruleActuatorCreate();
    ruleConstantCreate();
    ruleSubtractCreate();
    ruleScheduleCreate();
    ruleGreaterCreate();
    ruleMultiplyCreate();
    ruleSumCreate();
    ruleLessCreate();
    ruleOrCreate();
    ruleCounterCreate();
    ruleAndCreate();
    ruleQuerySinceCreate();
    ruleAlarmCreate();
    ruleAverageCreate();
    ruleQueryCreate();
    ruleAddCreate();
    ruleDelayCreate();
    ruleOneShotCreate();
    ruleResetAccumCreate();
    ruleDivideCreate();
    ruleMapCreate();
    ruleSwitchCreate();
    ruleAccumCreate();
    ruleStoreCreate();
    ruleRemoteActuatorCreate();
    ruleDeltaCreate();
    ruleEqualCreate();
    ruleNotCreate();
    ruleResampleCreate();
}

extern "C" {

// Appends a type and returns the new count, that is its index plus one, so the first registration
// returns 1 for index 0. It returns -1 for a null name or a full table. Duplicate names are
// accepted, but lookups only ever find the earlier one.
int ruleInsert(const char *name, ruleInitFunc init, ruleInputFunc input, ruleTeardownFunc teardown)
{
    if (!name || nodeTypeCount >= RULE_MAX_TYPES) {
        gwsyslog(GWLOG_ERR, RULE_LOG_MODULE, "%s node type table full, %s refused\n", "ruleInsert",
                 name ? name : "(null)");
        return -1;
    }
    nodeTypes[nodeTypeCount] = ruleType{name, init, input, teardown};
    nodeTypeCount++;
    return nodeTypeCount;
}

// Called from luaRulesInit; keeps L for rulesGetlState.
int rulesInit(lua_State *L)
{
    luaState = L;
    ensureList();
    return 0;
}

lua_State *rulesGetlState(void)
{
    return luaState;
}

const char *rulesGetVendorID(void)
{
    return vendorID;
}

// Parses the JSON, creates every node, then wires them. If any step fails, rulesClear empties the
// whole node list, earlier installations included, and frees the vendor id.
int rulesInstall(const char *vendorId, const char *json)
{
    ensureList();
    gwsyslog(GWLOG_INFO, RULE_LOG_MODULE, "%s parsing %s\n", "rulesInstall", json ? json : "");
    rules::setText(vendorID, vendorId);
    gwsyslog(GWLOG_NOTICE, RULE_LOG_MODULE, "Parsing json object for rules");
    // A null json text gives no array, and the type check below reports the failure.
    json_object *array = json ? json_tokener_parse(json) : nullptr;
    int result = -1;
    ruleNode *first = nullptr;
    if (!json_object_is_type(array, json_type_array)) {
        gwsyslog(GWLOG_WARNING, RULE_LOG_MODULE, "JSON parse failed, was expecting an array but got %d",
                 array ? (int)json_object_get_type(array) : 0);
    } else if (createNodes(array, &first) == 0) {
        gwsyslog(GWLOG_NOTICE, RULE_LOG_MODULE, "Wiring rule nodes");
        result = 0;
        // Wiring starts only once every node exists, because a wire may name a node that comes
        // later in the array.
        for (ruleNode *node = first; node; node = nextNode(node))
            if (wireNode(array, node, first) != 0) {
                result = -1;
                break;
            }
    }
    if (result == 0) {
        for (ruleNode *node = first; node; node = nextNode(node))
            gwsyslog(GWLOG_NOTICE, RULE_LOG_MODULE, "type=%s (%d), ix=%d, id=%s, in=%s,%s, out=%s\n", typeName(node),
                     node->type, node->ix, orEmpty(node->id), orEmpty(node->input1), orEmpty(node->input2),
                     orEmpty(node->output));
        // Only a successful install hooks rulesStatsQuery into the runtime.
        gwrunSetRuleStatsQuery(rulesStatsQuery);
    } else {
        gwsyslog(GWLOG_WARNING, RULE_LOG_MODULE, "%s json parse fail\n", "rulesInstall");
        rulesClear();
    }
    // The parsed tree is released after wiring. Node init functions receive their object only
    // during this call.
    if (array)
        json_object_put(array);
    return result;
}

// Each node is unlinked from the head before freeNode clears its traps, runs teardown and frees
// it.
int rulesClear(void)
{
    ensureList();
    gwsyslog(GWLOG_NOTICE, RULE_LOG_MODULE, "%s clearing\n", "rulesClear");
    while (!listEmpty(&nodeList)) {
        auto *node = static_cast<ruleNode *>(listHead(&nodeList));
        listRemove(&nodeList, node);
        freeNode(node);
    }
    rules::freeText(vendorID);
    return 0;
}

// Trap handler whose data is the target node passed by wireNode. It returns 0 in every case.
int ruleCallback(const char *tag, void *data)
{
    auto *node = static_cast<ruleNode *>(data);
    if (!node)
        return 0;
    gwsyslog(GWLOG_NOTICE, RULE_LOG_MODULE, "%s invoked for index %d (%s) with tag %s\n", "ruleCallback", node->type,
             typeName(node), tag ? tag : "");
    // Nodes with an unresolved type, or whose type has no input function, are ignored.
    if (node->type < 0 || node->type >= nodeTypeCount || !nodeTypes[node->type].input)
        return 0;
    if (node->initResult != 0) {
        gwsyslog(GWLOG_WARNING, RULE_LOG_MODULE, "Rule node ignored because initialization failed.");
        return 0;
    }
    if (callbackDepth >= kMaxCallbackDepth) {
        gwsyslog(GWLOG_ERR, RULE_LOG_MODULE, "%s rule %s not run, wiring loop deeper than %d\n", "ruleCallback",
                 orEmpty(node->id), kMaxCallbackDepth);
        return 0;
    }
    // The depth counter surrounds the input call, because input may set tags whose traps call back
    // into here.
    callbackDepth++;
    nodeTypes[node->type].input(node);
    callbackDepth--;
    return 0;
}

// Works as an iterator. Index 0 clears every visited mark; each call then reports the first
// unvisited node, marks it and returns 1. Once all are reported it returns 0 with an empty string.
// With two nodes, indexes 0 and 1 report index=1 and index=2, and index 2 returns 0.
int rulesStatsQuery(int index, int string)
{
    ensureList();
    if (index == 0)
        for (ruleNode *n = firstNode(); n; n = nextNode(n))
            n->visited = 0;
    ruleNode *node = firstNode();
    while (node && node->visited)
        node = nextNode(node);
    if (!node) {
        stringCopy(string, "");
        return 0;
    }
    node->visited = 1;
    // A node with no output tag reports an empty value.
    std::string value = node->output ? rules::tagValue(node->output) : std::string();
    // When device is set, the output prints as device.output; device "pump" with output "n5" gives
    // "pump.n5".
    stringPrintf(string, "index=%d,type=%s,ix=%d,id=%s,input1=%s,input2=%s,output=%s%s%s,value=%s", index + 1,
                 typeName(node), node->ix, orEmpty(node->id), orEmpty(node->input1), orEmpty(node->input2),
                 orEmpty(node->device), node->device ? "." : "", orEmpty(node->output), value.c_str());
    return 1;
}

// Sets up the engine, then publishes three Lua globals bound to the wrappers above.
int luaRulesInit(lua_State *L)
{
    rulesInit(L);
    lua_pushcclosure(L, luaRulesInstall, 0);
    lua_setglobal(L, "rulesInstall");
    lua_pushcclosure(L, luaRulesClear, 0);
    lua_setglobal(L, "rulesClear");
    lua_pushcclosure(L, luaRulesParserType, 0);
    lua_setglobal(L, "rulesParserType");
    return 0;
}

int moduleInit(lua_State *L, const char *params)
{
    luaRulesInit(L);
    // params may be null. pollInterval is read as a number only when the parameter holds non-empty
    // text.
    if (params) {
        char buffer[32];
        if (paramGetString(params, "pollInterval", buffer, sizeof buffer) == 0 && buffer[0])
            paramGetNumber(params, "pollInterval", &pollInterval);
    }
    return 0;
}

int moduleStepInterval(void)
{
    return pollInterval;
}

int moduleShutdown(void)
{
    // Nodes are cleared first, which turns their traps off and runs teardowns. Timers are stopped
    // next, and then the stats hook is removed so the runtime no longer walks the emptied list.
    rulesClear();
    rules::stopPendingTimers();
    rules::flushNodeTimers();
    gwrunSetRuleStatsQuery(nullptr);
    luaState = nullptr;
    return 0;
}

} // extern "C"
