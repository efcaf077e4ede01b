/* Store layout and write path: creation sizes, header bytes, ordering,
 * rollover, retention, growth, the table limit, in-place changes and owners. */
#include "cdbtest.h"
#include "runtime/mem.h"

#include <algorithm>
#include <functional>
#include <csignal>
#include <cstring>
#include <pwd.h>
#include <sys/wait.h>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

using namespace cdbt;

namespace {

// Fixture for the store tests: it adds helpers that read the raw header, list the data files of a
// store directory and store one double sample.
class Store : public StoreFixture {
protected:
    // Reads the whole header file, expects exactly 1968 bytes and copies its leading
    // sizeof(chronodbHeader) bytes into hdr_. The returned reference is to that one member, so a
    // second call overwrites what an earlier reference shows.
    const chronodbHeader &header(const std::string &path)
    {
        std::string b = bytes(path + "/.chronodb");
        EXPECT_EQ(b.size(), 1968u);
        // Resizing pads a short file with zero bytes and trims a long one, so the memcpy never
        // reads past the string.
        b.resize(sizeof hdr_);
        memcpy(&hdr_, b.data(), sizeof hdr_);
        return hdr_;
    }
    // Returns the entry names that do not start with a dot. This skips ".", ".." and the .chronodb
    // header, leaving only the data files. A directory that cannot be opened gives an empty set.
    std::set<std::string> dataFiles(const std::string &path)
    {
        std::set<std::string> names;
        DIR *d = opendir(path.c_str());
        // When opendir fails, d is null and the loop runs no iterations.
        while (struct dirent *e = d ? readdir(d) : nullptr)
            if (e->d_name[0] != '.')
                names.insert(e->d_name);
        if (d)
            closedir(d);
        return names;
    }
    // Stores v with latitude and longitude 0. The value is passed by address, as the API takes
    // data as a pointer for every type.
    int storeD(int h, uint32_t sec, uint32_t usec, double v, uint32_t seq = 0)
    {
        return chronodbStore(h, sec, usec, seq, &v, 0.0f, 0.0f);
    }
    // Backing storage for the reference that header() returns.
    chronodbHeader hdr_;
};

TEST_F(Store, SlotSizeAndCapacityFollowDataSizeAndPages)
{
    // The expected per-file counts depend on the page size, so the test stops on any other size.
    ASSERT_EQ(sysconf(_SC_PAGESIZE), 4096);
    // The cases match a slot size that is the smallest power of two holding the data plus the 20
    // bytes before it: 12+20=32 gives 32 and 13+20=33 gives 64. Slots per file are the count
    // rounded up to a power of two and to at least one page: 44640 gives 65536, 3 slots of 256
    // give 4096/256=16, and 1 gives 128. A count of 0 gives 1.
    struct {
        uint32_t dataSize, slotCount, slotSize, perFile;
    } cases[] = {
        {8, 100, 32, 128},       {12, 100, 32, 128},  {13, 100, 64, 128},     {100, 100, 128, 128},
        {8, 1, 32, 128},         {8, 0, 32, 1},       {8, 44640, 32, 65536}, {8, 1024, 32, 1024},
        {200, 3, 256, 16},       {8, 129, 32, 256},
    };
    int i = 0;
    for (const auto &c : cases) {
        std::string p = dir("s" + std::to_string(i++));
        ASSERT_EQ(chronodbCreate(p.c_str(), c.dataSize, c.slotCount, CHRONODB_TYPE_DOUBLE), 0) << c.dataSize;
        const chronodbHeader &h = header(p);
        EXPECT_EQ(h.slotSize, c.slotSize) << c.dataSize << "/" << c.slotCount;
        EXPECT_EQ(h.slotsPerDataFile, c.perFile) << c.dataSize << "/" << c.slotCount;
        // The first data file is allocated at full size up front, e.g. 65536 slots of 32 bytes are
        // 2 MiB.
        EXPECT_EQ(fileSize(p + "/" + h.dataFiles[0].name), static_cast<off_t>(c.perFile) * c.slotSize);
    }
}

TEST_F(Store, HeaderBytesAtTheirOffsets)
{
    std::string p = dir("a/b/c");
    uint32_t start = utc(2016, 3, 15, 10, 20);
    // The store is created in mid-March with one-month periods and at most 5 data files.
    ASSERT_EQ(chronodbCreatex(p.c_str(), 8, 100, CHRONODB_TYPE_DOUBLE, start, CHRONODB_UNIT_MONTH, 1, 5), 0);
    std::string b = bytes(p + "/.chronodb");
    ASSERT_EQ(b.size(), 1968u);
    auto u32 = [&](size_t off) {
        uint32_t v;
        memcpy(&v, b.data() + off, 4);
        return v;
    };
    uint64_t next;
    memcpy(&next, b.data() + 8, 8);
    EXPECT_EQ(std::string(b.data(), 4), std::string("CRN\0", 4));
    EXPECT_EQ(u32(4), 2u);
    // The first period starts at the beginning of the creation month, so the next one starts on
    // April 1 at midnight.
    EXPECT_EQ(next, utc(2016, 4, 1));
    EXPECT_EQ(u32(16), 1u);   // dataFileCount
    EXPECT_EQ(u32(20), 32u);  // slotSize
    EXPECT_EQ(u32(24), 128u); // slotsPerDataFile
    EXPECT_EQ(u32(28), 0u);   // lastSequence
    EXPECT_EQ(u32(32), 2u);   // dataType
    EXPECT_EQ(u32(36), 6u);   // periodUnit
    EXPECT_EQ(u32(40), 1u);   // periodCount
    EXPECT_EQ(u32(44), 5u);   // maxDataFiles
    // The path is NUL-terminated in the 128 bytes from 48 up to the file table at 176.
    EXPECT_STREQ(b.data() + 48, p.c_str());
    // The first table entry starts at 176 with a 16-byte name field. It is followed by a zero
    // count, the period start and a capacity of 128.
    EXPECT_STREQ(b.data() + 176, "2016-03-01-00");
    EXPECT_EQ(u32(176 + 16), 0u);
    EXPECT_EQ(u32(176 + 20), utc(2016, 3, 1));
    EXPECT_EQ(u32(176 + 24), 128u);
    EXPECT_EQ(chronodbExists(p.c_str()), 1);
    EXPECT_EQ(chronodbExists(dir("nothing").c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat((p + "/.chronodb").c_str(), &st), 0);
    // The header and data files are created 0600 and the store directory 0700.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((p + "/2016-03-01-00").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Store, CreationRefusals)
{
    LogCapture log;
    std::string p = dir("x");
    ASSERT_EQ(chronodbCreate(p.c_str(), 8, 100, CHRONODB_TYPE_DOUBLE), 0);
    std::string before = bytes(p + "/.chronodb");
    // A second create on an existing store fails even with other parameters, and the header stays
    // byte for byte the same.
    EXPECT_EQ(chronodbCreate(p.c_str(), 16, 5, CHRONODB_TYPE_TEXT), -1);
    EXPECT_TRUE(log.contains("Refusing to overwrite chronodb header at " + p + "/.chronodb"));
    EXPECT_EQ(bytes(p + "/.chronodb"), before);

    // A 128-character path does not fit the 128-byte path field, which needs room for its
    // terminator.
    std::string longPath = "/" + std::string(127, 'p');
    EXPECT_EQ(chronodbCreate(longPath.c_str(), 8, 1, CHRONODB_TYPE_DOUBLE), -1);
    EXPECT_TRUE(log.contains("Path '" + longPath + "' is too long"));

    // A minute period is refused here, and no store is left behind.
    EXPECT_EQ(chronodbCreatex(dir("m").c_str(), 8, 1, CHRONODB_TYPE_DOUBLE, time(nullptr), CHRONODB_UNIT_MINUTE, 1,
                              0),
              -1);
    EXPECT_EQ(chronodbExists(dir("m").c_str()), 0);
    // Type 3 is refused.
    EXPECT_EQ(chronodbCreate(dir("t").c_str(), 8, 1, 3), -1);
    EXPECT_EQ(chronodbOpenLast(dir("none").c_str()), -1);
    EXPECT_TRUE(log.contains("Can't open header"));

    // A header of the right size without the magic bytes is rejected on open.
    tt::writeFile(dir("bad") + "/.chronodb", std::string(1968, 'x'));
    EXPECT_EQ(chronodbOpenLast(dir("bad").c_str()), -1);
    EXPECT_TRUE(log.contains("Can't find magic field. Is this a chronodb header?"));
}

TEST_F(Store, OwnerSettingGivesOrKeepsOwnership)
{
    LogCapture log;
    // An unknown owner makes creation fail before any header is written.
    chronodbSetOwner("no-such-user-cdb");
    EXPECT_EQ(chronodbCreate(dir("o1").c_str(), 8, 1, CHRONODB_TYPE_DOUBLE), -1);
    EXPECT_TRUE(log.contains("Can't get info of user no-such-user-cdb"));
    EXPECT_EQ(chronodbExists(dir("o1").c_str()), 0);

    struct passwd *me = getpwuid(getuid());
    ASSERT_NE(me, nullptr);
    // The owner is a setting that later creates reuse. The files then belong to the named user's
    // uid.
    chronodbSetOwner(me->pw_name);
    EXPECT_STREQ(chronodbGetOwner(), me->pw_name);
    ASSERT_EQ(chronodbCreate(dir("o2").c_str(), 8, 1, CHRONODB_TYPE_DOUBLE), 0);
    struct stat st;
    ASSERT_EQ(stat((dir("o2") + "/.chronodb").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, me->pw_uid);
    // Resetting the owner to empty leaves later tests unaffected, and creation still succeeds.
    chronodbSetOwner("");
    EXPECT_EQ(chronodbCreate(dir("o3").c_str(), 8, 1, CHRONODB_TYPE_DOUBLE), 0);
}

TEST_F(Store, TimestampsMustStrictlyIncrease)
{
    LogCapture log;
    std::string p = dir("order");
    uint32_t t0 = utc(2016, 3, 1, 12);
    ASSERT_EQ(chronodbCreatex(p.c_str(), 8, 100, CHRONODB_TYPE_DOUBLE, t0, CHRONODB_UNIT_MONTH, 1, 0), 0);
    int h = chronodbOpenLast(p.c_str());
    ASSERT_GE(h, 0);
    // The sequence passed with a sample becomes the handle's current sequence.
    EXPECT_EQ(storeD(h, t0, 5, 1.0, 7), 0);
    EXPECT_EQ(chronodbCurrentSequence(h), 7u);
    // An equal timestamp is refused as well, so the ordering is strict on the (sec, usec) pair.
    EXPECT_EQ(storeD(h, t0, 5, 2.0, 8), -1);
    EXPECT_TRUE(log.contains("Timestamp " + std::to_string(t0) + ".000005 not greater than last (" +
                             std::to_string(t0) + ".000005)"));
    // A refused sample leaves the current sequence unchanged.
    EXPECT_EQ(storeD(h, t0 - 1, 999999, 2.0), -1);
    EXPECT_EQ(chronodbCurrentSequence(h), 7u);
    EXPECT_EQ(storeD(h, t0, 6, 3.0, 9), 0);
    EXPECT_EQ(chronodbCurrentSequence(h), 9u);
    EXPECT_EQ(chronodbClose(h), 0);

    /* Reopening takes the last timestamp from the file. */
    h = chronodbOpenLast(p.c_str());
    ASSERT_GE(h, 0);
    // After reopening, the last timestamp comes from the stored data, so t0.000006 is still
    // refused.
    EXPECT_EQ(storeD(h, t0, 6, 4.0), -1);
    EXPECT_EQ(storeD(h, t0 + 1, 0, 4.0), 0);
    chronodbClose(h);
    // Three samples were accepted: the 1.0, 3.0 and 4.0 stores.
    EXPECT_EQ(header(p).dataFiles[0].usedSlots, 3u);
}

TEST_F(Store, TextLengthLimitAndSlotBytes)
{
    LogCapture log;
    std::string p = dir("text");
    uint32_t t0 = utc(2016, 3, 1, 12);
    ASSERT_EQ(chronodbCreatex(p.c_str(), 12, 10, CHRONODB_TYPE_TEXT, t0, CHRONODB_UNIT_MONTH, 1, 0), 0);
    int h = chronodbOpenLast(p.c_str());
    ASSERT_GE(h, 0);
    std::string fits(11, 'a'), over(12, 'b');
    // With dataSize 12 a text needs room for its terminator: 11 characters fit and 12 are refused.
    EXPECT_EQ(chronodbStore(h, t0, 0, 3, fits.c_str(), 1.5f, -2.25f), 0);
    EXPECT_EQ(chronodbStore(h, t0 + 1, 0, 4, over.c_str(), 0, 0), -1);
    EXPECT_TRUE(log.contains("Trying to store 12 bytes in 12"));
    EXPECT_EQ(chronodbStore(h, t0 + 1, 0, 4, "x", 0, 0), 0);
    chronodbClose(h);

    std::string data = bytes(p + "/2016-03-01-00");
    // The first slot starts at offset 0 of the data file. Its text follows the 20 bytes of time,
    // position and sequence.
    chronodbSlot s;
    memcpy(&s, data.data(), sizeof s);
    EXPECT_EQ(s.sec, t0);
    EXPECT_EQ(s.usec, 0u);
    EXPECT_EQ(s.lat, 1.5f);
    EXPECT_EQ(s.lon, -2.25f);
    EXPECT_EQ(s.seq, 3u);
    EXPECT_STREQ(data.data() + 20, fits.c_str());
    // A 12-byte value needs a 32-byte slot, so the second slot starts at 32.
    EXPECT_STREQ(data.data() + 32 + 20, "x");
    EXPECT_EQ(header(p).dataFiles[0].usedSlots, 2u);
}

TEST_F(Store, RolloverNamesFilesByPeriodAcrossMonthAndYearEnds)
{
    // Each case gives the period unit and count, the creation time, the sample times, the data
    // file names expected and the expected start of the next period.
    struct {
        uint32_t unit, count;
        uint32_t created;
        std::vector<uint32_t> samples;
        std::vector<std::string> names;
        uint32_t next;
    } cases[] = {
        {CHRONODB_UNIT_MONTH, 1, utc(2015, 11, 20), {utc(2015, 11, 30, 23, 59, 59), utc(2015, 12, 1), utc(2016, 1, 1, 0, 0, 1)},
         {"2015-11-01-00", "2015-12-01-00", "2016-01-01-00"}, utc(2016, 2, 1)},
        {CHRONODB_UNIT_MONTH, 2, utc(2015, 11, 20), {utc(2015, 12, 31), utc(2016, 1, 2), utc(2016, 3, 1)},
         {"2015-11-01-00", "2016-01-01-00", "2016-03-01-00"}, utc(2016, 5, 1)},
        {CHRONODB_UNIT_DAY, 1, utc(2016, 2, 28, 5), {utc(2016, 2, 28, 6), utc(2016, 2, 29, 1), utc(2016, 3, 1, 23)},
         {"2016-02-28-00", "2016-02-29-00", "2016-03-01-00"}, utc(2016, 3, 2)},
        {CHRONODB_UNIT_HOUR, 1, utc(2016, 12, 31, 23, 10), {utc(2016, 12, 31, 23, 30), utc(2017, 1, 1, 0, 0, 0)},
         {"2016-12-31-23", "2017-01-01-00"}, utc(2017, 1, 1, 1)},
        {CHRONODB_UNIT_WEEK, 1, utc(2015, 1, 7, 10, 20), {utc(2015, 1, 10), utc(2015, 1, 11, 0, 0, 1)},
         {"2015-01-04-00", "2015-01-11-00"}, utc(2015, 1, 18)},
        {CHRONODB_UNIT_YEAR, 1, utc(2015, 6, 1), {utc(2015, 12, 31, 23, 59, 59), utc(2016, 1, 1)},
         {"2015-01-01-00", "2016-01-01-00"}, utc(2017, 1, 1)},
        /* A period without samples gets no file. */
        {CHRONODB_UNIT_MONTH, 1, utc(2016, 1, 5), {utc(2016, 1, 6), utc(2016, 4, 9)},
         {"2016-01-01-00", "2016-04-01-00"}, utc(2016, 5, 1)},
    };
    int i = 0;
    for (const auto &c : cases) {
        std::string p = dir("roll" + std::to_string(i++));
        ASSERT_EQ(chronodbCreatex(p.c_str(), 8, 10, CHRONODB_TYPE_DOUBLE, c.created, c.unit, c.count, 0), 0);
        int h = chronodbOpenLast(p.c_str());
        ASSERT_GE(h, 0);
        for (uint32_t t : c.samples)
            ASSERT_EQ(storeD(h, t, 0, t), 0) << p;
        chronodbClose(h);
        const chronodbHeader &hd = header(p);
        ASSERT_EQ(hd.dataFileCount, c.names.size()) << p;
        for (size_t k = 0; k < c.names.size(); ++k) {
            EXPECT_EQ(std::string(hd.dataFiles[k].name), c.names[k]) << p;
            // The name has the form YYYY-MM-DD-HH, and parsing it back must give the entry's
            // startTime.
            EXPECT_EQ(hd.dataFiles[k].startTime, utc(std::stoi(c.names[k].substr(0, 4)), std::stoi(c.names[k].substr(5, 2)),
                                                     std::stoi(c.names[k].substr(8, 2)),
                                                     std::stoi(c.names[k].substr(11, 2))));
        }
        EXPECT_EQ(hd.nextPeriodStart, c.next) << p;
        EXPECT_EQ(dataFiles(p), std::set<std::string>(c.names.begin(), c.names.end())) << p;
        // Every sample must still be exported after the rollovers.
        std::string all = exportRange(p, 1, 0xFFFFFFFFu, 0, 0, CHRONODB_FUNC_NONE);
        for (uint32_t t : c.samples)
            EXPECT_NE(all.find("\"sec\":" + std::to_string(t) + ","), std::string::npos) << p;
    }
}

TEST_F(Store, RetentionKeepsMaxDataFiles)
{
    std::string p = dir("ret");
    ASSERT_EQ(chronodbCreatex(p.c_str(), 8, 10, CHRONODB_TYPE_DOUBLE, utc(2016, 1, 10), CHRONODB_UNIT_MONTH, 1, 3), 0);
    int h = chronodbOpenLast(p.c_str());
    ASSERT_GE(h, 0);
    // One sample in each of January, February and March fills the three allowed files.
    for (int m = 1; m <= 3; ++m)
        ASSERT_EQ(storeD(h, utc(2016, m, 15), 0, m), 0);
    EXPECT_EQ(dataFiles(p), (std::set<std::string>{"2016-01-01-00", "2016-02-01-00", "2016-03-01-00"}));
    // A fourth month removes the oldest file from disk and from the table.
    ASSERT_EQ(storeD(h, utc(2016, 4, 15), 0, 4), 0);
    EXPECT_EQ(dataFiles(p), (std::set<std::string>{"2016-02-01-00", "2016-03-01-00", "2016-04-01-00"}));
    ASSERT_EQ(storeD(h, utc(2016, 5, 15), 0, 5), 0);
    chronodbClose(h);
    const chronodbHeader &hd = header(p);
    ASSERT_EQ(hd.dataFileCount, 3u);
    EXPECT_STREQ(hd.dataFiles[0].name, "2016-03-01-00");
    EXPECT_STREQ(hd.dataFiles[2].name, "2016-05-01-00");
    // The February sample went with its file and is no longer exported.
    EXPECT_EQ(exportRange(p, 1, utc(2017, 1, 1), 0, 0, CHRONODB_FUNC_NONE).find("\"sec\":" + std::to_string(utc(2016, 2, 15))),
              std::string::npos);
}

TEST_F(Store, TableLimitKeepsNewest64Files)
{
    LogCapture log;
    std::string p = dir("table");
    uint32_t t0 = utc(2016, 1, 1, 0, 30);
    // Hourly periods starting 00:30 with no retention limit: each sample one hour apart opens a
    // new file.
    ASSERT_EQ(chronodbCreatex(p.c_str(), 8, 1, CHRONODB_TYPE_DOUBLE, t0, CHRONODB_UNIT_HOUR, 1, 0), 0);
    int h = chronodbOpenLast(p.c_str());
    ASSERT_GE(h, 0);
    for (uint32_t k = 0; k < 70; ++k)
        ASSERT_EQ(storeD(h, t0 + k * 3600, 0, k), 0) << k;
    chronodbClose(h);
    const chronodbHeader &hd = header(p);
    EXPECT_EQ(hd.dataFileCount, 64u);
    // 70 files were opened and the table keeps 64, so hours 0 to 5 are dropped. The newest file is
    // hour 69, which is 2 days and 21 hours after the start.
    EXPECT_EQ(hd.dataFiles[0].startTime, utc(2016, 1, 1, 6));
    EXPECT_EQ(hd.dataFiles[63].startTime, utc(2016, 1, 3, 21));
    EXPECT_EQ(dataFiles(p).size(), 64u);
    EXPECT_TRUE(log.contains("is full (64 files), removing the oldest"));
    std::string all = exportRange(p, 1, 0xFFFFFFFFu, 0, 0, CHRONODB_FUNC_NONE);
    // Each exported sample is one JSON object, so counting '{' counts the samples.
    EXPECT_EQ(std::count(all.begin(), all.end(), '{'), 64);
    /* The bytes after the table (the end of the header) stay the header's. */
    EXPECT_EQ(fileSize(p + "/.chronodb"), 1968);

    /* A retention above 64 is bounded by the table as well. */
    std::string q = dir("table100");
    // A maximum of 100 files still ends at the 64 entries of the table.
    ASSERT_EQ(chronodbCreatex(q.c_str(), 8, 1, CHRONODB_TYPE_DOUBLE, t0, CHRONODB_UNIT_HOUR, 1, 100), 0);
    h = chronodbOpenLast(q.c_str());
    for (uint32_t k = 0; k < 66; ++k)
        ASSERT_EQ(storeD(h, t0 + k * 3600, 0, k), 0) << k;
    chronodbClose(h);
    EXPECT_EQ(header(q).dataFileCount, 64u);
}

TEST_F(Store, GrowthBy1024SlotsAtFullCapacity)
{
    std::string p = dir("grow");
    uint32_t t0 = utc(2016, 3, 1, 1);
    // 1024 slots already meet the power-of-two and one-page rules, so the file starts at exactly
    // 1024 slots.
    ASSERT_EQ(chronodbCreatex(p.c_str(), 8, 1024, CHRONODB_TYPE_DOUBLE, t0, CHRONODB_UNIT_MONTH, 1, 0), 0);
    int h = chronodbOpenLast(p.c_str());
    ASSERT_GE(h, 0);
    std::string file = p + "/2016-03-01-00";
    for (uint32_t k = 0; k < 1024; ++k)
        ASSERT_EQ(storeD(h, t0 + k, 0, k), 0);
    EXPECT_EQ(header(p).dataFiles[0].slotCapacity, 1024u);
    EXPECT_EQ(fileSize(file), 1024 * 32);
    // The 1025th sample grows the file by 1024 slots, to 2048 slots of 32 bytes.
    ASSERT_EQ(storeD(h, t0 + 1024, 0, 1024), 0);
    EXPECT_EQ(header(p).dataFiles[0].slotCapacity, 2048u);
    EXPECT_EQ(header(p).dataFiles[0].usedSlots, 1025u);
    EXPECT_EQ(fileSize(file), 2048 * 32);
    for (uint32_t k = 1025; k < 3000; ++k)
        ASSERT_EQ(storeD(h, t0 + k, 0, k), 0);
    // 3000 samples need a third growth step: 3 × 1024 = 3072.
    EXPECT_EQ(header(p).dataFiles[0].slotCapacity, 3072u);
    chronodbClose(h);
    std::string avg = exportRange(p, t0, t0 + 2999, 1, 0, CHRONODB_FUNC_AVERAGE);
    // The values are 0 to 2999, so their average is 2999/2 = 1499.5.
    EXPECT_NE(avg.find("\"val\":1499.5"), std::string::npos) << avg;
}

TEST_F(Store, ModifyByGlobalIndexAcrossFiles)
{
    LogCapture log;
    std::string p = dir("mod");
    ASSERT_EQ(chronodbCreatex(p.c_str(), 8, 10, CHRONODB_TYPE_DOUBLE, utc(2016, 1, 1), CHRONODB_UNIT_MONTH, 1, 0), 0);
    int h = chronodbOpenLast(p.c_str());
    ASSERT_GE(h, 0);
    // a and b land in the January file as indices 0 and 1, and c in the February file as index 2.
    uint32_t a = utc(2016, 1, 5), b = utc(2016, 1, 6), c = utc(2016, 2, 5);
    ASSERT_EQ(storeD(h, a, 0, 1), 0);
    ASSERT_EQ(storeD(h, b, 0, 2), 0);
    ASSERT_EQ(storeD(h, c, 0, 3), 0);
    chronodbClose(h);
    double v = 42.25;
    // Index 2 is counted across files, so it changes c's value in the second file.
    EXPECT_EQ(chronodbModifyData(p.c_str(), 2, &v), 0);
    EXPECT_EQ(chronodbModifyTS(p.c_str(), 1, b + 10, 7), 0);
    // Only indices 0 to 2 exist.
    EXPECT_EQ(chronodbModifyTS(p.c_str(), 3, 1, 1), -1);
    EXPECT_TRUE(log.contains("Can't find slot with index 3"));
    EXPECT_EQ(exportRange(p, a, c + 1, 0, 0, CHRONODB_FUNC_NONE),
              "[{\"sec\":" + std::to_string(a) + ",\"usec\":0,\"val\":1.0,\"lat\":0.0,\"long\":0.0,\"seq\":0},"
              "{\"sec\":" + std::to_string(b + 10) + ",\"usec\":7,\"val\":2.0,\"lat\":0.0,\"long\":0.0,\"seq\":0},"
              "{\"sec\":" + std::to_string(c) + ",\"usec\":0,\"val\":42.25,\"lat\":0.0,\"long\":0.0,\"seq\":0}]")
        << "json-c serialisation";

    std::string t = dir("modtext");
    ASSERT_EQ(chronodbCreate(t.c_str(), 8, 10, CHRONODB_TYPE_TEXT), 0);
    h = chronodbOpenLast(t.c_str());
    ASSERT_EQ(chronodbStore(h, 1000, 0, 0, "abc", 0, 0), 0);
    chronodbClose(h);
    // A replacement text may be longer than the old one as long as it fits: 9 characters of 12.
    EXPECT_EQ(chronodbModifyData(t.c_str(), 0, "defghijkl"), 0);
    EXPECT_EQ(chronodbModifyData(t.c_str(), 0, "0123456789012"), -1);
    EXPECT_TRUE(log.contains("Trying to store 13 bytes in 12"));
    EXPECT_STREQ(bytes(t + "/" + header(t).dataFiles[0].name).data() + 20, "defghijkl");
}

TEST_F(Store, InvalidHandlesAreRefused)
{
    LogCapture log;
    double v = 1;
    // A negative handle, an unknown handle and a handle from memAlloc that is not a store are all
    // refused.
    EXPECT_EQ(chronodbStore(-1, 1, 0, 0, &v, 0, 0), -1);
    EXPECT_EQ(chronodbStore(12345, 1, 0, 0, &v, 0, 0), -1);
    EXPECT_EQ(chronodbClose(-1), -1);
    // On an invalid handle the current sequence is reported as 0.
    EXPECT_EQ(chronodbCurrentSequence(-1), 0u);
    int other = memAlloc(16);
    EXPECT_EQ(chronodbStore(other, 1, 0, 0, &v, 0, 0), -1);
    memFree(other);
    EXPECT_TRUE(log.contains("Invalid store handle"));
}

TEST_F(Store, StorePathRefusesNamesLeavingTheBase)
{
    char buf[256];
    struct {
        const char *a, *b;
        bool ok;
    } cases[] = {
        {"room", "temp", true}, {"a.b", "..x", true}, {"", "x", false},    {"x", "", false},
        {".", "x", false},      {"x", "..", false},   {"a/b", "x", false}, {"x", "/etc", false},
    };
    for (const auto &c : cases) {
        // On success the path has the form base/number/a/b.
        EXPECT_EQ(chronodbStorePath(buf, sizeof buf, "/base", 3, c.a, c.b), c.ok ? 0 : -1) << c.a << "|" << c.b;
        if (c.ok) {
            EXPECT_EQ(std::string(buf), std::string("/base/3/") + c.a + "/" + c.b);
        }
    }
    EXPECT_EQ(chronodbValidName(nullptr), 0);
    // "/base/3/long-name/x" does not fit in 10 bytes, so the call fails.
    EXPECT_EQ(chronodbStorePath(buf, 10, "/base", 3, "long-name", "x"), -1);
}

/* States an interrupted rollover or retention can leave behind. */
TEST_F(Store, InterruptedRolloverStatesAreRepaired)
{
    std::string p = dir("repair");
    // The store starts with a January file and a February file, one sample each.
    ASSERT_EQ(chronodbCreatex(p.c_str(), 8, 10, CHRONODB_TYPE_DOUBLE, utc(2016, 1, 5), CHRONODB_UNIT_MONTH, 1, 0), 0);
    int h = chronodbOpenLast(p.c_str());
    ASSERT_EQ(storeD(h, utc(2016, 1, 6), 0, 1), 0);
    ASSERT_EQ(storeD(h, utc(2016, 2, 6), 0, 2), 0);
    chronodbClose(h);
    // Rewrites the header struct at offset 0 in place, simulating a partly written update.
    auto patch = [&](const std::function<void(chronodbHeader &)> &f) {
        int fd = open((p + "/.chronodb").c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        chronodbHeader hd;
        ASSERT_EQ(pread(fd, &hd, sizeof hd, 0), static_cast<ssize_t>(sizeof hd));
        f(hd);
        ASSERT_EQ(pwrite(fd, &hd, sizeof hd, 0), static_cast<ssize_t>(sizeof hd));
        close(fd);
    };
    /* A table shift stopped half-way leaves an entry twice. */
    patch([](chronodbHeader &hd) {
        // Duplicating the February entry into slot 2 mimics a table shift cut short.
        hd.dataFiles[2] = hd.dataFiles[1];
        hd.dataFileCount = 3;
    });
    h = chronodbOpenLast(p.c_str());
    ASSERT_GE(h, 0);
    // Reading the header right after open shows that opening rewrote it without the duplicate.
    EXPECT_EQ(header(p).dataFileCount, 2u);
    /* nextPeriodStart not yet advanced past the newest file's period: the
     * file is reused, not created twice. */
    chronodbClose(h);
    // The next period is rewound to February although a February file already exists.
    patch([](chronodbHeader &hd) { hd.nextPeriodStart = utc(2016, 2, 1); });
    h = chronodbOpenLast(p.c_str());
    ASSERT_EQ(storeD(h, utc(2016, 2, 7), 0, 3), 0);
    // The February sample went into the existing file, and the next period start moved on to March
    // 1.
    EXPECT_EQ(header(p).dataFileCount, 2u);
    EXPECT_EQ(header(p).nextPeriodStart, utc(2016, 3, 1));
    /* A file of the next period that never reached the table is emptied. */
    tt::writeFile(p + "/2016-03-01-00", std::string(4096, '\x7f'));
    ASSERT_EQ(storeD(h, utc(2016, 3, 8), 0, 4), 0);
    chronodbClose(h);
    EXPECT_EQ(header(p).dataFileCount, 3u);
    EXPECT_EQ(header(p).dataFiles[2].usedSlots, 1u);
    std::string data = bytes(p + "/2016-03-01-00");
    // The file is rebuilt at full size, 128 slots of 32 bytes, with none of the stray bytes left.
    EXPECT_EQ(data.size(), 128u * 32u);
    EXPECT_EQ(data.find('\x7f'), std::string::npos);
    EXPECT_EQ(exportRangeText(p, 1, utc(2017, 1, 1), 0, 0, CHRONODB_FUNC_NONE),
              "[{\"sec\":" + std::to_string(utc(2016, 1, 6)) + ",\"usec\":0,\"val\":1.000,\"lat\":0.000000,\"long\":0.000000,\"seq\":0},"
              "{\"sec\":" + std::to_string(utc(2016, 2, 6)) + ",\"usec\":0,\"val\":2.000,\"lat\":0.000000,\"long\":0.000000,\"seq\":0},"
              "{\"sec\":" + std::to_string(utc(2016, 2, 7)) + ",\"usec\":0,\"val\":3.000,\"lat\":0.000000,\"long\":0.000000,\"seq\":0},"
              "{\"sec\":" + std::to_string(utc(2016, 3, 8)) + ",\"usec\":0,\"val\":4.000,\"lat\":0.000000,\"long\":0.000000,\"seq\":0}]");
}

/* A writer killed at any moment leaves a store that opens and reads back
 * every sample it counts, and accepts further samples. */
TEST_F(Store, KilledWriterLeavesReadableStore)
{
    std::string p = dir("kill");
    uint32_t t0 = utc(2016, 1, 1);
    // Hourly periods and at most 4 files, so the writers keep rolling over and removing files.
    ASSERT_EQ(chronodbCreatex(p.c_str(), 8, 1, CHRONODB_TYPE_DOUBLE, t0, CHRONODB_UNIT_HOUR, 1, 4), 0);
    uint32_t resume = t0;
    // Each round forks a writer that stores one sample per second from the last known good time.
    // Its value and sequence both equal its time.
    for (int round = 0; round < 12; ++round) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child sends its log to stderr.
            gwsetdefaultlog(stderr);
            int h = chronodbOpenLast(p.c_str());
            if (h < 0)
                _exit(3);
            /* 1 s apart: rollover every 3600 samples, growth every 1024,
             * three complete summary blocks per file. */
            for (uint32_t t = resume + 1;; ++t) {
                double v = t;
                if (chronodbStore(h, t, 0, t, &v, 0, 0) != 0)
                    _exit(4);
            }
        }
        // The kill delay varies by round between 2 and 22 ms, e.g. round 1 waits 2000 + 3917 =
        // 5917 µs.
        usleep(2000 + (round * 3917) % 20000);
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself, status " << status;

        int rc = -1;
        std::string all = exportRangeText(p, 1, 0xFFFFFFFFu, 0, 0, CHRONODB_FUNC_NONE, &rc);
        ASSERT_EQ(rc, 0);
        /* Every exported sample carries its own time as value and sequence. */
        size_t n = 0;
        uint32_t prev = 0;
        // Walks every "sec" field of the export. The value and sequence must equal the time, and
        // the times must strictly increase.
        for (const char *q = strstr(all.c_str(), "\"sec\":"); q; q = strstr(q + 1, "\"sec\":")) {
            uint32_t sec = static_cast<uint32_t>(strtoul(q + 6, nullptr, 10));
            const char *val = strstr(q, "\"val\":");
            const char *seq = strstr(q, "\"seq\":");
            ASSERT_TRUE(val && seq);
            ASSERT_EQ(strtod(val + 6, nullptr), static_cast<double>(sec)) << std::string(q, 100);
            ASSERT_EQ(static_cast<uint32_t>(strtoul(seq + 6, nullptr, 10)), sec);
            ASSERT_GT(sec, prev);
            prev = sec;
            ++n;
        }
        const chronodbHeader &hd = header(p);
        uint64_t counted = 0;
        for (uint32_t i = 0; i < hd.dataFileCount; ++i)
            counted += hd.dataFiles[i].usedSlots;
        // Every slot the header counts as used must be exported, with no more and no fewer.
        EXPECT_EQ(n, counted);
        if (n == 0)
            prev = resume;
        /* Averages (through block summaries where complete) match the
         * samples: the values are whole numbers, so the sums are exact. */
        for (uint32_t i = 0; i < hd.dataFileCount; ++i) {
            uint32_t from = hd.dataFiles[i].startTime;
            // A file covers up to one second before the next file's start. The newest file is
            // open-ended.
            uint32_t to = i + 1 < hd.dataFileCount ? hd.dataFiles[i + 1].startTime - 1 : 0xFFFFFFFFu;
            uint32_t used = hd.dataFiles[i].usedSlots;
            if (used == 0)
                continue;
            std::string avg = exportRangeText(p, from, to, 1, 0, CHRONODB_FUNC_AVERAGE);
            /* Samples of a file are consecutive seconds. */
            std::string first = exportRangeText(p, from, to, 0, 0, CHRONODB_FUNC_NONE);
            uint32_t s0 = static_cast<uint32_t>(strtoul(strstr(first.c_str(), "\"sec\":") + 6, nullptr, 10));
            char expect[64];
            // Consecutive seconds from s0 average to s0 + (used−1)/2, e.g. 4 samples from 100 give
            // 101.500.
            snprintf(expect, sizeof expect, "\"val\":%0.3f,", s0 + (used - 1) / 2.0);
            EXPECT_NE(avg.find(expect), std::string::npos) << avg << " expected " << expect;
        }
        int h = chronodbOpenLast(p.c_str());
        ASSERT_GE(h, 0);
        double v = prev + 1;
        // The repaired store must accept the next second. That sample becomes the next round's
        // starting point.
        ASSERT_EQ(chronodbStore(h, prev + 1, 0, prev + 1, &v, 0, 0), 0);
        chronodbClose(h);
        resume = prev + 1;
    }
    /* The writers got far enough to roll over and grow many times. */
    EXPECT_GT(resume, t0 + 3 * 3600);
}

} // namespace
