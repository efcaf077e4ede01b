/* Rule values: JSON field readers, tag input readers, output writers and tag
 * references in texts. */
#include <json.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plugins/plugin.h"
#include "plugins/rules/rules.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/string.h"
#include "runtime/timer.h"

namespace rules {

// A tag with no value yields an empty string instead of a null pointer, so callers can always use
// c_str() and strtol on the result.
std::string tagValue(const char *tag)
{
    const char *value = rtdbGetRequest(tag);
    return value ? std::string(value) : std::string();
}

void nowRealTime(long *sec, long *usec)
{
    /* a stopwatch on the real-time clock reads it through the timer module,
     * so a replaced clock function applies here too */
    timer watch{};
    watch.options = TIMER_REAL;
    timerReset(&watch);
    *sec = (long)watch.expiry.tv_sec;
    *usec = watch.expiry.tv_nsec / 1000;
}

// A null text gives null; any other text gives a copy that the caller owns and releases with
// freeText.
char *dupText(const char *text)
{
    return text ? stringDupPtr(text) : nullptr;
}

// The pointer is taken by reference and nulled, so a second call on the same variable does
// nothing.
void freeText(char *&text)
{
    if (text)
        stringFreePtr(text);
    text = nullptr;
}

// The new text is copied before the old one is freed, so text may point into dst itself.
void setText(char *&dst, const char *text)
{
    char *copy = dupText(text);
    freeText(dst);
    dst = copy;
}

} // namespace rules

namespace {

// Returns null for a null object or a missing name, and also for a field whose JSON value is null.
json_object *field(json_object *object, const char *name)
{
    json_object *value = nullptr;
    if (!object || !json_object_object_get_ex(object, name, &value))
        return nullptr;
    return value;
}

// Unlike field, this is true for a field holding JSON null, so the readers can tell a missing
// field from a null one.
bool hasField(json_object *object, const char *name)
{
    return object && json_object_object_get_ex(object, name, nullptr);
}

// input1 is always required and input2 only when second is set; the first missing one is logged
// under the caller's name and gives -1.
int readInputs(const char *function, ruleNode *node, bool second)
{
    if (!node->input1) {
        gwsyslog(GWLOG_WARNING, RULE_LOG_MODULE, "%s input1 is NULL\n", function);
        return -1;
    }
    if (second && !node->input2) {
        gwsyslog(GWLOG_WARNING, RULE_LOG_MODULE, "%s input2 is NULL\n", function);
        return -1;
    }
    return 0;
}

} // namespace

