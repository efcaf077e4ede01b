/*
 * Loads key=value lines from the configuration file into a list of heap-allocated entries and
 * answers lookups by exact, case-sensitive key. configReadFile must run before lookups. Before it,
 * and after configCloseFile, every lookup yields the default or NULL. configValueR walks repeated
 * keys with one shared cursor, which every reread or close resets.
 */
#include "runtime/config.h"
#include "runtime/list.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/path.h"
#include "runtime/string.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <string_view>

#define MODULE GWLOG_MODULE_RUNTIME

namespace {

struct configEntry {
    listNode node;
    char *key;
    char *value;
};

listHeader entries;
int fileRead;
char configPath[CONFIG_PATH_MAX + 1]; /* empty: the default path */
configEntry *lastFound;                /* position of configValueR */

void addLine(const char *line)
{
    // One trailing newline is removed; a line longer than the buffer arrives in fgets pieces, and
    // each piece is parsed as a line of its own.
    std::string_view s(line);
    if (!s.empty() && s.back() == '\n')
        s.remove_suffix(1);
    if (s.empty() || s.front() == '#')
        return;
    size_t eq = s.find('=');
    // The key ends at the first '=', so "a=b=c" stores key "a" with value "b=c"; "=x", "a=" and
    // lines without '=' are skipped.
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == s.size())
        return;
    std::string_view key = s.substr(0, eq), value = s.substr(eq + 1);
    configEntry *e = static_cast<configEntry *>(memAllocPtr((int)sizeof(configEntry)));
    e->key = stringDupPtr(std::string(key).c_str());
    e->value = stringDupPtr(std::string(value).c_str());
    listAdd(&entries, e);
}

} // namespace

void configSetFile(const char *path)
{
    // NULL or an empty path selects the default; longer paths are truncated to 4,096 characters.
    snprintf(configPath, sizeof configPath, "%s", path ? path : "");
}

const char *configGetFile(void)
{
    return configPath[0] ? configPath : pathFixed(CONFIG_FILE);
}

void configReadFile(void)
{
    // Rereading frees the previous entries first.
    if (fileRead)
        configCloseFile();
    listCheckInit(&entries);
    // Marked as read even when the file cannot be opened, so lookups then return their defaults.
    fileRead = 1;
    lastFound = nullptr;
    const char *path = configGetFile();
    FILE *f = fopen(path, "r");
    if (!f) {
        gwsyslog(GWLOG_WARNING, MODULE, "Can't open file %s (%s), reverting to defaults", path, strerror(errno));
        return;
    }
    char line[CONFIG_LINE_MAX];
    while (fgets(line, sizeof line, f))
        addLine(line);
    fclose(f);
}

const char *configValue(const char *key, const char *def)
{
    if (!fileRead || !key)
        return def;
    for (void *p = listHead(&entries); p; p = listNext(&entries, p)) {
        configEntry *e = static_cast<configEntry *>(p);
        if (strcmp(e->key, key) == 0)
            return e->value;
    }
    return def;
}

const char *configValueR(const char *key)
{
    if (!fileRead || !key)
        return nullptr;
    // Example with entries k=1 and k=2 in list order: successive calls for k return "1", "2",
    // NULL, then "1" again.
    void *p = lastFound ? listNext(&entries, lastFound) : listHead(&entries);
    for (; p; p = listNext(&entries, p)) {
        configEntry *e = static_cast<configEntry *>(p);
        if (strcmp(e->key, key) == 0) {
            lastFound = e;
            return e->value;
        }
    }
    lastFound = nullptr;
    return nullptr;
}

void configCloseFile(void)
{
    if (!fileRead)
        return;
    // Entries are popped and freed one at a time until the list is empty.
    while (configEntry *e = static_cast<configEntry *>(listPop(&entries))) {
        stringFreePtr(e->key);
        stringFreePtr(e->value);
        memFreePtr(e);
    }
    lastFound = nullptr;
    fileRead = 0;
}
