/* Stateless, stateful and timed node types: each graph is sources, the node
 * under test and a sink; inputs are tag writes, outputs tag reads. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/mem.h"
#include "runtime/string.h"
#include "runtime/timer.h"
#include "tests/rules/rules_fixture.h"

using namespace rt;

namespace {

/* Two sources (upper a, lower b) into the node, the node into a sink. */
std::string binaryGraph(const std::string &p, const std::string &type, const std::string &fields = "")
{
    // Node ids join the prefix with '#' (p#a, p#b, p#n, p#s), while tag names join it with '.'
    // (p.a, p.b, p.out). A test writes p.a and p.b and reads p.out. fields holds extra JSON
    // members for the node under test, as the Windows cases pass.
    return graph({node("tag-in", p + "#a", 10, {p + "#n"}, "\"name\":\"" + p + ".a\""),
                  node("tag-in", p + "#b", 20, {p + "#n"}, "\"name\":\"" + p + ".b\""),
                  node(type, p + "#n", 15, {p + "#s"}, fields),
                  node("tag-out", p + "#s", 15, {}, "\"name\":\"" + p + ".out\"")});
}

/* One source into the node, the node into a sink. */
std::string unaryGraph(const std::string &p, const std::string &type, const std::string &fields = "")
{
    // Uses the same naming as binaryGraph. Nodes that need a second input get none here, which
    // MissingSecondInput and CounterWithoutControl rely on.
    return graph({node("tag-in", p + "#a", 10, {p + "#n"}, "\"name\":\"" + p + ".a\""),
                  node(type, p + "#n", 15, {p + "#s"}, fields),
                  node("tag-out", p + "#s", 15, {}, "\"name\":\"" + p + ".out\"")});
}

} // namespace

class RulesNodes : public RulesTest {};

TEST_F(RulesNodes, BinaryNodes)
{
    struct Case {
        const char *type;
        const char *in1;
        const char *in2;
        const char *out; /* "unset" when nothing may be written */
    };
    // Text inputs read as numbers or as hh:mm[:ss] times in seconds, so 07:30 is 7*3600+30*60 =
    // 27000. Unreadable text such as abc or 7: counts as 0, so abc + 2 gives 2.000. Arithmetic
    // prints three decimals and 0 / -4 prints -0.000. Comparisons and logic print 1 or 0, and nan
    // compares false. equal accepts a difference of 1e-7 but not 1e-5, and 00:01 equals 60. Divide
    // by zero writes a message instead of a number. switch passes a through while b is nonzero and
    // writes nothing when b is 0.
    const Case cases[] = {
        {"add", "1.5", "2", "3.500"},
        {"add", "07:30", "0", "27000.000"},
        {"add", "07:30:15", "0", "27015.000"},
        {"add", "abc", "2", "2.000"},
        {"add", "7:", "1", "1.000"},
        {"subtract", "5", "7.25", "-2.250"},
        {"multiply", "2", "3.5", "7.000"},
        {"divide", "1", "0", "Divide by Zero !"},
        {"divide", "1", "3", "0.333"},
        {"divide", "0", "-4", "-0.000"},
        {"greater", "2", "1", "1"},
        {"greater", "1", "1", "0"},
        {"greater", "nan", "1", "0"},
        {"less", "1", "1", "0"},
        {"less", "1", "2", "1"},
        {"less", "nan", "1", "0"},
        {"equal", "1.0000001", "1", "1"},
        {"equal", "1.00001", "1", "0"},
        {"equal", "00:01", "60", "1"},
        {"and", "1", "1", "1"},
        {"and", "1", "0", "0"},
        {"and", "x", "1", "0"},
        {"or", "0", "0", "0"},
        {"or", "0", "3", "1"},
        {"switch", "hello", "2", "hello"},
        {"switch", "hello", "0", "unset"},
    };
    int i = 0;
    for (const auto &c : cases) {
        // A distinct prefix per case keeps the node ids and tags of each case apart.
        std::string p = "bin" + std::to_string(i++);
        SCOPED_TRACE(std::string(c.type) + " " + c.in1 + " " + c.in2);
        ASSERT_EQ(install(binaryGraph(p, c.type)), 0);
        set(p + ".out", "unset");
        set(p + ".b", c.in2);
        set(p + ".a", c.in1);
        // out is set to unset first, so a case that writes nothing can be detected. b is written
        // before a, so the result read here was computed with both inputs present.
        EXPECT_EQ(tag(p + ".out"), c.out);
        api().clear();
    }
}

