/*
 * Tests the open-addressed name hash and the case-insensitive name/value array, both kept in
 * memory handles. home and collision recompute the hash's home slot and look for colliding names,
 * so the tests can predict the slot hashAdd chooses and check probe paths, references and per-slot
 * pass counts through hashHeader. Other tests cover the prime table behind table sizes and the
 * warnings printed to standard error as tables fill. Death tests cover the assertion exits for
 * full tables and for handles of the wrong kind.
 */
#include "runtime/tessald.h"
#include "tests/common/testutil.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using ::testing::ExitedWithCode;

class Data : public ::testing::Test {
protected:
    // Runs once per suite, before any handle is allocated.
    static void SetUpTestSuite()
    {
        gwsetdefaultlog(stderr);
        memInit();
    }
};
using DataDeath = Data;

/* Home slot as the hash defines it for 7-bit names. */
int home(const std::string &name, int n)
{
    int h = 0;
    for (unsigned char c : name)
        h = (h * 256 + c) % n;
    return h;
}

/* Two distinct names with the same home slot (the first given). */
std::pair<std::string, std::string> collision(int n, int wantHome = -1)
{
    std::vector<std::string> byHome(n);
    // Tries k0, k1, … and remembers the first name for each home; the second name to reach a home
    // is returned with it. With wantHome set, only names on that home are kept.
    for (int i = 0;; i++) {
        std::string s = "k" + std::to_string(i);
        int h = home(s, n);
        if (wantHome >= 0 && h != wantHome)
            continue;
        if (!byHome[h].empty())
            return {byHome[h], s};
        byHome[h] = s;
    }
}

std::string stderrOf(const std::function<void()> &f)
{
    ::testing::internal::CaptureStderr();
    f();
    return ::testing::internal::GetCapturedStderr();
}

TEST_F(Data, RoundUpToPrime)
{
    // Any value up to 1237, negative ones included, gives 1237; above that the result is the
    // smallest table prime not below n. 1238 jumps to 28001, and anything past 100049 asserts
    // (669).
    const std::pair<int, int> cases[] = {{-5, 1237},     {1, 1237},       {1237, 1237},     {1238, 28001},
                                         {28001, 28001}, {65536, 70001},  {90012, 100049}, {100049, 100049}};
    for (auto [n, p] : cases)
        EXPECT_EQ(roundUpToPrime(n), p) << n;
    EXPECT_EQ(primes[0], 1237);
    EXPECT_EQ(primes[HASH_PRIME_COUNT - 1], 100049);
}

TEST_F(Data, HashLayout)
{
    int h = hashAlloc(1237);
    // 16 bytes per slot plus a 28-byte header: 16 * 1237 + 28 = 19820.
    EXPECT_EQ(memGetSize(h), 16 * 1237 + 28);
    auto *hdr = static_cast<hashHeader *>(memGetData(h));
    EXPECT_EQ(memcmp(hdr, "hsah", 4), 0);
    EXPECT_EQ(hdr->slots, 1237);
    int s = hashAdd(h, "abc");
    EXPECT_EQ(s, home("abc", 1237));
    EXPECT_EQ(hdr->count, 1);
    // A new slot has one reference, and one pass for the single probe path that reaches it, which
    // is its own.
    EXPECT_EQ(hdr->slot[s].references, 1);
    EXPECT_EQ(hdr->slot[s].passes, 1);
    EXPECT_EQ(hdr->slot[s].home, s);
    EXPECT_STREQ(stringText(hdr->slot[s].name), "abc");
    hashFree(h);
}

