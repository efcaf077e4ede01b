/* A gwipcsrv process on a free loopback port under a temporary root, and
 * wire-level helpers for the router and IPC client tests. */
#pragma once

#include "tests/common/testutil.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdlib.h>
#include <string>

namespace rt {

class RouterProcess {
public:
    explicit RouterProcess(const std::string &config = "", std::vector<std::string> extraArgs = {})
    {
        if (!config.empty())
            root_.writeConfig(config);
        port_ = tt::freePort();
        std::vector<std::string> argv = {tt::binPath("gwipcsrv"), "-f", "-c"};
        argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
        proc_ = std::make_unique<tt::Process>(argv, std::map<std::string, std::string>{
                                                        {"TESSALD_IPC_PORT", std::to_string(port_)}});
        /* Clients of this process (the IPC library) find the router here. */
        setenv("TESSALD_IPC_PORT", std::to_string(port_).c_str(), 1);
        tt::LineClient probe;
        ready_ = probe.connect(port_);
    }
    ~RouterProcess()
    {
        proc_->stop();
        unsetenv("TESSALD_IPC_PORT");
    }
    int port() const { return port_; }
    bool ready() const { return ready_; }
    tt::Process &process() { return *proc_; }
    tt::TempRoot &root() { return root_; }

private:
    tt::TempRoot root_;
    int port_ = 0;
    bool ready_ = false;
    std::unique_ptr<tt::Process> proc_;
};

/* A connected line client that has read the greeting. */
inline std::unique_ptr<tt::LineClient> greeted(int port)
{
    auto c = std::make_unique<tt::LineClient>();
    EXPECT_TRUE(c->connect(port));
    std::string line;
    EXPECT_TRUE(c->readLine(line));
    EXPECT_EQ(line, "* wisp protocol 1.0");
    return c;
}

/* Greeted, registered under name (payload e.g. "notify=1"), reply read. */
inline std::unique_ptr<tt::LineClient> registered(int port, const std::string &name, const std::string &payload = "",
                                                  int seq = 1)
{
    auto c = greeted(port);
    c->sendLine("base," + name + ",100," + std::to_string(seq) + "," + payload);
    std::string line;
    if (payload.empty()) {
        EXPECT_TRUE(c->readLine(line));
        EXPECT_EQ(line, name + ",base,0," + std::to_string(seq));
    }
    return c;
}

inline std::string nextLine(tt::LineClient &c, std::chrono::milliseconds deadline = std::chrono::seconds(5))
{
    std::string line;
    if (!c.readLine(line, deadline))
        return "<none>";
    return line;
}

/* True when nothing arrives within a short while. */
inline bool silent(tt::LineClient &c)
{
    std::string line;
    return !c.readLine(line, std::chrono::milliseconds(200));
}

} // namespace rt
