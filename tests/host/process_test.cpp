/* gwrun as a process behind the router: configuration, plug-ins, scripts,
 * every operator request kind, and a graceful stop. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "tests/common/testutil.h"

namespace {

using namespace std::chrono_literals;

// Fixture that starts a router process on a free port and connects a line client to it as
// "tester". Each test may then start a gwrun host that reaches the same router through the shared
// environment. TearDown closes the client before dropping the host and the router.
class GwrunProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        port_ = tt::freePort();
        // Every child process the fixture starts gets this environment, so router, gwrun and gwsh
        // all meet on the same port.
        env_ = {{"TESSALD_IPC_PORT", std::to_string(port_)}};
        router_ = std::make_unique<tt::Process>(std::vector<std::string>{tt::binPath("gwipcsrv"), "-f", "-c"}, env_);
        ASSERT_TRUE(client_.connect(port_));
        // Message fields are receiver, sender, type, sequence and payload. This first line goes to
        // "base" with type 100, sequence 1 and an empty payload. Waiting for its reply makes sure
        // the router answers "tester" before any test sends.
        ASSERT_TRUE(client_.sendLine("base,tester,100,1,"));
        std::string line;
        ASSERT_TRUE(readReply(1, line));
    }
    void TearDown() override
    {
        // The client goes first, then the host's Process is dropped before the router's, the
        // reverse of the order in which they were started.
        client_.close();
        host_.reset();
        router_.reset();
    }

    // Fills the temporary root with two scripts and a configuration, then launches gwrun and waits
    // for its start banner on standard output.
    void startHost(const std::string &extra)
    {
        std::string scripts = root_.at("/usr/share/tessald/scripts/");
        // waiter.lua takes its argument, listens for event 'go', waits, and stores
        // "<argument>:<event>" in tag "went". Started as "waiter arg", it therefore leaves
        // "arg:go".
        tt::writeFile(scripts + "waiter.lua",
                      "local a = ...\neventFilter('go')\nlocal e, p = eventWait()\nrtdbSet('went', a .. ':' .. e)\n");
        // fail.lua raises an error at once, so its context ends up failed while the host keeps
        // running.
        tt::writeFile(scripts + "fail.lua", "error('boom')\n");
        // The extra text is appended as is, so each line in it must end with a newline.
        root_.writeConfig("gwrunPluginDir=" + tt::pluginDir() + "\n" + "gwrunWatchdog=0\n" + extra);
        host_ = std::make_unique<tt::Process>(std::vector<std::string>{tt::binPath("gwrun"), "-f", "-c", "-d"}, env_);
        // Standard output and standard error are printed on failure so a startup error is visible
        // in the test log.
        ASSERT_TRUE(tt::waitFor([&] { return host_->out().find("gwrun started") != std::string::npos; }))
            << host_->out() << host_->err();
    }

    /* Reads until the line with this sequence number (field 4). */
    bool readReply(int seq, std::string &line)
    {
        // Each read waits up to 5 s. Empty lines and lines starting with '*' are skipped, as are
        // replies for other sequence numbers.
        while (client_.readLine(line, 5s)) {
            if (line.empty() || line[0] == '*')
                continue;
            size_t p = 0;
            // Finds the third comma: the first search starts at 0, later ones just past the
            // previous comma. For "tester,gwrun,0,5,x" the commas are at 6, 12 and 14, so p ends
            // at 14.
            for (int i = 0; i < 3 && p != std::string::npos; i++)
                p = line.find(',', p == 0 && i == 0 ? 0 : p + 1);
            // A line with fewer than three commas has no sequence field and is skipped.
            if (p == std::string::npos)
                continue;
            // The sequence field runs up to the fourth comma, or to the end of the line when there
            // is none. In the example above that is "5".
            size_t end = line.find(',', p + 1);
            if (line.substr(p + 1, end == std::string::npos ? std::string::npos : end - p - 1) == std::to_string(seq))
                return true;
        }
        // Reached once readLine gives up, for example when no matching line arrives within the
        // wait.
        return false;
    }

    /* Sends a request to gwrun; returns "type,payload" of its reply. */
    std::string request(int type, const std::string &payload)
    {
        // Pre-incrementing from 1 means the first request uses 2 and never repeats the sequence
        // number used in SetUp.
        int seq = ++seq_;
        client_.sendLine("gwrun,tester," + std::to_string(type) + "," + std::to_string(seq) + "," + payload);
        std::string line;
        if (!readReply(seq, line))
            return "no reply";
        /* drop receiver and sender, keep type and payload */
        size_t a = line.find(',');
        size_t b = line.find(',', a + 1);
        size_t c = line.find(',', b + 1);
        size_t d = line.find(',', c + 1);
        std::string out = line.substr(b + 1, c - b - 1) + ",";
        if (d != std::string::npos)
            out += line.substr(d + 1);
        return out;
    }

    // at() maps an absolute path into the temporary tree, where the tests write scripts and look
    // for the pid file.
    tt::TempRoot root_;
    int port_ = 0;
    std::map<std::string, std::string> env_;
    std::unique_ptr<tt::Process> router_, host_;
    tt::LineClient client_;
    // Starts at 1 to match the sequence number taken by the registration in SetUp.
    int seq_ = 1;
};

