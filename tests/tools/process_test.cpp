/* The operator tools as processes against a live router, answered by a
 * scripted client (for exact table contents) and by a live gwrun. */
#include "tests/common/testutil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace {

// One line of the router's text protocol: receiver, sender, type, sequence number, then the
// payload.
struct Wire {
    std::string receiver, sender;
    int type = 0, seq = 0;
    std::string payload;
};

// The payload is everything after the fourth comma and may hold commas itself, so
// "fake,gwsh-1,202,7,stat=stats,index=0" gives the payload "stat=stats,index=0". The line needs at
// least three commas; a non-numeric type or sequence reads as 0.
bool parseWire(const std::string &line, Wire &w)
{
    std::vector<std::string> f;
    size_t p = 0;
    for (int i = 0; i < 4; i++) {
        size_t c = line.find(',', p);
        if (c == std::string::npos) {
            if (i < 3)
                return false;
            c = line.size();
        }
        f.push_back(line.substr(p, c - p));
        p = c + 1;
    }
    char *end;
    w.receiver = f[0];
    w.sender = f[1];
    w.type = (int)strtol(f[2].c_str(), &end, 10);
    w.seq = (int)strtol(f[3].c_str(), &end, 10);
    w.payload = p < line.size() ? line.substr(p) : "";
    return true;
}

/* Wildcard match of a whole text: '*' any run of characters, '?' one. */
bool glob(const char *pat, const char *text)
{
    // Backtracking match. star and retry remember the last '*' and the text position it started
    // from; on a mismatch the star takes one more character and matching resumes. So "a*c" against
    // "abbc" retries from each b until the c lines up.
    const char *star = nullptr, *retry = nullptr;
    while (*text) {
        if (*pat == '?' || *pat == *text) {
            pat++;
            text++;
        } else if (*pat == '*') {
            star = pat++;
            retry = text;
        } else if (star) {
            pat = star + 1;
            text = ++retry;
        } else {
            return false;
        }
    }
    // Stars left at the end of the pattern match the empty rest.
    while (*pat == '*')
        pat++;
    return *pat == '\0';
}

/* Whether any line of out matches the pattern. */
bool anyLine(const std::string &out, const std::string &pattern)
{
    size_t p = 0;
    while (p < out.size()) {
        size_t n = out.find('\n', p);
        if (n == std::string::npos)
            n = out.size();
        // The last line is checked even without a trailing newline.
        if (glob(pattern.c_str(), out.substr(p, n - p).c_str()))
            return true;
        p = n + 1;
    }
    return false;
}

/* A client registered under a name that answers requests from a table:
 * payload -> (reply type, reply text). Records every line it receives. */
class ScriptedClient {
public:
    // Registers the name with base using type 100 and waits for the acknowledgement line before
    // starting the reader thread, so loop never takes the handshake reply. Each read waits up to 5
    // s.
    ScriptedClient(int port, const std::string &name) : name_(name)
    {
        EXPECT_TRUE(conn_.connect(port));
        conn_.sendLine("base," + name + ",100,1,");
        std::string line;
        while (conn_.readLine(line, 5s))
            if (line.rfind(name + ",base,0,1", 0) == 0)
                break;
        thread_ = std::thread([this] { loop(); });
    }
    ~ScriptedClient()
    {
        // The reader polls in 50 ms reads, so it sees stop_ within about that time before join
        // returns.
        stop_ = true;
        thread_.join();
    }
    void answer(const std::string &payload, const std::string &reply, int type = 0)
    {
        // Answers may be added while the reader thread is running, so the table is guarded by the
        // same mutex the thread uses.
        std::lock_guard<std::mutex> l(mutex_);
        answers_[payload] = {type, reply};
    }
    std::vector<Wire> received()
    {
        std::lock_guard<std::mutex> l(mutex_);
        return received_;
    }
    bool waitReceived(size_t n)
    {
        return tt::waitFor([&] { return received().size() >= n; });
    }

private:
    void loop()
    {
        std::string line;
        while (!stop_) {
            if (!conn_.readLine(line, 50ms))
                continue;
            Wire w;
            // Empty lines, lines starting with '*' and lines that do not parse are skipped without
            // being recorded.
            if (line.empty() || line[0] == '*' || !parseWire(line, w))
                continue;
            std::pair<int, std::string> a;
            bool found;
            {
                std::lock_guard<std::mutex> l(mutex_);
                // Every request is recorded, answered or not, so tests can check messages that get
                // no reply.
                received_.push_back(w);
                auto it = answers_.find(w.payload);
                found = it != answers_.end();
                if (found)
                    a = it->second;
            }
            // The reply goes to the sender and reuses its sequence number so the tool can pair it
            // with its request; it is sent outside the lock.
            if (found)
                conn_.sendLine(w.sender + "," + name_ + "," + std::to_string(a.first) + "," +
                               std::to_string(w.seq) + "," + a.second);
        }
    }

