/*
 * Test helpers that give each test an isolated root directory, published through TESSALD_ROOT and
 * restored afterwards, plus whole-file read and write helpers. Process forks and execs a program
 * with stdin fed from a string and stdout and stderr captured to temporary files. LogCapture swaps
 * the default log for a temporary file. LineClient is a loopback TCP client that reads
 * newline-terminated lines. Process and LineClient poll through waitFor with deadlines. Both are
 * cleaned up by their destructors.
 */
#include "tests/common/testutil.h"
#include "runtime/log.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace tt {

// mkdtemp gives a unique directory, and the subdirectories mirror the system paths under it. Any
// earlier TESSALD_ROOT is saved so the destructor can put it back.
TempRoot::TempRoot()
{
    char tmpl[] = "/tmp/tessald-test-XXXXXX";
    root_ = mkdtemp(tmpl);
    for (const char *d : {"/tmp", "/etc/tessald", "/var/run/tessald", "/var/log/tessald", "/var/chronodb",
                          "/usr/share/tessald/scripts", "/usr/lib/tessald"})
        fs::create_directories(root_ + d);
    const char *old = getenv("TESSALD_ROOT");
    if (old) {
        hadRoot_ = true;
        oldRoot_ = old;
    }
    setenv("TESSALD_ROOT", root_.c_str(), 1);
}

// The error_code overload keeps a failed removal from throwing out of the destructor. Setting
// TESSALD_KEEP_TEST_ROOT leaves the tree for inspection.
TempRoot::~TempRoot()
{
    if (hadRoot_)
        setenv("TESSALD_ROOT", oldRoot_.c_str(), 1);
    else
        unsetenv("TESSALD_ROOT");
    std::error_code ec;
    if (!getenv("TESSALD_KEEP_TEST_ROOT"))
        fs::remove_all(root_, ec);
}

void TempRoot::writeConfig(const std::string &text) const { writeFile(at("/etc/tessald/tessald.conf"), text); }

// Binding to port 0 makes the kernel choose a port, which getsockname reads back.
int freePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr *)&a, sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr *)&a, &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Polls until the deadline and then checks once more, so a condition met right at the end still
// counts. A zero deadline is a single check.
bool waitFor(const std::function<bool()> &cond, std::chrono::milliseconds deadline, std::chrono::milliseconds step)
{
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(step);
    }
    return cond();
}

std::string binPath(const std::string &program) { return std::string(TESSALD_BIN_DIR) + "/" + program; }
std::string pluginDir() { return TESSALD_PLUGIN_DIR; }
std::string sourceDir() { return TESSALD_SOURCE_DIR; }

// A missing file gives an empty string.
std::string readFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Parent directories are created, and an existing file is truncated.
void writeFile(const std::string &path, const std::string &text)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

bool fileExists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// mkstemp creates the file. The child later opens it without O_CREAT, so it must already exist.
static std::string tempName(const char *what)
{
    char tmpl[64];
    snprintf(tmpl, sizeof tmpl, "/tmp/tessald-%s-XXXXXX", what);
    int fd = mkstemp(tmpl);
    ::close(fd);
    return tmpl;
}

// The child gets its own process group so stop can kill the whole group, and it is killed if the
// test process dies. The environment changes happen only in the child. execv does no PATH search,
// so argv[0] must be a path, and exec failure exits with 127.
Process::Process(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
                 const std::string &stdinText)
{
    outPath_ = tempName("out");
    errPath_ = tempName("err");
    int in[2];
    if (pipe(in) < 0)
        abort();
    pid_ = fork();
    if (pid_ == 0) {
        setpgid(0, 0);
        /* a test that crashes or times out must not leave its servers behind */
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(in[0], 0);
        ::close(in[0]);
        ::close(in[1]);
        int o = open(outPath_.c_str(), O_WRONLY | O_TRUNC);
        int e = open(errPath_.c_str(), O_WRONLY | O_TRUNC);
        dup2(o, 1);
        dup2(e, 2);
        for (auto &kv : env)
            setenv(kv.first.c_str(), kv.second.c_str(), 1);
        std::vector<char *> args;
        for (auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        execv(args[0], args.data());
        _exit(127);
    }
    ::close(in[0]);
    // stdin is written in one call and then closed, so the child sees end of input.
    if (!stdinText.empty()) {
        ssize_t n = write(in[1], stdinText.data(), stdinText.size());
        (void)n;
    }
    ::close(in[1]);
}

Process::~Process()
{
    if (running())
        stop(std::chrono::seconds(3));
    unlink(outPath_.c_str());
    unlink(errPath_.c_str());
}

// Reaps the child without blocking and caches its status: the exit code, or 128 plus the signal,
// e.g. 137 for SIGKILL.
bool Process::running()
{
    if (exited_ || pid_ <= 0)
        return false;
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    return true;
}

// Returns -1 if the child is still running at the deadline.
int Process::wait(std::chrono::milliseconds deadline)
{
    if (!waitFor([this] { return !running(); }, deadline, std::chrono::milliseconds(5)))
        return -1;
    return status_;
}

void Process::signal(int sig)
{
    if (running())
        kill(pid_, sig);
}

// Sends SIGTERM first. If that fails within the grace period, it kills the group and the process
// and waits up to 5 s.
int Process::stop(std::chrono::milliseconds grace)
{
    signal(SIGTERM);
    int st = wait(grace);
    if (st == -1) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        st = wait(std::chrono::seconds(5));
    }
    return st;
}

