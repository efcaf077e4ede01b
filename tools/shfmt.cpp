/*
 * Builds the fixed-width text of gwsh's tables. Record fields are read by key, numbers and
 * durations go through fmtNumber and fmtTime, and printf widths pad or cut each field to match the
 * header and rule strings defined here. All output comes from a private printf-style helper that
 * returns std::string. rulesListing takes the whole set of rule records so that rows can refer to
 * each other, and msgTypeName maps type codes to names by table lookup.
 */
#include "tools/shfmt.h"

#include "runtime/param.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

namespace gwtools {

namespace {

// Lets the compiler check each call's arguments against its format string.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

std::string format(const char *fmt, ...)
{
    // Most rows fit on the stack. When they don't, vsnprintf's return value gives the full length.
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0)
        return std::string();
    if ((size_t)n < sizeof buf)
        return std::string(buf, n);
    // Second pass with the exact size. The argument list is restarted because the first vsnprintf
    // consumed it. resize then drops the terminator.
    std::string out(n + 1, '\0');
    va_start(ap, fmt);
    vsnprintf(out.data(), out.size(), fmt, ap);
    va_end(ap);
    out.resize(n);
    return out;
}

} // namespace

// Example: v = 12345, w = 2 gives f = 45, v = 123, then "       123" plus ".45".
std::string fmtNumber(int v, int w)
{
    int f = 0;
    // 10^9 is the largest power of ten an int holds.
    if (w > 9)
        w = 9;
    if (w > 0) {
        int p = 1;
        for (int i = 0; i < w; i++)
            p *= 10;
        f = v % p;
        v = v / p;
    }
    std::string out;
    // The thresholds are strict. 1000 prints as "      1000", 1000000 as "  1000,000", and 1234567
    // as " 1,234,567". Values below 100 million fill ten characters.
    if (v > 1000000)
        out = format("%2d,%03d,%03d", v / 1000000, (v % 1000000) / 1000, v % 1000);
    else if (v > 1000)
        out = format("%6d,%03d", v / 1000, v % 1000);
    else if (v <= 0)
        out = std::string(10, ' ');
    else
        out = format("%10d", v);
    if (w > 0) {
        // The sum is taken in long long. v = 0, f = 5 still prints ".05" after ten blanks. A total
        // of zero or less gives w + 1 blanks, which keeps the column width.
        if ((long long)v + f <= 0)
            out.append(w + 1, ' ');
        else
            out += format(".%0*d", w, f);
    }
    return out;
}

// Each form is ten characters wide for the rowTimers columns. (2, 345678) gives "  2.345s  ", (0,
// 12345) gives "   12,345u", and (0, 900) gives "      900u".
std::string fmtTime(int sec, int usec)
{
    if (sec > 0)
        return format("%3d.%03ds  ", sec, usec / 1000);
    if (usec > 1000)
        return format("%5d,%03du", usec / 1000, usec % 1000);
    return format("%9du", usec);
}

std::string recString(const std::string &rec, const char *key)
{
    // The buffer starts zero-filled, so a lookup that writes nothing yields "". resize cuts it at
    // the first NUL.
    std::string buf(rec.size() + 1, '\0');
    paramGetString(rec.c_str(), key, buf.data(), (int)buf.size());
    buf.resize(strlen(buf.c_str()));
    return buf;
}

int recNumber(const std::string &rec, const char *key)
{
    // Stays 0 when the lookup writes nothing.
    int v = 0;
    paramGetNumber(rec.c_str(), key, &v);
    return v;
}

// Each header and rule matches the field widths of its row format, here 16 + 1 + 30 for lists. A
// width changed in one place must also change in the other.
const char *const kListsHeader = "list             elements";
const char *const kListsRule = "================ ==============================";
const char *const kMemBlocksHeader = "    size allocops freeops  count free  inuse peak  delta alloc-K";
const char *const kMemBlocksRule = "======== ======== ======== ===== ===== ===== ===== ===== =======";
const char *const kMemHandlesHeader = "module           line count     size  handle";
const char *const kMemHandlesRule = "================ ==== ===== ======== =======";
const char *const kMemStatsHeader = "    stat    total     free    %used";
const char *const kMemStatsRule = "======== ======== ======== ========";
const char *const kStatsHeader = "name                   thread      count         rate       exec     events          load"
                                 "        min        max";
