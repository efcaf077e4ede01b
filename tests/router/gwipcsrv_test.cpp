/* gwipcsrv as a process: greeting, registration, notices, routing, debug
 * copies, statistics, error answers and the limits that keep it serving. */
#include "router_fixture.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

using rt::greeted;
using rt::nextLine;
using rt::registered;
using rt::silent;

namespace {

// Starts a fresh router process for each test and talks to it over loopback with line clients,
// checking the exact lines it writes back. Every routed line has the form
// receiver,sender,type,sequence,payload, and clients register by sending a line addressed to base.
// The tests cover registration, notices to notify clients, routing by name, copies to a client
// named debug, statistics answers, refusals and malformed-line answers. They also cover the limits
// that drop one client while the others keep being served: overlong lines, readers that stop
// reading, and descriptor exhaustion. The last two tests check the listen address, the
// command-line options, the pid file and signal handling. The helpers greeted, registered,
// nextLine and silent come from the shared router fixture.
class IpcRouter : public ::testing::Test {
protected:
    // Asserting readiness here stops the test before its body runs, so a later failure points at a
    // wrong reply rather than a router that never started.
    void SetUp() override { ASSERT_TRUE(router.ready()); }
    rt::RouterProcess router;
};

TEST_F(IpcRouter, GreetsAndRepliesToRegistrationWithoutPayloadField)
{
    auto c = greeted(router.port());
    // The registration payload is empty after the last comma, yet the reply "gwsh,base,0,7" echoes
    // sequence 7 and carries no fifth field at all.
    c->sendLine("base,gwsh,100,7,");
    EXPECT_EQ(nextLine(*c), "gwsh,base,0,7");
}

TEST_F(IpcRouter, NotifyClientsGetNoticesInOrder)
{
    auto a = registered(router.port(), "alpha", "notify=1");
    // A notify client is told about itself: its own name arrives as a 104 notice before its
    // registration reply, which carries sequence 1.
    EXPECT_EQ(nextLine(*a), "alpha,base,104,0,alpha");
    EXPECT_EQ(nextLine(*a), "alpha,base,0,1");
    // beta registers without notify, so only alpha hears about it, and beta itself receives
    // nothing (checked below).
    auto b = registered(router.port(), "beta");
    EXPECT_EQ(nextLine(*a), "alpha,base,104,0,beta");
    auto g = registered(router.port(), "gamma", "notify=1");
    // A notify client that registers late first gets one notice per name already registered, in
    // registration order, then its own name, then its reply.
    EXPECT_EQ(nextLine(*g), "gamma,base,104,0,alpha");
    EXPECT_EQ(nextLine(*g), "gamma,base,104,0,beta");
    EXPECT_EQ(nextLine(*g), "gamma,base,104,0,gamma");
    EXPECT_EQ(nextLine(*g), "gamma,base,0,1");
    EXPECT_EQ(nextLine(*a), "alpha,base,104,0,gamma");
    EXPECT_TRUE(silent(*b));
    EXPECT_TRUE(silent(*g));
}

TEST_F(IpcRouter, RoutesByNameBeforeDotAndCopiesToDebugAndAll)
{
    auto d = registered(router.port(), "debug");
    auto sh1 = registered(router.port(), "gwsh");
    // debug gets a copy of every later registration request and of its reply, so each new client
    // below must be drained from d in pairs.
    EXPECT_EQ(nextLine(*d), "base,gwsh,100,1,");
    EXPECT_EQ(nextLine(*d), "gwsh,base,0,1");
    auto sh2 = registered(router.port(), "gwsh");
    // Two connections may hold the same name, and the reply to sh2's registration is addressed to
    // gwsh, so it reaches sh1 as well.
    EXPECT_EQ(nextLine(*sh1), "gwsh,base,0,1"); /* the reply goes to the name */
    EXPECT_EQ(nextLine(*d), "base,gwsh,100,1,");
    EXPECT_EQ(nextLine(*d), "gwsh,base,0,1");
    auto run = registered(router.port(), "gwrun");
    EXPECT_EQ(nextLine(*d), "base,gwrun,100,1,");
    EXPECT_EQ(nextLine(*d), "gwrun,base,0,1");
    // Unregistered, so only lines addressed to all can reach it.
    auto idle = greeted(router.port()); /* never names itself */

    struct Case {
        std::string line;
        std::vector<tt::LineClient *> receivers;
    };
    // Routing uses the receiver only up to its first dot ("gwrun.ctx1" goes to gwrun). Every
    // connection holding a name gets the line, all reaches every connection including unregistered
    // ones, and an unknown receiver such as nobody reaches only debug.
    std::vector<Case> cases = {
        {"gwrun,gwsh,213,7,tag1", {run.get(), d.get()}},
        {"gwrun.ctx1,gwsh,213,8,tag1", {run.get(), d.get()}},
        {"gwsh,gwrun,0,7,tag1=5", {sh1.get(), sh2.get(), d.get()}},
        {"gwsh.x.y,gwrun,0,9,a=1,b=2", {sh1.get(), sh2.get(), d.get()}},
        {"all,gwrun,201,0,event=go", {d.get(), sh1.get(), sh2.get(), run.get(), idle.get()}},
        {"nobody,gwrun,201,0,x", {d.get()}},
    };
    // After each case every client must be silent, so an extra copy or a stray delivery to a
    // connection outside the receiver list fails that case.
    std::vector<tt::LineClient *> everyone = {d.get(), sh1.get(), sh2.get(), run.get(), idle.get()};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // Each line is sent from the connection registered as its sender, because the router
        // refuses any other sender (see SenderMustBeTheRegisteredName).
        tt::LineClient &from = c.line.find(",gwsh,") != std::string::npos ? *sh1 : *run;
        from.sendLine(c.line);
        for (auto *r : c.receivers)
            EXPECT_EQ(nextLine(*r), c.line);
        for (auto *r : everyone)
            EXPECT_TRUE(silent(*r));
    }
}

