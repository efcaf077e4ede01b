/* Rules engine: data-flow graphs of processing nodes wired through tag traps.
 * Node types register themselves in a fixed table at load time; a graph is
 * installed from JSON, every node reads its input tags and writes its output
 * tag as text. */
#ifndef TESSALD_PLUGINS_RULES_RULES_H
#define TESSALD_PLUGINS_RULES_RULES_H

#include <stdint.h>

#include "runtime/list.h"

struct json_object;
struct lua_State;

#ifdef __cplusplus
extern "C" {
#endif

#define RULE_MAX_TYPES 100
#define RULE_LOG_MODULE 0x1
#define RULE_INIT_PENDING 255

/* One installed graph element. */
typedef struct ruleNode {
    listNode link;
    int32_t type;      /* index into the type table, -1 until resolved */
    int32_t ix;        /* position in the JSON array */
    char *id;
    char *device;      /* target device of a remote actuator */
    char *input1;
    char *input2;
    int32_t trap1;     /* trap on input1 set by a source node's init */
    int32_t trapOut;   /* trap on this node's id set by wiring */
    int32_t y;
    int32_t input1Y;
    char *output;
    int32_t visited;
    void *state;       /* owned by the node type */
    uint8_t initResult;
} ruleNode;

typedef int (*ruleInitFunc)(struct json_object *object, ruleNode *node);
typedef int (*ruleInputFunc)(ruleNode *node);
typedef int (*ruleTeardownFunc)(ruleNode *node);

typedef struct ruleType {
    const char *name;
    ruleInitFunc init;
    ruleInputFunc input;
    ruleTeardownFunc teardown;
} ruleType;

extern int32_t nodeTypeCount;
extern ruleType nodeTypes[RULE_MAX_TYPES];

/* Type table and engine. */
int ruleInsert(const char *name, ruleInitFunc init, ruleInputFunc input, ruleTeardownFunc teardown);
int rulesInit(struct lua_State *L);
struct lua_State *rulesGetlState(void);
const char *rulesGetVendorID(void);
int rulesInstall(const char *vendorId, const char *json);
int rulesClear(void);
int ruleCallback(const char *tag, void *node);
int rulesStatsQuery(int index, int string);
int luaRulesInit(struct lua_State *L);

/* JSON field readers; texts are allocated with stringDupPtr and released
 * with stringFreePtr by the caller. */
int ruleGetStringValue(struct json_object *object, const char *field, char **text, const char *def);
int ruleGetIntValue(struct json_object *object, const char *field, int *value, int def);
int ruleGetBooleanValue(struct json_object *object, const char *field, int *value, int def);

/* Input readers. in2/s2 may be NULL to read input1 only. String inputs are
 * copies released with stringFreePtr. */
int ruleGetIntegerInputs(ruleNode *node, int *in1, int *in2);
int ruleGetNumericInput(const char *text, double *value);
int ruleGetFloatInputs(ruleNode *node, double *in1, double *in2);
int ruleGetStringInputs(ruleNode *node, char **s1, char **s2);

/* Output writers. */
int ruleSetRequest(const char *tag, const char *value);
int ruleSetFloatOutput(ruleNode *node, double value);

/* Replaces every @tag@ reference in the string handle by the tag's value. */
int ruleReplaceEscapes(int string);

/* Node type registrations, run in table order at load time. */
int ruleLuaCreate(void);
int ruleRemoteSensorCreate(void);
int ruleMinCreate(void);
int ruleMaxCreate(void);
int ruleStdDevCreate(void);
int ruleLocalInCreate(void);
int ruleLocalOutCreate(void);
int ruleTagInCreate(void);
int ruleTagOutCreate(void);
int ruleSensorCreate(void);
int ruleActuatorCreate(void);
int ruleConstantCreate(void);
int ruleSubtractCreate(void);
int ruleScheduleCreate(void);
int ruleGreaterCreate(void);
int ruleMultiplyCreate(void);
int ruleSumCreate(void);
int ruleLessCreate(void);
int ruleOrCreate(void);
int ruleCounterCreate(void);
int ruleAndCreate(void);
int ruleQuerySinceCreate(void);
int ruleAlarmCreate(void);
int ruleAverageCreate(void);
int ruleQueryCreate(void);
int ruleAddCreate(void);
int ruleDelayCreate(void);
int ruleOneShotCreate(void);
int ruleResetAccumCreate(void);
int ruleDivideCreate(void);
int ruleMapCreate(void);
int ruleSwitchCreate(void);
int ruleAccumCreate(void);
int ruleStoreCreate(void);
int ruleRemoteActuatorCreate(void);
int ruleDeltaCreate(void);
int ruleEqualCreate(void);
int ruleNotCreate(void);
int ruleResampleCreate(void);

/* Plug-in entry points. */
int moduleInit(struct lua_State *L, const char *params);
int moduleStepInterval(void);
int moduleShutdown(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <string>
/* Internal helpers shared by the node sources. */
namespace rules {
std::string tagValue(const char *tag);       /* current text of a tag */
void nowRealTime(long *sec, long *usec);     /* wall clock (the timers' clock function) */
char *dupText(const char *text);             /* stringDupPtr or NULL */
void freeText(char *&text);                  /* stringFreePtr and clear */
void setText(char *&dst, const char *text);  /* replace with a copy */
void stopPendingTimers(void);                /* one-shot timers left by delay/oneshot */
/* Periodic node timers (rule_timers.cpp). */
struct NodeTimer;
NodeTimer *startNodeTimer(const char *name, ruleNode *node, void (*tick)(ruleNode *), int sec, int usec, bool snap);
void stopNodeTimer(NodeTimer *timer);
void flushNodeTimers(void);
} // namespace rules
#endif

#endif
