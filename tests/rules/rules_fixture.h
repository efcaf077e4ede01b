/* In-process host with the rules plug-in loaded, a fake clock for the timer
 * module and a captured log. */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "plugins/rules/rules.h"

namespace rt {

/* Entry points of the loaded plug-in, found by name. */
struct Api {
    int (*install)(const char *, const char *);
    int (*clear)(void);
    int (*statsQuery)(int, int);
    int (*replaceEscapes)(int);
    int (*getNumericInput)(const char *, double *);
    int32_t *typeCount;
    ruleType *types;
};
const Api &api();

/* Fake clock shared by both timer clocks. Real time starts at a Monday,
 * 2026-01-05 07:00:00 UTC; the process runs with TZ=UTC. */
void clockSet(int64_t realSec, int64_t nsec = 0);
int64_t clockRealSec();
/* Moves the clock forward in steps of at most stepMs, firing due timers
 * after each step. */
void advance(int64_t ms, int64_t stepMs = 100);
int64_t mondayMorning();

std::string tag(const std::string &name);
void set(const std::string &name, const std::string &value);

/* Log records written since the last logClear(). */
std::string logText();
void logClear();
bool logHas(const std::string &text);

/* Decodes a csv parameter list. */
std::map<std::string, std::string> decode(const std::string &text);

std::string storeDir(const std::string &name);

/* Names of the live timers; whether one starts with prefix. */
std::vector<std::string> timerNames();
bool hasTimer(const std::string &prefix);

/* Base fixture: clears the graph and the log around each test. */
class RulesTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    int install(const std::string &json, const std::string &vendor = "acme");
};

/* JSON element helpers. */
std::string node(const std::string &type, const std::string &id, int y, const std::vector<std::string> &wires,
                 const std::string &fields = "");
std::string graph(const std::vector<std::string> &nodes);

} // namespace rt