    std::string name_;
    tt::LineClient conn_;
    std::mutex mutex_;
    std::map<std::string, std::pair<int, std::string>> answers_;
    std::vector<Wire> received_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class ToolsLive : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Exports a free port in the environment so every child process finds this router, then
        // starts the router. The test waits for the router's greeting on a probe connection so
        // later steps do not race its startup.
        if (!tt::fileExists(tt::binPath("gwipcsrv")))
            GTEST_SKIP() << "gwipcsrv not built";
        port_ = tt::freePort();
        setenv("TESSALD_IPC_PORT", std::to_string(port_).c_str(), 1);
        router_ = std::make_unique<tt::Process>(std::vector<std::string>{tt::binPath("gwipcsrv"), "-f", "-c"});
        tt::LineClient probe;
        ASSERT_TRUE(probe.connect(port_));
        std::string greeting;
        ASSERT_TRUE(probe.readLine(greeting));
    }
    void TearDown() override
    {
        // gwrun is stopped before the router it is connected to.
        gwrun_.reset();
        router_.reset();
        unsetenv("TESSALD_IPC_PORT");
    }

    /* Starts gwrun and waits until it answers a statistics query. */
    bool startGwrun()
    {
        if (!tt::fileExists(tt::binPath("gwrun")))
            return false;
        gwrun_ = std::make_unique<tt::Process>(std::vector<std::string>{tt::binPath("gwrun"), "-f", "-c"});
        return tt::waitFor(
            [&] {
                std::string out;
                return tt::run({tt::binPath("gwsh"), "-c", "timers"}, &out, "", 3s) == 0 &&
                       out.find("=====") != std::string::npos;
            },
            15s, 100ms);
    }

    // When status is not requested, a non-zero exit fails the test and shows the output.
    std::string gwsh(const std::vector<std::string> &args, int *status = nullptr)
    {
        std::vector<std::string> argv{tt::binPath("gwsh")};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        int st = tt::run(argv, &out, "", 10s);
        if (status)
            *status = st;
        else
            EXPECT_EQ(st, 0) << out;
        return out;
    }

    tt::TempRoot root_;
    int port_ = 0;
    std::unique_ptr<tt::Process> router_, gwrun_;
};

std::string lines(std::initializer_list<const char *> l)
{
    std::string s;
    for (const char *x : l)
        s += std::string(x) + "\n";
    return s;
}

// stats prints the statistics walk and then the memory summary from stat=mem with index 1. Thread
// 4096 shows as 00001000, and load 125 shows as 1.25.
TEST_F(ToolsLive, GwshStatsTableAndNumberColumns)
{
    ScriptedClient rt(port_, "fake");
    rt.answer("stat=stats,index=0", "index=1,name=idle,thread=255,count=0,exec=0,events=0,load=0,min=0,max=0");
    rt.answer("stat=stats,index=1",
              "index=2,name=ipc,thread=4096,count=1000,exec=1001,events=12,load=125,min=3,max=1500000");
    rt.answer("stat=stats,index=2", "");
    rt.answer("stat=mem,index=1",
              "index=1,alloch=262144,freeh=262000,allocb=16384,freeb=16284,allocm=4194304,freem=3145728");
    std::string out = gwsh({"-r", "fake", "-c", "stats"});
    EXPECT_EQ(out, lines({
                       "name                   thread      count         rate       exec     events          load"
                       "        min        max",
                       "==================== ======== ========== ============ ========== ========== ============="
                       " ========== ==========",
                       ("idle                 000000FF " + std::string(81, ' ')).c_str(),
                       "ipc                  00001000       1000        100.0      1,001         12          1.25"
                       "          3  1,500,000",
                       "    stat    total     free    %used",
                       "======== ======== ======== ========",
                       "Handles    262144   262000     0.05",
                       "Blocks      16384    16284     0.61",
                       "MiB             4        3    25.00",
                   }));
}

