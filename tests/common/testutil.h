/* Shared test fixtures: a temporary TESSALD_ROOT tree, free loopback ports,
 * child processes with captured output, deadline waits and a line client. */
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tt {

/* A temporary root with the system's directory skeleton; sets TESSALD_ROOT
 * for this process (and so for children) while it lives. */
class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot &) = delete;
    TempRoot &operator=(const TempRoot &) = delete;
    const std::string &path() const { return root_; }
    /* root + fixed path, e.g. at("/tmp/logfifo") */
    std::string at(const std::string &fixed) const { return root_ + fixed; }
    /* Writes root/etc/tessald/tessald.conf. */
    void writeConfig(const std::string &text) const;

private:
    std::string root_;
    std::string oldRoot_;
    bool hadRoot_ = false;
};

/* A TCP port on 127.0.0.1 that was free a moment ago. */
int freePort();

/* Waits until cond() is true or the deadline passes; returns cond()'s last value. */
bool waitFor(const std::function<bool()> &cond, std::chrono::milliseconds deadline = std::chrono::seconds(10),
             std::chrono::milliseconds step = std::chrono::milliseconds(10));

std::string binPath(const std::string &program); /* build tree's bin/<program> */
std::string pluginDir();
std::string sourceDir();
std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &text);
bool fileExists(const std::string &path);

/* A child process; stdout and stderr go to files read with out()/err().
 * The destructor stops it (SIGTERM, then SIGKILL) if it still runs. */
class Process {
public:
    Process(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env = {},
            const std::string &stdinText = "");
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    int pid() const { return pid_; }
    bool running();
    /* Waits for exit; returns the exit status, 128+signal, or -1 on time-out. */
    int wait(std::chrono::milliseconds deadline = std::chrono::seconds(10));
    void signal(int sig);
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
    std::string out() const;
    std::string err() const;

private:
    int pid_ = -1;
    int status_ = -1;
    bool exited_ = false;
    std::string outPath_, errPath_;
};

/* Runs a program to completion; returns its exit status and fills out. */
int run(const std::vector<std::string> &argv, std::string *out = nullptr, const std::string &stdinText = "",
        std::chrono::milliseconds deadline = std::chrono::seconds(20), std::string *err = nullptr);

/* Captures what the log writes to its default stream while it lives; then
 * the default stream becomes restore (standard output when null). */
class LogCapture {
public:
    explicit LogCapture(FILE *restore = nullptr);
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    std::string text();                           /* everything so far */
    std::string take();                           /* everything so far, then forget it */
    bool contains(const std::string &part) { return text().find(part) != std::string::npos; }
    bool has(const std::string &part) { return contains(part); }
    size_t count(const std::string &part);

private:
    FILE *f_;
    FILE *restore_;
};

/* A blocking TCP line client for wire-level tests. */
class LineClient {
public:
    LineClient() = default;
    explicit LineClient(int port) { connect(port); }
    ~LineClient();
    bool connect(int port, std::chrono::milliseconds deadline = std::chrono::seconds(10));
    bool send(const std::string &data); /* raw bytes */
    bool sendLine(const std::string &line) { return send(line + "\r\n"); }
    /* Next line without its CR LF; false on time-out or close. */
    bool readLine(std::string &line, std::chrono::milliseconds deadline = std::chrono::seconds(5));
    bool closedByPeer(std::chrono::milliseconds deadline = std::chrono::seconds(5));
    int fd() const { return fd_; }
    void close();

private:
    int fd_ = -1;
    std::string buf_;
};

} // namespace tt
