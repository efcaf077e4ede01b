/* Stateless rule nodes: tag and sensor sources and sinks, constants,
 * arithmetic, comparison, logic and switch. */
#include <json.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plugins/plugin.h"
#include "plugins/rules/rules.h"
#include "runtime/log.h"
#include "runtime/string.h"

namespace {

// Short aliases for the log level and module passed to every gwsyslog call in this file.
constexpr int W = GWLOG_WARNING;
constexpr int N = GWLOG_NOTICE;
constexpr int M = RULE_LOG_MODULE;

// Copies the current text of the input1 tag to the output tag, and every source and sink type
// below uses it as its run function. It returns -1 without writing when either name is missing;
// otherwise it returns what ruleSetRequest returns.
int funcCopy(ruleNode *node)
{
    if (!node->output) {
        gwsyslog(W, M, "%s output is NULL\n", "funcCopy");
        return -1;
    }
    if (!node->input1) {
        gwsyslog(W, M, "%s input is NULL\n", "funcCopy");
        return -1;
    }
    std::string value = rules::tagValue(node->input1);
    gwsyslog(N, M, "%s copy value %s from %s to %s\n", "funcCopy", value.c_str(), node->input1, node->output);
    return ruleSetRequest(node->output, value.c_str());
}

/* Reads "name"; NULL (after the init's message) when missing. */
char *readName(json_object *object)
{
    // The caller owns the returned text and must either release it with rules::freeText or hand it
    // to the node.
    char *name = nullptr;
    if (ruleGetStringValue(object, "name", &name, nullptr) != 0)
        rules::freeText(name);
    return name;
}

// A name starting with an underscore is a user tag and gets the "_UTAG." prefix, so "_level"
// becomes "_UTAG._level". Any other name, including an empty one, is kept as it is.
std::string userTag(const char *name)
{
    return name[0] == '_' ? std::string("_UTAG.") + name : std::string(name);
}

// Registers ruleCallback on the input1 tag with this node as its argument, so each change of that
// tag runs the node. The handle goes into trap1. Call it only after input1 has been set.
void trapInput(ruleNode *node)
{
    node->trap1 = rtdbTrapSet(node->input1, ruleCallback, node);
    gwsyslog(GWLOG_INFO, M, "input trap set on :%s\n", node->input1);
}

// tag-in stores a copy of the prefixed name in input1, so the text that was read is released here.
// It then sets a trap, and funcCopy later mirrors that tag to the output.
int initTagIn(json_object *object, ruleNode *node)
{
    char *name = readName(object);
    if (!name) {
        gwsyslog(W, M, "Name not defined for tag-in %s", "initTagIn");
        return -1;
    }
    rules::setText(node->input1, userTag(name).c_str());
    rules::freeText(name);
    trapInput(node);
    return 0;
}

// Unlike initTagIn, the name that was read is stored in input1 as it is, without a prefix, and the
// node takes ownership of it, so it must not be freed here. Any earlier input1 text is released
// first.
int initActuator(json_object *object, ruleNode *node)
{
    char *name = readName(object);
    if (!name) {
        gwsyslog(W, M, "Name not defined for actuator %s", "initActuator");
        return -1;
    }
    rules::freeText(node->input1);
    node->input1 = name;
    trapInput(node);
    return 0;
}

// tag-out puts the prefixed name in output. It sets no trap, because this node writes the tag
// rather than watching it.
int initTagOut(json_object *object, ruleNode *node)
{
    char *name = readName(object);
    if (!name) {
        gwsyslog(W, M, "Name not defined for tag-out %s", "initTagOut");
        return -1;
    }
    rules::setText(node->output, userTag(name).c_str());
    rules::freeText(name);
    return 0;
}

// Shared by sensor-data and local-out: the raw name becomes the output and the node owns that
// text. No trap is set.
int initSensor(json_object *object, ruleNode *node)
{
    char *name = readName(object);
    if (!name) {
        gwsyslog(W, M, "Name not defined for sensor %s", "initSensor");
        return -1;
    }
    rules::freeText(node->output);
    node->output = name;
    return 0;
}

// The constant is written once, at init, not on each run; a missing "value" falls back to "0". The
// init returns 0 even when the write request fails.
int initConstant(json_object *object, ruleNode *node)
{
    char *value = nullptr;
    if (ruleGetStringValue(object, "value", &value, "0") != 0) {
        gwsyslog(W, M, "Value not defined for constant %s", "initConstant");
        rules::setText(value, "0");
    }
    gwsyslog(N, M, "%s const val is %s\n", "initConstant", value);
    ruleSetRequest(node->output, value);
    rules::freeText(value);
    return 0;
}

// Three decimals, so 1.5 + 2.25 is written as "3.750".
void format3(char *out, size_t size, double v)
{
    snprintf(out, size, "%.3f", v);
}

// The return code of ruleGetFloatInputs is ignored, so an operand that fails to read keeps its
// starting value of 0.
int funcAdd(ruleNode *node)
{
    double a = 0, b = 0;
    ruleGetFloatInputs(node, &a, &b);
    char out[64];
    format3(out, sizeof out, a + b);
    gwsyslog(N, M, "%s %s = %.3f + %.3f = %s\n", "funcAdd", node->output, a, b, out);
    return ruleSetRequest(node->output, out);
}

int funcSubtract(ruleNode *node)
{
    double a = 0, b = 0;
    ruleGetFloatInputs(node, &a, &b);
    char out[64];
    format3(out, sizeof out, a - b);
    gwsyslog(N, M, "%s %s = %.3f - %.3f = %s\n", "funcSubtract", node->output, a, b, out);
    return ruleSetRequest(node->output, out);
}

int funcMultiply(ruleNode *node)
{
    double a = 0, b = 0;
    ruleGetFloatInputs(node, &a, &b);
    char out[64];
    format3(out, sizeof out, a * b);
    gwsyslog(N, M, "%s %s = %.3f * %.3f = %s\n", "funcMultiply", node->output, a, b, out);
    return ruleSetRequest(node->output, out);
}

// A divisor of exactly 0 writes the text "Divide by Zero !" instead of a number; 6 / 4 writes
// "1.500".
int funcDivide(ruleNode *node)
{
    double a = 0, b = 0;
    ruleGetFloatInputs(node, &a, &b);
    char out[64];
    if (b == 0)
        snprintf(out, sizeof out, "%s", "Divide by Zero !");
    else
        format3(out, sizeof out, a / b);
    gwsyslog(N, M, "%s %s = %.3f / %.3f = %s\n", "funcDivide", node->output, a, b, out);
    return ruleSetRequest(node->output, out);
}

// The comparison uses full precision while the log shows two decimals, so 1.004 > 1.001 writes "1"
// even though both values log as 1.00.
int funcGreater(ruleNode *node)
{
    double a = 0, b = 0;
    ruleGetFloatInputs(node, &a, &b);
    gwsyslog(N, M, "%s %s = %.2f > %.2f ?\n", "funcGreater", node->output, a, b);
    return ruleSetRequest(node->output, a > b ? "1" : "0");
}

int funcLess(ruleNode *node)
{
    double a = 0, b = 0;
    ruleGetFloatInputs(node, &a, &b);
    gwsyslog(N, M, "%s %s = %.2f < %.2f ?\n", "funcLess", node->output, a, b);
    return ruleSetRequest(node->output, a < b ? "1" : "0");
}

// Values less than 1e-6 apart count as equal, so 0.1 + 0.2 against 0.3 writes "1", while a
// difference of 0.00001 writes "0".
int funcEqual(ruleNode *node)
{
    double a = 0, b = 0;
    ruleGetFloatInputs(node, &a, &b);
    gwsyslog(N, M, "%s %s = %.2f == %.2f ?\n", "funcEqual", node->output, a, b);
    return ruleSetRequest(node->output, std::fabs(a - b) < 1e-6 ? "1" : "0");
}

// Both inputs are read as integers, so any nonzero value counts as true.
int funcAnd(ruleNode *node)
{
    int a = 0, b = 0;
    ruleGetIntegerInputs(node, &a, &b);
    gwsyslog(N, M, "%s %s = (%d && %d)\n", "funcAnd", node->output, a, b);
    return ruleSetRequest(node->output, (a && b) ? "1" : "0");
}

int funcOr(ruleNode *node)
{
    int a = 0, b = 0;
    ruleGetIntegerInputs(node, &a, &b);
    gwsyslog(N, M, "%s %s = (%d || %d)\n", "funcOr", node->output, a, b);
    return ruleSetRequest(node->output, (a || b) ? "1" : "0");
}

// Passing nullptr reads only input1. A zero input writes "1" and any other value writes "0".
int funcNot(ruleNode *node)
{
    int a = 0;
    ruleGetIntegerInputs(node, &a, nullptr);
    gwsyslog(N, M, "%s %s = !%d\n", "funcNot", node->output, a);
    return ruleSetRequest(node->output, a == 0 ? "1" : "0");
}

// input1 is the text to pass on and input2 is the control. When the switch is closed the text is
// copied to the output; when it is open nothing is written, so the output keeps its last value.
// Both strings are released in either position.
int funcSwitch(ruleNode *node)
{
    char *text = nullptr;
    char *control = nullptr;
    if (ruleGetStringInputs(node, &text, &control) != 0)
        return -1;
    // strtol reads only a leading integer, so "1.5" closes the switch, while "0.9" or "on" leaves
    // it open.
    bool closed = strtol(control, nullptr, 10) != 0;
    gwsyslog(N, M, "%s input: %s (switch %s)\n", "funcSwitch", text, closed ? "closed" : "open");
    if (closed)
        ruleSetRequest(node->output, text);
    rules::freeText(text);
    rules::freeText(control);
    return 0;
}

} // namespace