TEST_F(ToolsLive, GwshEveryTableCommand)
{
    ScriptedClient rt(port_, "fake");
    rt.answer("stat=listpools,index=0", "index=1,list=contexts,elements=2");
    rt.answer("stat=listpools,index=1", "index=0,list=timers,elements=1");
    rt.answer("stat=timers,index=0",
              "index=1,timer=tick,expiry-sec=0,expiry-usec=1500,interval-sec=10,interval-usec=0,options=PER ");
    rt.answer("stat=timers,index=1", "");
    rt.answer("stat=events,index=0", "index=5,event=4,name=go,in0=main,blk0=No");
    rt.answer("stat=events,index=5", "index=0");
    rt.answer("index=0", "name=main,id=1,cstate=wait,function=loop,line=12,events=B:go,index=1");
    // A reply of type 3 ends the ps walk after the first row.
    rt.answer("index=1", "index=0,status=end", 3);
    rt.answer("stat=memhandles,index=0", "index=1,module=gwrun.cpp,line=88,count=3,size=512,handle=17");
    rt.answer("stat=memhandles,index=1", "totalh=262144,freeh=262141");
    rt.answer("stat=memblocks,index=0",
              "index=22,size=256,count=16384,free=16380,allocops=9,freeops=5,peak=6,delta=-2");
    // The walk follows the returned index 22, and the reply with index 0 is printed as the last
    // row.
    rt.answer("stat=memblocks,index=22",
              "index=0,size=4194304,count=1,free=1,allocops=0,freeops=0,peak=0,delta=0");
    rt.answer("stat=mem,index=1", "index=1,alloch=4,freeh=1,allocb=0,freeb=0,allocm=0,freem=0");
    rt.answer("stat=rules,index=0", "index=1,type=sensor-in,ix=0,id=n1,input1=temp,input2=,output=n1,value=21.5");
    rt.answer("stat=rules,index=1", "index=2,type=compare,ix=1,id=n2,input1=n1,input2=limit,output=n2,value=1");
    rt.answer("stat=rules,index=2", "index=3,type=out,ix=2,id=n3,input1=n2,input2=,output=dev.x,value=on");
    rt.answer("stat=rules,index=3", "");
    rt.answer("return 1+1 ", "2");
    rt.answer("stat=stats,index=0", "");

    const struct {
        std::vector<std::string> cmd;
        std::string out;
    } cases[] = {
        {{"lists"}, lines({"list             elements", "================ ==============================",
                           "contexts         2                             ",
                           "timers           1                             "})},
        {{"timers"}, lines({"timer                        interval    expires       options",
                            "========================== ========== ========== =============",
                            "tick                        10.000s       1,500u PER          "})},
        {{"events"}, lines({"index=5,event=4,name=go,in0=main,blk0=No", "index=0"})},
        {{"ps"},
         lines({"name                          |  id|r-state|function           |line|events-filtered",
                "==============================|====|=======|===================|====|=================="
                "========================================",
                "main                          |   1|wait   |loop               |  12|B:go                "
                "                                        "})},
        {{"memh"}, lines({"module           line count     size  handle",
                          "================ ==== ===== ======== =======",
                          "gwrun.cpp          88     3      512      17",
                          "                    0     0        0       0"})},
        {{"memb"}, lines({"    size allocops freeops  count free  inuse peak  delta alloc-K",
                          "======== ======== ======== ===== ===== ===== ===== ===== =======",
                          "     256        9        5 16384 16380     4     6    -2    4096",
                          " 4194304        0        0     1     1     0     0     0    4096"})},
        {{"memstats"}, lines({"    stat    total     free    %used", "======== ======== ======== ========",
                              "Handles         4        1    75.00", "Blocks          0        0     0.00",
                              "MiB             0        0     0.00"})},
        {{"rules"}, lines({"type            input1          input2          output          value",
                           "=============== =============== =============== =============== =====================",
                           "sensor-in       temp                            0 =>            21.5",
                           "compare         <= 0            limit           1 =>            1",
                           "out             <= 1                            dev.x           on"})},
        {{"lua", "return", "1+1"}, "2\n"},
        {{"version"}, "gwsh version 0.01\n"},
        {{"bogus"}, "* Unknown command, try help\n"},
        {{"set", "a"}, "Please supply a tag and a value\n"},
        {{"get"}, "Please supply a tag\n"},
        {{"post"}, "Please supply an event to post\n"},
        {{"quit"}, ""},
        {{"exit"}, ""},
        {{"statsx"}, lines({"name                   thread      count         rate       exec     events          load"
                            "        min        max",
                            "==================== ======== ========== ============ ========== ========== ============="
                            " ========== ==========",
                            "    stat    total     free    %used", "======== ======== ======== ========",
                            "Handles         4        1    75.00", "Blocks          0        0     0.00",
                            "MiB             0        0     0.00"})},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args{"-r", "fake", "-c"};
        args.insert(args.end(), c.cmd.begin(), c.cmd.end());
        EXPECT_EQ(gwsh(args), c.out) << c.cmd[0];
    }
    std::string help = gwsh({"-c", "help"});
    EXPECT_EQ(help.rfind("version\t- Show the version number of this program\n", 0), 0u);
    EXPECT_NE(help.find("\nrules\t- show the rules table\n"), std::string::npos);

    /* mem is memh followed by memb */
    EXPECT_EQ(gwsh({"-r", "fake", "-c", "mem"}), gwsh({"-r", "fake", "-c", "memh"}) + gwsh({"-r", "fake", "-c", "memb"}));
}

