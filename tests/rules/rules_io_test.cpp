/* Store, query, alarm, map, Lua and remote nodes. */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <lua.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "chronodb/chronodb.h"
#include "host/gwrun.h"
#include "runtime/mem.h"
#include "runtime/string.h"
#include "runtime/timer.h"
#include "tests/common/testutil.h"
#include "tests/rules/rules_fixture.h"

using namespace rt;

namespace {

// Two-node graph: node q of the given type feeds tag-out s, which writes the tag named out.
std::string sinkGraph(const std::string &type, const std::string &fields, const std::string &out)
{
    return graph({node(type, "q", 1, {"s"}, fields), node("tag-out", "s", 2, {}, "\"name\":\"" + out + "\"")});
}

// Reads the raw header struct straight from the .chronodb file; if the file is shorter than the
// struct, the rest stays zeroed.
chronodbHeader readHeader(const std::string &dir)
{
    chronodbHeader h{};
    std::ifstream in(dir + "/.chronodb", std::ios::binary);
    in.read(reinterpret_cast<char *>(&h), sizeof h);
    return h;
}

/* The text after the first "val": of an export, or "" when there is none. */
std::string exportVal(const std::string &dir, uint32_t start, uint32_t end, int function)
{
    char *json = nullptr;
    // A failed export returns a marker text that no test expects, so a comparison against it fails
    // visibly.
    if (chronodbExportJsonRange(dir.c_str(), start, end, 1, 0, function, &json, nullptr) != 0 || !json)
        return "<export failed>";
    std::string text = json;
    free(json);
    size_t at = text.find("\"val\":");
    if (at == std::string::npos)
        return "";
    at += 6;
    // The value runs up to the next comma or closing brace.
    return text.substr(at, text.find_first_of(",}", at) - at);
}

/* A double store with samples at the given offsets (seconds) from base. */
void makeStore(const std::string &dir, int64_t base, const std::vector<std::pair<int, double>> &samples)
{
    // The store starts three days before base, so the negative offsets the tests use all fall
    // after its start.
    ASSERT_EQ(chronodbCreatex(dir.c_str(), 8, 360, CHRONODB_TYPE_DOUBLE, (time_t)(base - 3 * 86400), TIMER_PERIOD_DAY,
                              1, 0),
              0);
    int h = chronodbOpenLast(dir.c_str());
    ASSERT_GE(h, 0);
    // Each sample is stored at base + offset; the offsets used are mostly negative, so the samples
    // lie before the test's current time.
    for (auto [offset, value] : samples)
        ASSERT_EQ(chronodbStore(h, (uint32_t)(base + offset), 0, 0, &value, 0, 0), 0);
    chronodbClose(h);
}

std::string luaLine(const std::string &line)
{
    int reply = stringAlloc(64);
    gwrunLuaCommand(line.c_str(), reply);
    std::string out = stringText(reply);
    stringFree(reply);
    return out;
}

} // namespace

class RulesIo : public RulesTest {};

