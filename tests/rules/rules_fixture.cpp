/*
 * Sets up one host process shared by all rules tests. A global gtest environment pins TZ to UTC,
 * creates a temporary root, sends the log to a temp file and hands the timer module a fake clock.
 * It then starts the host, loads the rules plug-in and resolves the plug-in's entry points into
 * the table that api() returns. Tests move time only through clockSet and advance, which fire due
 * timers, and read tags, log text and timer names through the helpers here. RulesTest clears the
 * graph before and after each test, so one test's nodes are gone when the next starts.
 */
#include "tests/rules/rules_fixture.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "host/gwrun.h"
#include "host/host.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/string.h"
#include "runtime/timer.h"
#include "tests/common/testutil.h"

namespace rt {

namespace {

// Fake wall-clock time in nanoseconds; it stays zero until the environment sets the start time.
int64_t realNs = 0;
// Fake monotonic time in nanoseconds. It starts at 1000 s so it is non-zero, and nothing in this
// file moves it backward.
int64_t monoNs = 1000LL * 1000000000LL;
FILE *logStream = nullptr;
// Plug-in entry points, all zero until the environment's SetUp fills them.
Api loaded{};

// Clock handed to the timer module: CLOCK_REALTIME reads realNs and every other clock id reads
// monoNs, split into seconds and nanoseconds.
int fakeClock(clockid_t clock, struct timespec *ts)
{
    int64_t v = clock == CLOCK_REALTIME ? realNs : monoNs;
    ts->tv_sec = (time_t)(v / 1000000000LL);
    ts->tv_nsec = (long)(v % 1000000000LL);
    return 0;
}

// Resolves a symbol from anything already loaded into the process. A missing symbol aborts the
// whole run, since every later test depends on it.
template <typename T> T sym(const char *name)
{
    void *p = dlsym(RTLD_DEFAULT, name);
    if (!p) {
        fprintf(stderr, "rules plug-in symbol %s missing\n", name);
        abort();
    }
    return reinterpret_cast<T>(p);
}

class Environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // TZ=UTC makes local-time conversions match the UTC times the tests compute.
        setenv("TZ", "UTC", 1);
        tzset();
        root_ = std::make_unique<tt::TempRoot>();
        setenv("TESSALD_CHRONODB_OWNER", "", 1);
        logStream = tmpfile();
        gwsetdefaultlog(logStream);
        // The fake clock is set before it is installed and before the host starts, so the very
        // first reading is already the start time.
        clockSet(mondayMorning());
        timerSetGetTimeFunc(fakeClock);
        ASSERT_EQ(gwrunInit(), 0);
        // The StepIntervalIsThePollInterval test reads back the value pollInterval=5 given here.
        ASSERT_EQ(gwrunLoadPlugin((tt::pluginDir() + "/rules.so.1.0").c_str(), "pollInterval=5", nullptr), 0);
        loaded.install = sym<int (*)(const char *, const char *)>("rulesInstall");
        loaded.clear = sym<int (*)(void)>("rulesClear");
        loaded.statsQuery = sym<int (*)(int, int)>("rulesStatsQuery");
        loaded.replaceEscapes = sym<int (*)(int)>("ruleReplaceEscapes");
        loaded.getNumericInput = sym<int (*)(const char *, double *)>("ruleGetNumericInput");
        loaded.typeCount = sym<int32_t *>("nodeTypeCount");
        loaded.types = sym<ruleType *>("nodeTypes");
    }
    // Undoes SetUp in reverse order. The host is shut down before the clock and the log are
    // detached, and the log file is closed before the root is removed.
    void TearDown() override
    {
        gwrunShutdown();
        timerSetGetTimeFunc(nullptr);
        gwsetdefaultlog(nullptr);
        if (logStream)
            fclose(logStream);
        root_.reset();
    }

private:
    std::unique_ptr<tt::TempRoot> root_;
};

// Registering during static initialization makes gtest run SetUp once before the first test and
// TearDown once after the last.
[[maybe_unused]] ::testing::Environment *const environment = ::testing::AddGlobalTestEnvironment(new Environment);

} // namespace

const Api &api() { return loaded; }

// Moving real time forward advances the monotonic clock by the same amount, while moving it back
// changes only real time. For example, going from 100 s to 160 s adds 60 s to both clocks, and
// going back to 90 s leaves monotonic time untouched. No timers are fired here.
void clockSet(int64_t realSec, int64_t nsec)
{
    int64_t target = realSec * 1000000000LL + nsec;
    if (target > realNs)
        monoNs += target - realNs;
    realNs = target;
}

int64_t clockRealSec() { return realNs / 1000000000LL; }

