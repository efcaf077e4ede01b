/*
 * Tests the config file reader: which lines become key/value pairs, lookup with a default, the
 * cursor shared by configValueR across repeated keys, rereading, closing, switching files,
 * splitting of long lines and the return of memory handles. Each test writes tessald.conf under a
 * fresh temporary root and calls configReadFile before any lookup. SetUp restores the default path
 * and TearDown closes the file, so no entries carry into the next test.
 */
#include "runtime/tessald.h"
#include "tests/common/testutil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class Config : public ::testing::Test {
protected:
    void SetUp() override
    {
        gwsetdefaultlog(stderr);
        configSetFile(""); /* back to the default path under the temporary root */
    }
    void TearDown() override { configCloseFile(); }
    tt::TempRoot root;
};

// Calls configValueR until it returns null. The cursor then starts over, so a second call gives
// the same list.
std::vector<std::string> allValues(const char *key)
{
    std::vector<std::string> v;
    while (const char *s = configValueR(key))
        v.push_back(s);
    return v;
}

TEST_F(Config, LinesAndKeys)
{
    root.writeConfig("# comment\n"
                     "#scriptDir=/tmp\n"
                     " #x=1\n"
                     "\n"
                     "key=\n"
                     "=value\n"
                     "noequals\n"
                     "eq==v\n"
                     "spaced = v \n"
                     "plugin=first\n"
                     "other=o\n"
                     "plugin=second\n"
                     "url=http://h/?a=b\n"
                     "last=no newline");
    configReadFile();
    // The key is everything before the first '=' and the value is everything after it, with no
    // trimming ("eq==v" gives "=v"). Empty keys and empty values count as absent, a leading '#'
    // marks a comment but " #x" is a key, and keys are case-sensitive.
    struct {
        const char *key;
        const char *want; /* nullptr: the default */
    } cases[] = {
        {"scriptDir", nullptr}, {"#scriptDir", nullptr}, {" #x", "1"},         {"key", nullptr},
        {"", nullptr},          {"noequals", nullptr},   {"eq", "=v"},         {"spaced ", " v "},
        {"spaced", nullptr},    {"plugin", "first"},     {"url", "http://h/?a=b"}, {"last", "no newline"},
        {"Plugin", nullptr},
    };
    for (auto &c : cases)
        EXPECT_STREQ(configValue(c.key, "DEF"), c.want ? c.want : "DEF") << c.key;
}

TEST_F(Config, RepeatedKeysWalk)
{
    root.writeConfig("gwmonitor=a\nx=1\ngwmonitor=b\ngwmonitor=c\n");
    configReadFile();
    EXPECT_EQ(allValues("gwmonitor"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(allValues("gwmonitor"), (std::vector<std::string>{"a", "b", "c"})); /* starts over after null */
    EXPECT_STREQ(configValueR("gwmonitor"), "a");
    EXPECT_STREQ(configValueR("x"), "1"); /* one position shared by all keys */
    EXPECT_STREQ(configValueR("gwmonitor"), "b");
    EXPECT_EQ(configValueR("missing"), nullptr);
    EXPECT_STREQ(configValueR("gwmonitor"), "a");
    // configValue ignores the cursor and always returns the first match.
    EXPECT_STREQ(configValue("gwmonitor", "d"), "a");
}

TEST_F(Config, MissingFileRereadAndClose)
{
    EXPECT_STREQ(configValue("k", "before"), "before"); /* never read */
    EXPECT_EQ(configValueR("k"), nullptr);
    ::testing::internal::CaptureStderr();
    configReadFile();
    std::string err = ::testing::internal::GetCapturedStderr();
    // A missing file is reported on standard error and lookups fall back to their defaults.
    EXPECT_NE(err.find("Can't open file " + root.at("/etc/tessald/tessald.conf") +
                       " (No such file or directory), reverting to defaults"),
              std::string::npos)
        << err;
    EXPECT_STREQ(configValue("scriptDir", "/usr/share/tessald/scripts"), "/usr/share/tessald/scripts");

    root.writeConfig("k=1\n");
    configReadFile();
    EXPECT_STREQ(configValue("k", "d"), "1");
    root.writeConfig("k=2\nk=3\n");
    // The second read drops the entries of the first, so k lists only 2 and 3.
    configReadFile(); /* reread replaces, no duplicates */
    EXPECT_EQ(allValues("k"), (std::vector<std::string>{"2", "3"}));
    configCloseFile();
    EXPECT_STREQ(configValue("k", "d"), "d");

    std::string other = root.at("/tmp/other.conf");
    tt::writeFile(other, "k=other\n");
    configSetFile(other.c_str());
    EXPECT_EQ(std::string(configGetFile()), other);
    configReadFile();
    EXPECT_STREQ(configValue("k", "d"), "other");
}

TEST_F(Config, LongLinesAreSplit)
{
    std::string value(5000, 'v');
    root.writeConfig("long=" + value + "\nafter=1\n");
    configReadFile();
    const char *v = configValue("long", "");
    // Each line is cut at 4095 characters, "long=" included, so the value keeps 4090. The
    // following line is still read as its own entry.
    EXPECT_EQ(std::string(v), value.substr(0, 4095 - 5)); /* 4,095 characters per line */
    EXPECT_STREQ(configValue("after", ""), "1");
}

TEST_F(Config, DoesNotLeak)
{
    root.writeConfig("a=1\nb=2\nc=3\n");
    configReadFile();
    configCloseFile();
    // The first read and close happen before the count, so allocations made only once are not
    // counted; two more reads and a close must then give every handle back.
    int before = memFreeHandleCount();
    configReadFile();
    configReadFile();
    configCloseFile();
    EXPECT_EQ(memFreeHandleCount(), before);
}

} // namespace