// A sampleDB-out node creates its store at install time, with a layout taken from its fields, and
// then appends one sample for each input it receives.
TEST_F(RulesIo, StoreCreatesItsLayoutAndAppendsInputs)
{
    ASSERT_EQ(install(graph({node("tag-in", "a", 1, {"st"}, R"("name":"st.in")"),
                             node("sampleDB-out", "st", 2, {},
                                  R"("name":"st-hourly","interval":10,"interval-unit":"second","duration":1,)"
                                  R"("duration-unit":"hour","max-duration":1)")})),
              0);
    std::string dir = storeDir("st-hourly");
    ASSERT_TRUE(tt::fileExists(dir + "/.chronodb"));
    chronodbHeader h = readHeader(dir);
    EXPECT_EQ(h.dataType, (uint32_t)CHRONODB_TYPE_DOUBLE);
    EXPECT_EQ(h.slotSize, 32u);
    // 3600 s / 10 s = 360 slots requested; the store rounds to page-filled powers of two
    EXPECT_EQ(h.slotsPerDataFile, 512u);
    EXPECT_EQ(h.periodUnit, (uint32_t)TIMER_PERIOD_HOUR);
    EXPECT_EQ(h.periodCount, 1u);
    EXPECT_EQ(h.maxDataFiles, 1u);

    // Four writes 1.5 s apart: a plain number, an integer, a time of day that becomes 27000, and
    // unreadable text. All four are stored, so 'x' also yields a sample.
    int64_t t0 = clockRealSec();
    const char *values[] = {"1.5", "2", "07:30", "x"};
    for (const char *v : values) {
        set("st.in", v);
        advance(1500);
    }
    char *json = nullptr;
    ASSERT_EQ(chronodbExportJsonRange(dir.c_str(), (uint32_t)t0, (uint32_t)clockRealSec(), 0, 0, 0, &json, nullptr), 0);
    std::string text = json;
    free(json);
    // The first sample carries the time of the first write.
    EXPECT_NE(text.find("\"sec\":" + std::to_string(t0) + ","), std::string::npos) << text;
    size_t count = 0;
    for (size_t at = text.find("\"val\":"); at != std::string::npos; at = text.find("\"val\":", at + 1))
        count++;
    EXPECT_EQ(count, 4u) << text;
    EXPECT_NE(text.find("27000"), std::string::npos) << text;
    // The maximum over the whole range equals the sample at t0 + 3, which is the third write
    // '07:30' stored as 27000.
    EXPECT_EQ(exportVal(dir, (uint32_t)t0, (uint32_t)clockRealSec(), CHRONODB_FUNC_MAX), exportVal(dir, (uint32_t)t0 + 3, (uint32_t)t0 + 3, CHRONODB_FUNC_NONE));

    // An existing store is opened as it is, whatever the node's fields say.
    api().clear();
    ASSERT_EQ(install(graph({node("tag-in", "a", 1, {"st"}, R"("name":"st.in")"),
                             node("sampleDB-out", "st", 2, {}, R"("name":"st-hourly","interval":1,"duration":1,)"
                                                                R"("duration-unit":"day","max-duration":5)")})),
              0);
    // maxDataFiles stays 1 although the new node asks for 5.
    EXPECT_EQ(readHeader(dir).maxDataFiles, 1u);
    set("st.in", "9");
    // Storing into the reopened store logs no failure.
    EXPECT_FALSE(logHas("Failed storing in chronodb for node"));
}

// Each bad store setting still installs. The node logs its reason at init and is then ignored when
// input arrives. The 'duration: 0 hour' message shows that a missing duration-unit reads as hour.
TEST_F(RulesIo, StoreInitFailures)
{
    struct Case {
        const char *fields;
        const char *message;
    };
    const Case cases[] = {
        {R"("interval":10)", "Database name not defined for store rule"},
        {R"("name":"")", "Invalid store rule database name ''"},
        {R"("name":"a/b")", "Invalid store rule database name 'a/b'"},
        {R"("name":".")", "Invalid store rule database name '.'"},
        {R"("name":"..")", "Invalid store rule database name '..'"},
        {R"("name":"bad-iv","interval":10,"interval-unit":"fortnight")", "Invalid rule store interval: 10 fortnight"},
        {R"("name":"bad-du","duration":0)", "Invalid rule store duration: 0 hour"},
        {R"("name":"bad-short","interval":2,"interval-unit":"hour","duration":1)",
         "Rule store's duration must be greater or equal than its interval"},
        {R"("name":"bad-unit","interval":1,"duration":30,"duration-unit":"minute")",
         "Could not create chronodb database for node st"},
    };
    for (const auto &c : cases) {
        logClear();
        ASSERT_EQ(install(graph({node("tag-in", "a", 1, {"st"}, R"("name":"sf.in")"),
                                 node("sampleDB-out", "st", 2, {}, c.fields)})),
                  0);
        EXPECT_TRUE(logHas(c.message)) << c.fields << "\n" << logText();
        set("sf.in", "1");
        EXPECT_TRUE(logHas("Rule node ignored because initialization failed.")) << c.fields;
        api().clear();
    }
    // The failed settings create no directory, either for bad-iv or for an 'a' parent taken from
    // 'a/b'.
    EXPECT_FALSE(tt::fileExists(storeDir("bad-iv")));
    EXPECT_FALSE(tt::fileExists(storeDir("a")));
}

