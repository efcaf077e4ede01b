/* The poll loop and buffered sockets, driven in this thread against real
 * loopback peers. */
#include "runtime/mem.h"
#include "runtime/net.h"
#include "runtime/string.h"
#include "tests/common/testutil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <thread>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Drives the runtime's net layer directly in the test thread against loopback peers. netPoll runs
// one pass over the registered descriptors and calls their callbacks with event codes, and
// netRead, netReadRaw and netWrite work on the buffers those passes fill and drain. Events records
// every event code a callback receives, and pump repeats 10 ms poll passes until a condition
// holds. The NetPoll fixture listens on loopback, connects a LineClient peer, waits for NET_ACCEPT
// before accepting, and hooks the recorder onto both sockets. Each test therefore starts with a
// connected descriptor and a string handle for lines.
struct Events {
    std::vector<int> codes;
    int count(int code) const
    {
        int n = 0;
        for (int c : codes)
            n += c == code;
        return n;
    }
};

// arg is the Events pointer passed to netSetCallback, and every event code is appended in the
// order it is delivered.
void record(int, int event, void *arg) { static_cast<Events *>(arg)->codes.push_back(event); }

/* Runs poll passes until cond holds or 5 s pass. */
bool pump(const std::function<bool()> &cond)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        // The wait is in microseconds, so each pass waits at most 10 ms.
        netPoll(10000);
    }
    return true;
}

class NetPoll : public ::testing::Test {
protected:
    void SetUp() override
    {
        netInit();
        port = tt::freePort();
        listenFd = netListenAddress("127.0.0.1", port);
        ASSERT_GT(listenFd, 0);
        netSetCallback(listenFd, record, &listenEvents);
        ASSERT_TRUE(peer.connect(port));
        // netAccept is called only after a poll pass has reported NET_ACCEPT.
        ASSERT_TRUE(pump([&] { return listenEvents.count(NET_ACCEPT) > 0; }));
        fd = netAccept(listenFd);
        ASSERT_GT(fd, 0);
        netSetCallback(fd, record, &events);
        line = stringAlloc(0);
    }
    void TearDown() override
    {
        stringFree(line);
        netClose(fd);
        netClose(listenFd);
    }
    /* netRead with poll passes until it gives something other than 0. */
    int readLine()
    {
        int r = 0;
        // netRead gives 0 until a whole line is buffered, 1 for a line, -1 after the peer closes
        // and -2 on error.
        pump([&] { return (r = netRead(fd, line)) != 0; });
        return r;
    }
    // fd is set to -1 by tests that close it themselves, so TearDown's netClose gets -1.
    int port = 0, listenFd = -1, fd = -1, line = 0;
    Events listenEvents, events;
    tt::LineClient peer;
};

TEST_F(NetPoll, ListeningSocketReportsAcceptNeverReadable)
{
    EXPECT_EQ(listenEvents.count(NET_READABLE), 0);
    EXPECT_GE(listenEvents.count(NET_ACCEPT), 1);
}

TEST_F(NetPoll, CrLfLinesEmptyLinesAndPartialLines)
{
    peer.send("abc\r\ndef");
    // The CR is dropped, and "def" stays buffered until its newline arrives.
    EXPECT_EQ(readLine(), 1);
    EXPECT_STREQ(stringText(line), "abc");
    EXPECT_EQ(netRead(fd, line), 0); /* no newline yet */
    peer.send("\n\nlast\r\n");
    EXPECT_EQ(readLine(), 1);
    EXPECT_STREQ(stringText(line), "def");
    // "\n\n" ends "def" and then yields one empty line.
    EXPECT_EQ(readLine(), 1);
    EXPECT_STREQ(stringText(line), "");
    EXPECT_EQ(readLine(), 1);
    EXPECT_STREQ(stringText(line), "last");
    peer.close();
    EXPECT_EQ(readLine(), -1);
}

TEST_F(NetPoll, LongLineDeliveredWhole)
{
    std::string text;
    for (int i = 0; i < 10000; i++)
        text.push_back((char)('a' + i % 26));
    peer.sendLine(text);
    EXPECT_EQ(readLine(), 1);
    EXPECT_EQ(std::string(stringText(line)), text);
}

TEST_F(NetPoll, LineWithoutEndBeyondBoundIsAnError)
{
    std::string blob(NET_MAX_LINE + 4096, 'z');
    // The sender runs on its own thread because its send would block once the socket buffers fill.
    std::thread sender([&] { peer.send(blob); });
    EXPECT_EQ(readLine(), -2);
    netClose(fd);
    peer.close();
    sender.join();
    // Already closed above, so TearDown must not close it again.
    fd = -1;
}