const char *const kStatsRule = "==================== ======== ========== ============ ========== ========== ============="
                               " ========== ==========";
const char *const kTimersHeader = "timer                        interval    expires       options";
const char *const kTimersRule = "========================== ========== ========== =============";
const char *const kContextsHeader = "name                          |  id|r-state|function           |line|events-filtered";
const char *const kContextsRule = "==============================|====|=======|===================|====|"
                                  "==========================================================";
const char *const kRulesHeader = "type            input1          input2          output          value";
const char *const kRulesRule = "=============== =============== =============== =============== =====================";

std::string rowLists(const std::string &rec)
{
    return format("%-16.16s ", recString(rec, "list").c_str()) +
           format("%-30.30s\n", recString(rec, "elements").c_str());
}

std::string rowMemBlocks(const std::string &rec)
{
    int size = recNumber(rec, "size");
    int count = recNumber(rec, "count");
    int free = recNumber(rec, "free");
    // Computed in long long so count * size cannot overflow int. It truncates: size 64, count 100
    // gives 6.
    long long kib = (long long)count * size / 1024;
    return format("%8d %8d %8d %5d %5d %5d %5d %5d %7lld\n", size, recNumber(rec, "allocops"),
                  recNumber(rec, "freeops"), count, free, count - free, recNumber(rec, "peak"),
                  recNumber(rec, "delta"), kib);
}

std::string rowMemHandles(const std::string &rec)
{
    return format("%-16.16s %4d %5d %8d %7d\n", recString(rec, "module").c_str(), recNumber(rec, "line"),
                  recNumber(rec, "count"), recNumber(rec, "size"), recNumber(rec, "handle"));
}

std::string rowStats(const std::string &rec)
{
    int count = recNumber(rec, "count");
    // Cast to unsigned so a negative value prints as its eight-hex-digit bit pattern.
    std::string out = format("%-20.20s %08X ", recString(rec, "name").c_str(), (unsigned)recNumber(rec, "thread"));
    out += fmtNumber(count, 0) + " ";
    // The same count again, with one decimal taken from its last digit: 12345 shows as "
    // 1,234.5".
    out += fmtNumber(count, 1) + " ";
    out += fmtNumber(recNumber(rec, "exec"), 0) + " ";
    out += fmtNumber(recNumber(rec, "events"), 0) + " ";
    // load carries two implied decimals: 7550 shows as "        75.50".
    out += fmtNumber(recNumber(rec, "load"), 2) + " ";
    out += fmtNumber(recNumber(rec, "min"), 0) + " ";
    out += fmtNumber(recNumber(rec, "max"), 0) + "\n";
    return out;
}

std::string rowTimers(const std::string &rec)
{
    std::string interval = fmtTime(recNumber(rec, "interval-sec"), recNumber(rec, "interval-usec"));
    std::string expiry = fmtTime(recNumber(rec, "expiry-sec"), recNumber(rec, "expiry-usec"));
    return format("%-26.26s %-10.10s %-10.10s %-13.13s\n", recString(rec, "timer").c_str(), interval.c_str(),
                  expiry.c_str(), recString(rec, "options").c_str());
}

std::string rowContext(const std::string &rec)
{
    return format("%-30.30s|%4d|%-7.7s|%-19.19s|%4d|%-60.60s\n", recString(rec, "name").c_str(),
                  recNumber(rec, "id"), recString(rec, "cstate").c_str(), recString(rec, "function").c_str(),
                  recNumber(rec, "line"), recString(rec, "events").c_str());
}

