/* gwsh: operator console for a running script runtime, through the router. */
#include "runtime/arg.h"
#include "runtime/gwmsg.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/string.h"
#include "tools/shell.h"

#include <stdio.h>
#include <unistd.h>

namespace {

/* The shell's transport: one router connection and one string handle that
 * carries each request text and receives the reply. */
class GwMsgIpc : public gwtools::ShellIpc {
public:
    // The handle from stringAlloc belongs to this object and is freed by the destructor; every
    // call reuses it.
    explicit GwMsgIpc(gwMsgConnection *conn) : conn_(conn), text_(stringAlloc(256)) {}
    ~GwMsgIpc() override { stringFree(text_); }

    int request(const std::string &dest, int type, std::string &text) override
    {
        // The caller's text is overwritten with whatever the handle holds after the request,
        // whatever res is.
        stringCopy(text_, text.c_str());
        int res = gwMsgRequest(conn_, dest.c_str(), nullptr, type, text_);
        text = stringText(text_);
        return res;
    }
    int send(const std::string &dest, int type, const std::string &text) override
    {
        stringCopy(text_, text.c_str());
        return gwMsgSend(conn_, dest.c_str(), nullptr, type, text_);
    }
    int get(std::string &text, int *type) override
    {
        char receiver[GW_MSG_NAME_SIZE], sender[GW_MSG_NAME_SIZE];
        // Emptied first so an earlier request's text is not what sits in the handle going into the
        // get.
        stringCopy(text_, "");
        int res = gwMsgGet(conn_, receiver, sender, type, text_);
        text = stringText(text_);
        return res;
    }
    bool discard(int timeoutMs) override
    {
        char receiver[GW_MSG_NAME_SIZE], sender[GW_MSG_NAME_SIZE];
        int type = 0;
        // True when a message arrived and was dropped; timeoutMs is passed to gwMsgPoll unchanged.
        return gwMsgPoll(conn_, receiver, sender, &type, text_, timeoutMs) == GW_MSG_RESULT_OK;
    }

private:
    gwMsgConnection *conn_;
    int text_;
};

} // namespace

int main(int argc, char **argv)
{
    int debug = 0, verbose = 1, command = 0;
    char *target = (char *)"gwrun";
    const argOption options[] = {
        {&debug, 'd', nullptr, nullptr, "switch on debug output"},
        {&verbose, 'v', nullptr, nullptr, "increase verbosity"},
        {&command, 'c', nullptr, nullptr, "execute command"},
        {nullptr, 'r', nullptr, &target, "connect to alternate gwrun process"},
        ARG_END,
    };
    const argProgram program = {"gwsh", "gwsh [-d] [-v] [-c <command>]"};
    argParse(&argc, &argv, options, &program, 0);

    memInit();
    if (debug)
        gwloglevelincrease(verbose);

    char name[64];
    // The pid keeps several consoles apart at the router, e.g. "gwsh-4242".
    snprintf(name, sizeof name, "gwsh-%d", (int)getpid());
    gwMsgConnection *conn = gwMsgInit(name);
    if (!conn) {
        printf("gwsh failed to connect to IPC server\n");
        return 1;
    }

    // Nothing below changes it, so the exit status is 0 once connected.
    int status = 0;
    {
        // The inner scope destroys the shell and frees the handle before the connection is closed.
        GwMsgIpc ipc(conn);
        gwtools::Shell shell(ipc, stdout, target);
        // -c takes no value: the words left in argv from index 1 after argParse, at most 128, form
        // one command.
        if (command) {
            std::vector<std::string> words;
            for (int i = 1; i < argc && words.size() < 128; i++)
                words.push_back(argv[i]);
            shell.dispatch(words);
        } else {
            // Otherwise commands are read from standard input until run returns.
            shell.run(stdin);
        }
    }
    gwMsgClose(conn);
    return status;
}