TEST_F(IpcRouter, StatisticsAndUnknownRequestsAnsweredAndCopiedToDebug)
{
    auto d = registered(router.port(), "debug");
    auto c = registered(router.port(), "gwsh");
    // Drops debug's copies of gwsh's registration request and reply.
    nextLine(*d);
    nextLine(*d);
    struct Case {
        std::string request, replyPrefix;
    };
    // memblocks at index 0 answers with a reply starting "index=9,size=256,", and a stat it does
    // not serve answers "index=0,unknown stat". Unknown types such as 213 and 203 come back with
    // the same type, sequence 0 and "unknown!".
    std::vector<Case> cases = {
        {"base,gwsh,202,3,stat=memblocks,index=0", "gwsh,base,0,3,index=9,size=256,"},
        {"base,gwsh,202,4,stat=mem,index=1", "gwsh,base,0,4,index=0,unknown stat"},
        {"base,gwsh,202,5,stat=bogus,index=0", "gwsh,base,0,5,index=0,unknown stat"},
        {"base,gwsh,202,6,stat=memhandles,index=0", "gwsh,base,0,6,index="},
        {"base,gwsh,213,6,tag", "gwsh,base,213,0,unknown!"},
        {"base,gwsh,203,6,", "gwsh,base,203,0,unknown!"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.request);
        c->sendLine(k.request);
        std::string reply = nextLine(*c);
        // rfind with position 0 only finds the prefix at the very start, so this is a starts-with
        // test.
        EXPECT_EQ(reply.rfind(k.replyPrefix, 0), 0u) << reply;
        // debug sees the request first and then the reply, in that order.
        EXPECT_EQ(nextLine(*d), k.request);
        EXPECT_EQ(nextLine(*d), reply);
    }
}

TEST_F(IpcRouter, MalformedLinesAnsweredOnTheConnection)
{
    auto c = registered(router.port(), "gwsh");
    struct Case {
        std::string line;
        int parsed;
    };
    // parsed counts the leading fields accepted out of receiver, sender, type and sequence. For
    // example, ",x,1,1" fails at the empty receiver and gives 0, and "a,gwsh,x,1" stops at the
    // non-numeric type and gives 2.
    std::vector<Case> cases = {{"a,b,3", 3}, {"a,b", 2}, {"justtext", 1}, {",x,1,1", 0}, {"a,gwsh,x,1", 2}};
    for (const auto &k : cases) {
        c->sendLine(k.line);
        // The answer goes straight back on the connection, is not in routed form, and has no space
        // between the closing quote and "parsed".
        EXPECT_EQ(nextLine(*c), "malformed request '" + k.line + "'parsed " + std::to_string(k.parsed) + " of 4");
    }
    c->sendLine(""); /* empty lines are skipped */
    // A client may address itself, which shows the connection still routes after the errors.
    c->sendLine("gwsh,gwsh,1000,0,still here");
    EXPECT_EQ(nextLine(*c), "gwsh,gwsh,1000,0,still here");
}