TEST_F(NetPoll, MegabyteToSlowPeerArrivesInOrder)
{
    std::string data;
    for (int i = 0; data.size() < 1024 * 1024; i++)
        data += std::to_string(i) + ",";
    int small = 4096;
    // With a 4 KiB send buffer, netWrite cannot send everything at once. It queues the rest,
    // returns 0, and leaves a nonzero write depth.
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    EXPECT_EQ(netWrite(fd, data.c_str()), 0);
    EXPECT_GT(netWriteDepth(fd), 0);
    std::string got;
    char buf[1000];
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.size() < data.size() && std::chrono::steady_clock::now() < end) {
        ssize_t n = recv(peer.fd(), buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0)
            got.append(buf, (size_t)n);
        if (netPoll(1000) > 0 && netWritable(fd) == 1) {
            // Each time a poll pass reports writable, a write with nullptr flushes more of the
            // queue.
            ASSERT_GE(netWrite(fd, nullptr), 0);
        }
    }
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    EXPECT_EQ(netWriteDepth(fd), 0);
    EXPECT_GE(events.count(NET_WRITABLE), 2);
}

TEST_F(NetPoll, RawReadDeliversBytesOnTheFollowingCall)
{
    // The bytes include a NUL, because raw reads are not split on line ends.
    peer.send(std::string("\x01\x02\x00\x7f", 4));
    int r = 0;
    ASSERT_TRUE(pump([&] { return (r = netReadRaw(fd, line, 100)) != 0; }));
    EXPECT_EQ(r, 1);
    ASSERT_EQ(memGetSize(line), 4);
    EXPECT_EQ(std::string(stringText(line), 4), std::string("\x01\x02\x00\x7f", 4));
    // Nothing new has arrived, so the next call gives 0.
    EXPECT_EQ(netReadRaw(fd, line, 100), 0);
}

TEST_F(NetPoll, RawReadWithSmallLimitDeliversEverythingInOrder)
{
    std::string data;
    for (int i = 0; i < 1000; i++)
        data.push_back((char)(i * 7));
    peer.send(data);
    std::string got;
    ASSERT_TRUE(pump([&] {
        int r = netReadRaw(fd, line, 100);
        EXPECT_GE(r, 0);
        if (r == 1) {
            // With a limit of 100, each chunk holds at most 99 bytes.
            EXPECT_LE(memGetSize(line), 99);
            got.append(stringText(line), (size_t)memGetSize(line));
        }
        return got.size() >= data.size();
    }));
    EXPECT_TRUE(got == data);
}

TEST_F(NetPoll, InvalidDescriptorsAreRefused)
{
    // Each of these values is refused with -2, while netConnected reports 1 for them.
    for (int bad : {0, 256, 300, -1}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(netRead(bad, line), -2);
        EXPECT_EQ(netWrite(bad, "x"), -2);
        EXPECT_EQ(netReadable(bad), -2);
        EXPECT_EQ(netConnected(bad), 1);
    }
    EXPECT_EQ(netExternal(0), -2);
    EXPECT_EQ(netExternal(256), -2);
    int closedFd = fd;
    netClose(fd);
    fd = -1;
    // A descriptor that has been closed is refused in the same way.
    EXPECT_EQ(netRead(closedFd, line), -2);
}

TEST_F(NetPoll, OutgoingConnectReportsConnectedOnceThenWritableAfterEachSend)
{
    Events out;
    int c = netConnect("127.0.0.1", port);
    ASSERT_GT(c, 0);
    netSetCallback(c, record, &out);
    ASSERT_TRUE(pump([&] { return netConnected(c) == 1 && netWritable(c) == 1; }));
    EXPECT_LE(out.count(NET_CONNECTED), 1);
    for (int i = 1; i <= 3; i++) {
        int before = out.count(NET_WRITABLE);
        // Each send clears writable until exactly one more NET_WRITABLE event follows it, and
        // NET_CONNECTED is reported at most once throughout.
        EXPECT_EQ(netWrite(c, "ping\n"), 1);
        EXPECT_EQ(netWritable(c), 0);
        ASSERT_TRUE(pump([&] { return out.count(NET_WRITABLE) == before + 1; }));
    }
    EXPECT_LE(out.count(NET_CONNECTED), 1);
    netClose(c);
    // A host name that cannot be resolved gives -2.
    EXPECT_EQ(netConnect("no.such.host.invalid", port), -2);
}

TEST(NetPollRescan, CoalescedRescansWakeTheLoopOnce)
{
    netInit();
    netPollRescan(5);
    netPollRescan(6);
    // Two rescan requests made before a poll wake it only once: this pass returns 1, and the next
    // one waits its full 50 ms with 0 events.
    EXPECT_EQ(netPoll(1000000), 1);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(netPoll(50000), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(40));
}

} // namespace
