/*
 * Checks the handle allocator: handle range, size classes, fill patterns, resizing, the statistics
 * walks and the fatal checks. Size classes are read back through the per-class statistics walk,
 * where a change in allocops shows which class served a request. reply keeps one long-lived string
 * so those walks don't alter the counters they read.
 */
#include "runtime/tessald.h"
#include "tests/common/testutil.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string.h>

namespace {

class Mem : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        gwsetdefaultlog(stderr);
        memInit();
    }
};

/* One reply string for every query, so walks don't disturb the counters. */
std::string reply(int (*query)(int, int), int index, int *next = nullptr)
{
    // Allocated on the first call and never freed, so later walks make no allocation of their own.
    static int r = stringAlloc(256);
    int n = query(index, r);
    if (next)
        *next = n;
    return stringText(r);
}

int field(const std::string &rec, const std::string &key)
{
    std::smatch m;
    std::regex re("(^|,)" + key + "=(-?[0-9]+)");
    // A key absent from the record gives -1.
    return std::regex_search(rec, m, re) ? std::stoi(m[2]) : -1;
}

/* allocops per block size, from the per-class walk */
std::map<int, int> allocops()
{
    std::map<int, int> ops;
    int index = 0;
    do {
        std::string rec = reply(memStatsBlockQuery, index, &index);
        ops[field(rec, "size")] = field(rec, "allocops");
    } while (index);
    return ops;
}

int blockSizeFor(int request)
{
    auto before = allocops();
    int h = memAlloc(request);
    auto after = allocops();
    memFree(h);
    for (auto &kv : after)
        if (kv.second != before[kv.first])
            return kv.first;
    return -1;
}

TEST_F(Mem, HandlesAreOffsetFromTheBase)
{
    int h = memAlloc(10);
    EXPECT_GE(h, MEM_HANDLE_BASE);
    EXPECT_LT(h, MEM_HANDLE_BASE + MEM_HANDLE_COUNT);
    EXPECT_TRUE(memIsValid(h));
    EXPECT_FALSE(memIsValid(0));
    EXPECT_FALSE(memIsValid(-5));
    EXPECT_FALSE(memIsValid(MEM_HANDLE_BASE + MEM_HANDLE_COUNT));
    EXPECT_EQ(memGetHandle(memGetData(h)), h);
    EXPECT_EQ(memGetSize(h), 10);
    EXPECT_TRUE(memVerifyPtr(memGetData(h)));
    int local;
    EXPECT_FALSE(memVerifyPtr(&local));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(memGetData(h)) % 16, 0u);
    int free = memFreeHandleCount();
    memFree(h);
    EXPECT_FALSE(memIsValid(h));
    EXPECT_EQ(memFreeHandleCount(), free + 1);
    EXPECT_EQ(memTotalHandleCount(), MEM_HANDLE_COUNT);
}

TEST_F(Mem, SizeClassBoundaries)
{
    // Each block keeps 48 bytes for itself: 256 holds up to 208 requested bytes and 512 up to 464,
    // so one byte more moves to the next class. 65536 + 48 needs a 131072 block, and 4194256 is
    // the largest request that fits in 4194304.
    const std::pair<int, int> cases[] = {{0, 256},        {208, 256},         {209, 512},
                                         {464, 512},      {465, 1024},        {65536, 131072},
                                         {4194256, 4194304}};
    for (auto &c : cases)
        EXPECT_EQ(blockSizeFor(c.first), c.second) << "request " << c.first;
}

TEST_F(Mem, ZeroFilledAndFilledWithFFAfterFree)
{
    int h = memAlloc(1000);
    unsigned char *p = static_cast<unsigned char *>(memGetData(h));
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(p[i], 0);
    memset(p, 7, 1000);
    memFree(h);
    // The freed block is overwritten with 0xFF, read here through the stale pointer.
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(p[i], 0xFF);
}

TEST_F(Mem, ResizeKeepsOrClears)
{
    int h = memAlloc(100);
    memset(memGetData(h), 'a', 100);
    void *before = memGetData(h);
    // Shrinking with 1 as the second argument stays in place and leaves the bytes past the new
    // size untouched.
    memResize(h, 1, 50);
    EXPECT_EQ(memGetData(h), before);
    EXPECT_EQ(memGetSize(h), 50);
    EXPECT_EQ(static_cast<char *>(memGetData(h))[99], 'a');

    memResize(h, 1, 5000); /* moves; keeps the 50 requested bytes */
    const char *p = static_cast<char *>(memGetData(h));
    EXPECT_EQ(memGetSize(h), 5000);
    for (int i = 0; i < 50; i++)
        ASSERT_EQ(p[i], 'a');
    for (int i = 50; i < 5000; i++)
        ASSERT_EQ(p[i], 0);

    // With 0 as the second argument the moved block is all zeros.
    memResize(h, 0, 100000);
    p = static_cast<char *>(memGetData(h));
    for (int i = 0; i < 100000; i++)
        ASSERT_EQ(p[i], 0);
    memFree(h);
}