TEST_F(Data, HashReferencesAndLookups)
{
    int before = memFreeHandleCount();
    int h = hashAlloc(1237);
    int a = hashAdd(h, "alpha");
    // Adding a stored name returns its slot and adds a reference, which is why the name survives
    // the first hashRemove and goes only with the second.
    EXPECT_EQ(hashAdd(h, "alpha"), a);
    EXPECT_EQ(hashCount(h), 1);
    EXPECT_EQ(hashCheck(h, "Alpha"), -1); /* case-sensitive */
    EXPECT_EQ(hashCheck(h, ""), -1);
    hashRemove(h, a);
    EXPECT_EQ(hashCheck(h, "alpha"), a);
    EXPECT_STREQ(hashGet(h, a), "alpha");
    hashRemove(h, a);
    EXPECT_EQ(hashCheck(h, "alpha"), -1);
    EXPECT_EQ(hashGet(h, a), nullptr);
    EXPECT_EQ(hashCount(h), 0);
    // Removing from an empty slot or an index outside 0..1236 is ignored.
    hashRemove(h, a);     /* empty slot: nothing */
    hashRemove(h, -1);    /* out of range: nothing */
    hashRemove(h, 1237);
    EXPECT_EQ(hashGet(h, -1), nullptr);
    EXPECT_EQ(hashGet(h, 1237), nullptr);
    EXPECT_EQ(hashAdd(h, ""), 0); /* the empty name lives at home 0 */
    EXPECT_STREQ(hashGet(h, 0), "");
    for (int i = 0; i < 50; i++)
        hashAdd(h, ("n" + std::to_string(i)).c_str());
    hashFree(h);
    EXPECT_EQ(memFreeHandleCount(), before); /* names freed with the hash */
}

TEST_F(Data, HashCollisionsKeepProbePaths)
{
    for (int wantHome : {-1, 1236}) { /* any home, and the last slot (wraps to 0) */
        auto [a, b] = collision(1237, wantHome);
        int h = hashAlloc(1237);
        int sa = hashAdd(h, a.c_str());
        int sb = hashAdd(h, b.c_str());
        EXPECT_EQ(sa, home(a, 1237));
        // Linear probing puts the second name in the next slot; a home of 1236 wraps to 0.
        EXPECT_EQ(sb, (sa + 1) % 1237);
        hashRemove(h, sa);
        EXPECT_EQ(hashCheck(h, a.c_str()), -1);
        // a's home slot is empty now, but b's probe path still runs through it, so hashCheck keeps
        // probing past it instead of stopping.
        EXPECT_EQ(hashCheck(h, b.c_str()), sb); /* passes on the home slot still 1 */
        EXPECT_EQ(hashAdd(h, a.c_str()), sa);   /* first empty slot from home */
        EXPECT_EQ(hashCheck(h, b.c_str()), sb); /* slots never move */
        hashRemove(h, sb);
        hashRemove(h, sa);
        auto *hdr = static_cast<hashHeader *>(memGetData(h));
        // Once both names are gone, every pass count has gone back to 0.
        for (int i = 0; i < 1237; i++)
            ASSERT_EQ(hdr->slot[i].passes, 0) << i;
        hashFree(h);
    }
}

TEST_F(Data, HashNamesWithHighBytes)
{
    std::vector<std::string> names = {"\xff", "\x80", "\xff\xff\xff\xff\xff\xff\xff\xff", "caf\xc3\xa9",
                                      "\xc3\xa9t\xc3\xa9", std::string(300, '\xfe')};
    for (int i = 1; i < 256; i++)
        names.push_back(std::string("x") + char(i) + char(256 - i) + char(0x80 | i));
    for (int n : {1237, 28001, 100049}) {
        int h = hashAlloc(n);
        std::set<int> slots;
        for (auto &s : names) {
            int slot = hashAdd(h, s.c_str());
            ASSERT_GE(slot, 0);
            ASSERT_LT(slot, n);
            slots.insert(slot);
        }
        EXPECT_EQ(slots.size(), names.size());
        EXPECT_EQ(hashCount(h), (int)names.size());
        for (auto &s : names) {
            int slot = hashCheck(h, s.c_str());
            ASSERT_GE(slot, 0);
            EXPECT_EQ(hashGet(h, slot), s);
        }
        hashFree(h);
    }
}

