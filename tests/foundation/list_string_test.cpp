/*
 * Checks the intrusive linked list and the handle-based string helpers. Elements embed a listNode
 * as their first member, so an element pointer is passed to the list calls and their results are
 * cast back; list misuse ends the process through an assertion. The string tests trace lengths and
 * return values, where the copy and concatenate calls count the terminating null.
 */
#include "runtime/tessald.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <string>

namespace {

struct Item {
    // The node comes first so an Item pointer can be handed to the list calls directly.
    listNode link;
    int value;
};

class ListString : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        gwsetdefaultlog(stderr);
        memInit();
    }
};

TEST_F(ListString, ListOrderAndEnds)
{
    listHeader head{};
    EXPECT_EQ(listHead(&head), nullptr); /* a zero-filled head initialises itself here */
    Item items[4] = {};
    for (int i = 0; i < 4; i++)
        items[i].value = i;
    // listAdd appends at the tail and listPush inserts at the head: adding 1 and 2, pushing 0 and
    // adding 3 gives 0, 1, 2, 3.
    listAdd(&head, &items[1]);
    listAdd(&head, &items[2]);
    listPush(&head, &items[0]);
    listAdd(&head, &items[3]);
    EXPECT_EQ(listCount(&head), 4);
    std::string order;
    for (Item *it = (Item *)listHead(&head); it; it = (Item *)listNext(&head, it))
        order += std::to_string(it->value);
    EXPECT_EQ(order, "0123");
    listRemove(&head, &items[2]);
    EXPECT_FALSE(listIsMember(&items[2]));
    // listPull takes from the tail and listPop from the head; both give null once the list is
    // empty.
    EXPECT_EQ(((Item *)listPull(&head))->value, 3);
    EXPECT_EQ(((Item *)listPop(&head))->value, 0);
    EXPECT_EQ(((Item *)listPop(&head))->value, 1);
    EXPECT_TRUE(listEmpty(&head));
    EXPECT_EQ(listPop(&head), nullptr);
    EXPECT_EQ(listPull(&head), nullptr);
    EXPECT_EQ(listCount(&head), 0);
    listDestroy(&head);
}

TEST_F(ListString, PoolReusesElementsWithOldContents)
{
    listHeader pool{}, used{};
    Item *a = (Item *)listAlloc(&pool, &used, sizeof(Item));
    EXPECT_EQ(a->value, 0);
    a->value = 99;
    // listFree returns the element to the pool without clearing it, so the next listAlloc hands
    // back the same element still holding 99.
    listFree(&pool, &used, a);
    Item *b = (Item *)listAlloc(&pool, &used, sizeof(Item));
    EXPECT_EQ(b, a);
    EXPECT_EQ(b->value, 99);
    EXPECT_EQ(listCount(&used), 1);
    listFree(&pool, &used, b);
    free(listPop(&pool)); /* pools keep their elements; this one is the test's */
}

TEST_F(ListString, ListMisuseIsFatal)
{
    // A zero-filled head never passed to listInit is accepted by listHead but fails an assertion
    // on listAdd; removing a non-member and destroying a non-empty list are fatal as well.
    EXPECT_EXIT(
        {
            listHeader h{};
            Item i{};
            listAdd(&h, &i);
        },
        ::testing::ExitedWithCode(1), "Assertion failed file list line");
    EXPECT_EXIT(
        {
            listHeader h;
            listInit(&h);
            Item i{};
            listRemove(&h, &i);
        },
        ::testing::ExitedWithCode(1), "Assertion failed file list line");
    EXPECT_EXIT(
        {
            listHeader h;
            listInit(&h);
            Item i{};
            listAdd(&h, &i);
            listDestroy(&h);
        },
        ::testing::ExitedWithCode(1), "Assertion failed file list line");
}