std::string memSummary(const std::string &rec)
{
    struct Line {
        const char *label, *total, *free;
        long long div;
    };
    static const Line lines[] = {{"Handles  ", "alloch", "freeh", 1},
                                 {"Blocks   ", "allocb", "freeb", 1},
                                 {"MiB      ", "allocm", "freem", 1048576}};
    std::string out;
    for (const Line &l : lines) {
        int total = recNumber(rec, l.total);
        int free = recNumber(rec, l.free);
        /* An empty record (no answer) shows 0.00 rather than a NaN. */
        double used = total != 0 ? ((double)total - free) * 100.0 / total : 0.0;
        // div scales only the displayed counts. The percentage uses the raw values: total 200,
        // free 50 gives 75.00.
        out += format("%s%8d %8d %8.2f\n", l.label, (int)(total / l.div), (int)(free / l.div), used);
    }
    return out;
}

std::string rulesListing(const std::vector<std::string> &records)
{
    /* Records keyed by their id, case-insensitively; a repeated id replaces
     * the earlier record in place. */
    std::vector<std::pair<std::string, std::string>> byId;
    // Empty names never match, so a blank input or output is never shown as a link.
    auto find = [&byId](const std::string &id) -> const std::string * {
        if (id.empty())
            return nullptr;
        for (const auto &e : byId)
            if (strcasecmp(e.first.c_str(), id.c_str()) == 0)
                return &e.second;
        return nullptr;
    };
    // First pass keeps first-seen order. Records without an id share the empty id, so only the
    // last of them is listed.
    for (const std::string &rec : records) {
        std::string id = recString(rec, "id");
        bool found = false;
        for (auto &e : byId)
            if (strcasecmp(e.first.c_str(), id.c_str()) == 0) {
                e.second = rec;
                found = true;
                break;
            }
        if (!found)
            byId.emplace_back(id, rec);
    }
    std::string out;
    for (const auto &e : byId) {
        const std::string &rec = e.second;
        out += format("%-15.15s ", recString(rec, "type").c_str());
        for (const char *key : {"input1", "input2"}) {
            std::string v = recString(rec, key);
            // An input matching a known id, in any case, shows that rule's ix: input1 "b", where
            // rule "B" has ix 4, reads "<= 4".
            if (const std::string *other = find(v))
                v = "<= " + recString(*other, "ix");
            out += format("%-15.15s ", v.c_str());
        }
        std::string o = recString(rec, "output");
        if (find(o))
            o = format("%d =>", recNumber(rec, "ix"));
        out += format("%-15.15s ", o.c_str());
        // value is the last column and is neither padded nor cut.
        out += recString(rec, "value") + "\n";
    }
    return out;
}

const char *msgTypeName(int type)
{
    static const struct {
        int type;
        const char *name;
    } names[] = {{0, "GW_MSG_SUCCESS"},
                 {3, "GW_MSG_FAIL"},
                 {2, "GW_MSG_TIMEOUT"},
                 {100, "GW_MSG_REGISTERCLIENT"},
                 {101, "GW_MSG_REGISTERMESSAGE"},
                 {102, "GW_MSG_DEREGISTERCLIENT"},
                 {103, "GW_MSG_CAPABILITIES"},
                 {104, "GW_MSG_NEWCLIENTBROADCAST"},
                 {200, "GW_MSG_TICK"},
                 {201, "GW_MSG_POST"},
                 {202, "GW_MSG_STATSQUERY"},
                 {203, "GW_MSG_STATSREPLY"},
                 {204, "GW_MSG_EVENTLOG"},
                 {205, "GW_MSG_OVERLOAD"},
                 {206, "GW_MSG_LOGUPDATE"},
                 {207, "GW_MSG_QUEUE_COUNT"},
                 {208, "GW_MSG_QUEUE_LIST"},
                 {209, "GW_MSG_GETNEXTCONTEXT"},
                 {210, "GW_MSG_LUACMD"},
                 {211, "GW_MSG_LUAOUTPUT"},
                 {212, "GW_MSG_REMOTESET"},
                 {213, "GW_MSG_REMOTEGET"},
                 {214, "GW_MSG_REMOTETRAPSET"},
                 {215, "GW_MSG_REMOTEUPDATE"},
                 {216, "GW_MSG_REMOTETRAPCLEAR"},
                 {-1, nullptr}};
    // Linear scan up to the -1 sentinel, so the order of entries does not matter.
    for (int i = 0; names[i].type != -1; i++)
        if (names[i].type == type)
            return names[i].name;
    return "*unknown*";
}

} // namespace gwtools
