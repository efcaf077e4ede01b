/* gwipcdbg: prints every message the router routes, registered as "debug";
 * -t adds a request/reply self-test between two extra clients. */
#include "runtime/arg.h"
#include "runtime/gwmsg.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/string.h"
#include "tools/shfmt.h"

#include <stdio.h>
#include <stdlib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Timeout passed to gwMsgPoll: ten million, printed as one dot per idle period in the monitor
// loop.
constexpr int kWaitUsec = 10000000;
// Type of the self-test request, reused for the unsolicited message sent back.
constexpr int kTestType = 1000;

// Overwritten from -h in main before the test threads start, so both clients reach the same router
// as the monitor.
const char *g_host = "localhost";

/* The request of test client 0 is only sent once test client 1 is
 * registered, so the router does not drop it. */
std::mutex g_readyMutex;
std::condition_variable g_readyCond;
// Guarded by g_readyMutex; the predicate wait also covers a notify that happens before client 0
// starts waiting.
bool g_test1Ready = false;

void testClient0()
{
    gwMsgConnection *conn = gwMsgRemoteInit("test0", g_host);
    {
        std::unique_lock<std::mutex> lock(g_readyMutex);
        g_readyCond.wait(lock, [] { return g_test1Ready; });
    }
    int text = stringDup("request from test0 to test1");
    // The poll loop after this prints whatever else arrives for test0, ending on the first timeout
    // or error.
    gwMsgRequest(conn, "test1", nullptr, kTestType, text);
    char receiver[GW_MSG_NAME_SIZE], sender[GW_MSG_NAME_SIZE];
    int type = 0;
    while (gwMsgPoll(conn, receiver, sender, &type, text, kWaitUsec) == GW_MSG_RESULT_OK) {
        printf("%s 0: %s->%s req=%d p=%s\n", "clientThread", receiver, sender, type, stringText(text));
        fflush(stdout);
    }
    stringFree(text);
}

void testClient1()
{
    gwMsgConnection *conn = gwMsgRemoteInit("test1", g_host);
    {
        std::lock_guard<std::mutex> lock(g_readyMutex);
        // Set under the lock and notified after release, so client 0 wakes to find it true.
        g_test1Ready = true;
    }
    g_readyCond.notify_all();
    char receiver[GW_MSG_NAME_SIZE], sender[GW_MSG_NAME_SIZE];
    int type = 0;
    int text = stringAlloc(256);
    // Waits for client 0's request; sender then names the destination of both answers.
    int res = gwMsgGet(conn, receiver, sender, &type, text);
    if (res != 0) {
        printf("%s 1: FAIL res=%d\n", "clientThread", res);
        fflush(stdout);
        exit(1);
    }
    printf("%s 1: %s->%s req=%d p=%s\n", "clientThread", receiver, sender, type, stringText(text));
    fflush(stdout);
    stringCopy(text, "unsol from test1 to test0");
    // The unsolicited message carries the request's type and goes out before the reply, so the
    // monitor shows both.
    gwMsgSend(conn, sender, nullptr, type, text);
    stringCopy(text, "reply to test1 to test0");
    gwMsgReply(conn, sender, nullptr, GW_MSG_SUCCESS, text);
    stringFree(text);
}

} // namespace

int main(int argc, char **argv)
{
    int debug = 0, test = 0, verbose = 1;
    char *host = (char *)"localhost";
    const argOption options[] = {
        {&debug, 'd', nullptr, nullptr, "switch on debug output"},
        {&test, 't', nullptr, nullptr, "run tests against IPC server"},
        {&verbose, 'v', nullptr, nullptr, "verbose debug"},
        {nullptr, 'h', nullptr, &host, "connect to a remote server"},
        ARG_END,
    };
    const argProgram program = {"0.1", "gwipcdbg"};
    argParse(&argc, &argv, options, &program, 0);
    if (debug)
        gwloglevelincrease(verbose);
    memInit();
    // Copied to the global before any thread can read it.
    g_host = host;

    printf("Connecting to host '%s'...\n", host);
    fflush(stdout);
    gwMsgConnection *conn = gwMsgRemoteInit("debug", host);
    if (!conn)
        return 1;
    // No newline here: dots starts true so the first message begins on a fresh line.
    printf("Connected");
    fflush(stdout);
    /* The first message line starts on a line of its own. */
    bool dots = true;

    if (test) {
        printf("\nlaunching threads...");
        fflush(stdout);
        // Start order does not matter, since client 0 waits on the condition for client 1.
        std::thread(testClient1).detach();
        std::thread(testClient0).detach();
    }

    char receiver[GW_MSG_NAME_SIZE], sender[GW_MSG_NAME_SIZE];
    int text = stringAlloc(256);
    for (;;) {
        int type = 0;
        int res = gwMsgPoll(conn, receiver, sender, &type, text, kWaitUsec);
        // Each idle period prints a dot and sets dots, so the next message starts on a new line.
        if (res == GW_MSG_RESULT_TIMEOUT) {
            printf(".");
            fflush(stdout);
            dots = true;
            continue;
        }
        if (res != GW_MSG_RESULT_OK) {
            if (dots)
                printf("\n");
            printf("poll failed\n");
            fflush(stdout);
            exit(1);
        }
        if (dots) {
            printf("\n");
            dots = false;
        }
        // Four spaces keep the columns aligned when the connection's lastReceived is 0; otherwise
        // e.g. 7 prints as "   7".
        char seq[16] = "    ";
        if (conn->lastReceived != 0)
            snprintf(seq, sizeof seq, "%4d", conn->lastReceived);
        // Names are cut or padded to 16 characters and the type name to 30.
        printf("%-16.16s -> %-16.16s %s %3d (%-30.30s) %s\n", sender, receiver, seq, type,
               gwtools::msgTypeName(type), stringText(text));
        fflush(stdout);
    }
}
