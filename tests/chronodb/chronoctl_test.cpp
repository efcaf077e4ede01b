/* chronoctl as a process: every command, its usage line, argument
 * conversion errors and exit statuses. */
#include "cdbtest.h"

#include <ctime>
#include <pwd.h>
#include <vector>

using namespace cdbt;

namespace {

// Each test gets a fresh temporary root from StoreFixture, which also empties the owner setting
// before chronoctl runs.
class Chronoctl : public StoreFixture {
protected:
    struct Result {
        int status;
        std::string out, err;
    };
    Result ctl(std::vector<std::string> args)
    {
        // The vector is taken by value so the binary path can be put in front; each run gets up to
        // 20 seconds and keeps its exit status, standard output and standard error.
        args.insert(args.begin(), tt::binPath("chronoctl"));
        Result r;
        r.status = tt::run(args, &r.out, "", std::chrono::seconds(20), &r.err);
        return r;
    }
    std::string created(const std::string &name, const std::string &type = "double")
    {
        std::string p = dir(name);
        Result r = ctl({"create", p, "8", "100", type});
        // EXPECT rather than ASSERT, so a failed create is reported and the test goes on with the
        // path.
        EXPECT_EQ(r.status, 0) << r.err;
        return p;
    }
    /* Timestamps inside the current month, so the store made "now" keeps
     * them in its first data file. */
    uint32_t base()
    {
        time_t now = time(nullptr);
        struct tm t;
        gmtime_r(&now, &t);
        // Day 1 of the current UTC month at 01:00; the tests add at most 30 seconds to it.
        return utc(t.tm_year + 1900, t.tm_mon + 1, 1, 1);
    }
};

TEST_F(Chronoctl, CreateInfoAndRefusals)
{
    std::string p = dir("c1");
    Result r = ctl({"create", p, "8", "100", "double"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = ctl({"info", p});
    EXPECT_EQ(r.status, 0);
    // The whole info report is compared verbatim, blank first line and padded labels included;
    // create arguments 8 and 100 show up as slot size 32 and 128 slots per data file.
    EXPECT_EQ(r.out, "\npath:            " + p +
                         "\nversion:         02\nformat:          double\nslot size:       32\n"
                         "slots/datafile:  128\ndatafile count:  1\ndatafile period: 1 month/s\n"
                         "max datafiles:   0\n");
    // Creating over an existing store exits 255 and names the header file it refused to overwrite.
    r = ctl({"create", p, "8", "100", "double"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("Refusing to overwrite chronodb header at " + p + "/.chronodb"), std::string::npos) << r.err;

    r = ctl({"create", dir("c2"), "13", "3", "text"});
    EXPECT_EQ(r.status, 0);
    r = ctl({"info", dir("c2")});
    EXPECT_NE(r.out.find("format:          text\nslot size:       64\n"), std::string::npos) << r.out;

    // A missing store still exits 0 from info: nothing reaches standard output, and only the error
    // text reports it.
    r = ctl({"info", dir("nothing")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Can't open header"), std::string::npos);
}

TEST_F(Chronoctl, ArgumentConversionFailures)
{
    std::string p = created("conv");
    struct {
        std::vector<std::string> args;
        const char *err;
    } cases[] = {
        {{"create", dir("x1"), "abc", "1", "double"}, "No digits were found\n"},
        {{"create", dir("x2"), "8", "99999999999", "double"}, "Could't convert to uint\n"},
        {{"create", dir("x3"), "8", "-1", "double"}, "Could't convert to uint\n"},
        {{"create", dir("x4"), "8", "1", "float"}, "Expected double or text format, got float\n"},
        {{"insert_double", p, "1", "0", "abc", "0", "1", "2.5"}, "No digits were found\n"},
        {{"insert_double", p, "1", "0", "1e999", "0", "1", "2.5"}, "Sample would have caused overflow/underflow\n"},
        {{"insert_double", p, "1", "0", "0", "0", "1", "x"}, "No digits were found\n"},
        {{"insert_double", p, "1", "x", "0", "0", "1", "1"}, "No digits were found\n"},
        {{"modify_double", p, "0", "-1e999"}, "Sample would have caused overflow/underflow\n"},
        {{"query", p, "4294967296"}, "Could't convert to uint\n"},
        {{"queryjs", p, "1", "2", "0", "0", "median"}, ""},
        {{"querystepjs", p, "1", "2", "1", "median"}, ""},
    };
    // Every case must exit 255; a case with an empty message checks only the status, as for the
    // unknown function name median.
    for (const auto &c : cases) {
        Result r = ctl(c.args);
        EXPECT_EQ(r.status, 255) << c.args[0] << " " << r.err;
        if (*c.err) {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args[0] << ": " << r.err;
        }
    }
    // No refused create may leave a store directory behind.
    for (const char *d : {"x1", "x2", "x3", "x4"})
        EXPECT_FALSE(tt::fileExists(dir(d)));
    /* Nothing reached the store. */
    EXPECT_EQ(ctl({"querylastjs", p}).out, "[]");
}

TEST_F(Chronoctl, UsageLinesForTooFewArguments)
{
    std::string prog = tt::binPath("chronoctl");
    struct {
        std::vector<std::string> args;
        std::string usage;
    } cases[] = {
        {{"create", "p", "8", "1"}, "create path slot_size slot_count data_type"},
        {{"insert_text", "p", "1", "0", "0", "0", "1"}, "insert_text path ts_sec ts_usec lat long seq sample"},
        {{"insert_double", "p", "1", "0", "0", "0", "1"}, "insert_double path ts_sec ts_usec lat long seq sample"},
        {{"dump"}, "dump path"},
        {{"info"}, "info path"},
        {{"querylastjs"}, "querylastjs path"},
        {{"modifyts", "p", "1", "2"}, "modifyts path index sec usec"},
        {{"modify_double", "p", "1"}, "modify_double path index sample"},
        {{"query", "p"}, "query path ts_sec"},
        {{"queryjs", "p", "1", "2", "0", "0"}, "queryjs path ts_sec_start ts_sec_end maxSamples stepDuration function"},
        {{"querystepjs", "p", "1", "2", "1"}, "querystepjs path ts_sec_start ts_sec_end step_sec function"},
    };
    // Each case is one argument short of its command; chronoctl then exits 1 and prints exactly
    // the usage line followed by Args needed.
    for (const auto &c : cases) {
        Result r = ctl(c.args);
        EXPECT_EQ(r.status, 1) << c.usage;
        EXPECT_EQ(r.err, "Usage: " + prog + " " + c.usage + "\nArgs needed\n");
    }
    // Without a command, even when only the -d option is given, there is no usage line, just Args
    // needed.
    Result r = ctl({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Args needed\n");
    r = ctl({"-d"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Args needed\n");
    // An unknown command, including a known one written in capitals, exits 0 and is reported on
    // standard output, whereas an unknown option exits 1.
    r = ctl({"frobnicate", "x"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Unknown command frobnicate\n");
    r = ctl({"INFO", "x"});
    EXPECT_EQ(r.out, "Unknown command INFO\n");
    r = ctl({"-q", "info", "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE((r.out + r.err).find("Unknown option 'q', use -? for help"), std::string::npos) << r.out;
}

TEST_F(Chronoctl, InsertQueryExportAndModify)
{
    std::string p = created("ins");
    uint32_t t = base();
    std::string T = std::to_string(t);
    auto ts = [&](int d) { return std::to_string(t + d); };
    EXPECT_EQ(ctl({"-d", "insert_double", p, ts(0), "0", "52.5", "4.25", "1", "21.5"}).status, 0);
    EXPECT_EQ(ctl({"insert_double", p, ts(10), "0", "0", "0", "2", "30"}).status, 0);
    // A timestamp equal to the last one is rejected with a message while the exit status stays 0;
    // the queries below show that the 99 never got stored.
    Result r = ctl({"insert_double", p, ts(10), "0", "0", "0", "3", "99"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("Timestamp " + ts(10) + ".000000 not greater than last (" + ts(10) + ".000000)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(ctl({"insert_double", p, ts(20), "500000", "0", "0", "3", "40"}).status, 0);

    r = ctl({"queryjs", p, T, ts(30), "0", "0", "none"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "[{\"sec\":" + T + ",\"usec\":0,\"val\":21.500,\"lat\":52.500000,\"long\":4.250000,\"seq\":1},"
                     "{\"sec\":" + ts(10) + ",\"usec\":0,\"val\":30.000,\"lat\":0.000000,\"long\":0.000000,\"seq\":2},"
                     "{\"sec\":" + ts(20) + ",\"usec\":500000,\"val\":40.000,\"lat\":0.000000,\"long\":0.000000,\"seq\":3}]");
    // Averaging 21.5, 30 and 40 gives 91.5 / 3 = 30.5, reported with the time, position and
    // sequence of the first sample; avg, 3 and average all select this function.
    std::string avg = "[{\"sec\":" + T + ",\"usec\":0,\"val\":30.500,\"lat\":52.500000,\"long\":4.250000,\"seq\":1}]";
    EXPECT_EQ(ctl({"queryjs", p, T, ts(30), "1", "0", "avg"}).out, avg);
    EXPECT_EQ(ctl({"queryjs", p, T, ts(30), "1", "0", "3"}).out, avg);
    EXPECT_EQ(ctl({"querystepjs", p, T, ts(30), "100", "3"}).out, avg);
    EXPECT_EQ(ctl({"querystepjs", p, T, ts(30), "100", "average"}).out, avg);
    // With 15 s steps, the samples at +0 and +10 fall into one bucket, whose maximum 30 takes the
    // first sample's fields, and the sample at +20.5 forms the second.
    EXPECT_EQ(ctl({"querystepjs", p, T, ts(30), "15", "max"}).out,
              "[{\"sec\":" + T + ",\"usec\":0,\"val\":30.000,\"lat\":52.500000,\"long\":4.250000,\"seq\":1},"
              "{\"sec\":" + ts(20) + ",\"usec\":500000,\"val\":40.000,\"lat\":0.000000,\"long\":0.000000,\"seq\":3}]");
    r = ctl({"queryjs", p, "0", ts(30), "0", "0", "none"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("Both start and end time must be greater than zero"), std::string::npos);

    r = ctl({"querylastjs", p});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "[{\"sec\":" + ts(20) + ",\"usec\":500000,\"val\":40.000,\"lat\":0.000000,\"long\":0.000000,\"seq\":3}]");

    // A time between the samples at +0 and +10 answers with the +10 value, while a time after the
    // last sample prints nothing.
    r = ctl({"query", p, ts(5)});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "result=30.000000\n");
    r = ctl({"query", p, ts(25)});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");

    // Indices count slots from 0: index 1 is the sample with seq 2 and index 2 the one with seq 3.
    // Index 3 does not exist with three slots used, which is only reported, still with status 0.
    EXPECT_EQ(ctl({"modify_double", p, "1", "33.25"}).status, 0);
    EXPECT_EQ(ctl({"modifyts", p, "2", ts(21), "7"}).status, 0);
    r = ctl({"modifyts", p, "3", "1", "1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("Can't find slot with index 3"), std::string::npos);
    EXPECT_EQ(ctl({"queryjs", p, ts(10), ts(30), "0", "0", "none"}).out,
              "[{\"sec\":" + ts(10) + ",\"usec\":0,\"val\":33.250,\"lat\":0.000000,\"long\":0.000000,\"seq\":2},"
              "{\"sec\":" + ts(21) + ",\"usec\":7,\"val\":40.000,\"lat\":0.000000,\"long\":0.000000,\"seq\":3}]");

    r = ctl({"dump", p});
    EXPECT_EQ(r.status, 0);
    time_t t0 = t;
    struct tm tmv;
    gmtime_r(&t0, &tmv);
    char date[32];
    strftime(date, sizeof date, "%d/%m/%y %T", &tmv);
    char line[256];
    // Rebuilds slot 0's expected line from the stored time rendered in UTC, with fixed field
    // widths for every column.
    snprintf(line, sizeof line, " %06u:  %-10s   %-10u.%06u  %-10f  %-10f  %-10u  %f\n", 0u, date, t, 0u, 52.5, 4.25, 1u,
             21.5);
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("max datafiles:   0\n\n\ndatafile:        "), std::string::npos) << r.out;
    // The header block ends with the column titles and a rule of 119 dashes directly before the
    // first slot line.
    EXPECT_NE(r.out.find("\nmax slot count:  128\n\nused slots:      03\n\n index    date                "
                         "timestamp          latitude    longitude   sequence    data\n" +
                         std::string(119, '-') + "\n 000000:"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(" 000002:  "), std::string::npos);
}

TEST_F(Chronoctl, TextStoreAndMissingStores)
{
    std::string p = created("txt", "text");
    uint32_t t = base();
    EXPECT_EQ(ctl({"insert_text", p, std::to_string(t), "0", "0", "0", "4", "hello \"you\""}).status, 0);
    // The insert of a 21-character text into the 12 bytes available is refused with status 0, and
    // querylastjs below still shows the seq 4 sample.
    Result r = ctl({"insert_text", p, std::to_string(t + 1), "0", "0", "0", "5", "this text is too long"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("Trying to store 21 bytes in 12"), std::string::npos) << r.err;
    // Quotes in a stored text are escaped in the JSON output but printed as they are by query and
    // dump.
    EXPECT_EQ(ctl({"querylastjs", p}).out, "[{\"sec\":" + std::to_string(t) +
                                               ",\"usec\":0,\"val\":\"hello \\\"you\\\"\",\"lat\":0.000000,"
                                               "\"long\":0.000000,\"seq\":4}]");
    EXPECT_EQ(ctl({"query", p, std::to_string(t)}).out, "result=hello \"you\"\n");
    // Aggregating functions on a text store fail with status 255.
    r = ctl({"queryjs", p, "1", std::to_string(t + 5), "0", "0", "avg"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("Can't do functions on text fields"), std::string::npos);
    r = ctl({"dump", p});
    EXPECT_NE(r.out.find("4           hello \"you\"\n"), std::string::npos) << r.out;

    std::string missing = dir("missing");
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"insert_double", missing, "1", "0", "0", "0", "1", "1"},
             {"insert_text", missing, "1", "0", "0", "0", "1", "a"},
             {"query", missing, "1"},
             {"queryjs", missing, "1", "2", "0", "0", "none"},
             {"querystepjs", missing, "1", "2", "1", "0"},
             {"querylastjs", missing}}) {
        // Commands that read or insert exit 255 on a missing store, with nothing on standard
        // output.
        r = ctl(args);
        EXPECT_EQ(r.status, 255) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
    }
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"dump", missing}, {"modifyts", missing, "0", "1", "1"}, {"modify_double", missing, "0", "1"}}) {
        // dump, modifyts and modify_double instead exit 0 and only report the header they could
        // not open.
        r = ctl(args);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_NE(r.err.find("Can't open header"), std::string::npos) << args[0];
    }
}

} // namespace

namespace {

/* Without the system user "tessald" and without an owner setting, stores
 * keep the creating user instead of failing. */
TEST_F(Chronoctl, DefaultOwnerMissingKeepsCreator)
{
    // The test only runs where the default owner user does not exist; otherwise it is skipped.
    if (getpwnam(CHRONODB_DEFAULT_OWNER))
        GTEST_SKIP() << "this machine has the user " << CHRONODB_DEFAULT_OWNER;
    // Unlike the fixture's empty value, the variable is removed entirely for this one run.
    unsetenv(CHRONODB_OWNER_ENV);
    std::string p = dir("noowner");
    Result r = ctl({"create", p, "8", "100", "double"});
    // The empty setting is restored before any assertion, so a failure cannot leave the variable
    // unset for later tests in the process.
    setenv(CHRONODB_OWNER_ENV, "", 1);
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat((p + "/.chronodb").c_str(), &st), 0);
    // The header file must belong to the user running the test.
    EXPECT_EQ(st.st_uid, getuid());
}

} // namespace