TEST_F(ToolsLive, GwshTagAndPostMessages)
{
    ScriptedClient rt(port_, "fake");
    rt.answer("t1", "t1=42");
    rt.answer("event=go", "ok", 0);
    rt.answer("event=bad", "unknown!", 201);
    EXPECT_EQ(gwsh({"-r", "fake", "-c", "set", "t1", "42"}), "t1=42\n");
    EXPECT_EQ(gwsh({"-r", "fake", "-c", "get", "t1"}), "t1=42\n");
    EXPECT_EQ(gwsh({"-r", "fake", "-c", "post", "go", "Reply"}), "event=go\n");
    EXPECT_EQ(gwsh({"-r", "fake", "-c", "post", "bad", "reply"}), "status=ipc-fail,code=201\n");
    // With no answer for event=quiet, a post without "reply" still prints at once.
    EXPECT_EQ(gwsh({"-r", "fake", "-c", "post", "quiet"}), "event=quiet\n");
    // Five messages arrive in order, each from a sender named gwsh- plus a suffix: set uses 212,
    // get 213 and each post 201.
    ASSERT_TRUE(rt.waitReceived(5));
    auto got = rt.received();
    const struct {
        int type;
        const char *payload;
    } want[] = {{212, "t1=42"}, {213, "t1"}, {201, "event=go"}, {201, "event=bad"}, {201, "event=quiet"}};
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(got[i].type, want[i].type);
        EXPECT_EQ(got[i].payload, want[i].payload);
        EXPECT_EQ(got[i].sender.rfind("gwsh-", 0), 0u);
    }
}

