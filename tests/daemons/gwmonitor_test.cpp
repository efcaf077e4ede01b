/* gwmonitor as a process, with its second shortened to 50 ms for tests:
 * configuration errors, restart of the whole set after a killed child or a
 * lapsed watchdog, SIGKILL for a child ignoring SIGQUIT, -p, the status
 * report, watchdog record handling and the event log trail. */
#include "daemons/daemon.h"
#include "tests/common/testutil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Passed in TESSALD_MONITOR_TICK_MS; a 30-tick watchdog timer then lasts 30 x 50 = 1500 ms.
const char *const kTickMs = "50";

// The search resumes one past each match, so overlapping matches count; "aa" occurs twice in
// "aaa".
size_t countOf(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        n++;
    return n;
}

// Signal 0 only probes for the process; the pid > 0 guard keeps kill from targeting a process
// group for 0 or -1.
bool alive(int pid)
{
    return pid > 0 && kill(pid, 0) == 0;
}

// names keeps every child name handed out so TearDown can find and kill what the monitor left
// running.
class Monitor : public testing::Test {
protected:
    tt::TempRoot root;
    std::unique_ptr<tt::Process> mon;
    std::set<std::string> names;

    // The test child is given this file with -l; starts() reads it back as a list of pids in start
    // order, so index 1 is the second start.
    std::string startsFile(const std::string &name) const { return root.at("/tmp/starts-" + name); }

    /* A configuration value for a watched test child. */
    std::string child(const std::string &name, const std::string &extra = "")
    {
        names.insert(name);
        // The extra words follow after one space only when there are any.
        return tt::binPath("test_wdchild") + " -n " + name + " -l " + startsFile(name) + (extra.empty() ? "" : " ") +
               extra;
    }

    std::vector<int> starts(const std::string &name) const
    {
        std::vector<int> pids;
        std::istringstream in(tt::readFile(startsFile(name)));
        int pid;
        // Reading stops at the first non-number; a file not yet written gives an empty list.
        while (in >> pid)
            pids.push_back(pid);
        return pids;
    }

    void startMonitor(const std::vector<std::string> &entries, const std::vector<std::string> &flags = {})
    {
        std::string conf;
        for (const auto &e : entries)
            conf += "gwmonitor=" + e + "\n";
        root.writeConfig(conf);
        std::vector<std::string> argv = {tt::binPath("gwmonitor"), "-f", "-c", "-d", "-v"};
        argv.insert(argv.end(), flags.begin(), flags.end());
        // -f keeps the monitor in the foreground so Process can wait for it, and the environment
        // shortens its tick.
        mon = std::make_unique<tt::Process>(argv, std::map<std::string, std::string>{{"TESSALD_MONITOR_TICK_MS", kTickMs}});
    }

    bool waitStarts(const std::string &name, size_t n, std::chrono::milliseconds deadline = 10s)
    {
        return tt::waitFor([&] { return starts(name).size() >= n; }, deadline);
    }

    // SIGTERM lets the monitor stop its own set; any recorded child still alive afterwards, as
    // after a SIGQUIT test or a failed assertion, is killed.
    void TearDown() override
    {
        if (mon && mon->running()) {
            mon->signal(SIGTERM);
            mon->wait(15s);
        }
        for (const auto &n : names)
            for (int pid : starts(n))
                if (alive(pid))
                    kill(pid, SIGKILL);
    }
};