TEST_F(RulesNodes, MissingSecondInput)
{
    // With only one wired input, and gives 0 and add gives 0.000, each logging that input2 is
    // NULL.
    ASSERT_EQ(install(unaryGraph("mi", "and")), 0);
    set("mi.a", "1");
    EXPECT_EQ(tag("mi.out"), "0");
    EXPECT_TRUE(logHas("ruleGetIntegerInputs input2 is NULL"));
    api().clear();
    ASSERT_EQ(install(unaryGraph("mi2", "add")), 0);
    set("mi2.a", "4");
    EXPECT_EQ(tag("mi2.out"), "0.000");
    EXPECT_TRUE(logHas("ruleGetFloatInputs input2 is NULL"));
}

TEST_F(RulesNodes, Not)
{
    ASSERT_EQ(install(unaryGraph("not", "not")), 0);
    // Any nonzero number gives 0, while zero and unreadable text such as x give 1.
    for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{{"0", "1"}, {"5", "0"}, {"x", "1"}}) {
        set("not.a", in);
        EXPECT_EQ(tag("not.out"), out) << in;
    }
}

TEST_F(RulesNodes, CopyFamily)
{
    // For tag-in and tag-out, names starting with an underscore are read and written under the
    // _UTAG. prefix. local-out and local-in use the name as given. Each node's value is also
    // readable under its own id, which is how ti1, ti2 and ac are checked.
    ASSERT_EQ(install(graph({
                  node("tag-in", "ti1", 1, {"to1"}, R"("name":"_pump")"),
                  node("tag-out", "to1", 2, {}, R"("name":"_x")"),
                  node("tag-in", "ti2", 3, {"lo"}, R"("name":"pump")"),
                  node("local-out", "lo", 4, {}, R"("name":"_lo")"),
                  node("local-in", "li", 5, {"sd"}, R"("name":"_li")"),
                  node("sensor-data", "sd", 6, {}, R"("name":"sensor.sd")"),
                  node("actuator", "ac", 7, {}, R"("name":"act.src")"),
                  node("constant", "k1", 8, {}, R"("value":"5")"),
                  node("constant", "k2", 9, {}, R"("value":5)"),
              })),
              0);
    set("_UTAG._pump", "on");
    EXPECT_EQ(tag("ti1"), "on");
    EXPECT_EQ(tag("_UTAG._x"), "on");
    set("pump", "p2");
    EXPECT_EQ(tag("ti2"), "p2");
    EXPECT_EQ(tag("_lo"), "p2");
    set("_li", "7");
    // Writing _li reaches the local-in node, which feeds sensor-data, which writes sensor.sd.
    EXPECT_EQ(tag("sensor.sd"), "7");
    set("act.src", "open");
    EXPECT_EQ(tag("ac"), "open");
    // A constant takes its value only from a JSON string. k2's number 5 leaves it at 0 and logs
    // that the value is not defined.
    EXPECT_EQ(tag("k1"), "5");
    EXPECT_EQ(tag("k2"), "0");
    EXPECT_TRUE(logHas("Value not defined for constant initConstant"));
}

TEST_F(RulesNodes, CopyFamilyWithoutName)
{
    struct Case {
        const char *type;
        const char *message;
    };
    // The messages show local-out sharing sensor's initialization and local-in sharing actuator's.
    // Install still returns 0 when a name is missing.
    const Case cases[] = {{"tag-in", "Name not defined for tag-in initTagIn"},
                          {"tag-out", "Name not defined for tag-out initTagOut"},
                          {"local-out", "Name not defined for sensor initSensor"},
                          {"sensor-data", "Name not defined for sensor initSensor"},
                          {"local-in", "Name not defined for actuator initActuator"},
                          {"actuator", "Name not defined for actuator initActuator"}};
    for (const auto &c : cases) {
        logClear();
        EXPECT_EQ(install(graph({node(c.type, "nn", 1, {})})), 0) << c.type;
        EXPECT_TRUE(logHas(c.message)) << c.type << logText();
        api().clear();
    }
}