TEST_F(ToolsLive, GwshMemoryTablesOfTheRouter)
{
    std::string out = gwsh({"-c", "memb", "base"});
    std::vector<std::string> rows;
    for (size_t p = 0, n; (n = out.find('\n', p)) != std::string::npos; p = n + 1)
        rows.push_back(out.substr(p, n - p));
    // Header, rule and 15 block sizes doubling from 256 to 4194304 (256 * 2^14) make 17 lines.
    ASSERT_EQ(rows.size(), 17u) << out;
    EXPECT_EQ(rows[0], "    size allocops freeops  count free  inuse peak  delta alloc-K");
    EXPECT_EQ(rows[2].substr(0, 8), "     256");
    EXPECT_EQ(rows[16].substr(0, 8), " 4194304");

    out = gwsh({"-c", "memh", "base"});
    EXPECT_EQ(out.rfind("module           line count     size  handle\n"
                        "================ ==== ===== ======== =======\n",
                        0),
              0u);
    // The body starts after the rule line, whose last seven '=' and newline take 8 characters.
    auto body = out.substr(out.find("=======\n") + 8);
    // The router's own module has a row, with any number in each column.
    EXPECT_TRUE(anyLine(body, "gwipcsrv.cpp     ???? ????? ???????? ???????")) << out;
    // The closing totals row is 44 characters plus its newline.
    EXPECT_EQ(body.substr(body.size() - 45), "                    0     0        0       0\n") << body;
}

/* gwsh on a pseudo-terminal: prompt, a command, "." and end of input. */
TEST_F(ToolsLive, GwshInteractiveOnPty)
{
    int master;
    // The child runs gwsh with the pseudo-terminal as its terminal; the parent talks to it through
    // master.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(tt::binPath("gwsh").c_str(), "gwsh", (char *)nullptr);
        _exit(127);
    }
    std::string seen;
    // Reads from master, polling every 100 ms, until the text appears, 10 s pass or the read
    // fails.
    auto readUntil = [&](const std::string &what) {
        auto end = std::chrono::steady_clock::now() + 10s;
        while (seen.find(what) == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buf[512];
                ssize_t n = read(master, buf, sizeof buf);
                if (n <= 0)
                    break;
                seen.append(buf, n);
            }
        }
        return seen.find(what) != std::string::npos;
    };
    auto type = [&](const std::string &s) { ASSERT_EQ(write(master, s.data(), s.size()), (ssize_t)s.size()); };

    EXPECT_TRUE(readUntil("gwsh> "));
    seen.clear();
    type("version\n");
    // The terminal turns each newline into "\r\n". The "." on the next line repeats version, so
    // the same text is expected again.
    EXPECT_TRUE(readUntil("gwsh version 0.01\r\ngwsh> ")) << seen;
    seen.clear();
    type(".\n");
    EXPECT_TRUE(readUntil("gwsh version 0.01\r\ngwsh> ")) << seen;
    seen.clear();
    // Ctrl-D is end of input on the terminal, and gwsh should exit with status 0.
    type("\x04"); /* end of input */
    int st = -1;
    tt::waitFor([&] { return waitpid(pid, &st, WNOHANG) == pid; });
    close(master);
    // A child still running is killed and reaped so no stray process outlives the test.
    if (!WIFEXITED(st))
        kill(pid, SIGKILL), waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

// Each error exits with status 1. A missing tag gives the usage text, an unknown verb asks for set
// or get, and SET without a value asks for one.
TEST_F(ToolsLive, GwrtdbArgumentErrors)
{
    const struct {
        std::vector<std::string> args;
        const char *out;
    } cases[] = {
        {{}, "Usage: gwrtdb [SET|GET] <tag> [<value>]\n"},
        {{"get"}, "Usage: gwrtdb [SET|GET] <tag> [<value>]\n"},
        {{"put", "t"}, "Please specify set or get\n"},
        {{"SET", "t"}, "Please supply a value to set\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv{tt::binPath("gwrtdb")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string out;
        EXPECT_EQ(tt::run(argv, &out), 1);
        EXPECT_EQ(out, c.out);
    }
}

TEST_F(ToolsLive, GwrtdbSetAndGetMessages)
{
    // Registered under gwrun's name, since gwrtdb sends its tag messages there.
    ScriptedClient rt(port_, "gwrun");
    rt.answer("station.t", "station.t=21.5");
    std::string out;
    // Set prints nothing; get prints only the value part of the "tag=value" answer.
    EXPECT_EQ(tt::run({tt::binPath("gwrtdb"), "Set", "station.t", "21.5"}, &out), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(tt::run({tt::binPath("gwrtdb"), "GET", "station.t"}, &out), 0);
    EXPECT_EQ(out, "21.5\n");
    auto got = rt.received();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0].sender, "gwrtdb");
    EXPECT_EQ(got[0].type, 212);
    EXPECT_EQ(got[0].payload, "station.t=21.5");
    EXPECT_EQ(got[1].type, 213);
    EXPECT_EQ(got[1].payload, "station.t");
    // The get carries a non-zero sequence number because it waits for a reply.
    EXPECT_NE(got[1].seq, 0);
}

