/* Node type table, graph installation errors, wiring, statistics records,
 * script functions and tag references. */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/gwrun.h"
#include "host/host.h"
#include "runtime/mem.h"
#include "runtime/string.h"
#include "tests/rules/rules_fixture.h"

using namespace rt;

namespace {

std::string luaLine(const std::string &line)
{
    int reply = stringAlloc(64);
    gwrunLuaCommand(line.c_str(), reply);
    std::string out = stringText(reply);
    stringFree(reply);
    return out;
}

std::vector<std::string> statsRecords()
{
    std::vector<std::string> out;
    int s = stringAlloc(64);
    for (int i = 0; api().statsQuery(i, s) == 1 && i < 100; i++)
        out.push_back(stringText(s));
    stringFree(s);
    return out;
}

} // namespace

// Checks the built-in node type table by position: the names must appear in exactly this order and
// number, so adding, removing or reordering a built-in type breaks this test.
TEST(RulesRegistry, ThirtyNineTypesInTableOrder)
{
    static const char *const names[] = {
        "lua", "remote-sensor", "min", "max", "stddev", "local-in", "local-out", "tag-in", "tag-out", "sensor-data",
        "actuator", "constant", "subtract", "schedule", "greater", "multiply", "sum", "less", "or", "counter", "and",
        "sampleDB-since", "alarm", "average", "sampleDB-in", "add", "delay", "oneshot", "reset-accum", "divide", "map",
        "switch", "accum", "sampleDB-out", "remote-actuator", "delta", "equal", "not", "resample"};
    ASSERT_EQ(*api().typeCount, 39);
    for (int i = 0; i < 39; i++)
        EXPECT_STREQ(api().types[i].name, names[i]) << i;
    // Types driven only by their own timers have no input function.
    EXPECT_EQ(api().types[13].input, nullptr);
    // In the name list, index 13 is schedule, 21 is sampleDB-since and 24 is sampleDB-in, so the
    // three timer-driven types have no input function.
    EXPECT_EQ(api().types[21].input, nullptr);
    EXPECT_EQ(api().types[24].input, nullptr);
    // Index 12 is subtract, which registers no init function.
    EXPECT_EQ(api().types[12].init, nullptr);
}