TEST_F(Data, HashWarnsAtThreeEighths)
{
    int h = hashAlloc(1237);
    // 464 distinct names go in quietly; only the add that takes the count to 465 warns, and
    // neither a stored name nor the next new name does.
    for (int i = 0; i < 464; i++)
        hashAdd(h, ("name" + std::to_string(i)).c_str());
    EXPECT_EQ(stderrOf([&] { hashAdd(h, "name0"); }), ""); /* existing name: no warning */
    std::string err = stderrOf([&] { hashAdd(h, "name464"); });
    EXPECT_NE(err.find("hashAdd: WARNING while adding name464 - hash is growing too large, crash may occur"),
              std::string::npos)
        << err;
    EXPECT_EQ(stderrOf([&] { hashAdd(h, "name465"); }), "");
    hashFree(h);
}

TEST_F(DataDeath, HashFatalPaths)
{
    tt::TempRoot root;
    EXPECT_EXIT(roundUpToPrime(100050), ExitedWithCode(1), "Assertion failed file hash line");
    // A 1237-slot table holds 618 names, half its size rounded down. Re-adding a stored name still
    // works then, but a new name prints "Hash table full" and asserts.
    EXPECT_EXIT(
        {
            int h = hashAlloc(1237);
            for (int i = 0; i < 618; i++)
                hashAdd(h, ("name" + std::to_string(i)).c_str());
            hashAdd(h, "name0");
            fprintf(stderr, "618 stored\n");
            hashAdd(h, "last");
        },
        ExitedWithCode(1), "618 stored\n.*Hash table full adding 'last' count/elem=618/1237.*Assertion failed file hash");
    // The hash functions check the handle's kind, so plain memory, an array or a size of 0 each
    // end in an assertion.
    EXPECT_EXIT(hashCheck(memAlloc(64), "x"), ExitedWithCode(1), "Assertion failed file hash");
    EXPECT_EXIT(hashAdd(arrayAlloc(), "x"), ExitedWithCode(1), "Assertion failed file hash");
    EXPECT_EXIT(hashAlloc(0), ExitedWithCode(1), "Assertion failed file hash");
}

TEST_F(Data, ArrayPutGetIgnoringCase)
{
    int before = memFreeHandleCount();
    int a = arrayAlloc();
    // The 8008-byte size alone does not make an array; memAlloc(8008) is rejected at 777.
    EXPECT_EQ(memGetSize(a), 8008);
    EXPECT_EQ(arrayCount(a), 0);
    // The return is the value's length plus one ("one" gives 4, "" gives 1). "Name" matches "name"
    // regardless of case, so it replaces the value but keeps the spelling first stored.
    EXPECT_EQ(arrayPut(a, "name", "one"), 4);
    EXPECT_EQ(arrayPut(a, "Name", "three"), 6);
    EXPECT_EQ(arrayPut(a, "other", ""), 1);
    EXPECT_EQ(arrayCount(a), 2);
    EXPECT_STREQ(arrayGet(a, "NAME"), "three");
    EXPECT_STREQ(arrayGet(a, "other"), "");
    // Only whole names match, unlike the prefix rule of paramGetString.
    EXPECT_EQ(arrayGet(a, "nam"), nullptr);
    EXPECT_STREQ(arrayIndexName(a, 0), "name"); /* keeps the name first stored */
    EXPECT_STREQ(arrayIndexName(a, 1), "other");
    EXPECT_EQ(arrayIndexName(a, 2), nullptr);
    EXPECT_EQ(arrayIndexName(a, -1), nullptr);
    arrayFree(a);
    EXPECT_EQ(memFreeHandleCount(), before);
}