TEST_F(ListString, StringGrowth)
{
    int s = stringAlloc(0);
    std::string big(10000, 'x');
    stringPrintf(s, "%s", big.c_str());
    // Printing 10000 characters into a handle made with size 0 grows it to 10001 bytes, the text
    // plus its terminator.
    EXPECT_EQ(memGetSize(s), 10001);
    EXPECT_EQ(stringText(s), big);
    // The return is the new length plus one: 3 + 1 = 4, then 6 + 1 = 7.
    EXPECT_EQ(stringCopy(s, "abc"), 4);
    EXPECT_EQ(stringCats(s, "def"), 7);
    int t = stringDup("ghi");
    stringCat(s, t);
    EXPECT_STREQ(stringText(s), "abcdefghi");
    stringCat(s, s);
    EXPECT_STREQ(stringText(s), "abcdefghiabcdefghi");
    EXPECT_EQ(stringLen(s), 18);
    EXPECT_EQ(stringReplaceChar(s, 'a', 'A'), 2);
    // stringCopyN copies at most n characters and returns n + 1 even for a shorter source: 'hello'
    // with 3 gives 'hel' and 4, 'hi' with 5 gives 'hi' and 6.
    EXPECT_EQ(stringCopyN(s, "hello", 3), 4);
    EXPECT_STREQ(stringText(s), "hel");
    EXPECT_EQ(stringCopyN(s, "hi", 5), 6);
    EXPECT_STREQ(stringText(s), "hi");
    // 'hi' sorts after 'ghi' on the first character; a zero-length comparison gives equality.
    EXPECT_GT(stringComp(s, t), 0);
    EXPECT_EQ(stringCompN(s, t, 0), 0);
    stringFree(s);
    stringFree(t);
}

TEST_F(ListString, StringReplace)
{
    // The range is half-open: 2 to 5 in 'a $x$ b' covers '$x$'. An end past the length or a start
    // after the end returns -1 and leaves the text as it was; equal bounds insert, and an empty
    // replacement deletes.
    struct {
        const char *text;
        unsigned start, end;
        const char *repl;
        int result;
        const char *expect;
    } cases[] = {
        {"a $x$ b", 2, 5, "XY", 0, "a XY b"},
        {"a $x$ b", 2, 8, "XY", -1, "a $x$ b"},
        {"a $x$ b", 5, 2, "XY", -1, "a $x$ b"},
        {"abc", 0, 0, "long prefix ", 0, "long prefix abc"},
        {"abc", 3, 3, "!", 0, "abc!"},
        {"abcdef", 1, 5, "", 0, "af"},
    };
    for (auto &c : cases) {
        int s = stringDup(c.text);
        EXPECT_EQ(stringReplace(s, c.start, c.end, c.repl), c.result) << c.text;
        EXPECT_STREQ(stringText(s), c.expect);
        stringFree(s);
    }
}

TEST_F(ListString, EscapeSequences)
{
    // In the text with a tab after '@a', the tab breaks the first candidate and the match is '@b@'
    // from 3 to 6, while '$a b$', holding a space, finds nothing.
    struct {
        const char *text, *delim;
        int from;
        int result, start, end;
    } cases[] = {
        {"val=$t1$ + $t2$", "$", 0, 0, 4, 8},
        {"val=$t1$ + $t2$", "$", 8, 0, 11, 15},
        {"$a b$", "$", 0, -1, 0, 0},
        {"x @tag.one@", "@", 0, 0, 2, 11},
        {"@a\t@b@", "@", 0, 0, 3, 6},
        {"no delimiters", "@", 0, -1, 0, 0},
        {"@a@", "", 0, -1, 0, 0},
        {"<a>x<b>", "<>", 0, 0, 0, 7}, /* two-character delimiter, characters apart */
    };
    for (auto &c : cases) {
        // start is where the search begins and receives the opening offset; end receives the
        // offset one past the closing delimiter. Both are checked only after a match.
        int start = c.from, end = -1;
        int r = stringFindEscapeSeqPtr(c.text, c.delim, &start, &end);
        EXPECT_EQ(r, c.result) << c.text;
        if (r == 0) {
            EXPECT_EQ(start, c.start) << c.text;
            EXPECT_EQ(end, c.end) << c.text;
        }
    }
    int s = stringDup("val=$t1$");
    int start = 0, end = 0;
    EXPECT_EQ(stringFindEscapeSeq(s, "$", &start, &end), 0);
    EXPECT_EQ(end - start, 4);
    stringFree(s);
}

} // namespace