std::string Process::out() const { return readFile(outPath_); }
std::string Process::err() const { return readFile(errPath_); }

// A run that times out is stopped but still reports -1, whatever status the stop produced.
int run(const std::vector<std::string> &argv, std::string *out, const std::string &stdinText,
        std::chrono::milliseconds deadline, std::string *err)
{
    Process p(argv, {}, stdinText);
    int st = p.wait(deadline);
    if (st == -1)
        st = p.stop(std::chrono::seconds(1)), st = -1;
    if (out)
        *out = p.out();
    if (err)
        *err = p.err();
    return st;
}

// Logging goes to an anonymous temporary file until the destructor restores the given stream.
LogCapture::LogCapture(FILE *restore) : f_(tmpfile()), restore_(restore) { gwsetdefaultlog(f_); }

LogCapture::~LogCapture()
{
    gwsetdefaultlog(restore_);
    fclose(f_);
}

// Reads everything logged so far and then seeks back to the end, so later log writes append.
std::string LogCapture::text()
{
    fflush(f_);
    std::string s;
    rewind(f_);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f_)) > 0)
        s.append(buf, n);
    fseek(f_, 0, SEEK_END);
    return s;
}

// Returns the text and empties the file, so later checks see only new output.
std::string LogCapture::take()
{
    std::string s = text();
    rewind(f_);
    if (ftruncate(fileno(f_), 0) != 0)
        s += "(log capture could not be reset)";
    return s;
}

// The search resumes one byte after each hit, so overlapping hits count, e.g. "aa" in "aaa" gives
// 2.
size_t LogCapture::count(const std::string &part)
{
    std::string t = text();
    size_t n = 0;
    for (size_t p = t.find(part); p != std::string::npos; p = t.find(part, p + 1))
        n++;
    return n;
}

LineClient::~LineClient() { close(); }

void LineClient::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    buf_.clear();
}

// Retries every 20 ms until a server accepts, which covers a server that is still starting.
bool LineClient::connect(int port, std::chrono::milliseconds deadline)
{
    close();
    return waitFor(
        [&] {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons((uint16_t)port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, (sockaddr *)&a, sizeof a) == 0) {
                fd_ = fd;
                return true;
            }
            ::close(fd);
            return false;
        },
        deadline, std::chrono::milliseconds(20));
}

bool LineClient::send(const std::string &data)
{
    size_t off = 0;
    while (off < data.size()) {
        // A send may be partial, so the loop goes on from the offset. MSG_NOSIGNAL turns a closed
        // peer into a failed send instead of SIGPIPE.
        ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += (size_t)n;
    }
    return true;
}

// Bytes after the first newline stay in buf_ for the next call, and a trailing CR is dropped.
// Timeout, a closed socket or end of stream returns false.
bool LineClient::readLine(std::string &line, std::chrono::milliseconds deadline)
{
    auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        size_t nl = buf_.find('\n');
        if (nl != std::string::npos) {
            line = buf_.substr(0, nl);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            buf_.erase(0, nl + 1);
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || fd_ < 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, (int)left.count()) <= 0)
            return false;
        char tmp[65536];
        ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0)
            return false;
        buf_.append(tmp, (size_t)n);
    }
}

// True on end of stream or a connection reset. Data that arrives meanwhile is kept in buf_ for
// readLine.
bool LineClient::closedByPeer(std::chrono::milliseconds deadline)
{
    auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, (int)left.count()) <= 0)
            return false;
        char tmp[65536];
        ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
        if (n == 0)
            return true;
        if (n < 0)
            return errno == ECONNRESET;
        buf_.append(tmp, (size_t)n);
    }
}

} // namespace tt