TEST_F(IpcRouter, DeregisteredClientStaysConnectedButReceivesNothing)
{
    auto a = registered(router.port(), "gwsh");
    auto b = registered(router.port(), "gwrun");
    // Type 102 to base deregisters the connection, and no reply comes back.
    a->sendLine("base,gwsh,102,0,");
    EXPECT_TRUE(silent(*a));
    b->sendLine("gwsh,gwrun,0,0,hello");
    EXPECT_TRUE(silent(*a));
    b->sendLine("all,gwrun,201,0,x");
    // Like an unregistered connection, it still receives broadcasts to all.
    EXPECT_EQ(nextLine(*a), "all,gwrun,201,0,x");
    /* it may register again */
    a->sendLine("base,gwsh,100,2,");
    EXPECT_EQ(nextLine(*a), "gwsh,base,0,2");
}

TEST_F(IpcRouter, SenderMustBeTheRegisteredName)
{
    auto a = registered(router.port(), "gwsh");
    auto b = registered(router.port(), "gwrun");
    a->sendLine("gwrun,gwmonitor,212,0,tag=1");
    // The refusal is addressed to the connection's registered name, not to the claimed sender,
    // with type 3 and the request's sequence, and the line is not forwarded.
    EXPECT_EQ(nextLine(*a), "gwsh,base,3,0,refused: sender not registered");
    EXPECT_TRUE(silent(*b));
    a->sendLine("gwrun,gwsh.ctx,212,0,tag=2"); /* a suffix after the name is the sender's own */
    EXPECT_EQ(nextLine(*b), "gwrun,gwsh.ctx,212,0,tag=2");
    a->sendLine("base,other,100,9,"); /* no renaming once registered */
    EXPECT_EQ(nextLine(*a), "gwsh,base,3,9,refused: sender not registered");

    auto u = greeted(router.port());
    u->sendLine("gwrun,anon,212,4,tag=3");
    // A connection without a name is answered under the sender name it claimed.
    EXPECT_EQ(nextLine(*u), "anon,base,3,4,refused: sender not registered");
    EXPECT_TRUE(silent(*b));
    // Each refusal is also logged on the router's standard output.
    EXPECT_NE(router.process().out().find("refused line"), std::string::npos);
}

TEST_F(IpcRouter, OverlongLineClosesOnlyThatClient)
{
    auto other = registered(router.port(), "gwrun");
    auto big = registered(router.port(), "gwsh");
    // 700 KiB with no line end, so the router closes only this connection.
    std::string blob(700 * 1024, 'x');
    big->send("gwrun,gwsh,1000,0," + blob);
    EXPECT_TRUE(big->closedByPeer());
    // The name can be registered again, and routing to other carries on.
    auto again = registered(router.port(), "gwsh");
    again->sendLine("gwrun,gwsh,1000,0,after");
    EXPECT_EQ(nextLine(*other), "gwrun,gwsh,1000,0,after");
}

TEST_F(IpcRouter, ClientThatStopsReadingIsDisconnected)
{
    auto slow = registered(router.port(), "slow");
    auto fast = registered(router.port(), "fast");
    auto watch = registered(router.port(), "other");
    std::string payload(8000, 'p');
    // About 24 MB queued for a client that never reads, so the router must give up on it. The
    // ASSERT stops the test if fast's own sending fails.
    for (int i = 0; i < 3000; i++)
        ASSERT_TRUE(fast->sendLine("slow,fast,1000,0," + payload));
    EXPECT_TRUE(tt::waitFor([&] { return router.process().out().find("not reading its messages") != std::string::npos; }));
    // Closing the slow client may take a while after the log line, hence the 20 s wait.
    EXPECT_TRUE(slow->closedByPeer(std::chrono::seconds(20)));
    fast->sendLine("other,fast,1000,0,still routing");
    EXPECT_EQ(nextLine(*watch), "other,fast,1000,0,still routing");
}