TEST_F(GwrunProcess, ServesEveryRequestKindAndStopsGracefully)
{
    std::string marker = root_.at("/tmp/shutdown.txt");
    // Plug-ins load in the listed order. hosttestcaller calls hosttest's exported function by
    // name, so it must come after it. Both append to the same marker file, which records the
    // shutdown order. nosuch and hostnoinit must be reported and skipped without stopping the
    // host.
    startHost("gwrunPlugin=nosuch\n"
              "gwrunPlugin=hostnoinit\n"
              "gwrunPlugin=bitwise\n"
              "gwrunPlugin=hosttest name=first,marker=" + marker + "\n"
              "gwrunPlugin=hosttestcaller name=caller,marker=" + marker + "\n"
              "gwrunScript=fail\n"
              "gwrunScript=waiter arg\n");
    std::string out = host_->out();
    EXPECT_NE(out.find("cannot load plug-in nosuch"), std::string::npos) << out;
    EXPECT_NE(out.find("plug-in hostnoinit has no moduleInit"), std::string::npos) << out;
    EXPECT_TRUE(tt::fileExists(root_.at("/var/run/tessald/gwrun.pid")));

    /* tags */
    client_.sendLine("gwrun,tester,212,0,y=7 and more");
    EXPECT_EQ(request(213, "y"), "0,y=7 and more");
    // Type 213 reads a tag. Trailing blanks and a newline after the name are ignored, and an
    // unknown tag is answered with an empty value.
    EXPECT_EQ(request(213, "y \n"), "0,y=7 and more");
    EXPECT_EQ(request(213, "unknown"), "0,unknown=");

    /* Lua commands, including plug-in functions */
    EXPECT_EQ(request(210, "binNeg(0) "), "0,-1");
    EXPECT_EQ(request(210, "htcValue()"), "0,4242");
    EXPECT_EQ(request(210, "print('a', 1)"), "0,a\t1");
    EXPECT_EQ(request(210, "error('x')"), "0,lua:1: x");

    /* statistics */
    EXPECT_EQ(request(202, "stat=bogus,index=0"), "0,index=0,unknown stat");
    EXPECT_EQ(request(202, "stat=listpools,index=0").substr(0, 17), "0,index=1,list=ta");
    EXPECT_EQ(request(202, "stat=rules,index=0"), "0,index=0");
    for (const char *kind : {"memhandles", "memblocks", "mem", "timers", "stats", "events"})
        EXPECT_EQ(request(202, std::string("stat=") + kind + ",index=0").substr(0, 8), "0,index=") << kind;

    /* context listing: two contexts, then a non-success reply */
    std::string c0 = request(209, "index=0");
    std::string c1 = request(209, "index=1");
    EXPECT_EQ(c0.substr(0, 10), "0,index=1,") << c0;
    EXPECT_EQ(c1.substr(0, 10), "0,index=2,") << c1;
    EXPECT_NE((c0 + c1).find("cstate=failed"), std::string::npos);
    EXPECT_NE((c0 + c1).find("events=go"), std::string::npos);
    // Index 2 lies past the last context, so the reply type is not 0.
    EXPECT_NE(request(209, "index=2").substr(0, 2), "0,");

    /* a post wakes the waiting script; the failed script did not stop the host */
    EXPECT_EQ(request(201, "event=go"), "0,event=go");
    ASSERT_TRUE(tt::waitFor([&] { return request(213, "went") == "0,went=arg:go"; }));

    /* SIGTERM: every moduleShutdown in reverse order, pid file removed */
    host_->signal(SIGTERM);
    EXPECT_EQ(host_->wait(), 0);
    // hosttestcaller was loaded after hosttest, so its shutdown line comes first.
    EXPECT_EQ(tt::readFile(marker), "caller shutdown\nfirst shutdown\n");
    EXPECT_FALSE(tt::fileExists(root_.at("/var/run/tessald/gwrun.pid")));
}

