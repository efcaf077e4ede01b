/* Parameter lists and their "csv" text form: key=value items joined by ","
 * with '%', ',', '=', CR and LF percent-escaped. */
#include <string.h>
#include <strings.h>

#include <string>

#include "host/host.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/string.h"

namespace {

// Percent-escapes only '%', ',', '=', CR and LF, each as two uppercase hex digits, and copies
// every other byte, so "a=1,2" becomes "a%3D1%2C2" and the text can again be split on ',' and '='.
void escape(std::string &out, const char *text)
{
    static const char hex[] = "0123456789ABCDEF";
    for (const char *p = text; *p; p++) {
        unsigned char c = (unsigned char)*p;
        if (c == '%' || c == ',' || c == '=' || c == '\r' || c == '\n') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += (char)c;
        }
    }
}

// Maps one hex digit of either case to 0..15, or to -1 for any other character, which unescape
// treats as a malformed escape.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes [begin, end) into out, which is cleared first; each '%' needs two hex digits before end,
// so "%4" at the end or "%G1" returns false with out partly filled.
bool unescape(const char *begin, const char *end, std::string &out)
{
    out.clear();
    for (const char *p = begin; p < end; p++) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        if (end - p < 3)
            return false;
        int hi = hexDigit(p[1]), lo = hexDigit(p[2]);
        if (hi < 0 || lo < 0)
            return false;
        out += (char)(hi * 16 + lo);
        p += 2;
    }
    return true;
}

// Linear search with an exact, case-sensitive key match; paramListAdd replaces instead of
// appending, so at most one entry matches.
paramListEntry *find(listHeader *list, const char *key)
{
    for (auto *e = (paramListEntry *)listHead(list); e; e = (paramListEntry *)listNext(list, e))
        if (strcmp(e->key, key) == 0)
            return e;
    return nullptr;
}

} // namespace

// A known key keeps its place in the list and gets a fresh copy of the value; a null value is
// stored as an empty string; -1 for a null list or key or a failed allocation.
extern "C" int paramListAdd(listHeader *list, const char *key, const char *value)
{
    if (!list || !key)
        return -1;
    if (!value)
        value = "";
    listCheckInit(list);
    paramListEntry *e = find(list, key);
    if (e) {
        stringFreePtr(e->value);
        e->value = stringDupPtr(value);
        return 0;
    }
    e = (paramListEntry *)memAllocPtr(sizeof(paramListEntry));
    if (!e)
        return -1;
    e->key = stringDupPtr(key);
    e->value = stringDupPtr(value);
    listAdd(list, e);
    return 0;
}

// The returned text belongs to the entry and is freed when the key is set again or the list is
// cleared.
extern "C" const char *paramListGet(listHeader *list, const char *key)
{
    if (!list || !key || !list->initialised)
        return nullptr;
    paramListEntry *e = find(list, key);
    return e ? e->value : nullptr;
}

extern "C" void paramListClear(listHeader *list)
{
    if (!list || !list->initialised)
        return;
    while (auto *e = (paramListEntry *)listPop(list)) {
        stringFreePtr(e->key);
        stringFreePtr(e->value);
        memFreePtr(e);
    }
}

// Writes the entries in list order as key=value joined by ','; an uninitialised or empty list
// gives an empty string, and entries a="1,2" and b="" give "a=1%2C2,b=".
extern "C" int paramEncode(listHeader *list, int string, const char *format)
{
    if (!list || !format || strcasecmp(format, "csv") != 0 || !memIsValid(string)) {
        gwsyslog(GWLOG_ERR, GWLOG_MODULE_DATA, "%s unsupported format or arguments\n", "paramEncode");
        return -1;
    }
    std::string out;
    if (list->initialised) {
        for (auto *e = (paramListEntry *)listHead(list); e; e = (paramListEntry *)listNext(list, e)) {
            if (!out.empty())
                out += ',';
            escape(out, e->key);
            out += '=';
            escape(out, e->value);
        }
    }
    stringCopy(string, out.c_str());
    return 0;
}

extern "C" int paramDecodeHeader(listHeader *list, const char *text)
{
    if (!list || !text)
        return -1;
    listCheckInit(list);
    std::string key, value;
    const char *p = text;
    while (*p) {
        const char *end = strchr(p, ',');
        if (!end)
            end = p + strlen(p);
        if (end > p) {
            const char *eq = (const char *)memchr(p, '=', (size_t)(end - p));
            const char *keyEnd = eq ? eq : end;
            // Empty items such as ",," are skipped and an item splits at its first '=' only, so
            // "k=a=b" gives value "a=b"; an empty key such as "=x" is refused, and items added
            // before a malformed one stay in the list.
            if (!unescape(p, keyEnd, key) || key.empty() || (eq && !unescape(eq + 1, end, value))) {
                gwsyslog(GWLOG_WARNING, GWLOG_MODULE_DATA, "%s malformed item in '%s'\n", "paramDecodeHeader", text);
                return -1;
            }
            if (!eq)
                value.clear();
            paramListAdd(list, key.c_str(), value.c_str());
        }
        p = *end ? end + 1 : end;
    }
    return 0;
}
