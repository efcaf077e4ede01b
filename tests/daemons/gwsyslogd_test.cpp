/* gwsyslogd as a process: records copied unchanged from the log FIFO into the
 * event log, rotation by size, standard-output mode, log restart, reread of
 * the threshold, clean exit, rotation under load and a restart while writers
 * keep running. */
#include "tests/common/testutil.h"

#include <gtest/gtest.h>

#include <ctype.h>
#include <fcntl.h>
#include <string.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// getline drops each newline and adds no empty element after a final newline.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        out.push_back(l);
    return out;
}

/* Splits a log FIFO record "date","time","component","prio","message" into
 * its five fields; false when the line is not such a record with a well
 * formed date and time. */
bool parseRecord(const std::string &line, std::vector<std::string> &f)
{
    // Cleared first because fields pushed before a failed split would otherwise stay.
    f.clear();
    if (line.size() < 2 || line.front() != '"' || line.back() != '"')
        return false;
    // The outer quotes are stripped, then the first four "," separators split the fields; the
    // fifth keeps the rest, so the message may itself contain quotes.
    std::string body = line.substr(1, line.size() - 2);
    size_t pos = 0;
    for (int i = 0; i < 4; i++) {
        size_t sep = body.find("\",\"", pos);
        if (sep == std::string::npos)
            return false;
        f.push_back(body.substr(pos, sep - pos));
        pos = sep + 3;
    }
    f.push_back(body.substr(pos));
    // A '9' in the pattern accepts any digit and every other character must match, with equal
    // lengths; "12:34:56.000001" fits the time pattern.
    auto shape = [](const std::string &text, const char *pattern) {
        if (text.size() != strlen(pattern))
            return false;
        for (size_t i = 0; i < text.size(); i++)
            if (pattern[i] == '9' ? !isdigit((unsigned char)text[i]) : text[i] != pattern[i])
                return false;
        return true;
    };
    return shape(f[0], "9999-99-99") && shape(f[1], "99:99:99.999999");
}

class Syslogd : public testing::Test {
protected:
    tt::TempRoot root;
    std::unique_ptr<tt::Process> daemon;

    std::string log(const std::string &name = "eventlog.csv") const
    {
        return root.at("/var/log/tessald/" + name);
    }
    std::string fifo() const { return root.at("/tmp/logfifo"); }

