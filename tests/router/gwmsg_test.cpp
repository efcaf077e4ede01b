/* The IPC client library against a real router process. */
#include "router_fixture.h"
#include "runtime/gwmsg.h"
#include "runtime/mem.h"
#include "runtime/net.h"
#include "runtime/runtime.h"
#include "runtime/string.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <thread>

using rt::nextLine;
using rt::registered;

namespace {

// Tests the gwMsg client library against a real router: the peer is a plain line client registered
// as gwrun, and the library connection registers as gwsh. Message gathers the out-parameters that
// gwMsgPoll and gwMsgGet fill, namely name buffers, the type and a runtime string handle for the
// payload, which its destructor frees. IpcClient starts the router and registers the peer before
// creating the library connection, then closes that connection in TearDown unless the test already
// cleared it. The tests cover matching replies to requests by sequence, the queue of unrelated
// lines held back during a request, escaping, size limits, timeouts, statistics, notify
// registration, runtime wakeups and losing the router. The last two tests use a scripted socket in
// place of the router, or no listener at all.
struct Message {
    char receiver[GW_MSG_NAME_SIZE] = "";
    char sender[GW_MSG_NAME_SIZE] = "";
    int type = -1;
    int payload = stringAlloc(0);
    ~Message() { stringFree(payload); }
    std::string text() const { return stringText(payload); }
};

class IpcClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(router.ready());
        // The peer registers first, so lines the library sends to gwrun have a receiver from the
        // start.
        peer = registered(router.port(), "gwrun");
        conn = gwMsgInit("gwsh");
    }
    void TearDown() override
    {
        // Null when the test already closed the connection itself.
        if (conn)
            gwMsgClose(conn);
    }
    rt::RouterProcess router;
    std::unique_ptr<tt::LineClient> peer;
    gwMsgConnection *conn = nullptr;
};