TEST_F(Data, ArrayCSVAndCopy)
{
    int a = arrayAlloc(), b = arrayAlloc(), s = stringDup("junk");
    // An empty array writes "" and returns 0. Otherwise the return is the text length plus one:
    // "a=1" gives 4 and "a=1,b=2" gives 8.
    EXPECT_EQ(arrayCSV(a, s), 0);
    EXPECT_STREQ(stringText(s), "");
    arrayPut(a, "a", "1");
    EXPECT_EQ(arrayCSV(a, s), 4);
    EXPECT_STREQ(stringText(s), "a=1");
    arrayPut(a, "b", "2");
    EXPECT_EQ(arrayCSV(a, s), 8);
    EXPECT_STREQ(stringText(s), "a=1,b=2");

    arrayPut(b, "x", "9");
    arrayPut(b, "y", "8");
    arrayPut(b, "z", "7");
    // Copies a into b, dropping b's own entries (x goes), and returns the number copied; copying b
    // onto itself keeps its two entries.
    EXPECT_EQ(arrayCopy(b, a), 2);
    arrayPut(a, "a", "changed"); /* the copy is independent */
    arrayCSV(b, s);
    EXPECT_STREQ(stringText(s), "a=1,b=2");
    EXPECT_EQ(arrayGet(b, "x"), nullptr);
    EXPECT_EQ(arrayCopy(b, b), 2);
    EXPECT_STREQ(arrayGet(b, "B"), "2");

    std::string longText(16384, 'q');
    arrayPut(a, longText.c_str(), longText.c_str());
    // Names and values of 16384 characters are warned about but still copied whole, so the count
    // is 3.
    std::string err = stderrOf([&] { EXPECT_EQ(arrayCopy(b, a), 3); });
    EXPECT_NE(err.find("arrayCopy: WARNING - Array index too long (length: 16384, index: qqq"), std::string::npos);
    EXPECT_NE(err.find("arrayCopy: WARNING - Array value too long (length: 16384, value: qqq"), std::string::npos);
    EXPECT_EQ(arrayGet(b, longText.c_str()), longText);
    arrayFree(a);
    arrayFree(b);
    stringFree(s);
}

TEST_F(Data, ArrayWarnsAt751)
{
    int a = arrayAlloc();
    // 750 names go in quietly, and "N0" replaces n0 without a warning. The 751st name warns but is
    // still stored.
    for (int i = 0; i < 750; i++)
        arrayPut(a, ("n" + std::to_string(i)).c_str(), "v");
    EXPECT_EQ(stderrOf([&] { arrayPut(a, "N0", "w"); }), "");
    std::string err = stderrOf([&] { arrayPut(a, "n750", "v750"); });
    EXPECT_NE(err.find("arrayPut: WARNING while adding n750=>v750 - array is growing too large, crash may occur"),
              std::string::npos)
        << err;
    EXPECT_EQ(arrayCount(a), 751);
    EXPECT_STREQ(arrayGet(a, "N750"), "v750");
    arrayFree(a);
}

TEST_F(DataDeath, ArrayFatalPaths)
{
    tt::TempRoot root;
    // The array holds 1000 names; replacing one still works, but the 1001st asserts.
    EXPECT_EXIT(
        {
            int a = arrayAlloc();
            for (int i = 0; i < 1000; i++)
                arrayPut(a, ("n" + std::to_string(i)).c_str(), "v");
            arrayPut(a, "N999", "again");
            fprintf(stderr, "1000 stored\n");
            arrayPut(a, "n1000", "v");
        },
        ExitedWithCode(1), "1000 stored\n.*Assertion failed file array");
    EXPECT_EXIT(
        {
            int a = arrayAlloc();
            static_cast<arrayHeader *>(memGetData(a))->count = 1001;
            dup2(2, 1); /* memory statistics go to standard output */
            arrayGet(a, "x");
        },
        ExitedWithCode(1), "Assertion failed file array");
    // Each array function asserts when handed a hash, plain memory of the same size, or plain
    // memory as the source of a copy.
    EXPECT_EXIT(arrayGet(hashAlloc(1237), "x"), ExitedWithCode(1), "Assertion failed file array");
    EXPECT_EXIT(arrayPut(memAlloc(8008), "x", "y"), ExitedWithCode(1), "Assertion failed file array");
    EXPECT_EXIT(arrayCopy(arrayAlloc(), memAlloc(8008)), ExitedWithCode(1), "Assertion failed file array");
}

} // namespace
