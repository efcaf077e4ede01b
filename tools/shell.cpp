/*
 * Implements an interactive operator shell. run reads lines, split breaks each into words, and
 * dispatch calls the first table entry whose name prefixes the first word. Commands reach the
 * runtime only through ShellIpc, either as one request and reply or as an indexed walk that
 * repeats a stats query until the reply's index is 0. Each reply record goes to the shfmt
 * formatters. exit_ is set by exit or quit, or by any fetch that reports the connection closed,
 * and it ends run after the current command. staleReplies_ counts post replies that were never
 * read, so that get and awaited posts can drain them first.
 */
#include "tools/shell.h"

#include "runtime/gwmsg.h"
#include "tools/shfmt.h"

#include <string.h>
#include <strings.h>

namespace gwtools {

namespace {

// Holds one line plus its newline and terminator. fgets reads a longer line in pieces, and each
// piece is dispatched as a separate command.
constexpr size_t kLineSize = 2048;
// split silently drops anything after the 128th word.
constexpr size_t kMaxWords = 128;

/* Fetch results that mean the connection itself failed. */
bool transportFailed(int res)
{
    return res == GW_MSG_RESULT_CLOSED || res == GW_MSG_RESULT_TIMEOUT || res == GW_MSG_RESULT_FAIL;
}

// Removes any mix of trailing CR and LF, so CRLF input splits the same way as LF input.
std::string stripLineEnd(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

} // namespace

// target_ is the destination of every command except the memory tables, which can name another one
// through destArg.
Shell::Shell(ShellIpc &ipc, FILE *out, std::string target) : ipc_(ipc), out_(out), target_(std::move(target)) {}

// Built once on first call. dispatch and help both iterate it, so its order is also the order help
// prints.
const std::vector<Shell::Command> &Shell::commands()
{
    /* Searched in this order, first prefix match wins: memstats and memh
     * must come before mem. */
    static const std::vector<Command> table = {
        {"version", "Show the version number of this program", &Shell::cmdVersion},
        {"exit", "Quit the shell", &Shell::cmdExit},
        {"quit", "Quit the shell", &Shell::cmdExit},
        {"help", "Show this help", &Shell::cmdHelp},
        {"lua", "execuate a lua command in gwrun", &Shell::cmdLua},
        {"ps", "show running lua threads", &Shell::cmdPs},
        {"memh", "show memory handles", &Shell::cmdMemHandles},
        {"memstats", "show memory stats", &Shell::cmdMemStats},
        {"memb", "show memory blocks", &Shell::cmdMemBlocks},
        {"mem", "show memory usage", &Shell::cmdMem},
        {"events", "show running lua threads", &Shell::cmdEvents},
        {"lists", "show lists", &Shell::cmdLists},
        {"timers", "show timers", &Shell::cmdTimers},
        {"stats", "show run time stats", &Shell::cmdStats},
        {"post", "post an event to the runtime", &Shell::cmdPost},
        {"get", "get the value of an RTDB tag", &Shell::cmdGet},
        {"set", "set the value of an RTDB tag", &Shell::cmdSet},
        {"rules", "show the rules table", &Shell::cmdRules},
    };
    return table;
}

// Only ' ' separates words, so tabs stay inside a word. Example: "get  tag1 " gives {"get",
// "tag1"}.
std::vector<std::string> Shell::split(const std::string &line)
{
    std::vector<std::string> words;
    std::string text = stripLineEnd(line);
    size_t i = 0;
    while (i < text.size() && words.size() < kMaxWords) {
        while (i < text.size() && text[i] == ' ')
            i++;
        if (i >= text.size())
            break;
        size_t j = text.find(' ', i);
        if (j == std::string::npos)
            j = text.size();
        words.push_back(text.substr(i, j - i));
        i = j;
    }
    return words;
}

// Flushes after each write, so the prompt and partial output appear before the next blocking read
// or IPC wait.
void Shell::print(const std::string &text)
{
    fputs(text.c_str(), out_);
    fflush(out_);
}

void Shell::dispatch(const std::vector<std::string> &words)
{
    if (words.empty())
        return;
    for (const Command &c : commands()) {
        // Matches when the typed word starts with the name, so extra letters are accepted:
        // "versions" runs version and "memory" runs mem.
        if (strncmp(words[0].c_str(), c.name, strlen(c.name)) == 0) {
            (this->*c.fn)(words);
            // Needed because some commands, such as help, write with fprintf rather than print.
            fflush(out_);
            return;
        }
    }
    print("* Unknown command, try help\n");
}

void Shell::run(FILE *in)
{
    // Starts empty, so a "." entered first repeats nothing.
    char line[kLineSize] = "";
    std::string previous;
    while (!exit_) {
        print("gwsh> ");
        // Keeps the line from the last pass, after any "." substitution. Repeated "." therefore
        // reruns the same command, but after a blank line it repeats the blank line.
        previous = line;
        if (!fgets(line, sizeof line, in))
            break;
        if (strcmp(line, "\n") == 0)
            continue;
        if (strcmp(line, ".\n") == 0) {
            snprintf(line, sizeof line, "%s", previous.c_str());
        }
        dispatch(split(line));
    }
}

// "memh node2" queries node2; plain "memh" queries target_.
std::string Shell::destArg(const std::vector<std::string> &w) const { return w.size() > 1 ? w[1] : target_; }

// Each reply replaces the request text and supplies the next index. A missing index reads as 0. If
// the server answers index 0 with 1, 1 with 2 and 2 with 0, Last::Print prints three rows and
// Last::Skip prints two.
void Shell::walk(const std::string &dest, const char *kind, Last last, OnFail onFail,
                 const std::function<void(const std::string &)> &row)
{
    int index = 0;
    for (;;) {
        char req[128];
        snprintf(req, sizeof req, "stat=%s,index=%d", kind, index);
        std::string text = req;
        int res = ipc_.request(dest, GW_MSG_STATSQUERY, text);
        if (transportFailed(res)) {
            if (res == GW_MSG_RESULT_CLOSED)
                exit_ = true;
            return;
        }
        // With OnFail::Ignore, an error reply is still treated as data: it is parsed for the next
        // index and printed.
        if (res != 0 && onFail == OnFail::Stop)
            return;
        index = recNumber(text, "index");
        if (index == 0) {
            if (last == Last::Print)
                row(text);
            return;
        }
        row(text);
    }
}

void Shell::cmdVersion(const std::vector<std::string> &) { print("gwsh version 0.01\n"); }

void Shell::cmdExit(const std::vector<std::string> &) { exit_ = true; }

void Shell::cmdHelp(const std::vector<std::string> &)
{
    for (const Command &c : commands())
        fprintf(out_, "%s\t- %s\n", c.name, c.help);
}

void Shell::cmdLua(const std::vector<std::string> &w)
{
    std::string text;
    // Rejoins the words with single spaces plus a trailing one, so runs of blanks in the Lua text
    // collapse.
    for (size_t i = 1; i < w.size(); i++)
        text += w[i] + " ";
    int res = ipc_.request(target_, GW_MSG_LUACMD, text);
    if (res == GW_MSG_RESULT_CLOSED)
        exit_ = true;
    // Output appears only on success; other failures are silent.
    if (res == 0)
        print(text + "\n");
}

void Shell::cmdPs(const std::vector<std::string> &)
{
    print(std::string(kContextsHeader) + "\n" + kContextsRule + "\n");
    // Unlike walk, any nonzero result ends the listing. Each reply's index drives the next
    // request.
    int index = 0;
    for (;;) {
        std::string text = "index=" + std::to_string(index);
        int res = ipc_.request(target_, GW_MSG_GETNEXTCONTEXT, text);
        if (res != 0) {
            if (res == GW_MSG_RESULT_CLOSED)
                exit_ = true;
            return;
        }
        print(rowContext(text));
        index = recNumber(text, "index");
    }
}

void Shell::cmdMemHandles(const std::vector<std::string> &w)
{
    print(std::string(kMemHandlesHeader) + "\n" + kMemHandlesRule + "\n");
    walk(destArg(w), "memhandles", Last::Print, OnFail::Ignore,
         [this](const std::string &r) { print(rowMemHandles(r)); });
}

void Shell::cmdMemStats(const std::vector<std::string> &w)
{
    print(std::string(kMemStatsHeader) + "\n" + kMemStatsRule + "\n");
    std::string text = "stat=mem,index=1";
    int res = ipc_.request(destArg(w), GW_MSG_STATSQUERY, text);
    if (transportFailed(res)) {
        if (res == GW_MSG_RESULT_CLOSED)
            exit_ = true;
        // Makes memSummary print zeros. Other nonzero results keep their reply text.
        text.clear();
    }
    print(memSummary(text));
}

void Shell::cmdMemBlocks(const std::vector<std::string> &w)
{
    print(std::string(kMemBlocksHeader) + "\n" + kMemBlocksRule + "\n");
    walk(destArg(w), "memblocks", Last::Print, OnFail::Ignore,
         [this](const std::string &r) { print(rowMemBlocks(r)); });
}

void Shell::cmdMem(const std::vector<std::string> &w)
{
    cmdMemHandles(w);
    cmdMemBlocks(w);
}

void Shell::cmdEvents(const std::vector<std::string> &)
{
    walk(target_, "events", Last::Print, OnFail::Stop, [this](const std::string &r) { print(r + "\n"); });
}

void Shell::cmdLists(const std::vector<std::string> &)
{
    print(std::string(kListsHeader) + "\n" + kListsRule + "\n");
    walk(target_, "listpools", Last::Print, OnFail::Ignore, [this](const std::string &r) { print(rowLists(r)); });
}

void Shell::cmdTimers(const std::vector<std::string> &)
{
    print(std::string(kTimersHeader) + "\n" + kTimersRule + "\n");
    walk(target_, "timers", Last::Skip, OnFail::Ignore, [this](const std::string &r) { print(rowTimers(r)); });
}

void Shell::cmdStats(const std::vector<std::string> &w)
{
    print(std::string(kStatsHeader) + "\n" + kStatsRule + "\n");
    walk(target_, "stats", Last::Skip, OnFail::Ignore, [this](const std::string &r) { print(rowStats(r)); });
    cmdMemStats(w);
}

void Shell::cmdRules(const std::vector<std::string> &)
{
    print(std::string(kRulesHeader) + "\n" + kRulesRule + "\n");
    std::vector<std::string> records;
    // Records are collected first because rulesListing needs the whole set to resolve links
    // between rules.
    walk(target_, "rules", Last::Skip, OnFail::Stop, [&records](const std::string &r) { records.push_back(r); });
    print(rulesListing(records));
}

void Shell::cmdPost(const std::vector<std::string> &w)
{
    if (w.size() < 2) {
        print("Please supply an event to post\n");
        return;
    }
    // Only a third word "reply", in any case, makes the shell wait for the answer.
    bool awaitReply = w.size() > 2 && strcasecmp(w[2].c_str(), "reply") == 0;
    // Drains earlier unread replies so that the get below reads this post's answer.
    if (awaitReply)
        dropStaleReplies();
    int res = ipc_.send(target_, GW_MSG_POST, "event=" + w[1]);
    if (res == 0 && !awaitReply)
        staleReplies_++; /* the runtime answers every post */
    if (res == 0 && awaitReply) {
        std::string text;
        int type = 0;
        res = ipc_.get(text, &type);
        // A nonzero reply type is reported as the failure code, and its text is not shown.
        if (res == 0 && type != 0)
            res = type;
    }
    if (res == GW_MSG_RESULT_CLOSED)
        exit_ = true;
    if (res != 0)
        fprintf(out_, "status=ipc-fail,code=%d\n", res);
    else
        fprintf(out_, "event=%s\n", w[1].c_str());
}

/* Replies to posts nobody waited for must not be taken for the answer of a
 * later command that reads the next incoming message. */
void Shell::dropStaleReplies()
{
    // Each pass discards one reply. If nothing arrives within 1000 ms, none are assumed to remain.
    // The default discard clears the counter on its first pass.
    while (staleReplies_ > 0) {
        staleReplies_--;
        if (!ipc_.discard(1000))
            staleReplies_ = 0;
    }
}

void Shell::cmdGet(const std::vector<std::string> &w)
{
    if (w.size() < 2) {
        print("Please supply a tag\n");
        return;
    }
    // Same draining as an awaited post, so the text read is the answer to this get.
    dropStaleReplies();
    int res = ipc_.send(target_, GW_MSG_REMOTEGET, w[1]);
    std::string text;
    if (res == 0) {
        int type = 0;
        res = ipc_.get(text, &type);
    }
    if (res == GW_MSG_RESULT_CLOSED)
        exit_ = true;
    if (res != 0)
        fprintf(out_, "status=ipc-fail,code=%d\n", res);
    else
        print(text + "\n");
}

void Shell::cmdSet(const std::vector<std::string> &w)
{
    if (w.size() < 3) {
        print("Please supply a tag and a value\n");
        return;
    }
    std::string text = w[1] + "=" + w[2];
    // Nothing is read back and staleReplies_ is unchanged. On success the echoed text is tag=value
    // as sent.
    int res = ipc_.send(target_, GW_MSG_REMOTESET, text);
    if (res != 0)
        fprintf(out_, "status=ipc-fail,code=%d\n", res);
    else
        print(text + "\n");
}

} // namespace gwtools
