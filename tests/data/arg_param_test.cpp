/*
 * Tests argParse's switch handling with its error and help exits, and the lookup of name=value
 * items in comma-separated text by paramGetString and paramGetNumber. parse builds an option table
 * over a static Parsed, runs argParse on a mutable argv copy, and collects the words left after
 * the switches. The death tests use EXPECT_PARSE_EXIT, which sends standard output to standard
 * error so the help screen can be matched. It exits 99 if parse returns, so a missed exit is
 * visible.
 */
#include "runtime/tessald.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace {

using ::testing::ExitedWithCode;

// The defaults are the values for switches that were not given; number starts at -1 so a parsed 0
// can be told apart from no -n at all.
struct Parsed {
    int force = 0, verbose = 0, number = -1, level = 0;
    char *path = nullptr;
    std::vector<std::string> rest;
};

/* Runs argParse on a copy of words (program name first). */
Parsed parse(std::vector<std::string> words, int minimum = 0)
{
    // Reset on each call so no value carries over from the previous case.
    static Parsed p;
    p = Parsed{};
    // The cases below expect that the first pointer counts repeats of the letter, with a tilde
    // giving -1. The third pointer takes the next word as a number and the fourth takes it as a
    // string; 'l' fills both a count and a number.
    const argOption options[] = {
        {&p.force, 'f', nullptr, nullptr, "run in foreground"},
        {&p.verbose, 'v', nullptr, nullptr, "more verbose"},
        {nullptr, 'p', nullptr, &p.path, "path of the file"},
        {nullptr, 'n', &p.number, nullptr, "a number"},
        {&p.level, 'l', &p.number, nullptr, "counted level with a number"},
        ARG_END,
    };
    const argProgram program = {"tester", "tester [-fvpnl] words"};
    static std::vector<std::string> storage;
    // Kept static because argv points into these strings and p.path is set to one of them, so the
    // returned path stays valid until the next call.
    storage = words;
    std::vector<char *> argv;
    for (auto &w : storage)
        argv.push_back(w.data());
    // Null terminator, so 226 can check that argParse keeps v[argc] null after rewriting argc and
    // v.
    argv.push_back(nullptr);
    int argc = (int)words.size();
    char **v = argv.data();
    // argParse rewrites argc and v through the pointers, so that v[1] to v[argc - 1] are the words
    // left after the switches.
    argParse(&argc, &v, options, &program, minimum);
    for (int i = 1; i < argc; i++)
        p.rest.push_back(v[i]);
    EXPECT_EQ(v[argc], nullptr);
    return p;
}

// The cases expect switches to stop at the first plain word ("rest -f" keeps "-f" as a word). A
// switch that takes an argument uses the next word even when it starts with '-', and drops the
// rest of its own cluster ("-pv file" leaves verbose 0). Numbers are decimal or 0x hex ("010" is
// 10, "junk" is 0). A lone "-" is skipped.
TEST(Arg, Switches)
{
    struct Case {
        std::vector<std::string> words;
        int force, verbose, number, level;
        const char *path;
        std::vector<std::string> rest;
    } cases[] = {
        {{"t"}, 0, 0, -1, 0, nullptr, {}},
        {{"t", "-fv"}, 1, 1, -1, 0, nullptr, {}},
        {{"t", "-vvv", "-f", "x"}, 1, 3, -1, 0, nullptr, {"x"}},
        {{"t", "-~v"}, 0, -1, -1, 0, nullptr, {}},
        {{"t", "-v~vv", "-~f"}, -1, 1, -1, 0, nullptr, {}},
        {{"t", "-p", "file", "rest", "-f"}, 0, 0, -1, 0, "file", {"rest", "-f"}},
        {{"t", "-pv", "file"}, 0, 0, -1, 0, "file", {}},
        {{"t", "-vp", "-f"}, 0, 1, -1, 0, "-f", {}},
        {{"t", "-n", "0x1F"}, 0, 0, 31, 0, nullptr, {}},
        {{"t", "-n", "010"}, 0, 0, 10, 0, nullptr, {}},
        {{"t", "-n", "junk"}, 0, 0, 0, 0, nullptr, {}},
        {{"t", "-~l", "7", "a", "b"}, 0, 0, 7, -1, nullptr, {"a", "b"}},
        {{"t", "-", "-f", "a"}, 1, 0, -1, 0, nullptr, {"a"}},
    };
    for (auto &c : cases) {
        std::string label;
        for (auto &w : c.words)
            label += w + " ";
        Parsed p = parse(c.words);
        EXPECT_EQ(p.force, c.force) << label;
        EXPECT_EQ(p.verbose, c.verbose) << label;
        EXPECT_EQ(p.number, c.number) << label;
        EXPECT_EQ(p.level, c.level) << label;
        EXPECT_STREQ(p.path, c.path) << label;
        EXPECT_EQ(p.rest, c.rest) << label;
        // help and wrong_param are globals that argParse sets; both must stay 0 for every valid
        // input.
        EXPECT_EQ(help, 0) << label;
        EXPECT_EQ(wrong_param, 0) << label;
    }
    // One word left with one required, so argParse returns instead of showing help.
    EXPECT_EQ(parse({"t", "a"}, 1).rest, std::vector<std::string>{"a"});
}

/* Runs parse in a death test with standard output on standard error. */
#define EXPECT_PARSE_EXIT(words, minimum, code, regex)                                                    \
    EXPECT_EXIT(                                                                                        \
        {                                                                                               \
            dup2(2, 1);                                                                                 \
            parse(words, minimum);                                                                      \
            fprintf(stderr, "returned\n");                                                              \
            exit(99);                                                                                   \
        },                                                                                              \
        ExitedWithCode(code), regex)