TEST_F(RulesNodes, Windows)
{
    struct Case {
        const char *type;
        const char *fields;
        std::vector<const char *> inputs;
        std::vector<const char *> outputs;
    };
    // Each output covers the last count inputs and prints with six decimals. For max with count 3,
    // the fifth input 0 leaves the window {1, 2, 0}, so 9 drops out and 2 is the result. min's
    // last window {2, 7, 8} gives 2, and its count may be a string. stddev of {1, 3} is
    // sqrt(((1-2)^2+(3-2)^2)/(2-1)) = 1.414214, and one value gives 0. In sum, x counts as 0, so
    // {3, x} gives 3. average without a count averages every input so far.
    const std::vector<Case> cases = {
        {"max", R"("count":3)", {"5", "9", "1", "2"}, {"5.000000", "9.000000", "9.000000", "9.000000"}},
        {"max", R"("count":3)", {"5", "9", "1", "2", "0"}, {"5.000000", "9.000000", "9.000000", "9.000000", "2.000000"}},
        {"min", R"("count":"3")", {"5", "9", "1", "2", "7", "8"},
         {"5.000000", "5.000000", "1.000000", "1.000000", "1.000000", "2.000000"}},
        {"delta", R"("count":2)", {"10", "15"}, {"0.000000", "5.000000"}},
        {"stddev", R"("count":2)", {"1", "3"}, {"0.000000", "1.414214"}},
        {"sum", R"("count":2)", {"1", "2", "3", "x"}, {"1.000000", "3.000000", "5.000000", "3.000000"}},
        {"average", R"("count":2)", {"2", "4", "6"}, {"2.000000", "3.000000", "5.000000"}},
        {"average", "", {"1", "2", "3"}, {"1.000000", "1.500000", "2.000000"}},
    };
    int i = 0;
    for (const auto &c : cases) {
        std::string p = "win" + std::to_string(i++);
        SCOPED_TRACE(std::string(c.type) + " " + c.fields);
        ASSERT_EQ(install(unaryGraph(p, c.type, c.fields)), 0);
        for (size_t k = 0; k < c.inputs.size(); k++) {
            set(p + ".a", c.inputs[k]);
            EXPECT_EQ(tag(p + ".out"), c.outputs[k]) << k;
        }
        api().clear();
    }
    // The log is not cleared inside the loop, so the count-less average case's message is still
    // present here.
    EXPECT_TRUE(logHas("Count not defined for average initAverage"));
}

TEST_F(RulesNodes, WindowCountsRefused)
{
    struct Case {
        const char *type;
        const char *fields;
        const char *message;
    };
    // Every windowed type refuses a negative count, and delta also refuses zero. Install still
    // returns 0, the node is then skipped on input, and out keeps its unset value.
    const Case cases[] = {{"min", R"("count":-1)", "Invalid negative count for MinMax initMinMax"},
                          {"max", R"("count":-3)", "Invalid negative count for MinMax initMinMax"},
                          {"stddev", R"("count":-1)", "Invalid negative count for StdDev initStdDev"},
                          {"sum", R"("count":-1)", "Invalid negative count for Sum initSum"},
                          {"average", R"("count":-1)", "Invalid negative count for average initAverage"},
                          {"delta", R"("count":-1)", "Invalid negative count for Delta initDelta"},
                          {"delta", R"("count":0)", "Invalid zero count for Delta initDelta"}};
    for (const auto &c : cases) {
        logClear();
        ASSERT_EQ(install(unaryGraph("wc", c.type, c.fields)), 0) << c.type;
        EXPECT_TRUE(logHas(c.message)) << c.type;
        set("wc.out", "unset");
        set("wc.a", "1");
        EXPECT_EQ(tag("wc.out"), "unset") << c.type;
        EXPECT_TRUE(logHas("Rule node ignored because initialization failed."));
        api().clear();
    }
}