TEST_F(IpcRouter, DescriptorsBeyondTheTableAreRefused)
{
    std::vector<std::unique_ptr<tt::LineClient>> clients;
    int refused = 0;
    // Opens up to 260 connections and keeps each greeted one open in clients, stopping at the
    // first that gets no greeting within 5 s.
    for (int i = 0; i < 260 && refused == 0; i++) {
        auto c = std::make_unique<tt::LineClient>();
        ASSERT_TRUE(c->connect(router.port()));
        std::string line;
        if (c->readLine(line, std::chrono::seconds(5)) && line == "* wisp protocol 1.0")
            clients.push_back(std::move(c));
        else
            refused++;
    }
    EXPECT_EQ(refused, 1);
    // Exactly one refusal, and more than 240 accepted before it.
    EXPECT_GT(clients.size(), 240u);
    // Closing five connections frees room, so two new clients can register and route again.
    clients.resize(clients.size() - 5);
    auto a = registered(router.port(), "gwsh");
    auto b = registered(router.port(), "gwrun");
    a->sendLine("gwrun,gwsh,213,1,tag");
    EXPECT_EQ(nextLine(*b), "gwrun,gwsh,213,1,tag");
    // Dumps the router's output only when the test failed.
    if (HasFailure())
        std::cerr << router.process().out() << router.process().err();
}

TEST(IpcRouterListen, LoopbackByDefaultAndConfigurable)
{
    // The listen address is read from ss output, so the test is skipped without it.
    if (tt::run({"/bin/sh", "-c", "command -v ss"}) != 0)
        GTEST_SKIP() << "ss not installed";
    {
        rt::RouterProcess r;
        ASSERT_TRUE(r.ready());
        EXPECT_TRUE(tt::waitFor([&] {
            std::string out;
            tt::run({"/bin/sh", "-c", "ss -ltn"}, &out);
            // The trailing space keeps a port such as 80 from matching 8080.
            return out.find("127.0.0.1:" + std::to_string(r.port()) + " ") != std::string::npos;
        }));
    }
    {
        // Passes "gwipcsrvListen=any" as configuration text, which makes the router listen on all
        // IPv4 addresses.
        rt::RouterProcess r("gwipcsrvListen=any\n");
        ASSERT_TRUE(r.ready());
        EXPECT_TRUE(tt::waitFor([&] {
            std::string out;
            tt::run({"/bin/sh", "-c", "ss -ltn"}, &out);
            return out.find("0.0.0.0:" + std::to_string(r.port()) + " ") != std::string::npos;
        }));
    }
}

TEST(IpcRouterProcess, OptionsPidFileAndSignals)
{
    tt::TempRoot root;
    int port = tt::freePort();
    std::string pid = root.at("/tmp/router.pid");
    // The router takes its port from TESSALD_IPC_PORT in the environment.
    tt::Process p({tt::binPath("gwipcsrv"), "-f", "-c", "-d", "-p", pid}, {{"TESSALD_IPC_PORT", std::to_string(port)}});
    tt::LineClient c;
    ASSERT_TRUE(c.connect(port));
    std::string line;
    ASSERT_TRUE(c.readLine(line));
    // The pid file exists by the time the greeting has been read.
    EXPECT_TRUE(tt::fileExists(pid));
    EXPECT_TRUE(tt::waitFor([&] { return p.out().find("Greeting new client fd") != std::string::npos; }));
    p.signal(SIGTERM);
    // SIGTERM ends the process with status 0, and the pid file is removed.
    EXPECT_EQ(p.wait(), 0);
    EXPECT_FALSE(tt::fileExists(pid));

    std::string out;
    // -? prints usage and exits with status 0.
    EXPECT_EQ(tt::run({tt::binPath("gwipcsrv"), "-?"}, &out), 0);
    EXPECT_NE(out.find("gwipcsrv [-fvdcg]"), std::string::npos);
    EXPECT_NE(out.find("run in foreground, no daemon"), std::string::npos);
}

} // namespace