std::string padded(const char *name)
{
    char buf[64];
    // Left-aligned and cut or padded to 16 characters, as the debugger prints client names.
    snprintf(buf, sizeof buf, "%-16.16s", name);
    return buf;
}

/* A pattern for one debugger line: sender and receiver patterns (already
 * padded), sequence pattern, type, and the text pattern. */
std::string dbgLine(const std::string &from, const std::string &to, const std::string &seq, int type,
                    const char *name, const std::string &text)
{
    char head[64];
    // The type takes three columns and its name sits in 30-wide parentheses.
    snprintf(head, sizeof head, "%3d (%-30.30s) ", type, name);
    return from + " -> " + to + " " + seq + " " + head + text;
}

// gwsh registers under a generated suffix, so any name with this prefix matches.
const std::string kGwsh = "gwsh-*";

TEST_F(ToolsLive, GwipcdbgShowsRoutedMessagesAndSelfTest)
{
    tt::Process dbg({tt::binPath("gwipcdbg"), "-t"});
    auto has = [&](const std::string &pattern) {
        return tt::waitFor([&] { return anyLine(dbg.out(), pattern); });
    };
    // Output begins with the connection lines before any routed message.
    EXPECT_TRUE(tt::waitFor([&] { return dbg.out().rfind("Connecting to host 'localhost'...\nConnected", 0) == 0; }));
    /* self-test: request of type 1000 answered, unsolicited message through the backlog */
    EXPECT_TRUE(has(dbgLine(padded("test0"), padded("test1"), "   2", 1000, "*unknown*",
                            "request from test0 to test1")))
        << dbg.out();
    EXPECT_TRUE(has("clientThread 1: test1->test0 req=1000 p=request from test0 to test1")) << dbg.out();
    EXPECT_TRUE(has("clientThread 0: test0->test1 req=1000 p=unsol from test1 to test0")) << dbg.out();

    /* a registration and a statistics walk of the router */
    gwsh({"-c", "memb", "base"});
    EXPECT_TRUE(has(dbgLine(kGwsh, padded("base"), "   1", 100, "GW_MSG_REGISTERCLIENT", ""))) << dbg.out();
    EXPECT_TRUE(has(dbgLine(kGwsh, padded("base"), "????", 202, "GW_MSG_STATSQUERY",
                            "stat=memblocks,index=0")));
    EXPECT_TRUE(has(dbgLine(padded("base"), kGwsh, "????", 0, "GW_MSG_SUCCESS", "index=9,size=256,*")));
    EXPECT_TRUE(has(dbgLine(padded("base"), kGwsh, "????", 0, "GW_MSG_SUCCESS", "index=0,size=4194304,*")));
    EXPECT_TRUE(has(dbgLine(kGwsh, padded("base"), "    ", 102, "GW_MSG_DEREGISTERCLIENT", "")));
    dbg.stop();
}

TEST_F(ToolsLive, GwipcdbgDotsWhileIdle)
{
    tt::Process dbg({tt::binPath("gwipcdbg")});
    ASSERT_TRUE(tt::waitFor([&] { return dbg.out().find("Connected.") != std::string::npos; }, 15s));
    gwsh({"-c", "version"});
    // The first routed message follows the "Connected." line directly.
    ASSERT_TRUE(tt::waitFor([&] { return dbg.out().find("Connected.\ngwsh-") != std::string::npos; })) << dbg.out();
    dbg.stop();
}