    // Waits until the path exists and is a FIFO, so the writers that follow open the daemon's
    // FIFO; on time-out the daemon's stderr is shown.
    void start(const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> argv = {tt::binPath("gwsyslogd"), "-f"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        daemon = std::make_unique<tt::Process>(argv);
        ASSERT_TRUE(tt::waitFor([&] {
            struct stat st;
            return stat(fifo().c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
        })) << daemon->err();
    }

    /* Writes each text with one write, as the logging client does. */
    void writeRaw(const std::vector<std::string> &texts)
    {
        // A blocking open waits until the daemon reads the FIFO.
        int fd = open(fifo().c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        for (const auto &t : texts)
            ASSERT_EQ(write(fd, t.data(), t.size()), (ssize_t)t.size());
        close(fd);
    }

    void TearDown() override
    {
        if (daemon)
            daemon->stop();
    }
};

// The writer sends three records tagged tagger; two raw texts follow, one of them a 3000-character
// line, for five lines in all.
TEST_F(Syslogd, CopiesRecordsUnchanged)
{
    start();
    EXPECT_TRUE(tt::fileExists(root.at("/var/run/tessald/gwlog.pid")));
    tt::Process writer({tt::binPath("test_logwriter"), "tagger", "3", "reading"});
    ASSERT_EQ(writer.wait(), 0);
    std::string longLine = "\"x\"," + std::string(3000, 'L') + "\n";
    writeRaw({"plain,text \"quoted\"\n", longLine});
    ASSERT_TRUE(tt::waitFor([&] { return lines(tt::readFile(log())).size() == 5; })) << tt::readFile(log());
    auto got = lines(tt::readFile(log()));
    for (int i = 0; i < 3; i++) {
        std::vector<std::string> f;
        ASSERT_TRUE(parseRecord(got[i], f)) << got[i];
        EXPECT_EQ(f[2], "tagger");
        // The priority field carries a trailing space.
        EXPECT_EQ(f[3], "ERR ");
        EXPECT_EQ(f[4], "reading " + std::to_string(i));
    }
    EXPECT_EQ(got[3], "plain,text \"quoted\"");
    // The newline removed by lines() is put back to compare with the text written.
    EXPECT_EQ(got[4] + "\n", longLine);
    // The daemon names its log file on stderr.
    EXPECT_NE(daemon->err().find("logfile= " + log() + "\n"), std::string::npos);
}

TEST_F(Syslogd, RotationBySize)
{
    struct Case {
        int rotations;
        int batches;
        /* expected batch number in eventlog0, 1, 2...; -1: file absent */
        std::vector<int> files;
    };
    const Case cases[] = {
        {3, 4, {4, 3, 2, -1}},
        {1, 2, {2, -1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("rotations " + std::to_string(c.rotations));
        // Each case gets its own root so files from an earlier case do not count.
        tt::TempRoot caseRoot;
        caseRoot.writeConfig("syslogThresholdK=1\nsyslogRotations=" + std::to_string(c.rotations) + "\n");
        tt::Process d({tt::binPath("gwsyslogd"), "-f"});
        std::string dir = caseRoot.at("/var/log/tessald/");
        ASSERT_TRUE(tt::waitFor([&] { return tt::fileExists(caseRoot.at("/tmp/logfifo")); }));
        int fd = open(caseRoot.at("/tmp/logfifo").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        auto batch = [](int b) {
            std::string text;
            for (int i = 0; i < 11; i++) { /* 11 x 100 bytes: the 11th passes 1024 */
                std::string l = "batch " + std::to_string(b) + " line " + std::to_string(i) + " ";
                // Each line is padded with dots to 99 characters plus a newline, exactly 100
                // bytes.
                text += l + std::string(99 - l.size(), '.') + "\n";
            }
            return text;
        };
        for (int b = 1; b <= c.batches; b++) {
            std::string text = batch(b);
            // Each 100-byte line goes in its own write.
            for (size_t off = 0; off < text.size(); off += 100)
                ASSERT_EQ(write(fd, text.data() + off, 100), 100);
            // The line that passes 1024 bytes stays with its batch: the whole batch moves to
            // eventlog0 and the live log is left empty.
            ASSERT_TRUE(tt::waitFor([&] { return tt::readFile(dir + "eventlog0.csv") == text; }))
                << "batch " << b;
            EXPECT_EQ(tt::readFile(dir + "eventlog.csv"), "");
        }
        close(fd);
        for (size_t k = 0; k < c.files.size(); k++) {
            std::string f = dir + "eventlog" + std::to_string(k) + ".csv";
            if (c.files[k] < 0)
                EXPECT_FALSE(tt::fileExists(f)) << f;
            else
                EXPECT_EQ(tt::readFile(f), batch(c.files[k])) << f;
        }
        d.stop();
    }
}

TEST_F(Syslogd, StdoutModeWritesNoFile)
{
    root.writeConfig("syslogThresholdK=1\n");
    // 30 lines of about 95 bytes pass the 1K threshold, yet in -s mode neither a log nor a rotated
    // file appears.
    start({"-s"});
    std::vector<std::string> texts;
    for (int i = 0; i < 30; i++)
        texts.push_back("stdout line " + std::to_string(i) + std::string(80, '-') + "\n");
    writeRaw(texts);
    ASSERT_TRUE(tt::waitFor([&] { return lines(daemon->out()).size() == 30; })) << daemon->out();
    EXPECT_FALSE(tt::fileExists(log()));
    EXPECT_FALSE(tt::fileExists(log("eventlog0.csv")));
    EXPECT_NE(daemon->err().find("log to stdout\n"), std::string::npos);
}

TEST_F(Syslogd, Usr1RestartsLogKeepingOldContent)
{
    start();
    writeRaw({"first\n", "second\n"});
    // The log holds both lines before SIGUSR1 restarts it.
    ASSERT_TRUE(tt::waitFor([&] { return tt::readFile(log()) == "first\nsecond\n"; }));
    daemon->signal(SIGUSR1);
    writeRaw({"third\n"});
    // After SIGUSR1 the new log starts empty and the old text moves to eventlog.csv_old.
    ASSERT_TRUE(tt::waitFor([&] { return tt::readFile(log()) == "third\n"; })) << tt::readFile(log());
    EXPECT_EQ(tt::readFile(log("eventlog.csv_old")), "first\nsecond\n");
}

TEST_F(Syslogd, HupRereadsThreshold)
{
    start();
    std::string line(99, 'h');
    line += "\n";
    // 20 lines of 100 bytes make 2000 bytes, under the default threshold, so nothing rotates.
    writeRaw(std::vector<std::string>(20, line));
    ASSERT_TRUE(tt::waitFor([&] { return tt::readFile(log()).size() == 2000; }));
    EXPECT_FALSE(tt::fileExists(log("eventlog0.csv")));
    root.writeConfig("syslogThresholdK=1\n");
    daemon->signal(SIGHUP);
    /* The new threshold applies after the next line. */
    ASSERT_TRUE(tt::waitFor([&] {
        // One more line is written on every poll, since the threshold is only checked after a
        // line.
        writeRaw({line});
        return tt::fileExists(log("eventlog0.csv"));
    }));
}

TEST_F(Syslogd, EndingSignalsKeepWaitingRecordsAndClean)
{
    const struct {
        int sig;
        const char *message;
    } cases[] = {
        {SIGTERM, "gwlog got signal SIGINT or SIGTERM - doing graceful exit"},
        {SIGQUIT, "gwlog got signal SIGQUIT - doing abrupt exit"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        // The log is removed so each case sees only what its own run wrote.
        unlink(log().c_str());
        start();
        writeRaw({"x\n"});
        ASSERT_TRUE(tt::waitFor([&] { return tt::readFile(log()) == "x\n"; }));
        /* What arrives while the daemon waits is saved when a signal ends it
         * before the next read; a signal that comes while it is busy writing
         * may leave the rest unread, but never cuts a line. */
        writeRaw({"y\n", "z\n"});
        daemon->signal(c.sig);
        EXPECT_EQ(daemon->wait(), 0);
        std::string saved = tt::readFile(log());
        // Any prefix ending on a whole line is accepted; a partial line fails.
        EXPECT_TRUE(saved == "x\ny\nz\n" || saved == "x\ny\n" || saved == "x\n") << saved;
        // Graceful and abrupt exits both remove the FIFO and the pid file.
        EXPECT_FALSE(tt::fileExists(fifo()));
        EXPECT_FALSE(tt::fileExists(root.at("/var/run/tessald/gwlog.pid")));
        EXPECT_NE(daemon->out().find(c.message), std::string::npos);
    }
}

/* Parses "...","<prefix> <n>" records and counts each (prefix, n). */
void countRecords(const std::string &text, std::map<std::string, int> &seen, int &bad)
{
    std::vector<std::string> f;
    for (const auto &l : lines(text)) {
        // A line counts only if it parses, has priority "ERR " and a message starting with 'w';
        // the full message is the key, so a duplicate shows as a count above one.
        if (parseRecord(l, f) && f[3] == "ERR " && f[4].size() > 1 && f[4][0] == 'w')
            seen[f[4]]++;
        else
            bad++;
    }
}

TEST_F(Syslogd, RotationUnderLoadKeepsEveryLineOnce)
{
    /* ~6 MB of records through a 256 KiB threshold: about 25 rotations, all
     * kept within 64 rotated files. */
    root.writeConfig("syslogThresholdK=256\nsyslogRotations=64\n");
    start();
    // 4 writers x 25000 records make 100000 records.
    const int writers = 4, perWriter = 25000;
    std::vector<std::unique_ptr<tt::Process>> ws;
    for (int w = 0; w < writers; w++)
        ws.push_back(std::make_unique<tt::Process>(std::vector<std::string>{
            tt::binPath("test_logwriter"), "load" + std::to_string(w), std::to_string(perWriter),
            "w" + std::to_string(w)}));
    for (auto &w : ws)
        ASSERT_EQ(w->wait(60s), 0);
    // Index -1 stands for the live eventlog.csv; 0 to 63 are the rotated files.
    auto total = [&] {
        size_t n = 0;
        for (int k = -1; k < 64; k++)
            n += lines(tt::readFile(log(k < 0 ? "eventlog.csv" : "eventlog" + std::to_string(k) + ".csv"))).size();
        return n;
    };
    // Polls every 100 ms because each check reads up to 65 files.
    ASSERT_TRUE(tt::waitFor([&] { return total() >= (size_t)(writers * perWriter); }, 60s, 100ms)) << total();
    std::map<std::string, int> seen;
    int bad = 0;
    int rotated = 0;
    for (int k = -1; k < 64; k++) {
        std::string f = log(k < 0 ? "eventlog.csv" : "eventlog" + std::to_string(k) + ".csv");
        if (k >= 0 && tt::fileExists(f))
            rotated++;
        countRecords(tt::readFile(f), seen, bad);
    }
    EXPECT_EQ(bad, 0);
    // More than 10 rotated files shows rotation ran; fewer than 64 shows none fell off the end.
    EXPECT_GT(rotated, 10);
    EXPECT_LT(rotated, 64);
    // As many distinct messages as records, with no duplicate, means every record is kept exactly
    // once.
    EXPECT_EQ(seen.size(), (size_t)(writers * perWriter));
    int dup = 0;
    for (auto &kv : seen)
        dup += kv.second != 1;
    EXPECT_EQ(dup, 0);
}

TEST_F(Syslogd, RestartWhileWritersRun)
{
    start();
    std::vector<std::unique_ptr<tt::Process>> ws;
    for (int w = 0; w < 2; w++)
        ws.push_back(std::make_unique<tt::Process>(std::vector<std::string>{
            tt::binPath("test_logwriter"), "steady" + std::to_string(w), "-1", "w" + std::to_string(w), "2000"}));
    auto count = [&] { return lines(tt::readFile(log())).size(); };
    ASSERT_TRUE(tt::waitFor([&] { return count() > 50; }));

    /* Hard kill: the stale pid file must go before a new instance starts. */
    daemon->signal(SIGKILL);
    daemon->wait();
    EXPECT_TRUE(tt::fileExists(root.at("/var/run/tessald/gwlog.pid")));
    unlink(root.at("/var/run/tessald/gwlog.pid").c_str());
    // For 300 ms no reader exists; the writers must survive that gap.
    usleep(300000);
    for (auto &w : ws)
        EXPECT_TRUE(w->running());

    size_t before = count();
    start();
    /* Writers reopen the new FIFO within about a second. */
    ASSERT_TRUE(tt::waitFor([&] { return count() > before + 100; }, 10s)) << count() << " " << before;
    std::string text = tt::readFile(log());
    // Searching from two before the end skips the final newline, so tail marks the start of the
    // last complete line.
    size_t tail = text.rfind('\n', text.size() - 2);
    std::string last = text.substr(tail + 1);
    // The last line coming from a writer shows records flow again after the restart.
    EXPECT_TRUE(last.find("\"w0 ") != std::string::npos || last.find("\"w1 ") != std::string::npos) << last;
    for (auto &w : ws) {
        EXPECT_TRUE(w->running());
        w->signal(SIGTERM);
        // Each writer exits with status 0 on SIGTERM.
        EXPECT_EQ(w->wait(), 0);
    }
}

} // namespace