// The store holds samples 100, 10, 20 and 60 at -1200, -600, -300 and -60 s. The query averages
// the 15 minutes before each one-minute tick.
TEST_F(RulesIo, QueryAveragesTheLastFifteenMinutes)
{
    std::string dir = storeDir("q-store");
    int64_t now = clockRealSec();
    makeStore(dir, now, {{-1200, 100}, {-600, 10}, {-300, 20}, {-60, 60}});
    ASSERT_EQ(install(sinkGraph("sampleDB-in",
                                R"("name":"q-avg","db-name":"q-store","interval":1,"interval-unit":"minute",)"
                                R"("function":"avg","from":15,"from-unit":"minute","to":0,"to-unit":"second")",
                                "q.out")),
              0);
    set("q.out", "unset");
    // Nothing is written before the first full minute.
    advance(59000);
    EXPECT_EQ(tag("q.out"), "unset");
    advance(1100); // just past the next full minute
    int64_t tick = now + 60;
    // At the tick, now + 60, the window starts 900 s earlier at now - 840. This leaves out the 100
    // at -1200, so 10, 20 and 60 average to 30.
    std::string expected = exportVal(dir, (uint32_t)(tick - 900), (uint32_t)tick, CHRONODB_FUNC_AVERAGE);
    EXPECT_EQ(expected.substr(0, 2), "30") << expected;
    EXPECT_EQ(tag("q.out"), expected);
    api().clear();
    // Clearing the graph removes the query's timer, whose name starts with the rule's name field.
    EXPECT_FALSE(hasTimer("q-avg"));
}

// Function names match without regard to case ('MIN'), and an unknown name such as 'median' gives
// the average. With no units given, the expected window is 600 s for from 10, and the tick follows
// a 10 s interval.
TEST_F(RulesIo, QueryFunctionsAndEmptyRanges)
{
    std::string dir = storeDir("qf-store");
    int64_t now = clockRealSec();
    makeStore(dir, now, {{-500, 4}, {-400, 8}, {-100, 6}});
    struct Case {
        const char *function;
        int number;
    };
    const Case cases[] = {{"max", CHRONODB_FUNC_MAX}, {"MIN", CHRONODB_FUNC_MIN}, {"median", CHRONODB_FUNC_AVERAGE},
                          {"last", CHRONODB_FUNC_LAST}, {"delta", CHRONODB_FUNC_DELTA}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.function);
        ASSERT_EQ(install(sinkGraph("sampleDB-in",
                                    std::string(R"("name":"qf","db-name":"qf-store","interval":10,"function":")") +
                                        c.function + R"(","from":10,"to":0)",
                                    "qf.out")),
                  0);
        set("qf.out", "unset");
        advance(10100);
        int64_t tick = clockRealSec();
        EXPECT_EQ(tag("qf.out"), exportVal(dir, (uint32_t)(tick - 600), (uint32_t)tick, c.number));
        api().clear();
    }
    // a window holding no sample leaves the output as it was
    ASSERT_EQ(install(sinkGraph("sampleDB-in", R"("name":"qe","db-name":"qf-store","interval":10,"from":1,"to":0)",
                                "qe.out")),
              0);
    set("qe.out", "unset");
    advance(10100);
    EXPECT_EQ(tag("qe.out"), "unset");
}

// Each bad query logs its reason and starts no timer. The messages show that from defaults to 15
// and to defaults to 0, and that a missing interval-unit reads as second.
TEST_F(RulesIo, QueryInitFailures)
{
    struct Case {
        const char *fields;
        const char *message;
    };
    const Case cases[] = {
        {R"("db-name":"x")", "Rule name not defined for query rule"},
        {R"("name":"qi")", "Database name not defined for query rule"},
        {R"("name":"qi","db-name":"../etc")", "Invalid query rule database name '../etc'"},
        {R"("name":"qi","db-name":"x","interval":0)", "Invalid rule query interval: 0 second"},
        {R"("name":"qi","db-name":"x","from-unit":"fortnight")", "Invalid rule query 'from' unit: 15 fortnight"},
        {R"("name":"qi","db-name":"x","to-unit":"fortnight")", "Invalid rule query 'to' unit: 0 fortnight"},
        {R"("name":"qi","db-name":"x","from":1,"to":2,"to-unit":"minute")", "'to' must be less than 'from' for query rule"},
    };
    for (const auto &c : cases) {
        logClear();
        ASSERT_EQ(install(sinkGraph("sampleDB-in", c.fields, "qi.out")), 0);
        EXPECT_TRUE(logHas(c.message)) << c.fields << "\n" << logText();
        EXPECT_FALSE(hasTimer("qi"));
        api().clear();
    }
    // 'minute' is not accepted as a since period.
    ASSERT_EQ(install(sinkGraph("sampleDB-since", R"("name":"qs","db-name":"x","since":"minute")", "qs.out")), 0);
    EXPECT_TRUE(logHas("Invalid rule query 'since' unit: minute"));
}

