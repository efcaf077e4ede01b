/*
 * Tests the operator shell's formatters and command dispatch without a running router. Statistics
 * records are comma-separated key=value texts, and the formatter functions turn each one into a
 * fixed-width table row or summary. Shell tests pair a Shell with RecordedIpc, which answers
 * requests from a map keyed by destination and request text, replays queued incoming messages and
 * logs every outgoing message as dest|type|text. Captured gives each Shell an in-memory output
 * stream, so each test dispatches words and compares the exact printed text.
 */
#include "runtime/gwmsg.h"
#include "runtime/mem.h"
#include "tools/shell.h"
#include "tools/shfmt.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <deque>
#include <map>

using namespace gwtools;

namespace {

struct NumberCase {
    // v is the value and w the number of decimal places to show.
    int v, w;
    const char *text;
};

TEST(ToolsFormat, NumberFormatter)
{
    // Values at or below zero print as blanks. With decimals, 12345 at w=2 prints 123.45 and 7
    // prints .07 with no leading zero.
    const NumberCase cases[] = {
        {0, 0, "          "},
        {-3, 0, "          "},
        {5, 0, "         5"},
        {1000, 0, "      1000"},
        {1001, 0, "     1,001"},
        {999999, 0, "   999,999"},
        {1000000, 0, "  1000,000"},
        {1234567, 0, " 1,234,567"},
        {0, 1, "            "},
        {-5, 1, "            "},
        {5, 1, "          .5"},
        {10, 1, "         1.0"},
        {1000, 1, "       100.0"},
        {10010, 1, "     1,001.0"},
        {12345, 2, "       123.45"},
        {7, 2, "          .07"},
    };
    for (const NumberCase &c : cases)
        EXPECT_EQ(fmtNumber(c.v, c.w), c.text) << c.v << " w=" << c.w;
}

TEST(ToolsFormat, TimeFormatter)
{
    const struct {
        int s, u;
        const char *text;
    } cases[] = {
        {2, 500000, "  2.500s  "}, {125, 7000, "125.007s  "}, {0, 1500, "    1,500u"},
        {0, 999999, "  999,999u"}, {0, 1000, "     1000u"}, {0, 0, "        0u"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fmtTime(c.s, c.u), c.text) << c.s << "/" << c.u;
}

TEST(ToolsFormat, TableRows)
{
    const struct {
        std::string (*fn)(const std::string &);
        const char *rec;
        std::string row;
    } cases[] = {
        {rowMemBlocks, "index=9,size=256,count=16384,free=16300,allocops=100,freeops=16,peak=90,delta=0",
         "     256      100       16 16384 16300    84    90     0    4096\n"},
        {rowMemBlocks, "index=0,size=4194304,count=1024,free=0,allocops=1,freeops=0,peak=1,delta=-1",
         " 4194304        1        0  1024     0  1024     1    -1 4194304\n"},
        {rowMemHandles, "index=3,module=string.cpp,line=42,count=7,size=256,handle=12",
         "string.cpp         42     7      256      12\n"},
        {rowMemHandles, "index=1,module=a_very_long_module_name.cpp,line=1,count=1,size=512,handle=0",
         "a_very_long_modu    1     1      512       0\n"},
        {rowLists, "index=1,list=contexts,elements=3", "contexts         3                             \n"},
        {rowStats, "index=1,name=sleep,thread=255,count=0,exec=0,events=0,load=0,min=0,max=0",
         "sleep                000000FF " + std::string(81, ' ') + "\n"},
        {rowStats, "index=2,name=ipc,thread=-1,count=1000,exec=1001,events=3,load=250,min=12,max=1500",
         "ipc                  FFFFFFFF       1000        100.0      1,001          3          2.50         12"
         "      1,500\n"},
        {rowTimers,
         "index=1,timer=tick,expiry-sec=0,expiry-usec=250000,interval-sec=1,interval-usec=0,options=PER ",
         "tick                         1.000s     250,000u PER          \n"},
        {rowContext, "name=main,id=1,cstate=run,function=loop,line=12,events=B:tick,index=2",
         "main                          |   1|run    |loop               |  12|B:tick                        "
         "                              \n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.fn(c.rec), c.row) << c.rec;
}

TEST(ToolsFormat, MemSummary)
{
    // %used is (total - free) / total: 144 of 262144 handles is 0.05, and 100 of 16384 blocks is
    // 0.61. The memory byte counts show as whole MiB, 4 and 3, with 25.00 used.
    EXPECT_EQ(memSummary("index=1,alloch=262144,freeh=262000,allocb=16384,freeb=16284,allocm=4194304,"
                         "freem=3145728"),
              "Handles    262144   262000     0.05\n"
              "Blocks      16384    16284     0.61\n"
              "MiB             4        3    25.00\n");
    /* An unanswered summary shows zeros, not NaN. */
    EXPECT_EQ(memSummary("index=0,unknown stat"), "Handles         0        0     0.00\n"
                                                  "Blocks          0        0     0.00\n"
                                                  "MiB             0        0     0.00\n");
}

TEST(ToolsFormat, RulesListingResolvesIds)
{
    // An input naming another rule's id shows as "<= ix" of that rule, even when the case differs
    // (N1 matches n1). An output equal to the rule's own id shows as "ix =>". Any other output,
    // such as dev1.n3, is printed as is.
    std::vector<std::string> recs = {
        "index=1,type=sensor-in,ix=0,id=n1,input1=temp,input2=,output=n1,value=21.5",
        "index=2,type=threshold,ix=2,id=n2,input1=n1,input2=limit,output=n2,value=1",
        "index=3,type=remote-out,ix=5,id=n3,input1=n2,input2=N1,output=dev1.n3,value=",
    };
    EXPECT_EQ(rulesListing(recs), "sensor-in       temp                            0 =>            21.5\n"
                                  "threshold       <= 0            limit           2 =>            1\n"
                                  "remote-out      <= 2            <= 0            dev1.n3         \n");
}

TEST(ToolsFormat, MessageTypeNames)
{
    EXPECT_STREQ(msgTypeName(0), "GW_MSG_SUCCESS");
    EXPECT_STREQ(msgTypeName(2), "GW_MSG_TIMEOUT");
    // Type numbers without a name, including 1, negatives and large values, give *unknown*.
    EXPECT_STREQ(msgTypeName(104), "GW_MSG_NEWCLIENTBROADCAST");
    EXPECT_STREQ(msgTypeName(216), "GW_MSG_REMOTETRAPCLEAR");
    EXPECT_STREQ(msgTypeName(1000), "*unknown*");
    EXPECT_STREQ(msgTypeName(-1), "*unknown*");
    EXPECT_STREQ(msgTypeName(1), "*unknown*");
}

/* Recorded replies, answered by request text. */
class RecordedIpc : public ShellIpc {
public:
    // Key is destination and request text joined by '|'; the message type is not part of the key.
    std::map<std::string, std::string> replies; /* "dest|text" -> reply */
    std::deque<std::pair<int, std::string>> incoming;
    std::vector<std::string> sent;
    int requestResult = 0;

    // An unanswered request returns 1 and leaves text unchanged. An answered one replaces text
    // with the reply and returns requestResult.
    int request(const std::string &dest, int type, std::string &text) override
    {
        sent.push_back(dest + "|" + std::to_string(type) + "|" + text);
        auto it = replies.find(dest + "|" + text);
        if (it == replies.end())
            return 1;
        text = it->second;
        return requestResult;
    }
    int send(const std::string &dest, int type, const std::string &text) override
    {
        sent.push_back(dest + "|" + std::to_string(type) + "|" + text);
        return 0;
    }
    // With nothing queued it returns 2, which the shell reports as ipc-fail with code 2.
    int get(std::string &text, int *type) override
    {
        if (incoming.empty())
            return 2;
        *type = incoming.front().first;
        text = incoming.front().second;
        incoming.pop_front();
        return 0;
    }
    // Drops the oldest queued message, if any, and reports whether one was there.
    bool discard(int) override
    {
        if (incoming.empty())
            return false;
        incoming.pop_front();
        return true;
    }
};

/* Output of one shell session. */
class Captured {
public:
    // open_memstream only updates buf_ and len_ on flush or close; the destructor closes the
    // stream before freeing the buffer it owns.
    Captured() { f_ = open_memstream(&buf_, &len_); }
    ~Captured()
    {
        if (f_)
            fclose(f_);
        free(buf_);
    }
    FILE *file() { return f_; }
    std::string text()
    {
        // Flush first, or buf_ and len_ would not yet hold the latest output.
        fflush(f_);
        return std::string(buf_, len_);
    }

private:
    FILE *f_;
    char *buf_ = nullptr;
    size_t len_ = 0;
};

class ToolsShell : public ::testing::Test {
protected:
    // Memory setup runs once for the suite, before any Shell is built.
    static void SetUpTestSuite() { memInit(); }
    // Each call uses a fresh Shell and output buffer, so state from an earlier command never
    // carries over. Only the exit request is kept, in exitFlag.
    std::string run(const std::vector<std::string> &words)
    {
        Captured out;
        Shell shell(ipc, out.file());
        shell.dispatch(words);
        exitFlag = shell.exitRequested();
        return out.text();
    }
    RecordedIpc ipc;
    bool exitFlag = false;
};

TEST_F(ToolsShell, PrefixDispatch)
{
    // memstats asks gwrun for stat=mem with index 1.
    ipc.replies["gwrun|stat=mem,index=1"] = "index=1,alloch=100,freeh=50,allocb=0,freeb=0,allocm=0,freem=0";
    std::string s = run({"memstats"});
    EXPECT_EQ(s.rfind("    stat    total     free    %used\n", 0), 0u) << s;
    EXPECT_NE(s.find("Handles       100       50    50.00\n"), std::string::npos);
    // A command matches when its name is a prefix of the typed word: "versionx" runs version and
    // "quitnow" quits. "lu" is shorter than "lua", so it is unknown.
    EXPECT_EQ(run({"versionx"}), "gwsh version 0.01\n");
    EXPECT_EQ(run({"nosuch"}), "* Unknown command, try help\n");
    run({"quitnow"});
    EXPECT_TRUE(exitFlag);
    EXPECT_EQ(run({"lu"}), "* Unknown command, try help\n");
}

TEST_F(ToolsShell, HelpListsTableInOrder)
{
    std::string s = run({"help"});
    EXPECT_EQ(s.rfind("version\t- Show the version number of this program\nexit\t- Quit the shell\n", 0), 0u);
    EXPECT_NE(s.find("memh\t- show memory handles\nmemstats\t- show memory stats\nmemb\t- show memory blocks\n"
                     "mem\t- show memory usage\n"),
              std::string::npos);
    EXPECT_NE(s.find("rules\t- show the rules table\n"), std::string::npos);
    // The whole help text is 18 lines, one per table entry.
    EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 18);
}

TEST_F(ToolsShell, WalksFollowIndexAndLastReplyRule)
{
    // A walk starts at index 0, and each following request uses the index from the previous reply.
    // Here the empty reply ends the walk after one row.
    ipc.replies["gwrun|stat=timers,index=0"] = "index=1,timer=a,expiry-sec=1,expiry-usec=0,interval-sec=2,"
                                               "interval-usec=0,options=PER ";
    ipc.replies["gwrun|stat=timers,index=1"] = "";
    std::string s = run({"timers"});
    EXPECT_EQ(s, std::string(kTimersHeader) + "\n" + kTimersRule + "\n" +
                     "a                            2.000s     1.000s   PER          \n");

    // The reply's index 4 is used for the next request; a reply carrying index 0 is printed and
    // then ends the walk.
    ipc.replies["gwrun|stat=listpools,index=0"] = "index=4,list=a,elements=1";
    ipc.replies["gwrun|stat=listpools,index=4"] = "index=0,list=b,elements=2";
    s = run({"lists"});
    EXPECT_NE(s.find("a                1"), std::string::npos);
    EXPECT_NE(s.find("b                2"), std::string::npos);

    // Events are printed raw, including the final "index=0" record that ends the walk.
    ipc.replies["gwrun|stat=events,index=0"] = "index=8,event=7,name=tick,in0=main,blk0=No";
    ipc.replies["gwrun|stat=events,index=8"] = "index=0";
    EXPECT_EQ(run({"events"}), "index=8,event=7,name=tick,in0=main,blk0=No\nindex=0\n");
}

TEST_F(ToolsShell, MemTakesDestinationArgument)
{
    // The second word names the destination. A handles reply without an index gives the closing
    // totals row of zeros, and a block size of 256 with count 1 shows alloc-K 0 after integer
    // division.
    ipc.replies["base|stat=memhandles,index=0"] = "index=1,module=mem.cpp,line=3,count=1,size=256,handle=0";
    ipc.replies["base|stat=memhandles,index=1"] = "totalh=262144,freeh=262143";
    ipc.replies["base|stat=memblocks,index=0"] = "index=0,size=256,count=1,free=0,allocops=1,freeops=0,peak=1,"
                                                 "delta=0";
    std::string s = run({"mem", "base"});
    EXPECT_EQ(s, std::string(kMemHandlesHeader) + "\n" + kMemHandlesRule + "\n" +
                     "mem.cpp             3     1      256       0\n" +
                     "                    0     0        0       0\n" + kMemBlocksHeader + "\n" +
                     kMemBlocksRule + "\n" + "     256        1        0     1     0     1     1     0       0\n");
}

TEST_F(ToolsShell, PsEndsOnFailedRequest)
{
    // The request for index 1 has no recorded reply, so it fails and ps stops after the header,
    // rule and one row.
    ipc.replies["gwrun|index=0"] = "name=main,id=1,cstate=run,function=f,line=3,events=,index=1";
    std::string s = run({"ps"});
    EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 3);
    EXPECT_EQ(ipc.sent.back(), "gwrun|209|index=1");
}

TEST_F(ToolsShell, TagAndPostCommands)
{
    const struct {
        std::vector<std::string> words;
        std::deque<std::pair<int, std::string>> incoming;
        const char *out;
        const char *sent;
    } cases[] = {
        {{"set", "t1"}, {}, "Please supply a tag and a value\n", nullptr},
        {{"set", "t1", "5"}, {}, "t1=5\n", "gwrun|212|t1=5"},
        {{"get"}, {}, "Please supply a tag\n", nullptr},
        {{"get", "t1"}, {{0, "t1=5"}}, "t1=5\n", "gwrun|213|t1"},
        {{"get", "t1"}, {}, "status=ipc-fail,code=2\n", "gwrun|213|t1"},
        {{"post"}, {}, "Please supply an event to post\n", nullptr},
        {{"post", "go"}, {}, "event=go\n", "gwrun|201|event=go"},
        {{"post", "go", "REPLY"}, {{0, "ok"}}, "event=go\n", "gwrun|201|event=go"},
        {{"post", "go", "reply"}, {{201, "unknown!"}}, "status=ipc-fail,code=201\n", "gwrun|201|event=go"},
    };
    for (const auto &c : cases) {
        ipc.sent.clear();
        ipc.incoming = c.incoming;
        EXPECT_EQ(run(c.words), c.out) << c.words[0];
        if (c.sent)
            EXPECT_EQ(ipc.sent.at(0), c.sent);
        else
            EXPECT_TRUE(ipc.sent.empty());
    }
}

/* The runtime answers every post; an answer nobody waited for is not taken
 * for the reply of a later get. */
TEST_F(ToolsShell, UnawaitedPostReplyIsNotTakenForTheNextAnswer)
{
    Captured out;
    Shell shell(ipc, out.file());
    ipc.incoming = {{0, "event=go"}, {0, "t1=5"}};
    shell.dispatch({"post", "go"});
    shell.dispatch({"get", "t1"});
    EXPECT_EQ(out.text(), "event=go\nt1=5\n");
    // Both queued messages were consumed by the two commands.
    EXPECT_TRUE(ipc.incoming.empty());
}

TEST_F(ToolsShell, LuaJoinsWordsWithBlanks)
{
    // The words after lua are joined with a blank after each, including the last, so the request
    // text ends in a blank. A request with no reply prints nothing.
    ipc.replies["gwrun|print( 1 ) "] = "1";
    EXPECT_EQ(run({"lua", "print(", "1", ")"}), "1\n");
    EXPECT_EQ(run({"lua", "x"}), "");
}

TEST_F(ToolsShell, InteractiveLoopRepeatsPreviousLine)
{
    // "." repeats the line just before it, even an empty one, so the "." after the empty line
    // prints nothing. exit stops the loop, so the final version line is never read.
    const char input[] = ".\nversion\n\n.\nfoo  bar\n.\nexit\nversion\n";
    FILE *in = fmemopen((void *)input, sizeof input - 1, "r");
    Captured out;
    Shell shell(ipc, out.file());
    shell.run(in);
    fclose(in);
    EXPECT_EQ(out.text(), "gwsh> gwsh> gwsh version 0.01\ngwsh> gwsh> gwsh> * Unknown command, try help\n"
                          "gwsh> * Unknown command, try help\ngwsh> ");
    EXPECT_TRUE(shell.exitRequested());
}

TEST(ToolsShellSplit, BlanksOnly)
{
    // Only blanks separate words, so a tab stays inside its word, and the newline is dropped. At
    // most 128 words are kept.
    EXPECT_EQ(Shell::split("  set  a\tb   c\n"), (std::vector<std::string>{"set", "a\tb", "c"}));
    EXPECT_TRUE(Shell::split("   \n").empty());
    std::string many;
    for (int i = 0; i < 200; i++)
        many += "w ";
    EXPECT_EQ(Shell::split(many).size(), 128u);
}

} // namespace