TEST_F(RulesNodes, CounterAddsOnEachNonzeroControlChange)
{
    ASSERT_EQ(install(binaryGraph("cnt", "counter")), 0);
    set("cnt.out", "unset");
    set("cnt.a", "5");
    EXPECT_EQ(tag("cnt.out"), "unset");
    // a is the amount and b the control. a alone adds nothing, and a first control of 0 adds
    // nothing. A change to a nonzero value adds a once, so 0 to 1 gives 5.00. Writing the same 1
    // again adds nothing, and 0 to 2.7 adds 5 more for 10.00. Results print with two decimals.
    const std::vector<std::pair<const char *, const char *>> steps = {
        {"0", "unset"}, {"1", "5.00"}, {"1", "5.00"}, {"0", "5.00"}, {"2.7", "10.00"}};
    for (auto [control, out] : steps) {
        set("cnt.b", control);
        EXPECT_EQ(tag("cnt.out"), out) << control;
    }
}

TEST_F(RulesNodes, ResetAccumResetsOnceWhileHeld)
{
    // Each write to either input adds a once: a=2 gives 2.00, and b=0 adds again for 4.00. b
    // turning to 1 resets to 0.00, but writing 1 again while held adds instead, giving 2.00. Then
    // a=3 adds 3 for 5.00.
    ASSERT_EQ(install(binaryGraph("ra", "reset-accum")), 0);
    set("ra.a", "2");
    EXPECT_EQ(tag("ra.out"), "2.00");
    set("ra.b", "0");
    EXPECT_EQ(tag("ra.out"), "4.00");
    set("ra.b", "1");
    EXPECT_EQ(tag("ra.out"), "0.00");
    set("ra.b", "1");
    EXPECT_EQ(tag("ra.out"), "2.00");
    set("ra.a", "3");
    EXPECT_EQ(tag("ra.out"), "5.00");
}

TEST_F(RulesNodes, CounterWithoutControl)
{
    ASSERT_EQ(install(unaryGraph("cw", "counter")), 0);
    set("cw.a", "1");
    // With no control wired, the counter only logs that input2 is NULL; the output is not checked.
    EXPECT_TRUE(logHas("funcCounter input2 is NULL"));
}

TEST_F(RulesNodes, AccumTakesValuesOnlyAfterItsInterval)
{
    // Nothing is written until two values are taken. 12.00 is 5 + 7, so 100, written in the same
    // instant as the second 5, was not taken. Then 1 and 2, each a second apart, start a new pair
    // and give 3.00.
    ASSERT_EQ(install(unaryGraph("acc", "accum", R"("milliseconds":1000,"count":2)")), 0);
    set("acc.out", "unset");
    set("acc.a", "5");
    advance(1000);
    set("acc.a", "5");
    set("acc.a", "100");
    EXPECT_EQ(tag("acc.out"), "unset");
    advance(1000);
    set("acc.a", "7");
    EXPECT_EQ(tag("acc.out"), "12.00");
    advance(1000);
    set("acc.a", "1");
    advance(1000);
    set("acc.a", "2");
    EXPECT_EQ(tag("acc.out"), "3.00");
}

TEST_F(RulesNodes, DelayWritesLastValueOfABurst)
{
    // Each input restarts the 2-second wait. 1 would fall due at 2000 ms, but 2 arrives at 1000
    // ms, so nothing is written at 2500 ms and 2 appears only after 3000 ms.
    ASSERT_EQ(install(unaryGraph("dl", "delay", R"("interval":2,"interval-unit":"Seconds")")), 0);
    set("dl.out", "unset");
    set("dl.a", "1");
    advance(1000);
    EXPECT_EQ(tag("dl.out"), "unset");
    set("dl.a", "2");
    advance(1500);
    EXPECT_EQ(tag("dl.out"), "unset");
    advance(600);
    EXPECT_EQ(tag("dl.out"), "2");
    // a pending write survives clearing the graph
    set("dl.a", "3");
    api().clear();
    advance(2100);
    EXPECT_EQ(tag("dl#n"), "3"); // the delay node's own output; the sink is gone
    // Once the pending write has fired, no rule-delay- timer remains.
    EXPECT_FALSE(hasTimer("rule-delay-"));
}