// The clock starts at 07:00 with samples at 23:00 the previous day (1000), 01:00 (2) and 06:00
// (4).
TEST_F(RulesIo, QuerySinceStartOfPeriod)
{
    std::string dir = storeDir("qs-store");
    int64_t now = clockRealSec(); // Monday 07:00 UTC
    makeStore(dir, now, {{-8 * 3600, 1000}, {-6 * 3600, 2}, {-3600, 4}});
    ASSERT_EQ(install(sinkGraph("sampleDB-since",
                                R"("name":"qs","db-name":"qs-store","interval":1,"interval-unit":"hour",)"
                                R"("function":"avg","since":"day")",
                                "qs.out")),
              0);
    set("qs.out", "unset");
    // One-second steps over an hour plus 100 ms, so the hourly tick fires once.
    advance(3600 * 1000 + 100, 1000);
    int64_t tick = now + 3600;
    // Since day makes the window start at midnight, now - 7 h. This leaves out the 1000 from the
    // day before, so 2 and 4 average to 3.
    std::string expected = exportVal(dir, (uint32_t)(now - 7 * 3600), (uint32_t)tick, CHRONODB_FUNC_AVERAGE);
    EXPECT_EQ(expected.substr(0, 1), "3") << expected;
    EXPECT_EQ(tag("qs.out"), expected);
}

TEST_F(RulesIo, QuerySinceAtTheBoundaryTakesThePreviousPeriod)
{
    std::string dir = storeDir("qb-store");
    int64_t midnight = mondayMorning() + 17 * 3600; // Tuesday 00:00 UTC
    // The clock starts at 23:30 so that the hourly tick falls exactly on midnight.
    clockSet(midnight - 1800);
    makeStore(dir, midnight, {{-20 * 3600, 10}, {-3600, 30}, {-10, 50}});
    ASSERT_EQ(install(sinkGraph("sampleDB-since", R"("name":"qb","db-name":"qb-store","interval":1,)"
                                                  R"("interval-unit":"hour","function":"max")",
                                "qb.out")),
              0);
    advance(1800 * 1000 + 100, 1000);
    // No since field is given, and the expected window is the whole day ending at the tick. A tick
    // exactly on a period start therefore queries the previous day, where 50, stored 10 s before
    // midnight, is the maximum.
    EXPECT_EQ(tag("qb.out"), exportVal(dir, (uint32_t)(midnight - 86400), (uint32_t)midnight, CHRONODB_FUNC_MAX));
    EXPECT_EQ(tag("qb.out").substr(0, 2), "50");
}

TEST_F(RulesIo, AlarmRaisesAndClears)
{
    // greater takes t (y 10) as input1 and the constant (y 20) as input2, so the alarm input is
    // temperature > 30.
    ASSERT_EQ(install(graph({node("tag-in", "t", 10, {"g"}, R"("name":"al.temp")"),
                             node("constant", "lim", 20, {"g"}, R"("value":"30")"), node("greater", "g", 15, {"al"}),
                             node("alarm", "al", 15, {},
                                  R"("notes":"T=@al.temp@ C","name":"Overheat","category":"HVAC")")})),
              0);
    set("al.temp", "35");
    // The alarm is published as one key=value list in the _alarm tag. value carries the input (1
    // from greater) and active follows it. The position fields are 0, seconds is the fake real
    // time, and the notes have their tag reference expanded.
    auto raised = decode(tag("_alarm"));
    EXPECT_EQ(raised["alarm_ID"], "al");
    EXPECT_EQ(raised["notes"], "T=35 C");
    EXPECT_EQ(raised["name"], "Overheat");
    EXPECT_EQ(raised["category"], "HVAC");
    EXPECT_EQ(raised["value"], "1");
    EXPECT_EQ(raised["active"], "1");
    EXPECT_EQ(raised["longitude"], "0");
    EXPECT_EQ(raised["latitude"], "0");
    EXPECT_EQ(raised["seconds"], std::to_string(clockRealSec()));
    // alarm_ID and notes come first in the text.
    EXPECT_EQ(tag("_alarm").rfind("alarm_ID=al,notes=", 0), 0u) << tag("_alarm");
    // The clock moves on so that the clearing record carries a later seconds value.
    advance(5000);
    set("al.temp", "20.5");
    auto cleared = decode(tag("_alarm"));
    EXPECT_EQ(cleared["active"], "0");
    EXPECT_EQ(cleared["value"], "0");
    EXPECT_EQ(cleared["notes"], "T=20.5 C");
    EXPECT_EQ(cleared["seconds"], std::to_string(clockRealSec()));
}

