/* gwmonitor over the real stack (gwsyslogd, gwipcsrv, gwrun): a gwrun killed
 * with SIGKILL brings the whole set down and up again, the event log tells
 * why, and the new gwrun answers tag requests. */
#include "tests/common/testutil.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

using namespace std::chrono_literals;

int pidIn(const std::string &file)
{
    return atoi(tt::readFile(file).c_str());
}

bool alive(int pid)
{
    return pid > 0 && kill(pid, 0) == 0;
}

std::string rtdb(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {tt::binPath("gwrtdb")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    tt::run(argv, &out, "", 5s);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

TEST(MonitorStack, KilledGwrunRestartsTheSetAndAnswersAgain)
{
    tt::TempRoot root;
    std::string port = std::to_string(tt::freePort());
    setenv("TESSALD_IPC_PORT", port.c_str(), 1);
    /* gwrun's own watchdog is off: its renewal period is in real seconds,
     * while this monitor's second lasts 200 ms. */
    root.writeConfig("gwmonitor=" + tt::binPath("gwsyslogd") + " -f\n" + "gwmonitor=" + tt::binPath("gwipcsrv") +
                     " -f -c\n" + "gwmonitor=" + tt::binPath("gwrun") + " -f\n" + "gwrunWatchdog=0\n");
    tt::Process mon({tt::binPath("gwmonitor"), "-f", "-c"}, {{"TESSALD_MONITOR_TICK_MS", "200"}});
    std::string runPid = root.at("/var/run/tessald/gwrun.pid");
    std::string srvPid = root.at("/var/run/tessald/gwipcsrv.pid");

    ASSERT_TRUE(tt::waitFor([&] {
        rtdb({"SET", "stack.probe", "41"});
        return rtdb({"GET", "stack.probe"}) == "41";
    }, 20s, 200ms)) << mon.out();
    int gwrun = pidIn(runPid), gwipcsrv = pidIn(srvPid);
    ASSERT_TRUE(alive(gwrun));

    kill(gwrun, SIGKILL);
    ASSERT_TRUE(tt::waitFor([&] {
        int p = pidIn(runPid);
        return p > 0 && p != gwrun && alive(p);
    }, 20s, 50ms)) << mon.out();
    EXPECT_FALSE(alive(gwipcsrv));
    EXPECT_TRUE(alive(pidIn(srvPid)));
    ASSERT_TRUE(tt::waitFor([&] {
        rtdb({"SET", "stack.probe", "42"});
        return rtdb({"GET", "stack.probe"}) == "42";
    }, 20s, 200ms)) << mon.out();

    std::string why = "\"gwmonitor\",\"NOTE\",\"Child process " + tt::binPath("gwrun") + " (" +
                      std::to_string(gwrun) + ") is no longer running\"";
    EXPECT_NE(tt::readFile(root.at("/var/log/tessald/eventlog.csv")).find(why), std::string::npos);

    int last = pidIn(runPid);
    mon.signal(SIGTERM);
    EXPECT_EQ(mon.wait(20s), 0);
    EXPECT_FALSE(alive(last));
    EXPECT_FALSE(tt::fileExists(runPid));
    EXPECT_FALSE(tt::fileExists(srvPid));
    unsetenv("TESSALD_IPC_PORT");
}

} // namespace
