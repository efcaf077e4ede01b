/* Daemon support library: pid files, daemonize, forks, the common signal
 * handler and the watchdog client, each exercised in a forked child. */
#include "daemons/daemon.h"
#include "runtime/path.h"
#include "tests/common/testutil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace {

// The status folds both ways a child can end into one number, so a test compares a single value;
// out holds all the child wrote to standard output until every holder of the pipe closed it.
struct ChildResult {
    int status = -1; /* exit status, or 128 + signal */
    std::string out;
};

/* Runs fn in a forked child with stdout captured; fn's result is the exit status. */
ChildResult inChild(const std::function<int()> &fn)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // Flushing every stdio buffer before fork keeps text buffered in the parent from being written
    // a second time when the child's exit flushes its copy.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // The child's standard output becomes the write end of the pipe, so anything fn or its
        // callbacks print lands in ChildResult::out.
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        exit(fn()); /* a normal exit, so exit handlers run */
    }
    // The parent must drop its own write end, or read below would never see end of file while the
    // parent itself still holds a writer.
    close(fds[1]);
    ChildResult r;
    char buf[4096];
    ssize_t n;
    // The loop ends only when every process holding the write end has closed it, including
    // grandchildren that inherited it through daemonize or daemonFork.
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        r.out.append(buf, (size_t)n);
    close(fds[0]);
    int st = 0;
    // Reaping only after the pipe is drained keeps a child that fills the pipe buffer from
    // blocking forever on a parent stuck in waitpid.
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

// Forks a child that exits at once and reaps it, giving a pid that names no live process unless
// the system reuses it.
pid_t deadPid()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