TEST_F(RulesIo, AlarmDefaultsAndLastWriterWins)
{
    // Missing fields are logged at init and replaced by Unnamed, RULES and empty notes, and value
    // carries the raw input 7. Both alarms write the single _alarm tag, so whichever fired last is
    // the one seen there.
    ASSERT_EQ(install(graph({node("tag-in", "a", 1, {"al1"}, R"("name":"al2.a")"), node("alarm", "al1", 2, {}),
                             node("tag-in", "b", 3, {"al2"}, R"("name":"al2.b")"),
                             node("alarm", "al2", 4, {}, R"("name":"Second")")})),
              0);
    EXPECT_TRUE(logHas("Notes not defined for alarm initAlarm"));
    EXPECT_TRUE(logHas("Name not defined for alarm initAlarm"));
    EXPECT_TRUE(logHas("Category not defined for alarm initAlarm"));
    set("al2.a", "7");
    auto first = decode(tag("_alarm"));
    EXPECT_EQ(first["alarm_ID"], "al1");
    EXPECT_EQ(first["name"], "Unnamed");
    EXPECT_EQ(first["category"], "RULES");
    EXPECT_EQ(first["notes"], "");
    EXPECT_EQ(first["value"], "7");
    set("al2.b", "0");
    EXPECT_EQ(decode(tag("_alarm"))["alarm_ID"], "al2");
    EXPECT_EQ(decode(tag("_alarm"))["active"], "0");
}

TEST_F(RulesIo, MapHitsMissesAndDefaults)
{
    set("map.dflt", "fallback");
    // The map field is itself a JSON text. The key 2 maps to a number, and the key t maps to text
    // holding a tag reference.
    ASSERT_EQ(install(graph({node("tag-in", "a", 1, {"m"}, R"("name":"map.in")"),
                             node("map", "m", 2, {"s"},
                                  R"("map":"{\"0\":\"off\",\"1\":\"on\",\"2\":3,\"t\":\"at @map.in@\"}",)"
                                  R"("defaultValue":"none @map.dflt@")"),
                             node("tag-out", "s", 3, {}, R"("name":"map.out")")})),
              0);
    // Input 2 maps to a JSON number, which is not taken as a hit, so the default is used as it is
    // for 7. Both the hit and the default are expanded after lookup, giving 'at t' and 'none
    // fallback'.
    const std::vector<std::pair<const char *, const char *>> cases = {
        {"1", "on"}, {"0", "off"}, {"7", "none fallback"}, {"2", "none fallback"}, {"t", "at t"}};
    for (auto [in, out] : cases) {
        set("map.in", in);
        EXPECT_EQ(tag("map.out"), out) << in;
    }
    EXPECT_TRUE(logHas("funcMap Value for '7' not found"));
}

TEST_F(RulesIo, MapInitFailures)
{
    struct Case {
        const char *fields;
        const char *message;
    };
    // Each bad map still installs and logs its reason at init.
    const Case cases[] = {
        {R"("defaultValue":"x")", "Map not defined initMap"},
        {R"("map":"{}")", "Default value not defined for map initMap"},
        {R"("map":"[1]","defaultValue":"x")", "initMap JSON parse failed, was expecting an array but got 5"},
        {R"("map":"not json","defaultValue":"x")", "initMap JSON parse failed, was expecting an array but got 0"},
    };
    for (const auto &c : cases) {
        logClear();
        ASSERT_EQ(install(graph({node("map", "m", 1, {}, c.fields)})), 0);
        EXPECT_TRUE(logHas(c.message)) << c.fields << "\n" << logText();
        api().clear();
    }
}