// Moves time in steps of at most stepMs: advance(250, 100) steps 100, 100, then 50 ms. timerTick
// runs after each step, so timers due part-way fire close to their due time instead of all at the
// end.
void advance(int64_t ms, int64_t stepMs)
{
    while (ms > 0) {
        int64_t step = ms < stepMs ? ms : stepMs;
        realNs += step * 1000000LL;
        monoNs += step * 1000000LL;
        ms -= step;
        timerTick();
    }
}

// timegm reads the fields as UTC whatever TZ says; months count from 0 and years from 1900.
int64_t mondayMorning()
{
    struct tm t = {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 5;
    t.tm_hour = 7;
    return (int64_t)timegm(&t);
}

std::string tag(const std::string &name) { return rtdbGetRequest(name.c_str()); }

void set(const std::string &name, const std::string &value) { rtdbSetRequest(name.c_str(), value.c_str(), 0); }

// Reads the whole file from its start up to the current end. It then seeks back to the end so the
// host's later writes still append.
std::string logText()
{
    if (!logStream)
        return "";
    fflush(logStream);
    long size = ftell(logStream);
    std::string text((size_t)size, '\0');
    rewind(logStream);
    size_t n = fread(text.data(), 1, (size_t)size, logStream);
    text.resize(n);
    fseek(logStream, 0, SEEK_END);
    return text;
}

// Truncates the file in place because the host keeps writing through the same FILE*. If truncation
// fails, the old text stays.
void logClear()
{
    if (!logStream)
        return;
    fflush(logStream);
    if (ftruncate(fileno(logStream), 0) != 0)
        return;
    rewind(logStream);
}

bool logHas(const std::string &text) { return logText().find(text) != std::string::npos; }

// Parses a key=value list into a map, mapping an entry with no value to an empty string. Text that
// fails to decode gives an empty map. The list is cleared in both cases.
std::map<std::string, std::string> decode(const std::string &text)
{
    listHeader list{};
    listInit(&list);
    std::map<std::string, std::string> out;
    if (paramDecodeHeader(&list, text.c_str()) == 0)
        for (void *e = listHead(&list); e && !listEnd(&list, e); e = listNext(&list, e)) {
            auto *entry = static_cast<paramListEntry *>(e);
            out[entry->key] = entry->value ? entry->value : "";
        }
    paramListClear(&list);
    return out;
}

// TESSALD_ROOT must be set.
std::string storeDir(const std::string &name) { return std::string(getenv("TESSALD_ROOT")) + "/var/chronodb/" + name; }

// Walks the timer statistics records until the query stops returning 1, stopping at 1000 at most.
// From each record it takes the text between 'timer=' and the next comma.
std::vector<std::string> timerNames()
{
    std::vector<std::string> names;
    int s = stringAlloc(64);
    for (int i = 0; timerStatsQuery(i, s) == 1 && i < 1000; i++) {
        std::string rec = stringText(s);
        size_t at = rec.find("timer=");
        if (at != std::string::npos)
            names.push_back(rec.substr(at + 6, rec.find(',', at) - at - 6));
    }
    stringFree(s);
    return names;
}

// rfind(prefix, 0) only tests a match at position 0, which makes this a prefix test.
bool hasTimer(const std::string &prefix)
{
    for (const auto &n : timerNames())
        if (n.rfind(prefix, 0) == 0)
            return true;
    return false;
}

// Resets the clock to the start time. After an earlier test this usually rewinds only realNs,
// while monotonic time keeps its later value. The log is then emptied so logHas sees only this
// test's records.
void RulesTest::SetUp()
{
    api().clear();
    clockSet(mondayMorning());
    logClear();
}

void RulesTest::TearDown() { api().clear(); }

// The plug-in takes the vendor first and the JSON second.
int RulesTest::install(const std::string &json, const std::string &vendor)
{
    return api().install(vendor.c_str(), json.c_str());
}

// Builds one node element whose wires form a single output list: node("add","a",1,{"b"}) gives
// {"type":"add","id":"a","y":1,"wires":[["b"]]}. fields must be ready-made JSON members without a
// leading comma.
std::string node(const std::string &type, const std::string &id, int y, const std::vector<std::string> &wires,
                 const std::string &fields)
{
    std::string w = "[";
    for (size_t i = 0; i < wires.size(); i++)
        w += (i ? ",\"" : "\"") + wires[i] + "\"";
    w += "]";
    std::string text = "{\"type\":\"" + type + "\",\"id\":\"" + id + "\",\"y\":" + std::to_string(y) +
                       ",\"wires\":[" + w + "]";
    if (!fields.empty())
        text += "," + fields;
    return text + "}";
}

// Joins the elements into a JSON array, separated by commas.
std::string graph(const std::vector<std::string> &nodes)
{
    std::string text = "[";
    for (size_t i = 0; i < nodes.size(); i++)
        text += (i ? "," : "") + nodes[i];
    return text + "]";
}

} // namespace rt
