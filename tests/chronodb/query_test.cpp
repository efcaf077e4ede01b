/* Read side: slot search, chunking, steps, aggregation functions, the text
 * and json-c forms of an export, the latest sample and the point query. */
#include "cdbtest.h"
#include "runtime/mem.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <json.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace cdbt;

namespace {

// Fixture for the read side: make builds double stores on disk through the C API, and values and
// secs turn a json-c export back into plain vectors for comparison.
class Query : public StoreFixture {
protected:
    /* A double store of one month with the given (sec, value) samples. */
    std::string make(const std::string &name, const std::vector<std::pair<uint32_t, double>> &samples,
                     uint32_t created = 0)
    {
        std::string p = dir(name);
        // The creation time is the explicit one if given, else the first sample's second, else
        // 2016-03-01 for an empty store; it fixes which monthly data file comes first.
        uint32_t c = created ? created : (samples.empty() ? utc(2016, 3, 1) : samples.front().first);
        EXPECT_EQ(chronodbCreatex(p.c_str(), 8, 100, CHRONODB_TYPE_DOUBLE, c, CHRONODB_UNIT_MONTH, 1, 0), 0);
        int h = chronodbOpenLast(p.c_str());
        EXPECT_GE(h, 0);
        uint32_t seq = 0;
        // Samples get sequence numbers 1, 2, 3 in order and must come in ascending time, or the
        // store call fails.
        for (const auto &s : samples)
            EXPECT_EQ(chronodbStore(h, s.first, 0, ++seq, &s.second, 0, 0), 0);
        chronodbClose(h);
        return p;
    }
    /* Values of an export (json-c form, parsed back). */
    std::vector<double> values(const std::string &json)
    {
        std::vector<double> v;
        json_object *a = json_tokener_parse(json.c_str());
        EXPECT_TRUE(a && json_object_is_type(a, json_type_array)) << json;
        if (!a)
            return v;
        for (size_t i = 0; i < json_object_array_length(a); ++i) {
            json_object *val = nullptr;
            json_object_object_get_ex(json_object_array_get_idx(a, i), "val", &val);
            // json_object_get_double gives 0 for a null or missing val, so a sample exported as
            // null reads as 0 here.
            v.push_back(json_object_get_double(val));
        }
        json_object_put(a);
        return v;
    }
    std::vector<uint32_t> secs(const std::string &json)
    {
        std::vector<uint32_t> v;
        json_object *a = json_tokener_parse(json.c_str());
        // Unlike values, a failed parse is not an error here and just gives an empty vector.
        for (size_t i = 0; a && i < json_object_array_length(a); ++i) {
            json_object *s = nullptr;
            json_object_object_get_ex(json_object_array_get_idx(a, i), "sec", &s);
            v.push_back(static_cast<uint32_t>(json_object_get_int64(s)));
        }
        if (a)
            json_object_put(a);
        return v;
    }
};

TEST(QueryNames, FunctionNamesInAnyCase)
{
    struct {
        const char *name;
        int f;
    } cases[] = {{"none", 0},  {"MIN", 1},        {"max", 2},        {"average", 3}, {"AVG", 3},    {"Avg", 3},
                 {"last", 4},  {"delta", 5},      {"decibelavg", 6}, {"decibelAvg", 6}, {"median", 7}, {"", 7},
                 {"avgx", 7},  {nullptr, 7}};
    for (const auto &c : cases)
        EXPECT_EQ(chronodbStrToFunction(c.name), c.f) << (c.name ? c.name : "(null)");
    const char *names[] = {"none", "min", "max", "average", "last", "delta", "decibelAvg", "unknown", "unknown"};
    // Index 7 and the out-of-range -1 both print as "unknown", so 7 has no name of its own.
    for (int i = 0; i < 9; ++i)
        EXPECT_STREQ(chronodbFuncToStr(i == 8 ? -1 : i), names[i]);
}

TEST(QuerySearch, LowerBoundOverSecAndUsec)
{
    // Six 32-byte slots whose first 8 bytes hold sec and usec, the layout the search reads.
    std::vector<uint8_t> buf(32 * 6, 0);
    uint32_t times[][2] = {{10, 0}, {10, 5}, {12, 0}, {12, 1}, {15, 3}, {20, 0}};
    for (int i = 0; i < 6; ++i)
        memcpy(&buf[i * 32], times[i], 8);
    struct {
        uint32_t t, expect;
    } cases[] = {{1, 0}, {10, 0}, {11, 2}, {12, 2}, {13, 4}, {15, 4}, {16, 5}, {20, 5}, {21, 6}};
    for (const auto &c : cases)
        EXPECT_EQ(chronodbSlotSearch(buf.data(), 32, 6, c.t), c.expect) << c.t;
    EXPECT_EQ(chronodbSlotSearch(buf.data(), 32, 0, 5), 0u);
}

TEST_F(Query, ChunkingByMaxSamples)
{
    uint32_t t0 = utc(2016, 3, 2);
    std::vector<std::pair<uint32_t, double>> s;
    // Ten samples 10 s apart with values 1 to 10.
    for (int i = 1; i <= 10; ++i)
        s.push_back({t0 + i * 10, static_cast<double>(i)});
    std::string p = make("chunks", s);
    struct {
        uint32_t maxSamples;
        int f;
        std::vector<double> expect;
        std::vector<uint32_t> secs;
    } cases[] = {
        {0, CHRONODB_FUNC_NONE, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {}},
        {3, CHRONODB_FUNC_NONE, {1, 4, 7, 10}, {t0 + 10, t0 + 40, t0 + 70, t0 + 100}},
        {3, CHRONODB_FUNC_AVERAGE, {2, 5, 8, 10}, {}},
        {3, CHRONODB_FUNC_MIN, {1, 4, 7, 10}, {}},
        {3, CHRONODB_FUNC_MAX, {3, 6, 9, 10}, {}},
        {3, CHRONODB_FUNC_LAST, {3, 6, 9, 10}, {}},
        {3, CHRONODB_FUNC_DELTA, {2, 2, 2, 0}, {}},
        {1, CHRONODB_FUNC_AVERAGE, {5.5}, {t0 + 10}},
        {20, CHRONODB_FUNC_AVERAGE, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {}},
    };
    for (const auto &c : cases) {
        std::string j = exportRange(p, t0, t0 + 100, c.maxSamples, 0, c.f);
        EXPECT_EQ(values(j), c.expect) << c.maxSamples << " " << c.f << " " << j;
        if (!c.secs.empty()) {
            EXPECT_EQ(secs(j), c.secs);
        }
    }
    /* Bounds: start is inclusive from (start, 0), end inclusive of its whole second. */
    EXPECT_EQ(values(exportRange(p, t0 + 20, t0 + 40, 0, 0, 0)), (std::vector<double>{2, 3, 4}));
    // t0+21 to t0+39 contains only the sample at t0+30, value 3; t0+41 to t0+49 contains none.
    EXPECT_EQ(values(exportRange(p, t0 + 21, t0 + 39, 0, 0, 0)), (std::vector<double>{3}));
    EXPECT_EQ(exportRange(p, t0 + 41, t0 + 49, 0, 0, 0), "[]");
    EXPECT_EQ(values(exportRange(p, 1, t0 + 10, 0, 0, 0)), (std::vector<double>{1}));
}

TEST_F(Query, DecibelAverageIsAnEnergyAverage)
{
    uint32_t t0 = utc(2016, 3, 2);
    // Decibel average is 10 log10 of the mean of 10^(v/10): 60 and 70 give 1e6 and 1e7, mean
    // 5.5e6, about 67.4036 dB, while two equal levels stay at 60.
    std::string p = make("db", {{t0, 60}, {t0 + 1, 70}, {t0 + 2, 60}, {t0 + 3, 60}});
    std::vector<double> v = values(exportRange(p, t0, t0 + 1, 1, 0, CHRONODB_FUNC_DECIBELAVG));
    ASSERT_EQ(v.size(), 1u);
    EXPECT_NEAR(v[0], 67.4036, 1e-3);
    EXPECT_NEAR(v[0], 10 * std::log10((1e6 + 1e7) / 2), 1e-9);
    v = values(exportRange(p, t0 + 2, t0 + 3, 1, 0, CHRONODB_FUNC_DECIBELAVG));
    ASSERT_EQ(v.size(), 1u);
    EXPECT_NEAR(v[0], 60, 1e-9);
    // The text form rounds val to three decimals and prints lat and long with six.
    EXPECT_EQ(exportRangeText(p, t0, t0 + 1, 1, 0, CHRONODB_FUNC_DECIBELAVG),
              "[{\"sec\":" + std::to_string(t0) + ",\"usec\":0,\"val\":67.404,\"lat\":0.000000,\"long\":0.000000,\"seq\":1}]");
}

TEST_F(Query, StepsGroupByTimeAndSkipEmptySteps)
{
    uint32_t t0 = utc(2016, 3, 2);
    std::string p = make("steps", {{t0 + 1, 1}, {t0 + 2, 2}, {t0 + 11, 3}, {t0 + 35, 4}, {t0 + 39, 5}, {t0 + 500000, 6}});
    // A step of 10 s from t0+1 groups +1 and +2 (1.5), then +11 alone (3), then +35 and +39 (4.5);
    // the window from t0+21 to t0+31 has no samples and gives no entry, and +500000 lies outside
    // the range.
    std::string j = exportRange(p, t0, t0 + 40, 0, 10, CHRONODB_FUNC_AVERAGE);
    EXPECT_EQ(values(j), (std::vector<double>{1.5, 3, 4.5}));
    EXPECT_EQ(secs(j), (std::vector<uint32_t>{t0 + 1, t0 + 11, t0 + 35}));
    /* A tiny step over a large gap. */
    j = exportRange(p, t0, t0 + 600000, 0, 1, CHRONODB_FUNC_NONE);
    EXPECT_EQ(values(j), (std::vector<double>{1, 2, 3, 4, 5, 6}));
    /* Steps restart at the first sample of every later data file. */
    uint32_t m = utc(2016, 3, 31, 23, 59, 50);
    std::string q = make("steps2", {{m, 1}, {m + 5, 2}, {m + 13, 3}, {m + 14, 4}, {m + 22, 5}});
    // m+10 starts April: the March file gives (1+2)/2 = 1.5, and the April steps restart at m+13,
    // so m+13, m+14 and m+22 form one step, average 4; steps carried on from m would have split
    // them into 3.5 and 5.
    j = exportRange(q, m, m + 30, 0, 10, CHRONODB_FUNC_AVERAGE);
    EXPECT_EQ(values(j), (std::vector<double>{1.5, 4}));
}

TEST_F(Query, ChunksNeverSpanDataFiles)
{
    uint32_t a = utc(2016, 1, 10), b = utc(2016, 2, 10), c = utc(2016, 3, 10);
    std::string p = make("files", {{a, 1}, {a + 1, 2}, {b, 3}, {b + 1, 4}, {c, 5}});
    // With maxSamples 1 each monthly file gives its own average: 1.5, 3.5 and 5.
    EXPECT_EQ(values(exportRange(p, a, c, 1, 0, CHRONODB_FUNC_AVERAGE)), (std::vector<double>{1.5, 3.5, 5}));
    /* A start before the oldest file's period begins with the oldest file. */
    EXPECT_EQ(values(exportRange(p, utc(2015, 6, 1), b, 0, 0, 0)), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(values(exportRange(p, b + 1, utc(2020, 1, 1), 0, 0, 0)), (std::vector<double>{4, 5}));
    // A range lying between the samples of two files is empty.
    EXPECT_EQ(exportRange(p, a + 2, b - 1, 0, 0, 0), "[]");
}

TEST_F(Query, PeriodsOfSeveralUnitsAreSearchedFromTheirFirstFile)
{
    std::string p = dir("week2");
    uint32_t t0 = utc(2016, 3, 6); // a Sunday
    // One data file per 7 days from a Sunday, so the 10 daily samples at 01:00 fill two files.
    ASSERT_EQ(chronodbCreatex(p.c_str(), 8, 10, CHRONODB_TYPE_DOUBLE, t0, CHRONODB_UNIT_DAY, 7, 0), 0);
    int h = chronodbOpenLast(p.c_str());
    for (int d = 0; d < 10; ++d) {
        double v = d;
        ASSERT_EQ(chronodbStore(h, t0 + d * 86400 + 3600, 0, 0, &v, 0, 0), 0);
    }
    chronodbClose(h);
    // The search begins in the file whose 7-day period holds day 3 and continues into the next
    // file for day 7; the day 8 sample at 01:00 lies after the end.
    EXPECT_EQ(values(exportRange(p, t0 + 3 * 86400, t0 + 8 * 86400, 0, 0, 0)), (std::vector<double>{3, 4, 5, 6, 7}));
}

TEST_F(Query, EmptyStoreAndLatestSample)
{
    std::string p = make("empty", {});
    EXPECT_EQ(exportRange(p, 1, 0xFFFFFFFFu, 0, 0, 0), "[]");
    EXPECT_EQ(exportRangeText(p, 1, 0xFFFFFFFFu, 0, 0, 0), "[]");
    char *out = nullptr;
    ASSERT_EQ(chronodbExportJsonLast(p.c_str(), &out, nullptr), 0);
    EXPECT_STREQ(out, "[]");
    free(out);

    uint32_t t0 = utc(2016, 3, 2);
    std::string q = make("last", {{t0, 1}, {t0 + 5, 21.5}});
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    // The latest sample can be written to a stream instead of an allocated string.
    ASSERT_EQ(chronodbExportJsonLast(q.c_str(), nullptr, f), 0);
    fclose(f);
    EXPECT_EQ(std::string(buf, len), "[{\"sec\":" + std::to_string(t0 + 5) +
                                         ",\"usec\":0,\"val\":21.500,\"lat\":0.000000,\"long\":0.000000,\"seq\":2}]");
    free(buf);
    out = nullptr;
    ASSERT_EQ(chronodbExportJsonLast(q.c_str(), &out, nullptr), 0);
    EXPECT_EQ(values(out), (std::vector<double>{21.5}));
    free(out);
}

TEST_F(Query, ExportRefusals)
{
    LogCapture log;
    uint32_t t0 = utc(2016, 3, 2);
    std::string p = make("refuse", {{t0, 1}});
    int rc = 0;
    // A zero start time is refused with -1.
    exportRange(p, 0, t0, 0, 0, 0, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(log.contains("Both start and end time must be greater than zero"));
    exportRange(dir("missing"), 1, t0, 0, 0, 0, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(log.contains("Can't mmap head " + dir("missing")));
    // 9 is beyond every known aggregation function, so the export is refused.
    exportRange(p, 1, t0, 0, 0, 9, &rc);
    EXPECT_EQ(rc, -1);
    char *out = nullptr;
    EXPECT_EQ(chronodbExportJsonLast(dir("missing").c_str(), &out, nullptr), -1);
    // On failure the output pointer is left null.
    EXPECT_EQ(out, nullptr);

    std::string t = dir("textstore");
    ASSERT_EQ(chronodbCreatex(t.c_str(), 40, 10, CHRONODB_TYPE_TEXT, t0, CHRONODB_UNIT_MONTH, 1, 0), 0);
    exportRange(t, 1, t0, 0, 0, CHRONODB_FUNC_AVERAGE, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(log.contains("Can't do functions on text fields"));

    /* A data file that vanished is left out with a warning. */
    std::string q = make("gone", {{utc(2016, 1, 5), 1}, {utc(2016, 2, 5), 2}});
    // Data files are named by the start of their period; removing January leaves only February's
    // sample.
    ASSERT_EQ(unlink((q + "/2016-01-01-00").c_str()), 0);
    EXPECT_EQ(values(exportRange(q, 1, utc(2017, 1, 1), 0, 0, 0)), (std::vector<double>{2}));
    EXPECT_TRUE(log.contains("Can't mmap " + q + "/2016-01-01-00, ignoring"));
}

TEST_F(Query, TextStoreExportEscapesAndMatchesJsonC)
{
    std::string p = dir("txt");
    uint32_t t0 = utc(2016, 3, 2);
    ASSERT_EQ(chronodbCreatex(p.c_str(), 40, 10, CHRONODB_TYPE_TEXT, t0, CHRONODB_UNIT_MONTH, 1, 0), 0);
    int h = chronodbOpenLast(p.c_str());
    const char *texts[] = {"plain", "q\"uote\\back", "tab\tnl\n", "\x01" "ctl"};
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(chronodbStore(h, t0 + i, 0, i, texts[i], 52.5f, 4.25f), 0);
    chronodbClose(h);
    std::string text = exportRangeText(p, t0, t0 + 10, 0, 0, 0);
    EXPECT_NE(text.find("\"val\":\"q\\\"uote\\\\back\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"val\":\"tab\\tnl\\n\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"val\":\"\\u0001ctl\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"lat\":52.500000,\"long\":4.250000"), std::string::npos) << text;
    /* Both forms parse to the same values. */
    json_object *a = json_tokener_parse(text.c_str());
    std::string viaJsonc = exportRange(p, t0, t0 + 10, 0, 0, 0);
    json_object *b = json_tokener_parse(viaJsonc.c_str());
    ASSERT_TRUE(a && b) << text << "\n" << viaJsonc;
    ASSERT_EQ(json_object_array_length(a), 4u);
    for (int i = 0; i < 4; ++i) {
        json_object *va, *vb;
        json_object_object_get_ex(json_object_array_get_idx(a, i), "val", &va);
        json_object_object_get_ex(json_object_array_get_idx(b, i), "val", &vb);
        // Both the text and json-c forms must parse back to the exact original strings.
        EXPECT_STREQ(json_object_get_string(va), texts[i]);
        EXPECT_STREQ(json_object_get_string(vb), texts[i]);
    }
    json_object_put(a);
    json_object_put(b);
}

TEST_F(Query, NonFiniteValuesExportAsNull)
{
    uint32_t t0 = utc(2016, 3, 2);
    std::string p = make("nan", {{t0, NAN}, {t0 + 1, INFINITY}, {t0 + 2, 1.25}});
    std::string text = exportRangeText(p, t0, t0 + 2, 0, 0, 0);
    // NaN and infinity have no JSON number form, so both export forms write null.
    EXPECT_EQ(text, "[{\"sec\":" + std::to_string(t0) + ",\"usec\":0,\"val\":null,\"lat\":0.000000,\"long\":0.000000,\"seq\":1},"
                    "{\"sec\":" + std::to_string(t0 + 1) + ",\"usec\":0,\"val\":null,\"lat\":0.000000,\"long\":0.000000,\"seq\":2},"
                    "{\"sec\":" + std::to_string(t0 + 2) + ",\"usec\":0,\"val\":1.250,\"lat\":0.000000,\"long\":0.000000,\"seq\":3}]");
    std::string viaJsonc = exportRange(p, t0, t0 + 2, 0, 0, 0);
    json_object *a = json_tokener_parse(viaJsonc.c_str());
    ASSERT_TRUE(a) << viaJsonc;
    EXPECT_EQ(json_object_array_length(a), 3u);
    json_object_put(a);
    EXPECT_NE(viaJsonc.find("\"val\":null"), std::string::npos) << viaJsonc;
}

TEST_F(Query, PointQueryInNewestFile)
{
    uint32_t t0 = utc(2016, 3, 2);
    std::string p = make("point", {{t0, 1.5}, {t0 + 10, 2.5}});
    int h = chronodbOpenLast(p.c_str());
    ASSERT_GE(h, 0);
    struct {
        uint32_t t;
        int rc;
        double v;
    } cases[] = {{t0 - 5, 0, 1.5}, {t0, 0, 1.5}, {t0 + 1, 0, 2.5}, {t0 + 10, 0, 2.5}, {t0 + 11, -1, 0}};
    for (const auto &c : cases) {
        int data = 7;
        uint32_t size = 0;
        ASSERT_EQ(chronodbQuery(h, c.t, &data, &size), c.rc) << c.t;
        if (c.rc == 0) {
            EXPECT_EQ(size, 12u);
            double v;
            // The returned memory starts with the double value and is released with memFree.
            memcpy(&v, memGetData(data), sizeof v);
            EXPECT_EQ(v, c.v);
            memFree(data);
        } else {
            EXPECT_EQ(data, -1);
        }
    }
    chronodbClose(h);
}

/* Averages, minima and maxima over whole blocks come from the block
 * summaries; they agree with the slots, also after a modification and
 * without the summary file. */
TEST_F(Query, BlockSummariesAgreeWithTheSlots)
{
    uint32_t t0 = utc(2016, 3, 2);
    std::string p = dir("sums");
    ASSERT_EQ(chronodbCreatex(p.c_str(), 8, 1024, CHRONODB_TYPE_DOUBLE, t0, CHRONODB_UNIT_MONTH, 1, 0), 0);
    int h = chronodbOpenLast(p.c_str());
    std::vector<double> v;
    for (uint32_t i = 0; i < 5000; ++i) {
        // Values are whole numbers from -300 to 699; because 7919 is coprime with 1000, every run
        // of 1000 samples takes each of them once, and whole numbers keep sums exact, so exact
        // equality holds whatever order the sums are added in.
        v.push_back(static_cast<double>((i * 7919u) % 1000) - 300.0);
        ASSERT_EQ(chronodbStore(h, t0 + i, 0, i, &v.back(), 0, 0), 0);
    }
    chronodbClose(h);
    ASSERT_TRUE(tt::fileExists(p + "/.2016-03-01-00.sum"));
    auto check = [&](const char *what) {
        struct {
            uint32_t a, b;
        } ranges[] = {{0, 4999}, {1, 4998}, {1023, 1024}, {1000, 3100}, {2048, 3071}, {4096, 4999}, {10, 20}};
        for (const auto &r : ranges) {
            double sum = 0, mn = v[r.a], mx = v[r.a];
            for (uint32_t i = r.a; i <= r.b; ++i) {
                sum += v[i];
                mn = std::min(mn, v[i]);
                mx = std::max(mx, v[i]);
            }
            double n = r.b - r.a + 1;
            EXPECT_EQ(values(exportRange(p, t0 + r.a, t0 + r.b, 1, 0, CHRONODB_FUNC_AVERAGE)),
                      (std::vector<double>{sum / n}))
                << what << " " << r.a << "-" << r.b;
            EXPECT_EQ(values(exportRange(p, t0 + r.a, t0 + r.b, 1, 0, CHRONODB_FUNC_MIN)), (std::vector<double>{mn}))
                << what;
            EXPECT_EQ(values(exportRange(p, t0 + r.a, t0 + r.b, 1, 0, CHRONODB_FUNC_MAX)), (std::vector<double>{mx}))
                << what;
        }
        /* Several chunks and steps. */
        std::string j = exportRange(p, t0, t0 + 4999, 3, 0, CHRONODB_FUNC_AVERAGE);
        std::vector<double> got = values(j);
        ASSERT_EQ(got.size(), 4u) << what;
        for (int c = 0; c < 4; ++c) {
            // 5000 / 3 gives chunks of 1666 samples, so the fourth chunk holds only samples 4998
            // and 4999.
            uint32_t a = c * 1666, b = std::min(5000u, a + 1666);
            double sum = 0;
            for (uint32_t i = a; i < b; ++i)
                sum += v[i];
            EXPECT_EQ(got[c], sum / (b - a)) << what << " chunk " << c;
        }
    };
    check("with summaries");
    double big = 1e6;
    // Slot 2100 is changed in place; the summaries must follow, so the expected values change with
    // it.
    ASSERT_EQ(chronodbModifyData(p.c_str(), 2100, &big), 0);
    v[2100] = big;
    check("after modification");
    {
        /* The summaries are really read: a doctored one shows. */
        std::string sp = p + "/.2016-03-01-00.sum";
        std::string orig = tt::readFile(sp);
        std::string doctored = orig;
        double bogus = 12345678.0;
        memcpy(&doctored[0], &bogus, sizeof bogus);
        tt::writeFile(sp, doctored);
        // The true average is about 400 (199.5 plus about 200 from the modified slot), so a result
        // above 2000 shows that the doctored summary was used.
        EXPECT_GT(values(exportRange(p, t0, t0 + 4999, 1, 0, CHRONODB_FUNC_AVERAGE)).at(0), 2000.0);
        tt::writeFile(sp, orig);
    }
    // Without the summary file, the same results must still come out.
    ASSERT_EQ(unlink((p + "/.2016-03-01-00.sum").c_str()), 0);
    check("without summaries");
}

/* One process appends while this one exports: every export is a valid,
 * ordered array of whole samples. */
TEST_F(Query, ExportWhileAnotherProcessAppends)
{
    uint32_t t0 = utc(2016, 1, 1);
    std::string p = dir("live");
    // Hourly data files, so 20000 samples 3 s apart span many files while the export runs.
    ASSERT_EQ(chronodbCreatex(p.c_str(), 8, 1, CHRONODB_TYPE_DOUBLE, t0, CHRONODB_UNIT_HOUR, 1, 0), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child appends samples whose value equals their second, so a torn or misplaced sample
    // would show as a mismatch; it leaves with _exit and a distinct code for each failure step.
    if (pid == 0) {
        int h = chronodbOpenLast(p.c_str());
        if (h < 0)
            _exit(3);
        for (uint32_t i = 1; i <= 20000; ++i) {
            double v = t0 + i * 3;
            if (chronodbStore(h, t0 + i * 3, 0, i, &v, 0, 0) != 0)
                _exit(4);
            // The parent waits on this pipe until 100 samples exist, and the pause every 64
            // samples lets the exports interleave with the appends.
            if (i == 100 && write(ready[1], "x", 1) != 1)
                _exit(5);
            if (i % 64 == 0)
                usleep(100);
        }
        chronodbClose(h);
        _exit(0);
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    int exports = 0, status = 0;
    size_t lastCount = 0;
    for (;;) {
        // The exit status is taken before exporting, so the last export after the child has
        // finished must see all 20000 samples.
        bool done = waitpid(pid, &status, WNOHANG) == pid;
        std::string j = exportRange(p, 1, 0xFFFFFFFFu, 0, 0, 0);
        json_object *a = json_tokener_parse(j.c_str());
        ASSERT_TRUE(a && json_object_is_type(a, json_type_array)) << j.substr(0, 200);
        size_t n = json_object_array_length(a);
        uint32_t prev = 0;
        for (size_t i = 0; i < n; ++i) {
            json_object *o = json_object_array_get_idx(a, i), *s, *v;
            json_object_object_get_ex(o, "sec", &s);
            json_object_object_get_ex(o, "val", &v);
            uint32_t sec = static_cast<uint32_t>(json_object_get_int64(s));
            // Every export must be strictly ascending with val equal to sec, and the count must
            // never shrink between exports.
            ASSERT_GT(sec, prev);
            ASSERT_EQ(json_object_get_double(v), static_cast<double>(sec));
            prev = sec;
        }
        json_object_put(a);
        EXPECT_GE(n, lastCount);
        lastCount = n;
        ++exports;
        if (done)
            break;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(lastCount, 20000u);
    EXPECT_GT(exports, 1);
}

} // namespace