// Looks up ruleInsert by name in the loaded process and fills the table up to RULE_MAX_TYPES. Each
// insert returns the new count, which is the slot index plus one, so with 39 built-ins the first
// insert returns 40. This test does not remove the added types, so they stay in the table for
// later tests in the same process.
TEST(RulesRegistry, TableRefusesTheHundredFirstType)
{
    auto insert = reinterpret_cast<int (*)(const char *, ruleInitFunc, ruleInputFunc, ruleTeardownFunc)>(
        dlsym(RTLD_DEFAULT, "ruleInsert"));
    ASSERT_NE(insert, nullptr);
    int before = *api().typeCount;
    for (int i = before; i < RULE_MAX_TYPES; i++)
        EXPECT_EQ(insert("x-test", nullptr, nullptr, nullptr), i + 1);
    // Once the table is full, insertion returns -1 and the count stays at the maximum.
    EXPECT_EQ(insert("x-overflow", nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(*api().typeCount, RULE_MAX_TYPES);
}

class RulesInstall : public RulesTest {};

// One bad-graph case: a label for failure output, the JSON text to install, and a substring the
// log must contain.
struct InstallError {
    const char *name;
    std::string json;
    const char *message;
};

// Each malformed graph must make install return -1 and log both its own message and the generic
// 'rulesInstall json parse fail' line. It must also leave no statistics records, so no node
// survives the failed install.
TEST_F(RulesInstall, EachJsonErrorFailsWithItsMessage)
{
    // A valid constant node b, used as one of the two targets in the 'two outputs' case so that
    // only the output count is wrong there.
    const std::string ok = node("constant", "b", 10, {});
    const std::vector<InstallError> cases = {
        {"object", "{}", "JSON parse failed, was expecting an array but got 4"},
        {"not json", "this is not json", "JSON parse failed, was expecting an array but got 0"},
        {"element not object", "[1]", "JSON parse failed, was expecting an object within the array"},
        {"type missing", R"([{"id":"a","y":1,"wires":[]}])", "JSON parse failed, expected field 'type' to be a string"},
        {"type not string", R"([{"type":5,"id":"a","y":1,"wires":[]}])",
         "JSON parse failed, expected field 'type' to be a string"},
        {"unknown type", graph({node("median", "a", 1, {})}), "setRuleNodeType JSON parse failed, unknown node type median"},
        {"y missing", R"([{"type":"add","id":"a","wires":[]}])", "JSON parse failed, expected field 'y' to be a number"},
        {"y object", R"([{"type":"add","id":"a","y":{},"wires":[]}])",
         "JSON parse failed, expected field 'y' to be a number"},
        {"id missing", R"([{"type":"add","y":1,"wires":[]}])", "JSON parse failed, expected field 'id' to be a string"},
        {"wires missing", R"([{"type":"add","id":"a","y":1}])", "JSON parse failed, field 'wires' not found in a"},
        {"wires not array", R"([{"type":"add","id":"a","y":1,"wires":"b"}])",
         "JSON parse failed, expected field 'wires' to be an array"},
        {"inner not array", R"([{"type":"add","id":"a","y":1,"wires":["b"]}])",
         "JSON parse failed, missing inner 'wires' array"},
        {"two outputs", graph({node("add", "a", 1, {"b", "c"}), ok, node("add", "c", 2, {})}),
         "JSON parse failed, node a has 2 or more outputs"},
        {"target missing", graph({node("add", "a", 1, {"zz"})}), "rulesAddCallback: zz NOT found"},
        {"three inputs",
         graph({node("constant", "p", 1, {"t"}), node("constant", "q", 2, {"t"}), node("constant", "r", 3, {"t"}),
                node("add", "t", 4, {})}),
         "rulesAddCallback target 3 has more than 2 inputs"},
    };
    for (const auto &c : cases) {
        // The log is cleared for each case, so a message matched below comes from this case alone.
        logClear();
        EXPECT_EQ(install(c.json), -1) << c.name;
        EXPECT_TRUE(logHas(c.message)) << c.name << "\n" << logText();
        EXPECT_TRUE(logHas("rulesInstall json parse fail")) << c.name;
        EXPECT_TRUE(statsRecords().empty()) << c.name;
    }
}

TEST_F(RulesInstall, AcceptedShapes)
{
    // An empty array installs nothing and still succeeds.
    EXPECT_EQ(install("[]"), 0);
    // A tab needs no other field; y may be a numeric string or a double; a
    // second output list is ignored.
    EXPECT_EQ(install(R"([{"type":"tab","label":"Flow 1"},
        {"type":"tag-in","id":"s1","y":"12.7","name":"acc.in","wires":[["s2"],["nowhere"]]},
        {"type":"tag-out","id":"s2","y":40.9,"name":"acc.out","wires":[]}])"),
              0);
    set("acc.in", "17");
    // The tag-in node passes acc.in through to the tag-out node, which writes acc.out.
    EXPECT_EQ(tag("acc.out"), "17");
    // Records list a 1-based index, type, ix, node id, both input sources, the output and the last
    // value. The tab element gets no record, and input1 of s2 names its source node s1.
    auto records = statsRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], "index=1,type=tag-in,ix=1,id=s1,input1=acc.in,input2=,output=s1,value=17");
    EXPECT_EQ(records[1], "index=2,type=tag-out,ix=2,id=s2,input1=s1,input2=,output=acc.out,value=17");
}

// A failed install also removes the graph that was live before it: the records are gone, the trap
// count drops by 2, and a later write to early.in no longer reaches early.out.
TEST_F(RulesInstall, FailedInstallRemovesEarlierGraph)
{
    ASSERT_EQ(install(graph({node("tag-in", "e1", 1, {"e2"}, R"("name":"early.in")"),
                             node("tag-out", "e2", 2, {}, R"("name":"early.out")")})),
              0);
    set("early.in", "1");
    ASSERT_EQ(tag("early.out"), "1");
    // The trap count is taken after the first install, so the drop of exactly 2 can be checked
    // against it.
    int traps = rtdbTrapCount();
    EXPECT_EQ(install("[{\"type\":\"bogus\",\"id\":\"x\",\"y\":1,\"wires\":[]}]"), -1);
    EXPECT_TRUE(statsRecords().empty());
    EXPECT_EQ(rtdbTrapCount(), traps - 2);
    set("early.in", "2");
    EXPECT_EQ(tag("early.out"), "1");
}

// When two wires reach one node, the source with the smaller y becomes input1, whatever their
// order in the array. Here 'up' (y 10) lands in input1 and 'low' (y 50) in input2, so subtract
// gives 10 - 1 = 9.
TEST_F(RulesInstall, UpperWireIsInputOneWhateverTheArrayOrder)
{
    // lower source first in the array: wiring swaps it into input2
    ASSERT_EQ(install(graph({node("tag-in", "low", 50, {"sub"}, R"("name":"sw.low")"),
                             node("tag-in", "up", 10, {"sub"}, R"("name":"sw.up")"),
                             node("subtract", "sub", 30, {})})),
              0);
    set("sw.low", "1");
    set("sw.up", "10");
    // A node's output can also be read as a tag named after its id; subtract writes three
    // decimals.
    EXPECT_EQ(tag("sub"), "9.000");
    EXPECT_EQ(statsRecords()[2], "index=3,type=subtract,ix=2,id=sub,input1=up,input2=low,output=sub,value=9.000");
    // The table is cleared between the two graphs, so the second starts empty.
    api().clear();
    // equal y keeps the first wired as input1
    ASSERT_EQ(install(graph({node("tag-in", "f", 10, {"d"}, R"("name":"eq.f")"),
                             node("tag-in", "g", 10, {"d"}, R"("name":"eq.g")"), node("divide", "d", 30, {})})),
              0);
    set("eq.f", "6");
    set("eq.g", "3");
    // f and g both have y 10, so f, wired first, stays input1 and the result is 6 / 3 = 2.000
    // rather than 0.500.
    EXPECT_EQ(tag("d"), "2.000");
}