TEST_F(IpcClient, RequestKeepsUnrelatedLinePendingAndReturnsItsReply)
{
    // Plays gwrun: it reads the request, then sends an unrelated line ahead of the reply, so
    // gwMsgRequest has to hold that line back.
    std::thread remote([&] {
        EXPECT_EQ(nextLine(*peer), "gwrun,gwsh,213,2,tag1");
        peer->sendLine("gwsh,gwrun,212,0,unsolicited=1");
        peer->sendLine("gwsh,gwrun,0,2,tag1=5");
    });
    int payload = stringDup("tag1");
    // The request goes out with sequence 2, because registration used 1. The reply payload
    // overwrites the same handle, turning "tag1" into "tag1=5".
    EXPECT_EQ(gwMsgRequest(conn, "gwrun", nullptr, GW_MSG_REMOTEGET, payload), 0);
    EXPECT_STREQ(stringText(payload), "tag1=5");
    stringFree(payload);
    remote.join();

    Message m;
    auto t0 = std::chrono::steady_clock::now();
    // The held-back line is returned by a zero-timeout poll at once, without waiting on the
    // socket, and runtimeIPCBacklog reads 1 at this point.
    EXPECT_EQ(gwMsgPoll(conn, m.receiver, m.sender, &m.type, m.payload, 0), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
    EXPECT_EQ(runtimeIPCBacklog, 1);
    EXPECT_EQ(m.type, GW_MSG_REMOTESET);
    EXPECT_STREQ(m.sender, "gwrun");
    EXPECT_EQ(m.text(), "unsolicited=1");
    // The queue is now empty, so a second poll times out.
    EXPECT_EQ(gwMsgPoll(conn, m.receiver, m.sender, &m.type, m.payload, 0), GW_MSG_TIMEOUT);
}

TEST_F(IpcClient, PendingLinesKeepArrivalOrder)
{
    std::thread remote([&] {
        EXPECT_EQ(nextLine(*peer), "gwrun,gwsh,210,2,print(1)");
        peer->sendLine("gwsh,gwrun,212,0,first");
        peer->sendLine("gwsh,gwrun,212,0,second");
        peer->sendLine("gwsh,gwrun,0,2,1");
    });
    int payload = stringDup("print(1)");
    EXPECT_EQ(gwMsgRequest(conn, "gwrun", nullptr, GW_MSG_LUACMD, payload), 0);
    stringFree(payload);
    remote.join();
    Message m;
    // Held-back lines come out of gwMsgGet in the order they arrived.
    ASSERT_EQ(gwMsgGet(conn, m.receiver, m.sender, &m.type, m.payload), 0);
    EXPECT_EQ(m.text(), "first");
    ASSERT_EQ(gwMsgGet(conn, m.receiver, m.sender, &m.type, m.payload), 0);
    EXPECT_EQ(m.text(), "second");
}

TEST_F(IpcClient, ReceivesParsedMessagesAndRepliesWithTheirSequence)
{
    struct Case {
        std::string line, receiver, sender;
        int type;
        std::string payload;
    };
    // The receiver keeps any suffix after a dot, a line with no payload field gives an empty
    // payload, and commas inside the payload stay in it.
    std::vector<Case> cases = {
        {"gwsh,gwrun,213,7,tag1", "gwsh", "gwrun", 213, "tag1"},
        {"gwsh.ctx1,gwrun,213,8,tag1", "gwsh.ctx1", "gwrun", 213, "tag1"},
        {"gwsh,gwrun,0,1", "gwsh", "gwrun", 0, ""},
        {"gwsh,gwrun,202,9,stat=mem,index=1", "gwsh", "gwrun", 202, "stat=mem,index=1"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.line);
        peer->sendLine(k.line);
        Message m;
        ASSERT_EQ(gwMsgGet(conn, m.receiver, m.sender, &m.type, m.payload), 0);
        EXPECT_EQ(m.receiver, k.receiver);
        EXPECT_EQ(m.sender, k.sender);
        EXPECT_EQ(m.type, k.type);
        EXPECT_EQ(m.text(), k.payload);
    }
    int payload = stringDup("tag1=3");
    // The reply uses the sequence of the last message received, 9, while gwMsgSend below always
    // sends sequence 0.
    gwMsgReply(conn, "gwrun", nullptr, GW_MSG_SUCCESS, payload);
    EXPECT_EQ(nextLine(*peer), "gwrun,gwsh,0,9,tag1=3");
    gwMsgSend(conn, "gwrun", nullptr, GW_MSG_REMOTESET, payload);
    EXPECT_EQ(nextLine(*peer), "gwrun,gwsh,212,0,tag1=3");
    /* line ends and separators cannot split a message */
    stringCopy(payload, "a\r\nbase,x,100,1,");
    gwMsgSend(conn, "gwrun", "gwsh.a,b", GW_MSG_REMOTESET, payload);
    // CR and LF each become a space and the comma in the sender becomes an underscore, so neither
    // can start a second line or shift the fields.
    EXPECT_EQ(nextLine(*peer), "gwrun,gwsh.a_b,212,0,a  base,x,100,1,");
    stringFree(payload);
}

TEST_F(IpcClient, OverlongMessageIsRefusedAndTheConnectionStays)
{
    // A payload of NET_MAX_LINE bytes plus the header is over the line limit, so nothing is
    // written. The next line the peer reads is "small".
    int payload = stringDup(std::string(NET_MAX_LINE, 'q').c_str());
    EXPECT_EQ(gwMsgSend(conn, "gwrun", nullptr, 1000, payload), -1);
    EXPECT_EQ(gwMsgRequest(conn, "gwrun", nullptr, 1000, payload), GW_MSG_FAIL);
    stringCopy(payload, "small");
    EXPECT_EQ(gwMsgSend(conn, "gwrun", nullptr, 1000, payload), 0);
    EXPECT_EQ(nextLine(*peer), "gwrun,gwsh,1000,0,small");
    stringFree(payload);
}

TEST_F(IpcClient, PollTimeoutsAndGreetingNeverDelivered)
{
    Message m;
    auto t0 = std::chrono::steady_clock::now();
    // The router's greeting has already arrived, yet the poll reports a timeout: the greeting is
    // never returned as a message. Timeouts are in microseconds.
    EXPECT_EQ(gwMsgPoll(conn, m.receiver, m.sender, &m.type, m.payload, 0), GW_MSG_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(gwMsgPoll(conn, m.receiver, m.sender, &m.type, m.payload, 150000), GW_MSG_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(140));
    // Sets the wait used by gwMsgGet, here 100 ms.
    gwMsgTimeoutSet(conn, 100000);
    EXPECT_EQ(gwMsgGet(conn, m.receiver, m.sender, &m.type, m.payload), GW_MSG_TIMEOUT);
    int payload = stringDup("x");
    // No connection is named nobody, so no reply comes and the request times out.
    EXPECT_EQ(gwMsgRequest(conn, "nobody", nullptr, 1000, payload), GW_MSG_TIMEOUT);
    stringFree(payload);
}

TEST_F(IpcClient, StatisticsFromBaseAndNotifyRegistration)
{
    int payload = stringDup("stat=memblocks,index=0");
    // base answers the statistics query, and the answer replaces the payload in place.
    EXPECT_EQ(gwMsgRequest(conn, "base", nullptr, GW_MSG_STATSQUERY, payload), 0);
    EXPECT_EQ(std::string(stringText(payload)).rfind("index=9,size=256,", 0), 0u) << stringText(payload);
    stringCopy(payload, "stat=mem,index=1");
    EXPECT_EQ(gwMsgRequest(conn, "base", nullptr, GW_MSG_STATSQUERY, payload), 0);
    EXPECT_STREQ(stringText(payload), "index=0,unknown stat");
    stringFree(payload);

    gwMsgConnection *watcher = gwMsgRemoteInitPayload("watcher", "127.0.0.1", "notify=1");
    Message m;
    std::vector<std::string> names;
    // Collects notices until 200 ms pass with nothing new.
    while (gwMsgPoll(watcher, m.receiver, m.sender, &m.type, m.payload, 200000) == 0) {
        EXPECT_EQ(m.type, GW_MSG_NEWCLIENTBROADCAST);
        names.push_back(m.text());
    }
    // The notices come in registration order: the peer, then gwsh, then the watcher itself.
    EXPECT_EQ(names, (std::vector<std::string>{"gwrun", "gwsh", "watcher"}));
    gwMsgClose(watcher);
    /* the other connection keeps working */
    peer->sendLine("gwsh,gwrun,201,0,event=x");
    // After the watcher closes, conn still receives, with a wait of up to 5 s.
    ASSERT_EQ(gwMsgPoll(conn, m.receiver, m.sender, &m.type, m.payload, 5000000), 0);
    EXPECT_EQ(m.text(), "event=x");
}

// Does nothing, because the test only watches the profile's pending field.
int countWakeups(void *) { return 0; }

TEST_F(IpcClient, EventsWakeTheRuntimeAndCloseDeregisters)
{
    runtimeProfile *profile = runtimeNewCallback("ipc", countWakeups, nullptr);
    gwMsgSetRuntimeWakeup(profile);
    peer->sendLine("gwsh,gwrun,201,0,event=y");
    // pending turns nonzero after a line arrives, although the test never polls conn.
    EXPECT_TRUE(tt::waitFor([&] { return profile->pending != 0; }));
    // Unhooked before deletion so the library keeps no pointer to the deleted profile.
    gwMsgSetRuntimeWakeup(nullptr);
    runtimeDeleteCallback(profile);

    auto debug = registered(router.port(), "debug");
    gwMsgClose(conn);
    conn = nullptr;
    // Closing sends a deregistration (102, sequence 0) to base, which debug sees as a copy.
    EXPECT_EQ(nextLine(*debug), "base,gwsh,102,0,");
}

TEST_F(IpcClient, RouterGoingAwayIsReportedAsClosed)
{
    int before = runtimeIPCDisconnect;
    router.process().stop();
    Message m;
    // Losing the router makes the poll return 1 instead of a message or a timeout, and
    // runtimeIPCDisconnect goes up by exactly one.
    EXPECT_EQ(gwMsgPoll(conn, m.receiver, m.sender, &m.type, m.payload, 5000000), 1);
    EXPECT_EQ(runtimeIPCDisconnect, before + 1);
}

/* A scripted stand-in for the router on a plain socket, to put lines on the
 * wire that the real router never sends. */
TEST(IpcClientWire, AnnouncementsAreNeverDelivered)
{
    tt::TempRoot root;
    int port = tt::freePort();
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(ls, (sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(ls, 1), 0);
    // gwMsgInit reads the router port from this variable, so it connects to this socket.
    setenv("TESSALD_IPC_PORT", std::to_string(port).c_str(), 1);

    std::string registration;
    std::thread fake([&] {
        int s = accept(ls, nullptr, nullptr);
        auto put = [&](const std::string &t) { EXPECT_EQ(send(s, t.data(), t.size(), MSG_NOSIGNAL), (ssize_t)t.size()); };
        put("* wisp protocol 1.0\r\n");
        char buf[256];
        std::string got;
        // Reads until the whole registration line has arrived.
        while (got.find('\n') == std::string::npos) {
            ssize_t n = recv(s, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got.append(buf, (size_t)n);
        }
        registration = got;
        /* would pass as the registration reply if announcements were parsed */
        put("*gwsh,base,0,1,announcement\r\ngwsh,base,0,1\r\n");
        // A line starting with '*' is skipped even when its fields are otherwise valid, so "real"
        // is the only message delivered.
        put("*gwsh,peer,1000,0,announcement\r\ngwsh,peer,1000,0,real\r\n");
        // Drains until the client closes, so the socket is not closed while the library is still
        // using it.
        while (recv(s, buf, sizeof buf, 0) > 0) {
        }
        close(s);
    });
    gwMsgConnection *conn = gwMsgInit("gwsh");
    Message m;
    ASSERT_EQ(gwMsgGet(conn, m.receiver, m.sender, &m.type, m.payload), 0);
    EXPECT_EQ(m.text(), "real");
    EXPECT_EQ(gwMsgPoll(conn, m.receiver, m.sender, &m.type, m.payload, 0), GW_MSG_TIMEOUT);
    gwMsgClose(conn);
    fake.join();
    close(ls);
    unsetenv("TESSALD_IPC_PORT");
    // The registration line: base, the name, type 100, sequence 1, an empty payload and CRLF.
    EXPECT_EQ(registration, "base,gwsh,100,1,\r\n");
}

TEST(IpcClientDeathTest, UnreachableRouterHalts)
{
    tt::TempRoot root;
    setenv("TESSALD_IPC_PORT", std::to_string(tt::freePort()).c_str(), 1);
    // With nothing listening on the port, gwMsgInit ends the process with code 1; EXPECT_EXIT runs
    // it in a child.
    EXPECT_EXIT(gwMsgInit("lonely"), ::testing::ExitedWithCode(1), "");
    unsetenv("TESSALD_IPC_PORT");
}

} // namespace