TEST_F(RulesIo, LuaChunks)
{
    struct Case {
        const char *code;
        bool twoInputs;
        const char *out; /* "unset" when nothing is written */
        const char *message;
    };
    // The chunk receives the node's inputs as varargs: one input gives select('#') = 1, and two
    // give a and b. A number result such as 42 is accepted, while nil or a table writes nothing
    // and is logged. Runtime and syntax errors are logged with the Lua message.
    const Case cases[] = {
        {"local a = ... return a * 2", false, "42", nullptr},
        {"return 'got ' .. select('#', ...)", false, "got 1", nullptr},
        {"local a, b = ... return a .. '/' .. b", true, "21/x", nullptr},
        {"return nil", false, "unset", "funcLua lua function returned non string 'return nil'"},
        {"return {}", false, "unset", "funcLua lua function returned non string 'return {}'"},
        {"error('boom')", false, "unset", "funcLua Failed to execute lua function: "},
        {"error({})", false, "unset", "funcLua Failed to execute lua function: (error object is not a string)"},
        {"return +", false, "unset", "funcLua Failed to execute lua function: "},
        {"local a = ... return a + {}", false, "unset", "attempt to perform arithmetic"},
    };
    lua_State *L = gwrunLuaState();
    int top = lua_gettop(L);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        logClear();
        // The code goes into a JSON string as it is, so a case must not contain double quotes or
        // backslashes.
        std::string fields = std::string("\"luaCode\":") + "\"" + c.code + "\"";
        std::vector<std::string> nodes = {node("tag-in", "a", 1, {"l"}, R"("name":"lua.a")")};
        if (c.twoInputs)
            nodes.push_back(node("tag-in", "b", 2, {"l"}, R"("name":"lua.b")"));
        nodes.push_back(node("lua", "l", 3, {"s"}, fields));
        nodes.push_back(node("tag-out", "s", 4, {}, R"("name":"lua.out")"));
        ASSERT_EQ(install(graph(nodes)), 0);
        set("lua.out", "unset");
        set("lua.b", "x");
        set("lua.a", "21");
        // lua.b is written before lua.a, so in the two-input case b already holds x when a's write
        // reaches the node.
        EXPECT_EQ(tag("lua.out"), c.out);
        if (c.message) {
            EXPECT_TRUE(logHas(c.message)) << logText();
        }
        // the host's state is unharmed and the graph keeps running
        EXPECT_EQ(lua_gettop(L), top);
        EXPECT_EQ(luaLine("print(1 + 1)"), "2");
        set("lua.a", "22");
        api().clear();
    }
    // A lua node without luaCode logs its reason at init.
    ASSERT_EQ(install(graph({node("lua", "l", 3, {})})), 0);
    EXPECT_TRUE(logHas("No lua code for LUA rule initLua"));
}

TEST_F(RulesIo, LuaErrorLeavesOtherBranchesRunning)
{
    // The lua node errors on every input. The unrelated tag-in to not branch keeps running and
    // inverts 0 and 1 on each round.
    ASSERT_EQ(install(graph({node("tag-in", "a", 1, {"l"}, R"("name":"lb.a")"),
                             node("lua", "l", 2, {}, R"x("luaCode":"error('bad')")x"),
                             node("tag-in", "b", 3, {"n"}, R"("name":"lb.b")"), node("not", "n", 4, {})})),
              0);
    for (int i = 0; i < 3; i++) {
        set("lb.a", "1");
        set("lb.b", std::to_string(i % 2));
        EXPECT_EQ(tag("n"), i % 2 ? "0" : "1");
    }
}

TEST_F(RulesIo, RemoteSensorSubscribesAndCopiesValues)
{
    // Install publishes a subscription on rules.remote.subscribe that holds exactly deviceID and
    // sensorID.
    ASSERT_EQ(install(graph({node("remote-sensor", "rs", 1, {"s"}, R"("name":"temp","deviceID":"dev1")"),
                             node("tag-out", "s", 2, {}, R"("name":"rsens.out")")}),
                      "acme"),
              0);
    auto sub = decode(tag("rules.remote.subscribe"));
    EXPECT_EQ(sub.size(), 2u);
    EXPECT_EQ(sub["deviceID"], "dev1");
    EXPECT_EQ(sub["sensorID"], "temp");
    EXPECT_EQ(tag("rules.remote.subscribe"), "deviceID=dev1,sensorID=temp");
    set("rsens.out", "unset");
    set("acme.dev1.temp", "value=21.5,unit=C");
    EXPECT_EQ(tag("rsens.out"), "21.5");
    set("acme.dev1.temp", "unit=C");
    EXPECT_EQ(tag("rsens.out"), "21.5");
    set("acme.dev1.temp", "value=%zz");
    EXPECT_TRUE(logHas("funcRemoteSensor Failed to parse remote sensor message value=%zz"));
    EXPECT_EQ(tag("rsens.out"), "21.5");
    api().clear();
    set("acme.dev1.temp", "value=1");
    EXPECT_EQ(tag("rsens.out"), "21.5");

    logClear();
    // Without deviceID, the node logs its reason at init.
    ASSERT_EQ(install(graph({node("remote-sensor", "rs", 1, {}, R"("name":"temp")")})), 0);
    EXPECT_TRUE(logHas("Missing name field 'deviceID' on input"));
}

