/*
 * Resolves fixed paths and ports from the environment and creates the parent directories of a
 * path.
 */
#include "runtime/path.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string>

namespace {
std::mutex pathLock;
std::map<std::string, std::string> &pathTable()
{
    static std::map<std::string, std::string> table;
    return table;
}
}

const char *pathRoot(void)
{
    const char *root = getenv("TESSALD_ROOT");
    return root ? root : "";
}

const char *pathFixed(const char *fixed)
{
    std::lock_guard<std::mutex> guard(pathLock);
    std::string full = std::string(pathRoot()) + fixed;
    auto &table = pathTable();
    auto it = table.find(full);
    // Interning each full path in the static map keeps the returned text valid, since map nodes
    // never move and entries are never changed or erased.
    if (it == table.end())
        it = table.emplace(full, full).first;
    return it->second.c_str();
}

int pathPort(const char *envName, int defaultPort)
{
    const char *v = getenv(envName);
    if (!v || !*v)
        return defaultPort;
    char *end = nullptr;
    long port = strtol(v, &end, 10);
    // Trailing characters after the digits, or a number outside 1..65535, fall back to the
    // default.
    if (*end || port < 1 || port > 65535)
        return defaultPort;
    return (int)port;
}

int pathMakeParents(const char *path)
{
    std::string p(path);
    size_t slash = p.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return 0;
    p.resize(slash);
    // Starting at 1 skips the leading slash, so "/a/b/c.txt" creates "/a" and then "/a/b"; a
    // directory that already exists counts as success.
    for (size_t i = 1; i <= p.size(); i++) {
        if (i == p.size() || p[i] == '/') {
            std::string part = p.substr(0, i);
            if (mkdir(part.c_str(), 0755) < 0 && errno != EEXIST)
                return -1;
        }
    }
    return 0;
}