extern "C" {

// Each creator registers one node type name with its init, run and teardown functions, where
// nullptr means the type has none. The arithmetic, logic and switch types need no init because
// they keep no state.
int ruleLocalInCreate(void) { return ruleInsert("local-in", initActuator, funcCopy, nullptr); }
int ruleLocalOutCreate(void) { return ruleInsert("local-out", initSensor, funcCopy, nullptr); }
int ruleTagInCreate(void) { return ruleInsert("tag-in", initTagIn, funcCopy, nullptr); }
int ruleTagOutCreate(void) { return ruleInsert("tag-out", initTagOut, funcCopy, nullptr); }
int ruleSensorCreate(void) { return ruleInsert("sensor-data", initSensor, funcCopy, nullptr); }
int ruleActuatorCreate(void) { return ruleInsert("actuator", initActuator, funcCopy, nullptr); }
int ruleConstantCreate(void) { return ruleInsert("constant", initConstant, funcCopy, nullptr); }
int ruleSubtractCreate(void) { return ruleInsert("subtract", nullptr, funcSubtract, nullptr); }
int ruleGreaterCreate(void) { return ruleInsert("greater", nullptr, funcGreater, nullptr); }
int ruleMultiplyCreate(void) { return ruleInsert("multiply", nullptr, funcMultiply, nullptr); }
int ruleLessCreate(void) { return ruleInsert("less", nullptr, funcLess, nullptr); }
int ruleOrCreate(void) { return ruleInsert("or", nullptr, funcOr, nullptr); }
int ruleAndCreate(void) { return ruleInsert("and", nullptr, funcAnd, nullptr); }
int ruleAddCreate(void) { return ruleInsert("add", nullptr, funcAdd, nullptr); }
int ruleDivideCreate(void) { return ruleInsert("divide", nullptr, funcDivide, nullptr); }
int ruleSwitchCreate(void) { return ruleInsert("switch", nullptr, funcSwitch, nullptr); }
int ruleEqualCreate(void) { return ruleInsert("equal", nullptr, funcEqual, nullptr); }
int ruleNotCreate(void) { return ruleInsert("not", nullptr, funcNot, nullptr); }

} // extern "C"