using W = std::vector<std::string>;

TEST(ArgDeath, ErrorsAndHelp)
{
    // Unknown letters exit 1; "-vn" fails on n because n is last in its cluster and no word
    // follows it.
    EXPECT_PARSE_EXIT((W{"t", "-fx"}), 0, 1, "^Unknown option 'x', use -\\? for help\n$");
    EXPECT_PARSE_EXIT((W{"t", "-p"}), 0, 1, "^Switch 'p' needs an argument\n$");
    EXPECT_PARSE_EXIT((W{"t", "-vn"}), 0, 1, "^Switch 'n' needs an argument\n$");
    // The help screen lists each option's letter and text in table order, after the banner and
    // usage line.
    const char *screen = "^\n\t[^\n]*tessald[^\n]*\n\n"
                         "\t\\*\\* Application Name : tester\n"
                         "\t\\*\\* Version : [0-9][^\n]*\n"
                         "\t\\*\\* Build time : [^\n]+\n"
                         "\t\\*\\* git tag : [^\n]+\n\n"
                         "Usage:\n\ttester \\[-fvpnl\\] words\n\n"
                         "Where:\n"
                         "\tf - run in foreground\n"
                         "\tv - more verbose\n"
                         "\tp - path of the file\n"
                         "\tn - a number\n"
                         "\tl - counted level with a number\n"
                         "\nA tilde \\(~\\) before an argument negates it\n$";
    EXPECT_PARSE_EXIT((W{"t", "-?"}), 0, 0, screen);
    // A '?' inside a cluster shows help and exits 0 even when words follow.
    EXPECT_PARSE_EXIT((W{"t", "-f?", "a"}), 0, 0, screen);
    EXPECT_PARSE_EXIT((W{"t"}), 1, 0, screen);            /* no words, one required */
    EXPECT_PARSE_EXIT((W{"t", "-f"}), 1, 0, screen);      /* switches only, one required */
    EXPECT_PARSE_EXIT((W{"t", "-f", "a"}), 2, 0, screen); /* too few words left */
}

// The cases expect the name to match any key it is a prefix of, with the first such item winning,
// so " k" finds " k2=2". The result is 0 when nothing is found and -1 only when a matching item
// has no '='. An empty value reads as "", and the value is cut to size - 1 characters.
TEST(Param, GetString)
{
    struct Case {
        const char *text, *name;
        int size, result;
        const char *value;
    } cases[] = {
        {"index=3,count=7", "index", 32, 0, "3"},
        {"index=3,count=7", "count", 32, 0, "7"},
        {"index=3,count=7", "coun", 32, 0, "7"},    /* prefix */
        {"index=3,count=7", "size", 32, 0, ""},     /* absent */
        {"free=1,freeops=2", "free", 32, 0, "1"},   /* first match wins */
        {"free=1,freeops=2", "freeops", 32, 0, "2"},
        {"a,b=1", "a", 32, -1, ""},                 /* matching item without "=" */
        {"a,b=1", "b", 32, 0, "1"},
        {"a=,b=1", "a", 32, 0, ""},                 /* empty value: not found */
        {"a=x=y,b=1", "a", 32, 0, "x=y"},
        {"name=abcdefgh", "name", 5, 0, "abcd"},    /* cut to size - 1 */
        {"name=abcd", "name", 5, 0, "abcd"},
        {"k=v", "k", 1, 0, ""},
        {"", "k", 32, 0, ""},
        {nullptr, "k", 32, 0, ""},
        {"k", "k", 32, 0, ""},                      /* no "=" anywhere: not found */
        {"x=1,", "y", 32, 0, ""},
        {" k=1, k2=2", " k2", 32, 0, "2"},          /* nothing trimmed */
        {" k2=2, k=1", " k", 32, 0, "2"},           /* a longer key matches a shorter name */
        {"k=1,,j=2", "j", 32, 0, "2"},
    };
    for (auto &c : cases) {
        char buf[64];
        // Filled with 'Z' so 340 catches any write at index size, the first byte beyond the
        // allowed space.
        memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(paramGetString(c.text, c.name, buf, c.size), c.result) << (c.text ? c.text : "null") << " " << c.name;
        EXPECT_STREQ(buf, c.value) << (c.text ? c.text : "null") << " " << c.name;
        EXPECT_EQ(buf[c.size], 'Z') << "wrote past the destination";
    }
    // A size of 0 writes nothing, not even a terminator.
    char untouched = 'Z';
    EXPECT_EQ(paramGetString("k=1", "k", &untouched, 0), 0);
    EXPECT_EQ(untouched, 'Z');
}

// The cases expect leading decimal digits only ("42abc" gives 42, "0x10" gives 0), with overflow
// clamped to 2147483647. An absent name or an item without '=' gives 0, and the call returns 0
// every time.
TEST(Param, GetNumber)
{
    struct Case {
        const char *text, *name;
        int value;
    } cases[] = {
        {"index=3,count=7", "index", 3}, {"index=3,count=7", "count", 7}, {"index=3,count=7", "size", 0},
        {"v=-12", "v", -12},             {"v=abc", "v", 0},               {"v=0x10", "v", 0},
        {"v=42abc", "v", 42},            {"v=99999999999", "v", 2147483647}, {"a,v=1", "a", 0},
    };
    for (auto &c : cases) {
        // Starts at -777 so each case proves that out is written, even when the name is absent.
        int out = -777;
        EXPECT_EQ(paramGetNumber(c.text, c.name, &out), 0);
        EXPECT_EQ(out, c.value) << c.text << " " << c.name;
    }
}

} // namespace