TEST_F(Mem, DupCopiesRequestedSize)
{
    int h = memAlloc(33);
    memcpy(memGetData(h), "0123456789abcdef0123456789abcdef!", 33);
    int d = memDup(h);
    EXPECT_NE(d, h);
    // The copy takes the 33 requested bytes, not the block's capacity.
    EXPECT_EQ(memGetSize(d), 33);
    EXPECT_EQ(memcmp(memGetData(d), memGetData(h), 33), 0);
    memFree(h);
    memFree(d);
}

TEST_F(Mem, BlockWalkCoversFifteenClasses)
{
    std::vector<int> sizes;
    int index = 0, records = 0;
    std::string rec;
    do {
        rec = reply(memStatsBlockQuery, index, &index);
        sizes.push_back(field(rec, "size"));
        records++;
        if (records == 1) {
            EXPECT_EQ(field(rec, "index"), 9);
        }
    } while (index && records < 20);
    // Fifteen classes doubling from 256 end at 256 × 2^14 = 4194304; the first record carries
    // index 9 and the last index 0.
    EXPECT_EQ(records, 15);
    EXPECT_EQ(sizes.front(), 256);
    EXPECT_EQ(sizes.back(), 4194304);
    EXPECT_EQ(field(rec, "index"), 0);
    EXPECT_TRUE(std::regex_match(rec, std::regex("index=0,size=4194304,count=-?[0-9]+,free=-?[0-9]+,allocops=[0-9]+,"
                                                 "freeops=[0-9]+,peak=[0-9]+,delta=-?[0-9]+")))
        << rec;
}

TEST_F(Mem, SiteWalkGroupsBySiteAndClass)
{
    std::vector<int> hs;
    for (int size : {10, 20, 300, 400, 5000}) /* one site, three classes */
        hs.push_back(memAllocActual(size, 4242, "sitewalk_test.cpp"));
    int index = 0;
    std::map<int, int> counts; /* block size -> count */
    for (int guard = 0; guard < 100000; guard++) {
        std::string rec = reply(memStatsHandleQuery, index);
        // A record with no index field ends the walk and carries the handle totals instead.
        if (field(rec, "index") < 0) {
            /* end of the walk */
            EXPECT_TRUE(std::regex_match(rec, std::regex("totalh=262144,freeh=[0-9]+"))) << rec;
            break;
        }
        index = field(rec, "index");
        // Only the first 15 characters of the module name are kept, so sitewalk_test.cpp appears
        // as sitewalk_test.c.
        if (rec.find("module=sitewalk_test.c,line=4242,") != std::string::npos)
            counts[field(rec, "size")] = field(rec, "count");
    }
    // 10 and 20 fall in 256, 300 and 400 in 512, and 5000 plus 48 bytes needs 8192.
    EXPECT_EQ(counts, (std::map<int, int>{{256, 2}, {512, 2}, {8192, 1}}));
    for (int h : hs)
        memFree(h);
}

TEST_F(Mem, TotalsRecord)
{
    std::string rec = reply(memStatsQuery, 1);
    EXPECT_TRUE(std::regex_match(
        rec, std::regex("index=1,alloch=262144,freeh=[0-9]+,allocb=[0-9]+,freeb=[0-9]+,allocm=[0-9]+,freem=[0-9]+")))
        << rec;
}

using MemDeath = Mem;

TEST_F(MemDeath, FatalPaths)
{
    tt::TempRoot root;
    // 4194257 plus 48 is 4194305, one byte over the largest block.
    EXPECT_EXIT(memAlloc(4194257), ::testing::ExitedWithCode(1),
                "request to allocate 4194305 but max block size is 4194304");
    EXPECT_EXIT(
        {
            int h = memAlloc(8);
            memFree(h);
            memFreeActual(h, 77, "twice.cpp");
        },
        ::testing::ExitedWithCode(1), "invalid free handle [0-9]+ by twice.cpp:77");
    // Writing the byte just past 208 requested bytes in a 256 block hits the rear guard, which is
    // found on free.
    EXPECT_EXIT(
        {
            int h = memAlloc(208); /* capacity 208: the next byte is the rear guard */
            static_cast<char *>(memGetData(h))[208] = 0;
            memFree(h);
        },
        ::testing::ExitedWithCode(1), "Assertion failed file mem line");
    EXPECT_EXIT(
        {
            int h = memAlloc(16);
            static_cast<char *>(memGetData(h))[-1] = 0; /* front guard */
            memResize(h, 1, 1000);
        },
        ::testing::ExitedWithCode(1), "Assertion failed file mem line");
    EXPECT_EXIT(memGetData(12345), ::testing::ExitedWithCode(1), "Assertion failed file mem line");
    // The children's fatal exits leave a backtrace file in the temporary root.
    EXPECT_TRUE(tt::fileExists(root.at("/var/run/tessald/backtrace")));
}

} // namespace
