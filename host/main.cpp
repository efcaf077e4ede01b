/* gwrun: the script runtime host daemon. */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "daemons/daemon.h"
#include "host/gwrun.h"
#include "runtime/tessald.h"

namespace {

// Id under which the watchdog timer is armed and later cancelled.
const int kWatchdogAuxId = 210;

// Flags set by the daemon signal handlers; the main loop checks quitFlag before every pass.
volatile int quitFlag = 0;
volatile int reconfigureFlag = 0;
// Self-pipe: onSignal writes one byte into signalPipe[1], and signalWaker reads it on its own
// thread to stop the loop's sleep.
int signalPipe[2] = {-1, -1};
int watchdogTimeout = 30;
time_t watchdogLast = 0;

/* Runs inside the signal handler: only an async-signal-safe write. */
void onSignal(void)
{
    if (signalPipe[1] >= 0) {
        char c = 1;
        ssize_t r = write(signalPipe[1], &c, 1);
        (void)r;
    }
}

// Each byte read requests a stop; the thread returns when read gives 0, which happens once main
// closes the write end, or on an error other than EINTR.
void signalWaker()
{
    char c;
    for (;;) {
        ssize_t r = read(signalPipe[0], &c, 1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return;
        gwrunRequestStop();
    }
}

// Rearms the timer at most every timeout/3 seconds (30 s timeout: every 10 s); watchdogLast 0
// forces the first arm, and a timeout of 1 or 2 rearms on every tick.
void watchdogTick(void)
{
    if (watchdogTimeout <= 0)
        return;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    if (watchdogLast == 0 || ts.tv_sec - watchdogLast >= watchdogTimeout / 3) {
        watchdogTimerSet(kWatchdogAuxId, watchdogTimeout);
        watchdogLast = ts.tv_sec;
    }
}

/* "word rest": the first blank-separated word and the text after it. */
void splitFirst(const char *line, std::string &first, std::string &rest)
{
    // "  mod  a=1, b=2" gives first "mod" and rest "a=1, b=2"; blanks inside and at the end of
    // rest are kept.
    std::string s = line;
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) {
        first.clear();
        rest.clear();
        return;
    }
    size_t e = s.find_first_of(" \t", b);
    first = s.substr(b, e == std::string::npos ? std::string::npos : e - b);
    rest.clear();
    if (e != std::string::npos) {
        size_t r = s.find_first_not_of(" \t", e);
        if (r != std::string::npos)
            rest = s.substr(r);
    }
}

// Splits on blanks and tabs, skipping empty runs.
std::vector<std::string> words(const std::string &s)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        size_t b = s.find_first_not_of(" \t", i);
        if (b == std::string::npos)
            break;
        size_t e = s.find_first_of(" \t", b);
        out.push_back(s.substr(b, e == std::string::npos ? std::string::npos : e - b));
        i = e == std::string::npos ? s.size() : e;
    }
    return out;
}

// The whole value must be a decimal number; "10ms" or an empty value gives def.
int configNumber(const char *key, int def)
{
    const char *v = configValue(key, nullptr);
    if (!v || !*v)
        return def;
    char *end = nullptr;
    long n = strtol(v, &end, 10);
    return end && *end == '\0' ? (int)n : def;
}

} // namespace