// Each query index fills one record and returns 1. An index past the last node returns 0 and
// empties the string. Asking for index 0 again gives the first record, so a walk keeps no state
// between calls.
TEST_F(RulesInstall, StatisticsWalkRestartsAtIndexZero)
{
    ASSERT_EQ(install(graph({node("constant", "c1", 1, {"c2"}, R"("value":"4")"), node("not", "c2", 2, {"c3"}),
                             node("remote-actuator", "c3", 3, {}, R"("name":"valve","deviceID":"dev9")")})),
              0);
    int s = stringAlloc(16);
    EXPECT_EQ(api().statsQuery(0, s), 1);
    EXPECT_STREQ(stringText(s), "index=1,type=constant,ix=0,id=c1,input1=,input2=,output=c1,value=4");
    EXPECT_EQ(api().statsQuery(1, s), 1);
    EXPECT_STREQ(stringText(s), "index=2,type=not,ix=1,id=c2,input1=c1,input2=,output=c2,value=");
    EXPECT_EQ(api().statsQuery(2, s), 1);
    // For remote-actuator the output column is deviceID.name, here dev9.valve.
    EXPECT_STREQ(stringText(s), "index=3,type=remote-actuator,ix=2,id=c3,input1=c2,input2=,output=dev9.valve,value=");
    EXPECT_EQ(api().statsQuery(3, s), 0);
    EXPECT_STREQ(stringText(s), "");
    EXPECT_EQ(api().statsQuery(0, s), 1);
    EXPECT_STREQ(stringText(s), "index=1,type=constant,ix=0,id=c1,input1=,input2=,output=c1,value=4");
    stringFree(s);
    // the host answers the operator's "stat=rules" walk through the same query
    int reply = stringAlloc(16);
    // The index field of the stat=rules request is passed to the same query, so index=1 yields the
    // second record.
    gwrunStatsAnswer("stat=rules,index=1", reply);
    EXPECT_STREQ(stringText(reply), "index=2,type=not,ix=1,id=c2,input1=c1,input2=,output=c2,value=");
    stringFree(reply);
}

// A second install adds to the first graph instead of replacing it: both pairs keep working and
// four records exist. Record 1 shows that b still has only a as its input and picked up no wire
// from the second graph.
TEST_F(RulesInstall, SecondInstallWiresOnlyItsOwnNodes)
{
    ASSERT_EQ(install(graph({node("tag-in", "a", 1, {"b"}, R"("name":"two.a")"),
                             node("tag-out", "b", 2, {}, R"("name":"two.b")")})),
              0);
    ASSERT_EQ(install(graph({node("tag-in", "x", 1, {"y"}, R"("name":"two.x")"),
                             node("tag-out", "y", 2, {}, R"("name":"two.y")")})),
              0);
    set("two.a", "1");
    set("two.x", "2");
    EXPECT_EQ(tag("two.b"), "1");
    EXPECT_EQ(tag("two.y"), "2");
    auto records = statsRecords();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_NE(records[1].find("input1=a,input2=,"), std::string::npos) << records[1];
}

// A node whose init fails (max with a negative count) does not fail the install. When input
// reaches it, it logs that it was ignored and writes no output tag.
TEST_F(RulesInstall, FailedInitIsIgnoredWhenTriggered)
{
    ASSERT_EQ(install(graph({node("tag-in", "src", 1, {"w"}, R"("name":"ign.in")"),
                             node("max", "w", 2, {}, R"("count":-1)")})),
              0);
    EXPECT_TRUE(logHas("Invalid negative count for MinMax initMinMax"));
    set("ign.in", "5");
    EXPECT_TRUE(logHas("Rule node ignored because initialization failed."));
    EXPECT_EQ(tag("w"), "");
}

