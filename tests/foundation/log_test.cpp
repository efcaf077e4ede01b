/*
 * Checks the logger's record formats, filtering by level and module mask, fatal exits and FIFO
 * output. Records go to the default stream, captured by LogCapture, or after gwopenlog to a FIFO.
 * Fatal paths write a backtrace file under the temporary root and exit with code 1.
 */
#include "runtime/tessald.h"
#include "tests/common/testutil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using tt::LogCapture;

const char *kStamp = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}";

TEST(Log, RecordFormatOnAStream)
{
    LogCapture cap;
    gwsyslog(GWLOG_WARNING, GWLOG_MODULE_APP, "%s: value %d, \"quoted\"", "fn", 42);
    EXPECT_TRUE(std::regex_match(cap.take(), std::regex(std::string(kStamp) + " WARN fn: value 42, \"quoted\"\n")));
    // A trailing newline in the message is not doubled; a leading one shows up as an extra space.
    gwsyslog(GWLOG_ERR, GWLOG_MODULE_APP, "abc\n");
    EXPECT_TRUE(std::regex_match(cap.take(), std::regex(std::string(kStamp) + " ERR  abc\n")));
    gwsyslog(GWLOG_ERR, GWLOG_MODULE_APP, "\nabc");
    EXPECT_TRUE(std::regex_match(cap.take(), std::regex(std::string(kStamp) + " ERR   abc\n")));
    const char *rawText = "x=%d,y=%s";
    // GWLOG_RAW writes the text without expanding %d or %s, as comma-separated date, time, level
    // and text.
    gwsyslog(GWLOG_CRIT | GWLOG_RAW, GWLOG_MODULE_APP, rawText);
    std::string raw = cap.take();
    EXPECT_TRUE(std::regex_match(raw, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2},[0-9:]{8}\\.[0-9]{6},CRIT,x=%d,y=%s\n")))
        << raw;
    std::string longText(5000, 'y');
    gwsyslog(GWLOG_ERR, GWLOG_MODULE_APP, "%s", longText.c_str());
    std::string rec = cap.take();
    // The 5000-character message is cut: 26 stamp characters, 6 for ' ERR  ', 4095 of text and the
    // newline.
    EXPECT_EQ(rec.size(), 26u + 6u + 4095u + 1u);
}

TEST(Log, ThresholdAndMask)
{
    LogCapture cap;
    // A mask without MEM drops a MEM message at INFO, yet with mask 0 ERR and WARNING are still
    // written; WARN raised by 2 lets INFO through but not DEBUG.
    struct {
        int increase, mask, priority, module;
        bool written;
    } cases[] = {
        {0, GWLOG_MODULE_ALL, GWLOG_NOTICE, GWLOG_MODULE_ALL, false},
        {0, GWLOG_MODULE_ALL, GWLOG_WARNING, GWLOG_MODULE_APP, true},
        {2, GWLOG_MODULE_ALL, GWLOG_INFO, GWLOG_MODULE_MEM, true},
        {2, GWLOG_MODULE_APP, GWLOG_INFO, GWLOG_MODULE_MEM, false},
        {2, GWLOG_MODULE_APP | GWLOG_MODULE_MEM, GWLOG_INFO, GWLOG_MODULE_MEM, true},
        {2, 0, GWLOG_ERR, GWLOG_MODULE_MEM, true},
        {2, 0, GWLOG_WARNING, GWLOG_MODULE_MEM, true},
        {2, GWLOG_MODULE_ALL, GWLOG_DEBUG, GWLOG_MODULE_MEM, false},
    };
    for (auto &c : cases) {
        // Each case restarts from WARN because the increase is relative to the current level.
        gwloglevelset("test", "WARN");
        gwloglevelincrease(c.increase);
        gwlogMaskSet(c.mask);
        gwsyslog(c.priority, c.module, "message");
        EXPECT_EQ(!cap.take().empty(), c.written) << c.priority << " " << c.module << " mask " << c.mask;
    }
    EXPECT_EQ(gwcurrentLogMaskGet(), GWLOG_MODULE_ALL);
}

TEST(Log, LevelByName)
{
    // The cases depend on their order: 'WARNING' selects 4 and 'ERR ' with its space selects 3,
    // while 'ERR' and lowercase 'info' leave the level as the case before set it.
    struct {
        const char *name;
        int level;
    } cases[] = {{"DBUG", 7}, {"ERR", 7}, {"WARNING", 4}, {"!!!!", 0}, {"VVDB", 9}, {"ERR ", 3}, {"info", 3}};
    gwloglevelset("test", "DBUG");
    for (auto &c : cases) {
        gwloglevelset("test", c.name);
        EXPECT_EQ(gwloglevelget(), c.level) << c.name;
    }
}

TEST(Log, PriorityAboveDebugAborts)
{
    gwloglevelset("test", "VVDB");
    // Even at the highest level, priority 8 fails the range assertion.
    EXPECT_DEATH(gwsyslog(8, GWLOG_MODULE_ALL, "x"), "priority >= GWLOG_EMERG && priority <= GWLOG_DEBUG");
}

TEST(Log, FatalStopsWriteBacktrace)
{
    tt::TempRoot root;
    gwsetdefaultlog(stderr);
    // The child records a script position, then fails an assertion; the backtrace file it leaves
    // must start with that script and line.
    EXPECT_EXIT(
        {
            gwlogPosition("sensor.lua", 12);
            GW_ASSERT(1 == 2, "list");
        },
        ::testing::ExitedWithCode(1), "CRIT Assertion failed file list line [0-9]+");
    std::string bt = tt::readFile(root.at("/var/run/tessald/backtrace"));
    EXPECT_EQ(bt.rfind("While executing script sensor.lua at line 12\n", 0), 0u) << bt;
    EXPECT_EXIT(gwlogHalt("mem", 9), ::testing::ExitedWithCode(1), "Program halted in file mem at line 9");
}

/* The FIFO record carries the component; a reader that goes away must not
 * kill the writer, and a new reader gets the following records. */
TEST(Log, FifoRecordsSurviveALostReader)
{
    tt::TempRoot root;
    std::string fifo = root.at("/tmp/logfifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opened before the fork and non-blocking, so open does not wait for a writer.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // The go pipe paces the child: it writes the unread record only after the parent has closed
    // its reader, and the last record only after a new reader is open.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t child = fork();
    if (child == 0) {
        close(reader);
        gwopenlog("tester", 0, GWLOG_REMOTE0);
        gwopenlog("other", 0, GWLOG_LOCAL0); /* no effect */
        gwsyslog(GWLOG_WARNING, GWLOG_MODULE_APP, "hello %d", 5);
        char c;
        if (read(go[0], &c, 1) != 1)
            _exit(3);
        gwsyslog(GWLOG_WARNING, GWLOG_MODULE_APP, "nobody reads this");
        if (read(go[0], &c, 1) != 1)
            _exit(3);
        sleep(1); /* the writer retries the FIFO at most once a second */
        gwsyslog(GWLOG_WARNING, GWLOG_MODULE_APP, "back again");
        _exit(0);
    }
    auto readLine = [](int fd) {
        std::string line;
        pollfd p{fd, POLLIN, 0};
        // Bytes are read one at a time until a newline or until 5 s pass without data.
        while (poll(&p, 1, 5000) > 0) {
            char c;
            if (read(fd, &c, 1) != 1)
                continue;
            if (c == '\n')
                break;
            line += c;
        }
        return line;
    };
    std::string line = readLine(reader);
    // Each field is quoted: date, time, the component from the first gwopenlog, level and message.
    EXPECT_TRUE(std::regex_match(
        line, std::regex("\"[0-9]{4}-[0-9]{2}-[0-9]{2}\",\"[0-9:]{8}\\.[0-9]{6}\",\"tester\",\"WARN\",\"hello 5\"")))
        << line;
    close(reader);
    ASSERT_EQ(write(go[1], "x", 1), 1);
    /* let the child hit the missing reader before a new one appears */
    usleep(200000);
    reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_EQ(write(go[1], "x", 1), 1);
    line = readLine(reader);
    EXPECT_NE(line.find("\"back again\""), std::string::npos) << line;
    int status = 0;
    waitpid(child, &status, 0);
    // A writer killed by the lost reader would show a signal here instead of a normal exit.
    EXPECT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    close(reader);
}

} // namespace
