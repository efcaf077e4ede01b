/*
 * Looks up one item in a comma-separated "key=value" list by scanning it item by item from the
 * start, and returns the value either as bounded text or as a number clamped to the int range.
 */
#include "runtime/param.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

int paramGetString(const char *text, const char *name, char *destination, int size)
{
    auto store = [&](const char *from, size_t len) {
        if (size <= 0)
            return;
        if (len > (size_t)size - 1)
            len = (size_t)size - 1;
        memcpy(destination, from, len);
        destination[len] = 0;
    };
    const char *p = text ? text : "";
    size_t nameLen = strlen(name);
    for (;;) {
        const char *eq = strchr(p, '=');
        if (!eq)
            break;
        const char *end = strchr(p, ',');
        if (!end)
            end = p + strlen(p);
        // Only the first strlen(name) characters of the item are compared, so with name "time" the
        // item "timeout=5" matches.
        if (strncmp(p, name, nameLen) == 0) {
            // The "=" found lies past this item's comma, so this item has none.
            if (eq > end) {
                store("", 0);
                return -1;
            }
            if (eq + 1 == end)
                break;
            store(eq + 1, (size_t)(end - eq - 1));
            return 0;
        }
        if (!*end)
            break;
        p = end + 1;
    }
    store("", 0);
    return 0;
}

int paramGetNumber(const char *text, const char *name, int *out)
{
    char value[32];
    paramGetString(text, name, value, sizeof value);
    // Empty text, absent or not, parses as 0.
    long v = strtol(value, nullptr, 10);
    if (v > INT_MAX)
        v = INT_MAX;
    if (v < INT_MIN)
        v = INT_MIN;
    *out = (int)v;
    return 0;
}