TEST_F(ToolsLive, GwexecTurnsLinesIntoTagWrites)
{
    ScriptedClient rt(port_, "fake");
    std::string app = root_.at("/tmp/app.sh");
    // Each stdout line "name=value" becomes a 212 write of the prefix plus the line. The blank
    // line is skipped, so exactly two messages arrive.
    tt::writeFile(app, "#!/bin/sh\necho temp=21.5\necho app-warning >&2\necho\necho hum=40\n");
    chmod(app.c_str(), 0755);
    std::string out, err;
    EXPECT_EQ(tt::run({tt::binPath("gwexec"), "-r", "fake", "-S", "station1.", "-a", app}, &out, "", 10s, &err), 0)
        << out;
    /* the application's standard error is its own */
    EXPECT_NE(err.find("app-warning\n"), std::string::npos) << err;
    ASSERT_TRUE(rt.waitReceived(2));
    auto got = rt.received();
    EXPECT_EQ(got[0].type, 212);
    EXPECT_EQ(got[0].sender.rfind("gwexec-", 0), 0u);
    EXPECT_EQ(got[0].payload, "station1.temp=21.5");
    EXPECT_EQ(got[1].payload, "station1.hum=40");
    EXPECT_EQ(got.size(), 2u);
}

TEST_F(ToolsLive, GwexecUsageAndMissingApplication)
{
    std::string out, err;
    // With no arguments the usage goes to stdout with exit status 255. A missing application is
    // reported on stderr, yet the exit status is 0.
    EXPECT_EQ(tt::run({tt::binPath("gwexec")}, &out), 255);
    EXPECT_EQ(out, "Usage:\n\tgwexec [-d] [-v] [-r <proc-name>] [-S sensor_id_prefix] -a <app-path> \n");
    EXPECT_EQ(tt::run({tt::binPath("gwexec"), "-a", "/nonexistent/app"}, &out, "", 10s, &err), 0);
    EXPECT_NE(err.find("Failed to execute /nonexistent/app, exiting\n"), std::string::npos) << err;
}

/* Against the live script runtime. */
TEST_F(ToolsLive, GwexecAndGwrtdbRoundTripThroughGwrun)
{
    if (!startGwrun())
        GTEST_SKIP() << "gwrun not available";
    std::string out;
    EXPECT_EQ(tt::run({tt::binPath("gwrtdb"), "set", "t1", "7"}, &out), 0);
    // The write reaches gwrun asynchronously, so the get is retried until the value shows up.
    EXPECT_TRUE(tt::waitFor([&] {
        tt::run({tt::binPath("gwrtdb"), "GET", "t1"}, &out);
        return out == "7\n";
    })) << out;

    std::string app = root_.at("/tmp/app.sh");
    tt::writeFile(app, "#!/bin/sh\necho temp=21.5\n");
    chmod(app.c_str(), 0755);
    EXPECT_EQ(tt::run({tt::binPath("gwexec"), "-S", "station1.", "-a", app}, &out), 0);
    EXPECT_TRUE(tt::waitFor([&] {
        tt::run({tt::binPath("gwrtdb"), "get", "station1.temp"}, &out);
        return out == "21.5\n";
    })) << out;
    EXPECT_EQ(gwsh({"-c", "get", "station1.temp"}), "station1.temp=21.5\n");
}

TEST_F(ToolsLive, GwshAgainstGwrun)
{
    if (!startGwrun())
        GTEST_SKIP() << "gwrun not available";
    const char *cmds[] = {"stats", "timers", "events", "lists", "ps", "memh", "memb", "memstats", "rules"};
    for (const char *c : cmds) {
        std::string out = gwsh({"-c", c});
        EXPECT_FALSE(out.empty()) << c;
    }
    // The lua words reach gwrun's script engine, which prints 42.
    EXPECT_EQ(gwsh({"-c", "lua", "print(6*7)"}), "42\n");
    EXPECT_EQ(gwsh({"-c", "set", "x", "5"}), "x=5\n");
    EXPECT_TRUE(tt::waitFor([&] { return gwsh({"-c", "get", "x"}) == "x=5\n"; }));
}

} // namespace