// Installing with vendor v1 adds two traps and records the vendor. Clear returns the trap count to
// its earlier value, and the vendor lookup then gives null.
TEST_F(RulesInstall, ClearRemovesTrapsAndVendor)
{
    int traps = rtdbTrapCount();
    ASSERT_EQ(install(graph({node("tag-in", "a", 1, {"b"}, R"("name":"clr.a")"), node("not", "b", 2, {})}), "v1"),
              0);
    EXPECT_EQ(rtdbTrapCount(), traps + 2);
    // rulesGetVendorID is looked up at run time because it is not part of the Api table.
    auto vendor = reinterpret_cast<const char *(*)(void)>(dlsym(RTLD_DEFAULT, "rulesGetVendorID"));
    EXPECT_STREQ(vendor(), "v1");
    EXPECT_EQ(api().clear(), 0);
    EXPECT_EQ(rtdbTrapCount(), traps);
    EXPECT_EQ(vendor(), nullptr);
}

TEST_F(RulesInstall, FlowEditorExportInstallsAndRuns)
{
    // An export as the flow editor writes it: tab element, x/z positions,
    // labels and extra fields the engine does not read.
    const char *json = R"([
      {"id":"f1","type":"tab","label":"Greenhouse","disabled":false,"info":""},
      {"id":"n1","type":"tag-in","z":"f1","name":"gh.temp","x":120,"y":80,"wires":[["n3"]]},
      {"id":"n2","type":"constant","z":"f1","value":"25","x":120,"y":160,"wires":[["n3"]]},
      {"id":"n3","type":"greater","z":"f1","name":"","x":300,"y":120,"wires":[["n4"]]},
      {"id":"n4","type":"tag-out","z":"f1","name":"_fan","x":480,"y":120,"wires":[]}
    ])";
    ASSERT_EQ(install(json), 0);
    set("gh.temp", "30");
    // The tag-out named '_fan' is read back as _UTAG._fan. n1 (y 80) is above n2 (y 160), so
    // greater compares temperature > 25: 30 gives 1 and 20 gives 0.
    EXPECT_EQ(tag("_UTAG._fan"), "1");
    set("gh.temp", "20");
    EXPECT_EQ(tag("_UTAG._fan"), "0");
}

// Script-side entry points: rulesParserType reports csv, and rulesInstall prints true or false
// according to the install result, logging -1 on failure. rulesClear prints true.
TEST_F(RulesInstall, ScriptFunctions)
{
    EXPECT_EQ(luaLine("print(rulesParserType())"), "csv");
    EXPECT_EQ(luaLine(R"(print(rulesInstall("acme", '[{"type":"constant","id":"lc","y":1,"wires":[],"value":"3"}]')))"),
              "true");
    EXPECT_EQ(tag("lc"), "3");
    EXPECT_EQ(luaLine(R"(print(rulesInstall("acme", "{}")))"), "false");
    EXPECT_TRUE(logHas("luaRulesInstall failed, result -1"));
    EXPECT_EQ(luaLine("print(rulesClear())"), "true");
}

// getNumericInput reads hh:mm and hh:mm:ss as seconds since midnight, so 07:30 gives 7*3600 +
// 30*60 = 27000. It also takes plain numbers, including negatives. Unreadable text such as 'abc'
// returns 0 with value 0, while a trailing colon or an out-of-range number returns -1.
TEST(RulesValues, NumericInputs)
{
    struct Case {
        const char *text;
        int result;
        double value;
    };
    const Case cases[] = {{"07:30", 0, 27000}, {"07:30:15", 0, 27015}, {"7:", -1, -1}, {"1.5", 0, 1.5},
                          {"abc", 0, 0},       {"1e999", -1, 0},     {"-2", 0, -2}};
    for (const auto &c : cases) {
        // v starts at -1, so a call that left it untouched would not match an expected 0.
        double v = -1;
        EXPECT_EQ(api().getNumericInput(c.text, &v), c.result) << c.text;
        if (c.result == 0) {
            EXPECT_DOUBLE_EQ(v, c.value) << c.text;
        }
    }
}

// replaceEscapes replaces each @name@ with the tag's current value in a single pass. A value that
// itself holds a reference (at.value holds @temp@) is not expanded again, and a reference
// containing a space is left as written.
TEST(RulesValues, TagReferencesAreExpandedOnce)
{
    set("temp", "21.5");
    set("at.value", "@temp@");
    struct Case {
        const char *in;
        const char *out;
    };
    const Case cases[] = {{"T=@temp@ C", "T=21.5 C"},
                          {"@temp@/@temp@", "21.5/21.5"},
                          {"@a b@ stays", "@a b@ stays"},
                          {"raw @at.value@ end", "raw @temp@ end"},
                          {"no references", "no references"}};
    for (const auto &c : cases) {
        int s = stringDup(c.in);
        EXPECT_EQ(api().replaceEscapes(s), 0) << c.in;
        EXPECT_STREQ(stringText(s), c.out) << c.in;
        stringFree(s);
    }
}