TEST_F(GwrunProcess, WatchdogAndLogFifo)
{
    std::string wdPath = root_.at("/tmp/watchdogfifo");
    std::string logPath = root_.at("/tmp/logfifo");
    // Both FIFOs are opened for reading, non-blocking, before gwrun starts. A reader must already
    // exist when gwrun opens them for writing; otherwise a writer's open blocks or fails.
    ASSERT_EQ(mkfifo(wdPath.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(logPath.c_str(), 0600), 0);
    int wd = open(wdPath.c_str(), O_RDONLY | O_NONBLOCK);
    int log = open(logPath.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(wd, 0);
    ASSERT_GE(log, 0);
    root_.writeConfig("gwrunWatchdog=3\ngwrunPluginDir=" + tt::pluginDir() + "\n");
    host_ = std::make_unique<tt::Process>(std::vector<std::string>{tt::binPath("gwrun"), "-f", "-d"}, env_);

    std::string logged;
    // Non-blocking reads return nothing while the FIFO is empty, so the log text is collected
    // across polls until the start banner appears.
    ASSERT_TRUE(tt::waitFor([&] {
        char buf[4096];
        ssize_t n = read(log, buf, sizeof buf);
        if (n > 0)
            logged.append(buf, (size_t)n);
        return logged.find("gwrun started") != std::string::npos;
    })) << logged << host_->out();

    // Each watchdog record is three int32 values. A record counts only when its third value is the
    // wanted one, its first is the host's pid, and its second is 210. rec[2] starts at -1 so
    // neither 3 nor 0 can match before a read has filled it.
    auto record = [&](int32_t want) {
        int32_t rec[3] = {0, 0, -1};
        bool got = tt::waitFor([&] {
            ssize_t n = read(wd, rec, sizeof rec);
            return n == (ssize_t)sizeof rec && rec[2] == want;
        });
        return got && rec[0] == host_->pid() && rec[1] == 210;
    };
    // The first record carries 3, the gwrunWatchdog value from the configuration.
    EXPECT_TRUE(record(3));
    host_->signal(SIGTERM);
    EXPECT_EQ(host_->wait(), 0);
    EXPECT_TRUE(record(0)); /* cancelled at exit */
    close(wd);
    close(log);
}

TEST_F(GwrunProcess, RunsAsDaemonWithPidFile)
{
    root_.writeConfig("gwrunWatchdog=0\ngwrunPluginDir=" + tt::pluginDir() + "\ngwrunPlugin=bitwise\n");
    std::string pidPath = root_.at("/var/run/tessald/gwrun.pid");
    /* the parent returns at once; the daemon goes on */
    tt::Process parent({tt::binPath("gwrun"), "-c", "-d"}, env_);
    EXPECT_EQ(parent.wait(), 0);
    /* the daemon keeps the parent's standard output */
    EXPECT_TRUE(tt::waitFor([&] { return parent.out().find("gwrun started") != std::string::npos; }));
    // The pid file may exist before the pid is written into it, so the test waits for non-empty
    // content before parsing it.
    ASSERT_TRUE(tt::waitFor([&] { return tt::fileExists(pidPath) && !tt::readFile(pidPath).empty(); }));
    int pid = std::stoi(tt::readFile(pidPath));
    // Reaper sends SIGKILL to the daemon if the test leaves early. The pid > 1 guard keeps kill
    // away from 0, -1 and 1, which would signal a process group, every process, or init.
    struct Reaper {
        int pid;
        ~Reaper()
        {
            if (pid > 1)
                kill(pid, SIGKILL);
        }
    } reaper{pid};
    // The daemon needs time to reach the router, so the request is retried until it answers.
    EXPECT_TRUE(tt::waitFor([&] { return request(210, "binNeg(1)") == "0,-2"; }));
    ASSERT_GT(pid, 1);
    kill(pid, SIGTERM);
    /* not our child: gone once the pid is free or the pid file removed */
    EXPECT_TRUE(tt::waitFor([&] { return kill(pid, 0) != 0 || !tt::fileExists(pidPath); }));
    EXPECT_FALSE(tt::fileExists(pidPath));
    // The reaper is disarmed once the pid file is gone; otherwise the daemon is still killed when
    // the test ends.
    reaper.pid = tt::fileExists(pidPath) ? pid : 0;
}

TEST_F(GwrunProcess, OperatorShellTalksToHost)
{
    startHost("gwrunPlugin=bitwise\ngwrunScript=waiter a\n");
    // Runs gwsh with -c and the given words in the shared environment, expects exit status 0, and
    // returns its standard output.
    auto gwsh = [&](std::vector<std::string> words) {
        words.insert(words.begin(), {tt::binPath("gwsh"), "-c"});
        tt::Process p(words, env_);
        EXPECT_EQ(p.wait(), 0);
        return p.out();
    };
    std::string ps = gwsh({"ps"});
    EXPECT_NE(ps.find("waiter"), std::string::npos) << ps;
    // The Lua text is split over two words, and the answer still holds 16.
    EXPECT_NE(gwsh({"lua", "binLeft(1,", "4)"}).find("16"), std::string::npos);
    gwsh({"set", "t", "hello"});
    EXPECT_NE(gwsh({"get", "t"}).find("t=hello"), std::string::npos);
    EXPECT_NE(gwsh({"lists"}).find("plugins"), std::string::npos);
}

TEST_F(GwrunProcess, AlternateClientName)
{
    // With gwrunName the host takes its messages, and signs its replies, under gwrun2 instead of
    // gwrun.
    startHost("gwrunName=gwrun2\ngwrunPlugin=bitwise\n");
    int seq = ++seq_;
    client_.sendLine("gwrun2,tester,210," + std::to_string(seq) + ",binLeft(1, 31)");
    std::string line;
    ASSERT_TRUE(readReply(seq, line));
    // 1 shifted left by 31 sets the sign bit of a 32-bit integer, giving -2147483648.
    EXPECT_EQ(line, "tester,gwrun2,0," + std::to_string(seq) + ",-2147483648");
}

/* A broadcast reaches the host under "all"; its answer must still carry the
 * host's own name, or the router refuses it. */
TEST_F(GwrunProcess, AnswersABroadcastUnderItsOwnName)
{
    startHost("");
    int seq = ++seq_;
    client_.sendLine("all,tester,213," + std::to_string(seq) + ",nosuchtag");
    std::string line;
    ASSERT_TRUE(readReply(seq, line));
    // rfind at position 0 tests whether the line starts with "all,". The first line with this
    // sequence number may be the broadcast itself, in which case the host's reply is read next.
    if (line.rfind("all,", 0) == 0) { /* the broadcast reaches the sender too */
        ASSERT_TRUE(readReply(seq, line));
    }
    EXPECT_EQ(line, "tester,gwrun,0," + std::to_string(seq) + ",nosuchtag=") << line;
}

} // namespace