TEST_F(RulesIo, RemoteActuatorPublishes)
{
    // The input is published on rules.remote.publish with topic deviceID.name. A value holding a
    // comma still decodes back whole, and the local tag named like the actuator is not written.
    ASSERT_EQ(install(graph({node("tag-in", "a", 1, {"ra"}, R"("name":"ract.in")"),
                             node("remote-actuator", "ra", 2, {}, R"("name":"valve","deviceID":"dev2")")})),
              0);
    set("valve", "untouched");
    set("ract.in", "1");
    EXPECT_EQ(tag("rules.remote.publish"), "value=1,topic=dev2.valve");
    set("ract.in", "a,b");
    auto pub = decode(tag("rules.remote.publish"));
    EXPECT_EQ(pub["value"], "a,b");
    EXPECT_EQ(pub["topic"], "dev2.valve");
    EXPECT_EQ(tag("valve"), "untouched");
    api().clear();
    ASSERT_EQ(install(graph({node("remote-actuator", "ra", 2, {}, R"("name":"valve")")})), 0);
    EXPECT_TRUE(logHas("device ID not defined for ractuator initRemoteActuator"));
    api().clear();
    ASSERT_EQ(install(graph({node("remote-actuator", "ra", 2, {}, R"("deviceID":"d")")})), 0);
    EXPECT_TRUE(logHas("Name not defined for ractuator initRemoteActuator"));
}

TEST_F(RulesIo, DemoGraphRuns)
{
    ASSERT_EQ(install(tt::readFile(tt::sourceDir() + "/demo/rules.json"), "demo"), 0);
    std::string dir = storeDir("demo-temperature");
    ASSERT_TRUE(tt::fileExists(dir + "/.chronodb"));
    int64_t t0 = clockRealSec();
    // 35 readings 2 s apart cycle through 20, 21 and 22; the last, i = 34, is 21.
    for (int i = 0; i < 35; i++) {
        set("demo.temperature", std::to_string(20 + i % 3));
        advance(2000);
    }
    EXPECT_EQ(tag("demo.rules.calibrated"), "20.500"); // last reading 21, offset -0.5
    EXPECT_EQ(tag("demo.rules.smoothed"), "20.300000"); // 19.5 20.5 21.5 19.5 20.5
    advance(100);                                       // the query tick at t0 + 70 s
    // The expected window ends at the current time rounded down to a multiple of 10 s and spans
    // the 60 s before that.
    int64_t tick = clockRealSec() / 10 * 10;
    std::string avg = tag("demo.temperature.avg1min");
    EXPECT_EQ(avg, exportVal(dir, (uint32_t)(tick - 60), (uint32_t)tick, CHRONODB_FUNC_AVERAGE));
    EXPECT_NE(avg, "");
    char *json = nullptr;
    ASSERT_EQ(chronodbExportJsonRange(dir.c_str(), (uint32_t)t0, (uint32_t)clockRealSec(), 0, 0, 0, &json, nullptr), 0);
    std::string all = json;
    free(json);
    size_t samples = 0;
    for (size_t at = all.find("\"val\":"); at != std::string::npos; at = all.find("\"val\":", at + 1))
        samples++;
    // Every reading was stored, giving 35 samples.
    EXPECT_EQ(samples, 35u);

    set("demo.temperature", "26.5");
    auto raised = decode(tag("_alarm"));
    EXPECT_EQ(raised["alarm_ID"], "demo.rules.alarm");
    EXPECT_EQ(raised["active"], "1");
    // The alarm notes carry the written value 26.5.
    EXPECT_EQ(raised["notes"], "temperature 26.5 C, limit 25 C");
    set("demo.temperature", "24");
    EXPECT_EQ(decode(tag("_alarm"))["active"], "0");
}

