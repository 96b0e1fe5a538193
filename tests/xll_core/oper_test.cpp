// Scalars, strings, ownership and the numeric reading of values.
#include "xll/oper.h"

#include "ensure_match.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using test::fails_with;

namespace {

std::string text(const XLOPER& x)
{
    EXPECT_EQ(x.xltype, xltypeStr);
    return std::string(x.val.str + 1, static_cast<unsigned char>(x.val.str[0]));
}

// A wide counted string on the heap, as a value the host might pass in.
struct WideText {
    explicit WideText(const std::u16string& s) : buffer(s.size() + 1)
    {
        buffer[0] = static_cast<char16_t>(s.size());
        std::copy(s.begin(), s.end(), buffer.begin() + 1);
        record.xltype = xltypeStr;
        record.val.str = buffer.data();
    }
    std::vector<char16_t> buffer;
    XLOPER12 record{};
};

} // namespace

TEST(OperScalars, ConstructorsGiveTheirTypes)
{
    EXPECT_EQ(OPER().xltype, xltypeNil);
    const OPER num(2.5);
    EXPECT_EQ(num.xltype, xltypeNum);
    EXPECT_EQ(num.val.num, 2.5);
    // Integers are numbers, never Booleans.
    const OPER integer(7);
    EXPECT_EQ(integer.xltype, xltypeNum);
    EXPECT_EQ(integer.val.num, 7.0);
    const OPER yes(true), no(false);
    EXPECT_EQ(yes.xltype, xltypeBool);
    EXPECT_EQ(yes.val.xbool, 1);
    EXPECT_EQ(no.val.xbool, 0);
    const OPER12 wide(true);
    EXPECT_EQ(wide.xltype, xltypeBool);
    EXPECT_EQ(wide.val.xbool, 1);
    static_assert(sizeof(OPER) == sizeof(XLOPER) && sizeof(OPER12) == sizeof(XLOPER12));
}

TEST(OperStrings, LengthLimitOfNarrowTexts)
{
    const std::string longest(255, 'x');
    EXPECT_EQ(text(OPER(longest.c_str())), longest);

    const std::string too_long(256, 'x');
    EXPECT_TRUE(fails_with([&] { OPER o(too_long.c_str()); }, "xll::traits<struct xloper>::strlen",
                           "n <= limits<XLOPER>::maxchars"));
    // An assignment that fails leaves the target as it was.
    OPER target("abc");
    EXPECT_TRUE(fails_with([&] { target = too_long.c_str(); }, "xll::traits<struct xloper>::strlen",
                           "n <= limits<XLOPER>::maxchars"));
    EXPECT_EQ(text(target), "abc");
    EXPECT_TRUE(fails_with([&] { target.append(too_long.c_str()); },
                           "xll::traits<struct xloper>::strlen", "n <= limits<XLOPER>::maxchars"));
    EXPECT_EQ(text(target), "abc");
}

TEST(OperStrings, EmptyTextIsACountByte)
{
    const OPER empty("");
    ASSERT_EQ(empty.xltype, xltypeStr);
    ASSERT_NE(empty.val.str, nullptr);
    EXPECT_EQ(empty.val.str[0], 0);
}

TEST(OperStrings, ReallocCopiesAsStrncpy)
{
    OPER s("");
    s.realloc("ab", 4);
    ASSERT_EQ(s.val.str[0], 4);
    EXPECT_EQ(std::string(s.val.str + 1, 4), std::string("ab\0\0", 4));
    // From its own text, which may move while the buffer is resized.
    s = "hello";
    s.realloc(s.val.str + 2, 200);
    ASSERT_EQ(static_cast<unsigned char>(s.val.str[0]), 200);
    EXPECT_EQ(std::string(s.val.str + 1, 4), "ello");
    EXPECT_EQ(s.val.str[5], 0);
    EXPECT_EQ(s.val.str[200], 0);
}

TEST(OperStrings, ReallocRequiresAString)
{
    OPER num(1.0);
    EXPECT_TRUE(fails_with([&] { num.realloc("ab", 2); }, "XOPER<struct xloper>::realloc",
                           "xltype == xltypeStr"));
    EXPECT_EQ(num.xltype, xltypeNum);
    OPER12 wide(1.0);
    EXPECT_TRUE(fails_with([&] { wide.realloc(u"ab", 2); }, "XOPER<struct xloper12>::realloc",
                           "xltype == xltypeStr"));
}

TEST(OperStrings, Append)
{
    struct Case {
        const char* name;
        OPER start;
        const char* s;
        unsigned char n;
        const char* expression; // null: succeeds
        std::string expected;   // the counted characters; empty for the number
    };
    const std::string s254(254, 'y');
    const std::string s255(255, 'y');
    // What a failed allocation leaves: a string with no buffer.
    OPER no_buffer;
    no_buffer.xltype = xltypeStr;
    no_buffer.val.str = nullptr;
    const Case cases[] = {
        {"to a string without a buffer", no_buffer, "ab", 0, "val.str != 0", ""},
        {"empty text to a number does nothing", OPER(1.0), "", 0, nullptr, ""},
        {"empty text to a string does nothing", OPER("ab"), "", 0, nullptr, "ab"},
        {"two characters to a number", OPER(1.0), "cd", 0, "xltype == xltypeStr", ""},
        {"two characters to a string", OPER("ab"), "cd", 0, nullptr, "abcd"},
        {"explicit count", OPER("ab"), "cdef", 2, nullptr, "abcd"},
        {"explicit count past a zero", OPER("ab"), "c", 3, nullptr, std::string("abc\0\0", 5)},
        {"up to 255 characters", OPER(s254.c_str()), "y", 0, nullptr, s255},
        {"past 255 characters", OPER(s254.c_str()), "yy", 0, "n <= xll::limits<X>::maxchars - count", s254},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OPER o(c.start);
        if (c.expression)
            EXPECT_TRUE(fails_with([&] { o.append(c.s, c.n); }, "XOPER<struct xloper>::append", c.expression));
        else
            o.append(c.s, c.n);
        if (c.start.xltype == xltypeNum)
            EXPECT_EQ(o, OPER(1.0));
        else if (!c.start.val.str)
            EXPECT_EQ(o.val.str, nullptr);
        else
            EXPECT_EQ(text(o), c.expected);
    }
}

