#include "runtime/tessald.h"

#include <gtest/gtest.h>

#include <string.h>

namespace {

class Mem : public ::testing::Test {
protected:
    static void SetUpTestSuite() { memInit(); }
};

TEST_F(Mem, HandlesAreOffsetFromTheBase)
{
    int h = memAlloc(10);
    EXPECT_GE(h, MEM_HANDLE_BASE);
    EXPECT_LT(h, MEM_HANDLE_BASE + MEM_HANDLE_COUNT);
    EXPECT_TRUE(memIsValid(h));
    EXPECT_FALSE(memIsValid(0));
    EXPECT_FALSE(memIsValid(-5));
    EXPECT_EQ(memGetHandle(memGetData(h)), h);
    EXPECT_EQ(memGetSize(h), 10);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(memGetData(h)) % 16, 0u);
    memFree(h);
    EXPECT_FALSE(memIsValid(h));
}

} // namespace