TEST_F(RulesNodes, OneShotPulses)
{
    // interval has no unit here and is taken in seconds. A nonzero input is written at once and
    // starts a 10 s pulse. 4 at 5000 ms restarts it, so out is still 4 at 11000 ms and falls to 0
    // only after 15000 ms. A zero input writes nothing and starts no pulse, so idle survives 11 s.
    ASSERT_EQ(install(unaryGraph("os", "oneshot", R"("interval":10)")), 0);
    set("os.a", "1");
    EXPECT_EQ(tag("os.out"), "1");
    advance(5000);
    set("os.a", "4");
    EXPECT_EQ(tag("os.out"), "4");
    advance(6000);
    EXPECT_EQ(tag("os.out"), "4");
    advance(4100);
    EXPECT_EQ(tag("os.out"), "0");
    set("os.out", "idle");
    set("os.a", "0");
    advance(11000);
    EXPECT_EQ(tag("os.out"), "idle");
}

TEST_F(RulesNodes, TimedIntervalsRefused)
{
    struct Case {
        const char *type;
        const char *fields;
        const char *message;
    };
    // delay reports through the oneshot message. Unknown units are refused, as are zero for
    // oneshot and -5 for resample, and a unit-less interval is reported in seconds.
    const Case cases[] = {
        {"delay", R"("interval":10,"interval-unit":"fortnight")", "Invalid rule oneshot interval: 10 fortnight"},
        {"oneshot", R"("interval":0)", "Invalid rule oneshot interval: 0 second"},
        {"resample", R"("interval":10,"interval-unit":"fortnight")", "Invalid rule resample interval: 10 fortnight"},
        {"resample", R"("interval":-5)", "Invalid rule resample interval: -5 second"},
    };
    for (const auto &c : cases) {
        logClear();
        ASSERT_EQ(install(unaryGraph("ti", c.type, c.fields)), 0);
        EXPECT_TRUE(logHas(c.message)) << c.type << logText();
        api().clear();
    }
    // Refused timed nodes leave no rule- timer behind.
    EXPECT_FALSE(hasTimer("rule-"));
}

