/* Text formatting shared by the operator tools: the number and time
 * formatters and the fixed-width rows of gwsh's statistics tables. Each row
 * function takes one statistics record (a parameter string) and returns the
 * printed line with its newline. */
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace gwtools {

/* Number v with w decimals taken from its low digits: the integer part in ten
 * places with thousands separators (blanks for v <= 0), then "." and w digits,
 * or w + 1 blanks when the whole value is not positive. */
std::string fmtNumber(int v, int w);

/* A duration: "%3d.%03ds  " with seconds, else "%5d,%03du" or "%9du". */
std::string fmtTime(int sec, int usec);

/* Key lookups on a record; absent keys read as "" and 0. */
std::string recString(const std::string &rec, const char *key);
int recNumber(const std::string &rec, const char *key);

extern const char *const kListsHeader;
extern const char *const kListsRule;
extern const char *const kMemBlocksHeader;
extern const char *const kMemBlocksRule;
extern const char *const kMemHandlesHeader;
extern const char *const kMemHandlesRule;
extern const char *const kMemStatsHeader;
extern const char *const kMemStatsRule;
extern const char *const kStatsHeader;
extern const char *const kStatsRule;
extern const char *const kTimersHeader;
extern const char *const kTimersRule;
extern const char *const kContextsHeader;
extern const char *const kContextsRule;
extern const char *const kRulesHeader;
extern const char *const kRulesRule;

std::string rowLists(const std::string &rec);
std::string rowMemBlocks(const std::string &rec);
std::string rowMemHandles(const std::string &rec);
std::string rowStats(const std::string &rec);
std::string rowTimers(const std::string &rec);
std::string rowContext(const std::string &rec);
/* The three lines of the memory summary (handles, blocks, MiB). */
std::string memSummary(const std::string &rec);

/* The rules listing body from the rule records in walk order: inputs that
 * name another rule's id show "<= ix", an output naming a rule "ix =>". */
std::string rulesListing(const std::vector<std::string> &records);

/* Name of an IPC message type for the debugger, "*unknown*" if not listed. */
const char *msgTypeName(int type);

} // namespace gwtools