TEST(OperStrings, AppendOwnText)
{
    OPER o("abc");
    o.append(o.val.str + 1, 3);
    EXPECT_EQ(text(o), "abcabc");
}

TEST(OperOwnership, CopiesAreIndependentAtAnyDepth)
{
    OPER inner(1, 2);
    xll::index(inner, 0) = "deep";
    OPER source(2, 1);
    xll::index(source, 0) = "top";
    xll::index(source, 1) = inner;

    {
        OPER copy(source);
        OPER assigned;
        assigned = source;
        for (OPER* o : {&copy, &assigned}) {
            ASSERT_EQ(*o, source);
            EXPECT_NE(o->val.array.lparray, source.val.array.lparray);
            EXPECT_NE(xll::index(*o, 0).val.str, xll::index(source, 0).val.str);
            OPER& nested = xll::index(*o, 1);
            EXPECT_NE(nested.val.array.lparray, xll::index(source, 1).val.array.lparray);
            EXPECT_NE(xll::index(nested, 0).val.str, xll::index(xll::index(source, 1), 0).val.str);
            xll::index(nested, 0) = "changed";
            xll::index(*o, 0).append("!");
        }
    }
    EXPECT_EQ(text(xll::index(source, 0)), "top");
    EXPECT_EQ(text(xll::index(xll::index(source, 1), 0)), "deep");
}

TEST(OperOwnership, WideCopyOwnsItsString)
{
    WideText host(u"wide text");
    OPER12 copy(host.record);
    ASSERT_EQ(copy.xltype, xltypeStr);
    EXPECT_NE(copy.val.str, host.record.val.str);
    host.buffer[1] = u'W';
    EXPECT_EQ(std::u16string(copy.val.str + 1, copy.val.str[0]), u"wide text");
    EXPECT_EQ(xll::to_double(copy), 9);
}

TEST(OperOwnership, SelfAndElementAssignment)
{
    OPER s("same");
    const char* buffer = s.val.str;
    s = static_cast<const XLOPER&>(s);
    EXPECT_EQ(s.val.str, buffer);
    EXPECT_EQ(text(s), "same");

    // The source is one of the target's own elements.
    OPER a(1, 2);
    xll::index(a, 1) = "element";
    a = xll::index(a, 1);
    EXPECT_EQ(text(a), "element");
}

TEST(OperOwnership, AssignmentReleasesOldBuffers)
{
    // Leaks here show under asan.
    OPER o("string");
    o = 1.0;
    EXPECT_EQ(o.xltype, xltypeNum);
    o = OPER(2, 2);
    xll::index(o, 3) = "x";
    o = true;
    EXPECT_EQ(o.xltype, xltypeBool);
    o = "text";
    o = 3;
    EXPECT_EQ(o.val.num, 3.0);
}

TEST(OperOwnership, MoveStealsBuffers)
{
    OPER source("moved");
    const char* buffer = source.val.str;
    OPER target(std::move(source));
    EXPECT_EQ(target.val.str, buffer);
    EXPECT_EQ(source.xltype, xltypeNil);
    OPER other(1, 3);
    other = std::move(target);
    EXPECT_EQ(other.val.str, buffer);
    EXPECT_EQ(target.xltype, xltypeNil);
}

TEST(OperReading, ToDouble)
{
    OPER pair(2, 1);
    xll::index(pair, 0) = 2.0;
    xll::index(pair, 1) = 3.0;
    OPER err;
    err.xltype = xltypeErr;
    err.val.err = xlerrNA;
    OPER integer;
    integer.xltype = xltypeInt;
    integer.val.w = -5;
    OPER ref;
    ref.xltype = xltypeSRef;
    OPER empty_array(0, 0);
    struct Case {
        const char* name;
        const OPER& x;
        double expected;
    };
    const OPER three("abc"), empty(""), nil, yes(true), num(-1.5), missing = [] {
        OPER m;
        m.xltype = xltypeMissing;
        return m;
    }();
    const Case cases[] = {
        {"string of three", three, 3},       {"empty string", empty, 0}, {"nil", nil, 0},
        {"true", yes, 1},                     {"error", err, 0},          {"missing", missing, 0},
        {"number", num, -1.5},                {"int", integer, -5},       {"2 x 1 of 2 and 3", pair, 6},
        {"array without elements", empty_array, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(xll::to_double(c.x), c.expected);
    }
    EXPECT_TRUE(std::isnan(xll::to_double(ref)));
}