TEST_F(RulesNodes, ScheduleOnlyInsideItsWindowAndDays)
{
    struct Case {
        const char *fields;
        int64_t offset; /* seconds after Monday 07:00 UTC */
        const char *out;
    };
    // Each case installs at Monday 07:00 plus offset and reads after 2.1 s, when the schedule has
    // ticked. 07:00:03 has not been reached by 07:00:02.1, so out is 0. A day may be true or "1".
    // With all days and 22:00 to 06:00, Monday 22:00:02 gives 0. Without from and to, 23:59:59 is
    // inside, while a to of 23:59 excludes it.
    const Case cases[] = {
        {R"("from":"06:00","to":"08:00","monday":true)", 0, "1"},
        {R"("from":"06:00","to":"08:00","monday":"1")", 0, "1"},
        {R"("from":"06:00","to":"08:00","sunday":true,"tuesday":true)", 0, "0"},
        {R"("from":"07:00:03","to":"08:00","monday":true)", 0, "0"},
        {R"("from":"22:00","to":"06:00","sunday":true,"monday":true,"tuesday":true,"wednesday":true,"thursday":true,"friday":true,"saturday":true)",
         15 * 3600, "0"},
        {R"("monday":true)", 17 * 3600 - 3, "1"}, // ticks at 23:59:59,
        {R"("from":"00:00","to":"23:59","monday":true)", 17 * 3600 - 3, "0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fields);
        clockSet(mondayMorning() + c.offset);
        ASSERT_EQ(install(graph({node("schedule", "sch", 1, {"s"}, c.fields),
                                 node("tag-out", "s", 2, {}, R"("name":"sch.out")")})),
                  0);
        set("sch.out", "unset");
        advance(2100);
        EXPECT_EQ(tag("sch.out"), c.out);
        // The timer exists while the graph is installed and is gone once it is cleared.
        EXPECT_TRUE(hasTimer("rule-schedule-0"));
        api().clear();
        EXPECT_FALSE(hasTimer("rule-schedule-"));
    }
}

TEST_F(RulesNodes, ScheduleWithUnreadableTimeFails)
{
    // Here "7:" fails the whole init, unlike the arithmetic nodes where it reads as 0, and no
    // schedule timer is started.
    ASSERT_EQ(install(graph({node("schedule", "sch", 1, {}, R"("from":"7:","monday":true)")})), 0);
    EXPECT_TRUE(logHas("Failed to parse value 7: - rule init failed"));
    EXPECT_FALSE(hasTimer("rule-schedule-"));
}

TEST_F(RulesNodes, ResampleWritesOncePerBoundaryWhenChanged)
{
    // Installing at 07:00:01 shows that writes fall on 10 s clock boundaries, not 10 s after
    // install: nothing at 07:00:09, the value at 07:00:10.1. A boundary with no new input writes
    // nothing. Of several inputs between boundaries, only the last, 3, is written.
    clockSet(mondayMorning() + 1);
    ASSERT_EQ(install(unaryGraph("rs", "resample", R"("interval":10,"interval-unit":"second")")), 0);
    set("rs.out", "unset");
    set("rs.a", "1");
    advance(8000);
    EXPECT_EQ(tag("rs.out"), "unset");
    advance(1100); // just past 07:00:10
    EXPECT_EQ(tag("rs.out"), "1");
    set("rs.out", "idle");
    advance(10000); // no change since the last boundary
    EXPECT_EQ(tag("rs.out"), "idle");
    set("rs.a", "2");
    set("rs.a", "3");
    advance(10000);
    EXPECT_EQ(tag("rs.out"), "3");
    EXPECT_TRUE(hasTimer("rule-resample-1"));
    api().clear();
    EXPECT_FALSE(hasTimer("rule-resample-"));
}

TEST_F(RulesNodes, TimedNodeWhoseTickClearsTheGraph)
{
    // schedule -> lua chunk that clears the graph from inside the schedule's tick
    ASSERT_EQ(install(graph({node("schedule", "tc#s", 1, {"tc#l"}, R"("monday":true)"),
                             node("lua", "tc#l", 2, {}, R"x("luaCode":"rulesClear() return 'cleared'")x")})),
              0);
    // The schedule ticks within 2.1 s, and its Lua chunk clears the graph during that tick. The
    // chunk's result still reaches the lua node's id tag.
    advance(2100);
    EXPECT_EQ(tag("tc#l"), "cleared");
    // 4.1 s later, both the schedule timer and the rule-timer-reaper timer are gone.
    advance(4100);
    EXPECT_FALSE(hasTimer("rule-schedule-"));
    EXPECT_FALSE(hasTimer("rule-timer-reaper"));

    // a resample tick whose chain reinstalls a schedule: the reinstalled node
    // takes over and keeps its timer
    ASSERT_EQ(install(graph({node("tag-in", "tr#a", 0, {"tr#r2"}, R"("name":"tr.a")"),
                             node("resample", "tr#r2", 1, {"tr#l2"}, R"("interval":1)"),
                             node("lua", "tr#l2", 2, {},
                                  R"x("luaCode":"rulesClear() rulesInstall('v', '[{\"type\":\"schedule\",\"id\":\"tr#s\",\"y\":1,\"wires\":[],\"monday\":true}]') return 'again'")x")}),
                      "v"),
              0);
    set("tr.a", "1");
    // Resample's 1 s boundary runs the chunk, which clears the graph and installs tr#s with the
    // same "v" the test installed with.
    advance(1100);
    EXPECT_EQ(tag("tr#l2"), "again");
    set("tr#s", "unset");
    advance(2100);
    // tr#s ticks within 2.1 s and writes 1, since it is Monday; its timer is rule-schedule-0.
    EXPECT_EQ(tag("tr#s"), "1");
    EXPECT_TRUE(hasTimer("rule-schedule-0"));
    api().clear();
    advance(200);
    // 200 ms after clear, no rule- timer of any kind is left.
    EXPECT_FALSE(hasTimer("rule-"));
}