// A first create writes the caller's pid and a newline; a second create on the same path, or one
// in a directory that does not exist, returns -1 with its message.
TEST(PidFile, CreateRefusesExistingAndUnwritable)
{
    tt::TempRoot root;
    std::string path = root.at("/var/run/tessald/x.pid");
    ASSERT_EQ(pidfileCreate(path.c_str()), 0);
    EXPECT_EQ(tt::readFile(path), std::to_string(getpid()) + "\n");

    testing::internal::CaptureStderr();
    EXPECT_EQ(pidfileCreate(path.c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "PID file " + path + " exists, failing to start\n");

    std::string bad = root.at("/no/such/dir/x.pid");
    testing::internal::CaptureStderr();
    EXPECT_EQ(pidfileCreate(bad.c_str()), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to create PID file " + bad + " for pid "),
              std::string::npos);
}

TEST(PidFile, DaemonRunningCases)
{
    tt::TempRoot root;
    std::string path = root.at("/var/run/tessald/r.pid");
    struct Case {
        const char *what;
        std::string content; /* empty: no file */
        int expected;
        std::string message;
    };
    // Taken before the table is built because the dead pid is part of one case's file content.
    pid_t dead = deadPid();
    // daemonRunning returns the pid only when the file names a live process; a dead pid and
    // unreadable content both return 0 with a message, and a missing file returns 0 silently.
    const Case cases[] = {
        {"missing file", "", 0, ""},
        {"live process", std::to_string(getpid()) + "\n", (int)getpid(), ""},
        {"dead process", std::to_string(dead) + "\n", 0,
         "pid file " + path + " exists, but process doesn't appear to be running\n"},
        {"garbage", "hello\n", 0, "Failed to read pid from pid file " + path + "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from no file, so a case with empty content really tests the
        // missing-file path.
        unlink(path.c_str());
        if (!c.content.empty())
            tt::writeFile(path, c.content);
        testing::internal::CaptureStderr();
        EXPECT_EQ(daemonRunning(path.c_str()), c.expected);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
}

// Foreground mode (last argument 1) with a null path uses the name under var/run/tessald; the
// checks show the process is not forked, the working directory is the root and the umask is left
// at 0.
TEST(Daemonize, ForegroundKeepsProcessAndForkedChildLeavesPidFile)
{
    tt::TempRoot root;
    std::string pidPath = root.at("/var/run/tessald/fg.pid");
    pid_t parent = getpid();
    ChildResult r = inChild([&] {
        umask(022);
        if (daemonize("fg", nullptr, "fg.pid", 1) != 0)
            return 10;
        if (getppid() != parent)
            return 11;
        char cwd[256];
        if (!getcwd(cwd, sizeof cwd) || std::string(cwd) != "/")
            return 12;
        mode_t old = umask(0);
        if (old != 0)
            return 13;
        if (tt::readFile(pidPath) != std::to_string(getpid()) + "\n")
            return 14;
        // A forked child's normal exit must leave the parent's pid file in place; only the process
        // that created it removes it on exit.
        pid_t c = daemonFork();
        if (c == 0)
            exit(0); /* normal exit of the child runs the exit handlers */
        int st = 0;
        waitpid(c, &st, 0);
        if (!tt::fileExists(pidPath))
            return 15;
        return 0; /* our own normal exit removes the file */
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(tt::fileExists(pidPath));
}

// Background mode (last argument 0) returns 0 only in the detached daemon; the process that called
// it exits with status 0 right away.
TEST(Daemonize, BackgroundDetachesAndRefusesSecondInstance)
{
    tt::TempRoot root;
    std::string pidPath = root.at("/var/run/tessald/bg.pid");
    std::string release = root.at("/tmp/release");
    ChildResult r = inChild([&] {
        if (daemonize("bg", pidPath.c_str(), "ignored.pid", 0) != 0)
            return 10;
        /* Detached daemon: new session, waits for the test to release it. */
        int null = open("/dev/null", O_WRONLY);
        // The daemon gives up its copy of the capture pipe, or inChild's read loop would wait
        // until the daemon ends.
        dup2(null, STDOUT_FILENO);
        // Session id equal to own pid shows the daemon is a session leader.
        if (getsid(0) != getpid())
            return 11;
        // Polls up to 500 times at 10 ms, about 5 s, for the test to create the release file.
        for (int i = 0; i < 500 && !tt::fileExists(release); i++)
            usleep(10000);
        return 0;
    });
    EXPECT_EQ(r.status, 0); /* the parent side exits at once */
    ASSERT_TRUE(tt::waitFor([&] { return tt::fileExists(pidPath); }));
    int daemonPid = daemonRunning(pidPath.c_str());
    EXPECT_GT(daemonPid, 0);

    // A second instance is refused with -1 while the pid file names the live daemon; the lambda
    // turns that refusal into status 0.
    ChildResult second = inChild([&] { return daemonize("bg", pidPath.c_str(), nullptr, 1) == -1 ? 0 : 1; });
    EXPECT_EQ(second.status, 0);

    // Releasing the daemon lets it return 0, and its normal exit removes the pid file that the
    // next wait checks.
    tt::writeFile(release, "x");
    EXPECT_TRUE(tt::waitFor([&] { return !tt::fileExists(pidPath); }));
}

/* Signal table: what the common handler prints, which flags and callbacks
 * it runs and whether the process ends. */
volatile int quitFlag;
volatile int reconfFlag;
// Uses write rather than stdio so the text reaches the pipe at once, in order with the handler's
// own output, and from signal context.
void cleanupCb()
{
    ssize_t n = write(STDOUT_FILENO, "cleanup\n", 8);
    (void)n;
}
// Returns 0 and prints a marker so the table can show for which signals the crash callback runs.
int crashCb()
{
    ssize_t n = write(STDOUT_FILENO, "crash\n", 6);
    (void)n;
    return 0;
}

TEST(SignalHandler, Table)
{
    tt::TempRoot root;
    struct Case {
        int sig;
        std::string text;
        int status;
    };
    const std::string g = "sigt got signal ";
    // Status 7 means the handler returned and the child went on to print the flags; 0 means it
    // ended the process after cleanup; 1 means the fatal path ran crash and cleanup, then exited.
    const Case cases[] = {
        {SIGHUP, g + "SIGHUP - reconfiguring\nflags q=0 r=1\n", 7},
        {SIGINT, g + "SIGINT or SIGTERM - doing graceful exit\ncleanup\nflags q=1 r=0\n", 7},
        {SIGTERM, g + "SIGINT or SIGTERM - doing graceful exit\ncleanup\nflags q=1 r=0\n", 7},
        {SIGQUIT, g + "SIGQUIT - doing abrupt exit\ncleanup\n", 0},
        {SIGABRT, g + "SIGABRT!\n\ncrash\ncleanup\n", 1},
        {SIGFPE, g + "SIGFPE!\n\ncrash\ncleanup\n", 1},
        {SIGSEGV, g + "SIGSEGV - aborting program with stack dump\n\ncrash\ncleanup\n", 1},
        {SIGXCPU, g + "SIGXCPU\ncrash\ncleanup\nflags q=1 r=0\n", 7},
        {SIGXFSZ, g + "SIGXFSZ\ncrash\ncleanup\nflags q=1 r=0\n", 7},
    };
    // One pid path serves every case; a file left by an earlier case would make the next daemonize
    // fail and the child return 20.
    std::string pidPath = root.at("/var/run/tessald/sigt.pid");
    for (const auto &c : cases) {
        SCOPED_TRACE(strsignal(c.sig));
        // Each signal gets a fresh child because most cases end the process.
        ChildResult r = inChild([&] {
            if (daemonize("sigt", pidPath.c_str(), nullptr, 1) != 0)
                return 20;
            daemonSignalHandlersRegister(&quitFlag, &reconfFlag, cleanupCb, crashCb);
            // raise returns only after the handler has run, so the flags printed next show what it
            // set.
            raise(c.sig);
            printf("flags q=%d r=%d\n", quitFlag, reconfFlag);
            return 7;
        });
        EXPECT_EQ(r.out, c.text);
        EXPECT_EQ(r.status, c.status);
        /* Every ending, abrupt or not, removes the pid file. */
        EXPECT_FALSE(tt::fileExists(pidPath));
    }
}

// SIGSEGV is reset first so the check sees only what registering with a null crash callback does.
TEST(SignalHandler, SegvLeftAloneWithoutCrashFunction)
{
    ChildResult r = inChild([] {
        signal(SIGSEGV, SIG_DFL);
        daemonSignalHandlersRegister(&quitFlag, &reconfFlag, nullptr, nullptr);
        struct sigaction sa;
        sigaction(SIGSEGV, nullptr, &sa);
        return sa.sa_handler == SIG_DFL ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0);
}

TEST(Watchdog, RecordsAndMissingMonitor)
{
    tt::TempRoot root;
    std::string fifo = root.at(WATCHDOG_FIFO);
    /* No FIFO, then a FIFO without reader: both fail at once. */
    EXPECT_EQ(watchdogTimerSet(1, 30), -1);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    EXPECT_EQ(watchdogTimerSet(1, 30), -1);

    // The reader opens non-blocking so open does not wait for a writer, and its presence lets the
    // next two calls succeed.
    int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(rd, 0);
    EXPECT_EQ(watchdogTimerSet(7, 30), 0);
    EXPECT_EQ(watchdogTimerCancel(201), 0);
    watchdogRequest req[3];
    // Room for three records but exactly two arrive: each call writes one fixed-size record, and a
    // cancel is a record with timeout 0.
    ASSERT_EQ(read(rd, req, sizeof req), (ssize_t)(2 * sizeof(watchdogRequest)));
    static_assert(sizeof(watchdogRequest) == 12);
    EXPECT_EQ(req[0].pid, getpid());
    EXPECT_EQ(req[0].auxid, 7);
    EXPECT_EQ(req[0].timeout, 30);
    EXPECT_EQ(req[1].pid, getpid());
    EXPECT_EQ(req[1].auxid, 201);
    EXPECT_EQ(req[1].timeout, 0);
    close(rd);
}

} // namespace