TEST_F(RulesIo, DemoScriptInstallsTheGraph)
{
    std::string root = getenv("TESSALD_ROOT");
    // Places the demo graph and script under the temporary root, starts the script, then runs the
    // host loop up to 50 times until the first statistics record shows an installed graph.
    tt::writeFile(root + "/usr/share/tessald/rules.json", tt::readFile(tt::sourceDir() + "/demo/rules.json"));
    tt::writeFile(root + "/usr/share/tessald/scripts/rules.lua",
                  tt::readFile(tt::sourceDir() + "/demo/scripts/rules.lua"));
    const char *argv[] = {"rules"};
    ASSERT_GE(gwrunStartScript("rules", 1, argv), 0);
    int s = stringAlloc(64);
    bool installed = false;
    for (int i = 0; i < 50 && !installed; i++) {
        gwrunRunOnce(0);
        installed = api().statsQuery(0, s) == 1;
    }
    stringFree(s);
    EXPECT_TRUE(installed) << logText();
    set("demo.temperature", "30");
    EXPECT_EQ(decode(tag("_alarm"))["active"], "1");
}

TEST_F(RulesIo, LuaNodeRunsFromInsideAScriptContext)
{
    // The script's own write runs the graph while its coroutine is running.
    ASSERT_EQ(install(graph({node("tag-in", "ctx#a", 1, {"ctx#l"}, R"("name":"ctx.a")"),
                             node("lua", "ctx#l", 2, {"ctx#s"}, R"x("luaCode":"local v = ... return v * 2")x"),
                             node("tag-out", "ctx#s", 3, {}, R"("name":"ctx.out")")})),
              0);
    std::string root = getenv("TESSALD_ROOT");
    tt::writeFile(root + "/usr/share/tessald/scripts/ctxwrite.lua",
                  "local n = 0\nfor i = 1, 3 do rtdbSet('ctx.a', tostring(i)); n = n + 1 end\n"
                  "rtdbSet('ctx.done', tostring(n) .. ':' .. rtdbGet('ctx.out'))\n");
    const char *argv[] = {"ctxwrite"};
    ASSERT_GE(gwrunStartScript("ctxwrite", 1, argv), 0);
    // Runs the host loop, at most 50 passes, until the script writes ctx.done.
    for (int i = 0; i < 50 && tag("ctx.done").empty(); i++)
        gwrunRunOnce(0);
    // '3:6' shows that three writes completed and that the last one (3) had already been doubled
    // to 6 when the script read ctx.out.
    EXPECT_EQ(tag("ctx.done"), "3:6");
    EXPECT_EQ(tag("ctx.out"), "6");
}

TEST(RulesModule, StepIntervalIsThePollInterval)
{
    // moduleStepInterval returns the pollInterval given when the plug-in was loaded.
    auto stepInterval = reinterpret_cast<int (*)(void)>(dlsym(RTLD_DEFAULT, "moduleStepInterval"));
    ASSERT_NE(stepInterval, nullptr);
    EXPECT_EQ(stepInterval(), 5);
}

TEST_F(RulesIo, LuaChunkMayClearAndReinstallTheGraph)
{
    // A lua chunk may clear the graph it belongs to and install a new one during its own run. Its
    // result still reaches the tag named after the lua node's id, the new constant writes 9, and
    // only the new node is left in the statistics.
    ASSERT_EQ(install(graph({node("tag-in", "cl#a", 1, {"cl#l"}, R"("name":"cl.a")"),
                             node("lua", "cl#l", 2, {"cl#s"},
                                  R"x("luaCode":"rulesClear() rulesInstall('v', '[{\"type\":\"constant\",\"id\":\"cl#k\",\"y\":1,\"wires\":[],\"value\":\"9\"}]') return 'after'")x"),
                             node("tag-out", "cl#s", 3, {}, R"("name":"cl.out")")})),
              0);
    set("cl.a", "1");
    EXPECT_EQ(tag("cl#l"), "after");
    EXPECT_EQ(tag("cl#k"), "9");
    int s = stringAlloc(16);
    EXPECT_EQ(api().statsQuery(0, s), 1);
    EXPECT_NE(std::string(stringText(s)).find("id=cl#k"), std::string::npos);
    EXPECT_EQ(api().statsQuery(1, s), 0);
    stringFree(s);
}
