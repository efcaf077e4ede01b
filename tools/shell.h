/* The operator shell's command table and line loop, independent of the
 * transport so the walks and tables can be driven by any message source. */
#pragma once

#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

namespace gwtools {

/* What the shell needs from its IPC connection. */
class ShellIpc {
public:
    virtual ~ShellIpc() = default;
    /* Sends text as a request and waits for the reply, whose text replaces
     * text. Returns the fetch result or the reply's type. */
    virtual int request(const std::string &dest, int type, std::string &text) = 0;
    /* Plain send, no reply awaited. */
    virtual int send(const std::string &dest, int type, const std::string &text) = 0;
    /* Next incoming message: its text and type. Returns the fetch result. */
    virtual int get(std::string &text, int *type) = 0;
    /* Discards one message arriving within timeoutMs; false when none came. */
    virtual bool discard(int timeoutMs)
    {
        (void)timeoutMs;
        return false;
    }
};

class Shell {
public:
    Shell(ShellIpc &ipc, FILE *out, std::string target = "gwrun");

    /* Runs one command (words[0] is the command word). */
    void dispatch(const std::vector<std::string> &words);
    /* Interactive loop on in until exit or end of input. */
    void run(FILE *in);
    bool exitRequested() const { return exit_; }

    /* Splits a line at blanks (runs count as one), keeping at most 128 words;
     * the line end is not part of any word. */
    static std::vector<std::string> split(const std::string &line);

    struct Command {
        const char *name;
        const char *help;
        void (Shell::*fn)(const std::vector<std::string> &);
    };
    static const std::vector<Command> &commands();

private:
    void cmdVersion(const std::vector<std::string> &w);
    void cmdExit(const std::vector<std::string> &w);
    void cmdHelp(const std::vector<std::string> &w);
    void cmdLua(const std::vector<std::string> &w);
    void cmdPs(const std::vector<std::string> &w);
    void cmdMemHandles(const std::vector<std::string> &w);
    void cmdMemStats(const std::vector<std::string> &w);
    void cmdMemBlocks(const std::vector<std::string> &w);
    void cmdMem(const std::vector<std::string> &w);
    void cmdEvents(const std::vector<std::string> &w);
    void cmdLists(const std::vector<std::string> &w);
    void cmdTimers(const std::vector<std::string> &w);
    void cmdStats(const std::vector<std::string> &w);
    void cmdPost(const std::vector<std::string> &w);
    void cmdGet(const std::vector<std::string> &w);
    void cmdSet(const std::vector<std::string> &w);
    void cmdRules(const std::vector<std::string> &w);

    /* How an indexed walk treats its last reply and a failed request. */
    enum class Last { Print, Skip };
    enum class OnFail { Ignore, Stop };
    /* Walks "stat=<kind>,index=%d" from 0, calling row for each reply. */
    void walk(const std::string &dest, const char *kind, Last last, OnFail onFail,
              const std::function<void(const std::string &)> &row);
    /* The destination named by an optional first argument. */
    std::string destArg(const std::vector<std::string> &w) const;
    void print(const std::string &text);
    void dropStaleReplies();

    ShellIpc &ipc_;
    FILE *out_;
    std::string target_;
    bool exit_ = false;
    int staleReplies_ = 0; /* post replies nobody waited for */
};

} // namespace gwtools
