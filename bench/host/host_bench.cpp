/* Host benchmarks:
 *   BM_TagWriteOneTrap   rtdbSetRequest on the main thread, one trap per write
 *   BM_RemoteGet         GW_MSG_REMOTEGET round trips client -> gwipcsrv -> gwrun
 *   BM_IdleCpu           gwrun's CPU time over 10 s with nothing to do
 * The process benchmarks run gwipcsrv and gwrun under a temporary root on a
 * free loopback port. */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "host/gwrun.h"
#include "host/internal.h"
#include "runtime/tessald.h"

extern char **environ;

namespace {

// countTrap adds one per trap call, and the result is reported as the "traps" counter. It is never
// reset, so repeated runs add up.
int counter = 0;
int countTrap(const char *, void *) { return ++counter; }

void BM_TagWriteOneTrap(benchmark::State &state)
{
    memInit();
    hostSetMainThread();
    // The returned handle is what rtdbTrapClear needs to remove this trap after the loop.
    int h = rtdbTrapSet("bench.tag", countTrap, nullptr);
    char value[32];
    int i = 0;
    for (auto _ : state) {
        // Each write carries a different value, i incrementing.
        snprintf(value, sizeof value, "%d", i++);
        rtdbSetRequest("bench.tag", value, 0);
    }
    rtdbTrapClear("bench.tag", h);
    state.SetItemsProcessed(state.iterations());
    state.counters["traps"] = counter;
}
BENCHMARK(BM_TagWriteOneTrap);

/* ---- processes ---- */

int freePort()
{
    // Binding port 0 on loopback makes the kernel pick a free port, which getsockname reads back.
    // The socket is closed and the number goes into TESSALD_IPC_PORT.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr *)&a, sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr *)&a, &len);
    close(fd);
    return ntohs(a.sin_port);
}

// The constructor builds a temporary root with the directories and config file, then sets
// environment variables. Because posix_spawn gets environ, both children see them. It starts
// gwipcsrv, waits 300 ms, starts gwrun and waits 700 ms more. The destructor stops gwrun before
// gwipcsrv, then deletes the root.
struct Stack {
    std::string root;
    pid_t router = -1, host = -1;

    Stack()
    {
        char tmpl[] = "/tmp/hostbench-XXXXXX";
        root = mkdtemp(tmpl);
        for (const char *d : {"/etc/tessald", "/var/run/tessald", "/tmp", "/usr/share/tessald/scripts"})
            system(("mkdir -p " + root + d).c_str());
        std::ofstream(root + "/etc/tessald/tessald.conf")
            << "gwrunPluginDir=" TESSALD_PLUGIN_DIR "\ngwrunWatchdog=0\ngwrunPlugin=bitwise\n";
        setenv("TESSALD_ROOT", root.c_str(), 1);
        setenv("TESSALD_IPC_PORT", std::to_string(freePort()).c_str(), 1);
        router = spawn({TESSALD_BIN_DIR "/gwipcsrv", "-f", "-c"});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        host = spawn({TESSALD_BIN_DIR "/gwrun", "-f", "-c"});
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }
    ~Stack()
    {
        for (pid_t p : {host, router}) {
            if (p > 0) {
                kill(p, SIGTERM);
                waitpid(p, nullptr, 0);
            }
        }
        system(("rm -rf " + root).c_str());
    }
    static pid_t spawn(std::initializer_list<const char *> args)
    {
        std::vector<char *> argv;
        for (const char *a : args)
            argv.push_back(const_cast<char *>(a));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The child's standard output goes to /dev/null, and standard error is left as it is.
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        return pid;
    }
    long cpuTicks(pid_t pid)
    {
        // Reads /proc/<pid>/stat. The text after the last ')' is used because the command name
        // inside the parentheses may contain spaces. Skipping ") " starts the stream at field 3.
        // Fields 14 and 15 are user and system time in clock ticks.
        std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
        std::string s((std::istreambuf_iterator<char>(f)), {});
        std::istringstream in(s.substr(s.rfind(')') + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && in >> field; i++) {
            if (i == 14)
                utime = std::stol(field);
            if (i == 15)
                stime = std::stol(field);
        }
        return utime + stime;
    }
};

void BM_RemoteGet(benchmark::State &state)
{
    memInit();
    Stack stack;
    gwMsgConnection *c = gwMsgInit("hostbench");
    int payload = stringAlloc(64);
    stringCopy(payload, "x");
    rtdbSetRequest("unused", "", 0);
    {
        /* set the tag through the host first */
        int p = stringDup("x=12345");
        // The tag is set through gwrun first, so each get should answer "x=12345".
        gwMsgSend(c, "gwrun", nullptr, GW_MSG_REMOTESET, p);
        stringFree(p);
    }
    bool ok = true;
    for (auto _ : state) {
        // The payload is reset to "x" before each request, because the reply comes back in it, as
        // the check below relies on.
        stringCopy(payload, "x");
        if (gwMsgRequest(c, "gwrun", nullptr, GW_MSG_REMOTEGET, payload) != 0)
            ok = false;
    }
    // Only the last reply's text is compared. Earlier replies count only through the request's
    // return value.
    if (!ok || strcmp(stringText(payload), "x=12345") != 0)
        state.SkipWithError("wrong reply");
    state.SetItemsProcessed(state.iterations());
    stringFree(payload);
    gwMsgClose(c);
}
BENCHMARK(BM_RemoteGet)->UseRealTime();

void BM_IdleCpu(benchmark::State &state)
{
    for (auto _ : state) {
        Stack stack;
        long before = stack.cpuTicks(stack.host);
        std::this_thread::sleep_for(std::chrono::seconds(10));
        long after = stack.cpuTicks(stack.host);
        // Ticks become milliseconds: 5 ticks at 100 ticks per second give 50 ms for the 10-second
        // idle period.
        state.counters["cpu_ms_per_10s"] = (double)(after - before) * 1000.0 / sysconf(_SC_CLK_TCK);
    }
}
BENCHMARK(BM_IdleCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