int main(int argc, char **argv)
{
    int foreground = 0, debug = 0, verbose = 1, console = 0;
    char *clientName = nullptr;
    char *pidName = nullptr;
    static const argOption options[] = {
        {&foreground, 'f', nullptr, nullptr, "run in foreground, no daemon"},
        {&debug, 'd', nullptr, nullptr, "switch on debug output"},
        {&verbose, 'v', nullptr, nullptr, "increase verbosity"},
        {&console, 'c', nullptr, nullptr, "log to stdout not log"},
        {nullptr, 'g', nullptr, &clientName, "IPC client name (default from configuration, gwrun)"},
        {nullptr, 'p', nullptr, &pidName, "pid file name (default gwrun.pid)"},
        ARG_END,
    };
    static const argProgram program = {"gwrun", "gwrun [-f] [-d] [-v] [-c] [-g <name>] [-p <pidfile>]"};
    argParse(&argc, &argv, options, &program, 0);

    memInit();
    if (console) {
        setvbuf(stdout, nullptr, _IOLBF, 0);
        gwsetdefaultlog(stdout);
    } else {
        gwopenlog("gwrun", 0, GWLOG_REMOTE0);
    }
    if (debug)
        gwloglevelincrease(verbose);

    configReadFile();
    // A configured level replaces any level raised by -d.
    if (const char *level = configValue("gwrunLogLevel", nullptr); level && *level)
        gwloglevelset("gwrun", level);
    if (const char *mask = configValue("gwrunLogMask", nullptr); mask && *mask)
        gwlogMaskSet((int)strtol(mask, nullptr, 0));
    // Name priority: -g, then gwrunName from the configuration, then "gwrun".
    std::string name = clientName ? clientName : configValue("gwrunName", GWRUN_CLIENT_NAME);
    watchdogTimeout = configNumber("gwrunWatchdog", 30);

    if (daemonize("gwrun", nullptr, pidName ? pidName : "gwrun.pid", foreground) != 0) {
        fprintf(stderr, "gwrun: cannot start as a daemon\n");
        return 1;
    }
    if (pipe(signalPipe) != 0) {
        fprintf(stderr, "gwrun: pipe: %s\n", strerror(errno));
        return 1;
    }
    daemonSignalHandlersRegister(&quitFlag, &reconfigureFlag, onSignal, gwlogBackTrace);
    std::thread waker(signalWaker);
    signal(SIGPIPE, SIG_IGN); /* a lost peer must never end the host */

    if (gwrunInit() != 0)
        return 1;
    gwrunSetStepInterval(configNumber("gwrunStepInterval", GWRUN_STEP_INTERVAL));
    const char *dir = configValue("gwrunPluginDir", nullptr);
    gwrunSetPluginDir(dir && *dir ? dir : pathFixed(GWRUN_PLUGIN_DIR));

    // IPC is on unless gwrunIpc is set to a number equal to 0.
    if (configNumber("gwrunIpc", 1))
        gwrunIpcStart(name.c_str());

    /* plug-ins in configuration order, each with its parameter string */
    std::vector<std::pair<std::string, std::string>> pluginList;
    // configValueR returns the repeated gwrunPlugin entries one by one until NULL; all are
    // collected before any is loaded, and a failed load is logged but does not stop the rest.
    while (const char *v = configValueR("gwrunPlugin")) {
        std::string plugin, params;
        splitFirst(v, plugin, params);
        if (!plugin.empty())
            pluginList.emplace_back(plugin, params);
    }
    for (auto &p : pluginList)
        gwrunLoadPlugin(p.first.c_str(), p.second.empty() ? nullptr : p.second.c_str(), nullptr);

    std::vector<std::vector<std::string>> scripts;
    // Each line is split into words: the script name followed by its arguments, matching
    // gwrunStartScript's argv[0] convention.
    while (const char *v = configValueR("gwrunScript")) {
        auto w = words(v);
        if (!w.empty())
            scripts.push_back(w);
    }
    for (auto &w : scripts) {
        std::vector<const char *> args;
        for (auto &a : w)
            args.push_back(a.c_str());
        gwrunStartScript(args[0], (int)args.size(), args.data());
    }

    gwsyslog(GWLOG_NOTICE, GWLOG_MODULE_APP, "gwrun started as %s with %d plug-ins\n", name.c_str(),
             gwrunPluginCount());
    // Bounds each sleep to a third of the watchdog period in microseconds (30 s gives 10,000,000);
    // -1 when the watchdog is off.
    long tick = watchdogTimeout > 0 ? (long)watchdogTimeout * 1000000 / 3 : -1;
    while (!quitFlag && !gwrunStopRequested()) {
        gwrunRunOnce(tick);
        watchdogTick();
    }

    gwsyslog(GWLOG_NOTICE, GWLOG_MODULE_APP, "gwrun stopping\n");
    if (watchdogTimeout > 0)
        watchdogTimerCancel(kWatchdogAuxId);
    gwrunShutdown();
    // Closing the write end makes the waker's read return 0; without this, join would block
    // forever.
    close(signalPipe[1]);
    signalPipe[1] = -1;
    waker.join();
    daemonQuit();
    return 0;
}