TEST_F(Monitor, ConfigurationErrorsEndTheMonitor)
{
    std::string params;
    // p0 to p32 make 33 parameters after the program, one past the accepted 32.
    for (int i = 0; i < 33; i++)
        params += " p" + std::to_string(i);
    struct Case {
        const char *what;
        std::string conf;
        std::string message;
    };
    const Case cases[] = {
        {"no entry", "other=1\n", "Couldn't find child any processes in config"},
        {"blank entry", "gwmonitor=   \n", "Couldn't find child process' name in config"},
        {"33 parameters", "gwmonitor=/bin/true" + params + "\n", "Too many parameters for process /bin/true"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        root.writeConfig(c.conf);
        tt::Process m({tt::binPath("gwmonitor"), "-f", "-c"});
        // Each configuration error ends the monitor with exit status 255 before it writes a pid
        // file.
        EXPECT_EQ(m.wait(), 255);
        EXPECT_NE(m.out().find(c.message), std::string::npos) << m.out();
        EXPECT_FALSE(tt::fileExists(root.at("/var/run/tessald/gwmonitor.pid")));
    }
}

TEST_F(Monitor, ThirtyTwoParametersAccepted)
{
    /* -n name -l file: 4 words, then 28 fillers that getopt leaves alone. */
    std::string extra;
    for (int i = 0; i < 28; i++)
        extra += " f" + std::to_string(i);
    startMonitor({child("many", extra.substr(1))});
    ASSERT_TRUE(waitStarts("many", 1)) << mon->out();
    // The monitor logs one line per parameter, so 32 lines show every word was taken.
    EXPECT_EQ(countOf(mon->out(), "Found new parameter of process"), 32u);
}

TEST_F(Monitor, KilledChildRestartsWholeSetAndIsLogged)
{
    // The log daemon is part of the set so the failure reason reaches the event log.
    startMonitor({tt::binPath("gwsyslogd") + " -f", child("alpha"), child("beta")});
    ASSERT_TRUE(waitStarts("alpha", 1) && waitStarts("beta", 1)) << mon->out();
    EXPECT_NE(mon->out().find("gwmonitor starting"), std::string::npos);
    // Waiting for beta's timer to be added shows the whole set is up before a child is killed.
    ASSERT_TRUE(tt::waitFor([&] { return mon->out().find("Adding watchdog timer (pid: " +
                                                         std::to_string(starts("beta")[0])) != std::string::npos; }));
    /* The log daemon reads its FIFO before the failure is logged. */
    ASSERT_TRUE(tt::waitFor([&] { return tt::fileExists(root.at("/tmp/logfifo")); }));
    int alpha = starts("alpha")[0], beta = starts("beta")[0];
    // Killing one child must restart every child, so both names get a second start.
    kill(alpha, SIGKILL);

    ASSERT_TRUE(waitStarts("alpha", 2) && waitStarts("beta", 2)) << mon->out();
    std::string out = mon->out();
    std::string why = "Child process " + tt::binPath("test_wdchild") + " (" + std::to_string(alpha) +
                      ") is no longer running";
    EXPECT_NE(out.find(why), std::string::npos) << out;
    EXPECT_NE(out.find("One or more monitored processes failed to check in. Initiate restart sequence..."),
              std::string::npos);
    // beta's first instance is stopped by the restart although it did not fail.
    EXPECT_FALSE(alive(beta));
    EXPECT_TRUE(alive(starts("alpha")[1]));
    EXPECT_TRUE(alive(starts("beta")[1]));

    std::string crash = tt::readFile(root.at("/var/run/tessald/crash"));
    // rfind at position 0 is a prefix test: the crash file begins with the name and pid lines,
    // then a date line.
    EXPECT_EQ(crash.rfind("name: " + tt::binPath("test_wdchild") + "\npid: " + std::to_string(alpha) + "\ndate: ", 0),
              0u)
        << crash;
    EXPECT_EQ(crash.back(), '\n');

    /* The event log written by the restarted log daemon keeps the reason. */
    std::string eventLog = tt::readFile(root.at("/var/log/tessald/eventlog.csv"));
    EXPECT_NE(eventLog.find("\"gwmonitor\",\"NOTE\",\"" + why + "\""), std::string::npos) << eventLog;

    /* A clean shutdown stops everything and leaves no pid file behind. */
    mon->signal(SIGTERM);
    // A SIGTERM shutdown exits 0 after stopping the children.
    EXPECT_EQ(mon->wait(15s), 0);
    EXPECT_FALSE(alive(starts("alpha")[1]));
    EXPECT_FALSE(alive(starts("beta")[1]));
    for (const char *f : {"alpha.pid", "beta.pid", "gwlog.pid", "gwmonitor.pid"})
        EXPECT_FALSE(tt::fileExists(root.at(std::string("/var/run/tessald/") + f))) << f;
}

TEST_F(Monitor, LapsedWatchdogDeclaredDead)
{
    /* 30-tick timers: "steady" renews every 10 ticks, "lapse" stops after 3. */
    startMonitor({child("steady", "-t 30 -r 500"), child("lapse", "-t 30 -r 50 -k 3")});
    ASSERT_TRUE(waitStarts("lapse", 1)) << mon->out();
    auto started = Clock::now();
    int lapse = starts("lapse")[0];
    // Allows 20 s because the lapse needs the full timer plus the restart.
    ASSERT_TRUE(waitStarts("lapse", 2, 20s)) << mon->out();
    auto elapsed = Clock::now() - started;
    std::string out = mon->out();
    // Expiry is reported when the remaining count falls below zero.
    EXPECT_NE(out.find("Timer for pid " + std::to_string(lapse) + ", name " + tt::binPath("test_wdchild") +
                       " has expired (remaining -1)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("One or more watchdog timers expired"), std::string::npos);
    // Only the lapsing child expires; steady renews every 500 ms, well inside its 1500 ms timer.
    EXPECT_EQ(countOf(out, "has expired"), 1u);
    /* 31 ticks after the last renewal at the earliest. */
    EXPECT_GE(elapsed, 31 * 50ms);
    // steady starts a second time only because the whole set restarts.
    EXPECT_EQ(starts("steady").size(), 2u);
}

TEST_F(Monitor, ChildIgnoringQuitIsKilled)
{
    // -q makes the child ignore SIGQUIT, so stopping it needs SIGKILL.
    startMonitor({child("stubborn", "-q"), child("polite")});
    ASSERT_TRUE(waitStarts("stubborn", 1) && waitStarts("polite", 1)) << mon->out();
    int first = starts("stubborn")[0];

    /* SIGHUP: stop and start the set again without a failure pause. */
    mon->signal(SIGHUP);
    ASSERT_TRUE(waitStarts("stubborn", 2) && waitStarts("polite", 2)) << mon->out();
    std::string out = mon->out();
    // The log names the pid that had to be sent SIGKILL.
    EXPECT_NE(out.find("stopProcesses send KILL to " + std::to_string(first)), std::string::npos) << out;
    // A SIGHUP restart does not go through the failure path or its message.
    EXPECT_EQ(out.find("Initiate restart sequence"), std::string::npos);
    EXPECT_FALSE(alive(first));

    mon->signal(SIGTERM);
    EXPECT_EQ(mon->wait(15s), 0);
    EXPECT_FALSE(alive(starts("stubborn")[1]));
    EXPECT_FALSE(alive(starts("polite")[1]));
    EXPECT_FALSE(tt::fileExists(root.at("/var/run/tessald/stubborn.pid")));
}

TEST_F(Monitor, NoRestartReportsDeadChildEveryCycle)
{
    // With -p a dead child is not restarted, and the check that finds it repeats every cycle.
    startMonitor({child("victim"), child("bystander")}, {"-p"});
    ASSERT_TRUE(waitStarts("victim", 1) && waitStarts("bystander", 1)) << mon->out();
    int victim = starts("victim")[0];
    kill(victim, SIGKILL);
    std::string gone = "(" + std::to_string(victim) + ") is no longer running";
    // Three reports of the same pid show the check repeats instead of acting once.
    ASSERT_TRUE(tt::waitFor([&] { return countOf(mon->out(), gone) >= 3; }, 15s)) << mon->out();
    EXPECT_EQ(starts("victim").size(), 1u);
    EXPECT_EQ(starts("bystander").size(), 1u);
    EXPECT_TRUE(alive(starts("bystander")[0]));
}

TEST_F(Monitor, WatchdogRecordsAndStatusReport)
{
    startMonitor({child("plain", "-a 5 -t 1000")});
    ASSERT_TRUE(waitStarts("plain", 1)) << mon->out();
    int plain = starts("plain")[0];
    std::string fifo = root.at(WATCHDOG_FIFO);
    // Writes one record as a watchdog client would; the non-blocking open fails, and the assertion
    // with it, if the monitor is not reading the FIFO.
    auto send = [&](int pid, int auxid, int timeout) {
        int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        watchdogRequest r{pid, auxid, timeout};
        ASSERT_EQ(write(fd, &r, sizeof r), (ssize_t)sizeof r);
        close(fd);
    };
    const int stranger = 4000000; /* above any pid_max: never a real process */
    send(stranger, 1, 1000);
    send(stranger, 2, 1000);
    send(stranger, 3, 0); /* unknown pair: nothing happens */
    ASSERT_TRUE(tt::waitFor([&] {
        return mon->out().find("Adding watchdog timer (pid: 4000000, auxid: 2)") != std::string::npos;
    }));
    // Timeout 0 deletes the pair (stranger, 2) added above.
    send(stranger, 2, 0);
    ASSERT_TRUE(tt::waitFor([&] {
        return mon->out().find("Deleting watchdog timer (pid: 4000000, auxid: 2)") != std::string::npos;
    }));
    // A delete for a pair never added logs nothing.
    EXPECT_EQ(mon->out().find("auxid: 3"), std::string::npos);

    // The status report is searched only in text written after this mark.
    size_t mark = mon->out().size();
    mon->signal(SIGUSR1);
    ASSERT_TRUE(tt::waitFor([&] { return mon->out().find("gwmonitor is running\n", mark) != std::string::npos; }));
    // Both the header and the stranger's timer line must appear before the report is sliced.
    ASSERT_TRUE(tt::waitFor([&] { return mon->out().find("Timer running for pid 4000000", mark) != std::string::npos; }));
    std::string status = mon->out().substr(mark);
    EXPECT_NE(status.find("Process " + tt::binPath("test_wdchild") + " is running with pid " + std::to_string(plain) +
                          "\n"),
              std::string::npos)
        << status;
    EXPECT_NE(status.find("Timer running for pid " + std::to_string(plain) + ", name " + tt::binPath("test_wdchild") +
                          " has "),
              std::string::npos)
        << status;
    // Only auxid 1 remains for the stranger, and a pid outside the set is shown as unmonitored.
    EXPECT_EQ(countOf(status, "Timer running for pid 4000000, name (unmonitored) has "), 1u) << status;

    /* The remaining stranger timer lapses and restarts the set. */
    send(stranger, 1, 2);
    ASSERT_TRUE(waitStarts("plain", 2)) << mon->out();
    EXPECT_NE(mon->out().find("Timer for pid 4000000, name (unmonitored) has expired"), std::string::npos);
}

TEST_F(Monitor, QuitLeavesChildrenRunning)
{
    startMonitor({child("orphan")});
    ASSERT_TRUE(waitStarts("orphan", 1)) << mon->out();
    // SIGQUIT ends the monitor with status 0, removes its pid file and leaves children running,
    // which TearDown then kills.
    mon->signal(SIGQUIT);
    EXPECT_EQ(mon->wait(), 0);
    EXPECT_TRUE(alive(starts("orphan")[0]));
    EXPECT_FALSE(tt::fileExists(root.at("/var/run/tessald/gwmonitor.pid")));
}

} // namespace
