// Arrays: sizing, resizing, appending, element access and value equality.
#include "xll/oper.h"

#include "ensure_match.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

using test::fails_with;

namespace {

// An r x c array holding 0, 1, 2, ... row by row.
OPER counting(int r, int c)
{
    OPER a(r, c);
    for (int k = 0; k < r * c; ++k)
        xll::index(a, k) = k;
    return a;
}

// Flattens an array row by row for comparison. An element that is not a number, such as Nil or a
// string, becomes -1, which cannot be mistaken for a counting() value because those start at 0.
std::vector<double> numbers(const OPER& a)
{
    std::vector<double> v;
    for (int k = 0; k < a.size(); ++k)
        v.push_back(xll::index(a, k).xltype == xltypeNum ? xll::index(a, k).val.num : -1);
    return v;
}

// Starts from an empty array record, since realloc accepts only a value whose type is already
// xltypeMulti, and then gives it the wanted shape.
OPER12 wide_array(int r, int c)
{
    XLOPER12 empty{};
    empty.xltype = xltypeMulti;
    OPER12 a(empty);
    a.realloc(r, c);
    return a;
}

} // namespace

TEST(OperArray, ConstructedArrayHoldsNil)
{
    const OPER a(1, 10);
    EXPECT_EQ(a.xltype, xltypeMulti);
    EXPECT_EQ(a.rows(), 1);
    EXPECT_EQ(a.columns(), 10);
    for (int k = 0; k < 10; ++k)
        EXPECT_EQ(xll::index(a, k).xltype, xltypeNil);
}

TEST(OperArray, ResizeKeepsRowMajorPositions)
{
    OPER a = counting(2, 3);
    // Only the shape changes, while each element keeps its flat position: the 2 at row 0, column 2
    // moves to row 1, column 0. Nothing is transposed or cut by row.
    a.resize(3, 2);
    EXPECT_EQ(a.rows(), 3);
    EXPECT_EQ(numbers(a), (std::vector<double>{0, 1, 2, 3, 4, 5}));
    // A string owns memory, so the shrink below has to release this element and not merely lower
    // the count.
    xll::index(a, 5) = "released when shrunk";
    a.resize(1, 2);
    EXPECT_EQ(numbers(a), (std::vector<double>{0, 1}));
    // Growing again must not bring back the old 2 and 3. The new positions are Nil, which
    // numbers() shows as -1.
    a.resize(2, 2);
    EXPECT_EQ(numbers(a), (std::vector<double>{0, 1, -1, -1}));
    EXPECT_EQ(xll::index(a, 3).xltype, xltypeNil);
    a.resize(0, 0);
    EXPECT_EQ(a.size(), 0);
    EXPECT_EQ(a.val.array.lparray, nullptr);
}

TEST(OperArray, ResizeOfASingleValue)
{
    OPER num(4.0);
    // Unlike realloc, resize accepts a single value: it becomes element 0 of the new array and the
    // rest is Nil.
    num.resize(1, 3);
    ASSERT_EQ(num.size(), 3);
    EXPECT_EQ(xll::index(num, 0), OPER(4.0));
    EXPECT_EQ(xll::index(num, 1).xltype, xltypeNil);
    EXPECT_EQ(xll::index(num, 2).xltype, xltypeNil);

    OPER s("kept");
    s.resize(1, 3);
    EXPECT_EQ(xll::index(s, 0), OPER("kept"));

    // The old value has no place in an empty shape: it becomes Nil.
    for (auto shape : {std::pair{0, 3}, std::pair{3, 0}, std::pair{0, 0}}) {
        SCOPED_TRACE(std::to_string(shape.first) + " x " + std::to_string(shape.second));
        OPER gone("gone");
        gone.resize(shape.first, shape.second);
        EXPECT_EQ(gone.xltype, xltypeNil);
        // Shows that the value really is Nil and not an empty array of some shape: pushing onto
        // Nil copies the pushed value, so the result equals a plain 1.0.
        gone.push_back(OPER(1.0));
        EXPECT_EQ(gone, OPER(1.0));
    }

    // A shape past the limits leaves the value whole.
    OPER kept("kept");
    // A shape of 0 x 256 is both empty and too wide. The limit has to be checked before the old
    // value is dropped, otherwise "kept" would already be Nil when the call fails.
    EXPECT_TRUE(fails_with([&] { kept.resize(0, 256); }, "XOPER<struct xloper>::realloc",
                           "c <= xll::limits<X>::maxcols"));
    EXPECT_EQ(kept, OPER("kept"));
}

