/* Helpers shared by the store tests. */
#pragma once

#include "chronodb/chronodb.h"
#include "runtime/log.h"
#include "tests/common/testutil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/stat.h>

namespace cdbt {

/* UTC time of a calendar date. */
inline uint32_t utc(int y, int mon, int d, int h = 0, int mi = 0, int s = 0)
{
    struct tm t = {};
    t.tm_year = y - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return static_cast<uint32_t>(timegm(&t));
}

/* Captures the store's log lines; standard error takes them again after. */
class LogCapture : public tt::LogCapture {
public:
    LogCapture() : tt::LogCapture(stderr) {}
};

/* A temporary root whose stores keep the creating user as owner. */
class StoreFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv(CHRONODB_OWNER_ENV, "", 1);
        chronodbSetOwner("");
        gwsetdefaultlog(stderr);
    }
    std::string dir(const std::string &name) const { return root.at("/var/chronodb/" + name); }
    tt::TempRoot root;
};

/* Reads a file's bytes. */
inline std::string bytes(const std::string &path)
{
    return tt::readFile(path);
}

inline off_t fileSize(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

/* Exports a range through json-c into a std::string ("" on failure). */
inline std::string exportRange(const std::string &path, uint32_t start, uint32_t end, uint32_t maxSamples,
                               uint32_t step, int function, int *rc = nullptr)
{
    char *out = nullptr;
    int r = chronodbExportJsonRange(path.c_str(), start, end, maxSamples, step, function, &out, nullptr);
    if (rc)
        *rc = r;
    std::string s = out ? out : "";
    free(out);
    return s;
}

/* Exports a range as text on a stream. */
inline std::string exportRangeText(const std::string &path, uint32_t start, uint32_t end, uint32_t maxSamples,
                                   uint32_t step, int function, int *rc = nullptr)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    int r = chronodbExportJsonRange(path.c_str(), start, end, maxSamples, step, function, nullptr, f);
    fclose(f);
    if (rc)
        *rc = r;
    std::string s(buf, len);
    free(buf);
    return s;
}

} // namespace cdbt