extern "C" {

// *text always starts as a copy of def, so on every failure the caller still owns that copy (or
// null) and must free it.
int ruleGetStringValue(json_object *object, const char *name, char **text, const char *def)
{
    *text = rules::dupText(def);
    if (!hasField(object, name)) {
        gwsyslog(GWLOG_WARNING, RULE_LOG_MODULE, "Missing name field '%s' on input\n", name);
        return -1;
    }
    json_object *value = field(object, name);
    // A field holding JSON null fails here, since its value pointer is null.
    if (!json_object_is_type(value, json_type_string)) {
        gwsyslog(GWLOG_WARNING, RULE_LOG_MODULE, "Expected string in field '%s', got %d\n", name,
                 (int)json_object_get_type(value));
        return -1;
    }
    rules::setText(*text, json_object_get_string(value));
    return 0;
}

int ruleGetIntValue(json_object *object, const char *name, int *result, int def)
{
    *result = def;
    if (!hasField(object, name)) {
        gwsyslog(GWLOG_WARNING, RULE_LOG_MODULE, "Missing name field '%s' on input\n", name);
        return -1;
    }
    json_object *value = field(object, name);
    // Numbers go through their string form, so a double 3.9 prints as "3.9" and strtol stops at
    // the dot, giving 3. A non-numeric string gives 0 and still returns success.
    switch (json_object_get_type(value)) {
    case json_type_string:
    case json_type_int:
    case json_type_double:
        *result = (int)strtol(json_object_get_string(value), nullptr, 10);
        return 0;
    default:
        gwsyslog(GWLOG_WARNING, RULE_LOG_MODULE, "Expected string, int or double in field '%s' on input, type is %d\n",
                 name, (int)json_object_get_type(value));
        return -1;
    }
}

int ruleGetBooleanValue(json_object *object, const char *name, int *result, int def)
{
    *result = def;
    if (!hasField(object, name)) {
        gwsyslog(GWLOG_WARNING, RULE_LOG_MODULE, "Missing name field '%s' on input\n", name);
        return -1;
    }
    json_object *value = field(object, name);
    // JSON integers fall to the default case and fail. A string such as "true" is parsed by strtol
    // and gives 0.
    switch (json_object_get_type(value)) {
    case json_type_string:
        gwsyslog(GWLOG_INFO, RULE_LOG_MODULE, "field %s is type string, convert to int", name);
        *result = (int)strtol(json_object_get_string(value), nullptr, 10);
        return 0;
    case json_type_boolean:
        gwsyslog(GWLOG_INFO, RULE_LOG_MODULE, "field %s is type bool", name);
        *result = json_object_get_boolean(value) ? 1 : 0;
        return 0;
    default:
        gwsyslog(GWLOG_WARNING, RULE_LOG_MODULE, "Expected string or bool in field '%s' on input, type is %d\n", name,
                 (int)json_object_get_type(value));
        return -1;
    }
}

int ruleGetIntegerInputs(ruleNode *node, int *in1, int *in2)
{
    // Passing null for in2 asks for only input1. A tag with no value reads as 0.
    if (readInputs("ruleGetIntegerInputs", node, in2 != nullptr) != 0)
        return -1;
    *in1 = (int)strtol(rules::tagValue(node->input1).c_str(), nullptr, 10);
    if (in2)
        *in2 = (int)strtol(rules::tagValue(node->input2).c_str(), nullptr, 10);
    return 0;
}

int ruleGetNumericInput(const char *text, double *value)
{
    if (!text)
        text = "";
    // For clock text, "1:30" scans two fields, giving 1*3600 + 30*60 = 5400, and "1:30:15" gives
    // 5415. A leading colon, as in ":5", scans nothing and fails.
    if (strchr(text, ':')) {
        int h = 0, m = 0, s = 0;
        int count = sscanf(text, "%d:%d:%d", &h, &m, &s);
        gwsyslog(GWLOG_INFO, RULE_LOG_MODULE, "Parsing %s count=%d", text, count);
        if (count < 2) {
            gwsyslog(GWLOG_WARNING, RULE_LOG_MODULE, "%s parse fail on %s\n", "ruleGetNumericInput", text);
            return -1;
        }
        if (count < 3)
            s = 0;
        *value = (double)h * 3600 + (double)m * 60 + s;
        return 0;
    }
    // errno is cleared because strtod only sets it on a range error. Empty or non-numeric text
    // gives 0 and success, and trailing characters are ignored.
    errno = 0;
    *value = strtod(text, nullptr);
    return errno != 0 ? -1 : 0;
}

int ruleGetFloatInputs(ruleNode *node, double *in1, double *in2)
{
    if (readInputs("ruleGetFloatInputs", node, in2 != nullptr) != 0)
        return -1;
    // Both inputs are parsed even when input1 fails; -1 means that at least one of them failed.
    int result = 0;
    std::string v1 = rules::tagValue(node->input1);
    if (ruleGetNumericInput(v1.c_str(), in1) != 0) {
        gwsyslog(GWLOG_WARNING, RULE_LOG_MODULE, "%s failed to parse input1 (%s=%s), %s", "ruleGetFloatInputs",
                 node->input1, v1.c_str(), strerror(errno));
        result = -1;
    }
    if (in2) {
        std::string v2 = rules::tagValue(node->input2);
        if (ruleGetNumericInput(v2.c_str(), in2) != 0) {
            gwsyslog(GWLOG_WARNING, RULE_LOG_MODULE, "%s failed to parse input2 (%s=%s), %s", "ruleGetFloatInputs",
                     node->input2, v2.c_str(), strerror(errno));
            result = -1;
        }
    }
    return result;
}

int ruleGetStringInputs(ruleNode *node, char **s1, char **s2)
{
    // Each copy belongs to the caller. A tag with no value gives a copy of an empty string, not
    // null.
    if (readInputs("ruleGetStringInputs", node, s2 != nullptr) != 0)
        return -1;
    *s1 = rules::dupText(rules::tagValue(node->input1).c_str());
    if (s2)
        *s2 = rules::dupText(rules::tagValue(node->input2).c_str());
    return 0;
}

int ruleSetRequest(const char *tag, const char *value)
{
    GW_ASSERT(tag != nullptr, "rules");
    GW_ASSERT(value != nullptr, "rules");
    // Both arguments are asserted non-null above, and the function returns 0 whatever the request
    // does.
    rtdbSetRequest(tag, value, 0);
    return 0;
}

int ruleSetFloatOutput(ruleNode *node, double value)
{
    char text[64];
    // "%f" writes six decimals, so 2.5 becomes "2.500000".
    snprintf(text, sizeof text, "%f", value);
    return ruleSetRequest(node->output, text);
}

int ruleReplaceEscapes(int string)
{
    int start = 0;
    int end = 0;
    // The loop runs while another @ reference is found. For "@abc@" with start 0 and end 5, the
    // name length is 5-0-2 = 3, so the name is "abc".
    while (stringFindEscapeSeqPtr(stringText(string), "@", &start, &end) == 0) {
        std::string name(stringText(string) + start + 1, (size_t)(end - start - 2));
        std::string value = rules::tagValue(name.c_str());
        // The whole reference, delimiters included, is replaced by the tag's value; a tag with no
        // value removes the reference.
        if (stringReplace(string, (unsigned)start, (unsigned)end, value.c_str()) != 0) {
            gwsyslog(GWLOG_ERR, RULE_LOG_MODULE, "%s: failed to replace escape sequence: '%s'", "ruleReplaceEscapes",
                     name.c_str());
            return -1;
        }
        // start is moved to just past the inserted value before the next search.
        start += (int)value.size();
    }
    return 0;
}

} // extern "C"