TEST(OperArray, ReallocLimitsLeaveTheValueUnchanged)
{
    // The expression is the text of the check that must fail, so a case also proves which limit
    // was hit, not just that something was thrown.
    struct Case {
        const char* name;
        int r, c;
        const char* expression;
    };
    // The single-dimension cases are the first values outside each limit. In the last one 65535
    // rows and 2 columns are each allowed, but their product, 131070, is more than 16 bits can
    // count.
    const Case narrow[] = {
        {"65536 rows", 65536, 1, "r <= xll::limits<X>::maxrows"},
        {"256 columns", 1, 256, "c <= xll::limits<X>::maxcols"},
        {"negative rows", -1, 1, "0 <= r"},
        {"negative columns", 1, -1, "0 <= c"},
        {"more elements than 16 bits count", 65535, 2, "r * c <= xll::limits<X>::maxsize"},
    };
    for (const Case& c : narrow) {
        SCOPED_TRACE(c.name);
        OPER a = counting(2, 3);
        EXPECT_TRUE(fails_with([&] { a.realloc(c.r, c.c); }, "XOPER<struct xloper>::realloc", c.expression));
        // Compared with a fresh array, so both the shape and the six elements must have survived
        // the refused call.
        EXPECT_EQ(a, counting(2, 3));
    }
    // The last case multiplies to 17178804225, far past a 32-bit int, so the product must be
    // checked without overflowing. The smallest int is written as a subtraction because the
    // literal 2147483648 does not fit an int.
    const Case wide[] = {
        {"1048576 rows", 1048576, 1, "r <= xll::limits<X>::maxrows"},
        {"16384 columns", 1, 16384, "c <= xll::limits<X>::maxcols"},
        {"negative rows", -3, 1, "0 <= r"},
        {"negative columns", 1, -2147483647 - 1, "0 <= c"},
        {"more elements than 32 bits count", 1048575, 16383, "r * c <= xll::limits<X>::maxsize"},
    };
    for (const Case& c : wide) {
        SCOPED_TRACE(c.name);
        OPER12 a = wide_array(2, 3);
        EXPECT_TRUE(fails_with([&] { a.realloc(c.r, c.c); }, "XOPER<struct xloper12>::realloc", c.expression));
        EXPECT_EQ(a.rows(), 2);
        EXPECT_EQ(a.columns(), 3);
    }

    // The largest accepted shapes, one below the refused values above, to show that the limits are
    // inclusive.
    OPER at_limit(65535, 1);
    EXPECT_EQ(at_limit.size(), 65535);
    OPER12 wide_at_limit = wide_array(1, 16383);
    EXPECT_EQ(wide_at_limit.size(), 16383);

    OPER num(1.0);
    // realloc refuses a single value even for a 1 x 1 shape and leaves it alone. Turning a value
    // into an array is left to resize.
    EXPECT_TRUE(fails_with([&] { num.realloc(1, 1); }, "XOPER<struct xloper>::realloc", "xltype == xltypeMulti"));
    EXPECT_EQ(num, OPER(1.0));
    OPER12 wide_num(1.0);
    EXPECT_TRUE(fails_with([&] { wide_num.realloc(1, 1); }, "XOPER<struct xloper12>::realloc",
                           "xltype == xltypeMulti"));
}

TEST(OperArray, ReallocFromASource)
{
    const OPER source[] = {OPER("a"), OPER(2.0), OPER("c")};
    OPER a(0, 0);
    // Three source records fill the first three of four elements and the last is Nil. Strings are
    // copied, so the pointers must differ, or two owners would release the same memory.
    a.realloc(2, 2, source, 3);
    EXPECT_EQ(xll::index(a, 0), OPER("a"));
    EXPECT_NE(xll::index(a, 0).val.str, source[0].val.str);
    EXPECT_EQ(xll::index(a, 2), OPER("c"));
    EXPECT_EQ(xll::index(a, 3).xltype, xltypeNil);

    // More source records than elements: the new shape stays, filled with Nil.
    OPER b(0, 0);
    EXPECT_TRUE(fails_with([&] { b.realloc(1, 2, source, 3); }, "XOPER<struct xloper>::realloc", "na <= size()"));
    EXPECT_EQ(b.size(), 2);
    EXPECT_EQ(xll::index(b, 1).xltype, xltypeNil);

    // The source lies in the array being resized.
    OPER c = counting(1, 3);
    xll::index(c, 2) = "two";
    // The source is elements 1 and 2 of the array itself. Growing from 3 to 40 elements may move
    // the storage, and writing element 0 starts while the source is still needed, so the values
    // have to survive both steps.
    c.realloc(1, 40, c.val.array.lparray + 1, 2);
    EXPECT_EQ(xll::index(c, 0), OPER(1.0));
    EXPECT_EQ(xll::index(c, 1), OPER("two"));
    EXPECT_EQ(xll::index(c, 39).xltype, xltypeNil);
}

TEST(OperArray, WideCopyIsDeep)
{
    OPER12 a = wide_array(1, 2);
    // A counted string: the first character is the length 2, followed by the two letters, three in
    // all. The hex escape ends at h only because h is not a hex digit.
    std::u16string chars = u"\x0002hi";
    XLOPER12 s{};
    s.xltype = xltypeStr;
    s.val.str = chars.data();
    xll::index(a, 1) = s;
    const OPER12 copy(a);
    // Equal pointers would mean that both arrays own the same string.
    EXPECT_NE(xll::index(copy, 1).val.str, xll::index(a, 1).val.str);
    EXPECT_EQ(std::u16string(xll::index(copy, 1).val.str, 3), chars);
    EXPECT_TRUE(fails_with([&] { (void)xll::index(copy, 2); }, "xll::index", "i < size(x)"));
    EXPECT_TRUE(fails_with([&] { (void)xll::index(copy, -1); }, "xll::index", "i < size(x)"));
}

TEST(OperArray, PushBack)
{
    struct Case {
        const char* name;
        OPER start;
        OPER x;
        int rows, columns;
        std::vector<double> expected;
    };
    // The shape follows from the two operands. Equal column counts stack as rows, so 2 x 3 and 1 x
    // 3 give 3 x 3, and two numbers give a 2 x 1 column. A single row with a different column
    // count is extended flat: 3 elements and a 2 x 2 array give 1 x 7.
    const Case cases[] = {
        {"onto nil copies", OPER(), counting(1, 2), 1, 2, {0, 1}},
        {"number then number", OPER(5.0), OPER(6.0), 2, 1, {5, 6}},
        {"row then number", counting(1, 3), OPER(9.0), 1, 4, {0, 1, 2, 9}},
        {"2 x 3 then 1 x 3", counting(2, 3), counting(1, 3), 3, 3, {0, 1, 2, 3, 4, 5, 0, 1, 2}},
        {"row then 2 x 2", counting(1, 3), counting(2, 2), 1, 7, {0, 1, 2, 0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OPER o(c.start);
        o.push_back(c.x);
        EXPECT_EQ(o.rows(), c.rows);
        EXPECT_EQ(o.columns(), c.columns);
        EXPECT_EQ(numbers(o), c.expected);
    }

    OPER tall = counting(2, 3);
    // With more than one row and different column counts there is no shape that holds both, so the
    // call fails and the target keeps its contents.
    EXPECT_TRUE(fails_with([&] { tall.push_back(OPER(1.0)); }, "XOPER<struct xloper>::push_back", "rows() == 1"));
    EXPECT_EQ(tall, counting(2, 3));
}

TEST(OperArray, PushBackOfItselfAndItsElements)
{
    // The source would move or change while the target grows.
    OPER twice = counting(1, 2);
    twice.push_back(twice);
    EXPECT_EQ(twice.rows(), 2);
    EXPECT_EQ(numbers(twice), (std::vector<double>{0, 1, 0, 1}));
    OPER row = counting(1, 3);
    xll::index(row, 0) = "first";
    row.push_back(xll::index(row, 0));
    EXPECT_EQ(row.size(), 4);
    EXPECT_EQ(xll::index(row, 3), OPER("first"));
}

TEST(OperArray, PushBackGrowsExactly)
{
    // The first push copies a number onto Nil, the second makes a 2 x 1 column, and each later one
    // adds a row. The size is checked after each step, so spare capacity must never show in it.
    OPER a;
    for (int k = 0; k < 100; ++k) {
        a.push_back(OPER(k));
        ASSERT_EQ(a.size(), k + 1);
    }
    EXPECT_EQ(a.rows(), 100);
    EXPECT_EQ(xll::index(a, 99), OPER(99));
}

TEST(OperArray, IndexChecks)
{
    const OPER num(3.0);
    // A single value acts as a 1 x 1 array. Comparing addresses proves that index returns the
    // value itself and not a copy.
    EXPECT_EQ(&xll::index(num, 0), &num);
    EXPECT_EQ(&xll::index(num, 0, 0), &num);
    EXPECT_TRUE(fails_with([&] { (void)xll::index(num, 1); }, "xll::index", "i < size(x)"));

    const OPER a = counting(2, 3);
    // Row 1, column 2 of a 2 x 3 array is flat position 1 * 3 + 2 = 5.
    EXPECT_EQ(&xll::index(a, 1, 2), &xll::index(a, 5));
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* expression;
    };
    // Row 0, column 3 would be flat position 3, which exists in a 2 x 3 array, so the two-index
    // form needs its own column check. A negative position fails with the same text as one that is
    // too large.
    const Case cases[] = {
        {"position past the size", [&] { (void)xll::index(a, 6); }, "i < size(x)"},
        {"negative position", [&] { (void)xll::index(a, -1); }, "i < size(x)"},
        {"row past the rows", [&] { (void)xll::index(a, 2, 0); }, "i < rows(x)"},
        {"column past the columns", [&] { (void)xll::index(a, 0, 3); }, "j < columns(x)"},
        {"column of a single value", [&] { (void)xll::index(num, 0, 1); }, "j < columns(x)"},
        {"any position of an empty array", [&] { (void)xll::index(OPER(0, 0), 0); }, "i < size(x)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(fails_with(c.call, "xll::index", c.expression));
    }
}

TEST(OperArray, Equality)
{
    // The two references point to different ranges, so a result of equal shows that only their
    // type is looked at.
    OPER ref1, ref2;
    ref1.xltype = ref2.xltype = xltypeSRef;
    ref1.val.sref.ref = {1, 1, 1, 1};
    ref2.val.sref.ref = {5, 9, 2, 3};
    OPER flow;
    flow.xltype = xltypeFlow;
    OPER nan(std::numeric_limits<double>::quiet_NaN());
    OPER pair1 = counting(1, 2), pair2 = counting(1, 2), column = counting(2, 1);
    OPER other_pair = counting(1, 2);
    xll::index(other_pair, 1) = 7.0;
    // The operands are held by reference. The temporary OPER(1.0) in the table stays alive as long
    // as the table, because it is bound through brace initialisation of an aggregate.
    struct Case {
        const char* name;
        const OPER& x;
        const OPER& y;
        bool equal;
    };
    const OPER abc("abc"), ABC("ABC"), ab("ab"), digits("12"), twelve(12.0), t(true), nil;
    const Case cases[] = {
        {"letter case ignored", abc, ABC, true},
        {"different lengths", abc, ab, false},
        {"equal arrays", pair1, pair2, true},
        {"different element", pair1, other_pair, false},
        {"different shape", pair1, column, false},
        {"number and digits", twelve, digits, false},
        {"number and Boolean", OPER(1.0), t, false},
        {"references never compared", ref1, ref2, true},
        {"nil", nil, nil, true},
        {"NaN", nan, nan, false},
        {"unknown type", flow, flow, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each pair is compared both ways round, so equality must be symmetric.
        EXPECT_EQ(c.x == c.y, c.equal);
        EXPECT_EQ(c.y == c.x, c.equal);
    }
}

TEST(OperArray, WideStorageThatCannotBeHadLeavesTheValueUnchanged)
{
    // Within the shape limits, but 2^31 elements of 32 bytes pass a 32-bit
    // address space, so the failure comes without a real allocation. On
    // 64-bit builds the same shape would be a real 64 GiB request.
    if (sizeof(void*) != 4)
        GTEST_SKIP() << "only a 32-bit address space refuses this without allocating";
    OPER12 a = wide_array(2, 3);
    xll::index(a, 0) = OPER12(5.0);
    // 1048575 * 2047 is 2146433025, just below 2^31, so the shape checks pass and the failure
    // comes from the storage request itself.
    EXPECT_TRUE(fails_with([&] { a.realloc(1048575, 2047); }, "XOPER<struct xloper12>::realloc", "grown != 0"));
    EXPECT_EQ(a.rows(), 2);
    EXPECT_EQ(a.columns(), 3);
    // The element must still be readable, so the old storage may not be released before the new
    // one is obtained.
    EXPECT_EQ(xll::to_double(xll::index(a, 0)), 5.0);
}
