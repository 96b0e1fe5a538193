// Scalars, strings, ownership and the numeric reading of values.
#include "xll/oper.h"

#include "ensure_match.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using test::fails_with;

namespace {

// The count is read through unsigned char because plain char may be signed: a count of 200 would
// otherwise turn negative and become a huge length.
std::string text(const XLOPER& x)
{
    EXPECT_EQ(x.xltype, xltypeStr);
    return std::string(x.val.str + 1, static_cast<unsigned char>(x.val.str[0]));
}

// A wide counted string on the heap, as a value the host might pass in.
struct WideText {
    // One unit more than the text: unit 0 holds the count and the characters start at 1. No
    // terminating zero is stored, so a reader has to go by the count.
    explicit WideText(const std::u16string& s) : buffer(s.size() + 1)
    {
        buffer[0] = static_cast<char16_t>(s.size());
        std::copy(s.begin(), s.end(), buffer.begin() + 1);
        record.xltype = xltypeStr;
        record.val.str = buffer.data();
    }
    std::vector<char16_t> buffer;
    // Its val.str points into buffer, so the record is usable only while this object lives.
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
    // Array elements are stored as plain host records and viewed as OPER or OPER12 by a cast. An
    // extra data member would make the sizes differ and break indexing into such arrays.
    static_assert(sizeof(OPER) == sizeof(XLOPER) && sizeof(OPER12) == sizeof(XLOPER12));
}

TEST(OperStrings, LengthLimitOfNarrowTexts)
{
    // 255 is the largest length that the single count byte can hold.
    const std::string longest(255, 'x');
    EXPECT_EQ(text(OPER(longest.c_str())), longest);

    // One more would wrap the count byte to 0, so the text has to be refused, not stored.
    const std::string too_long(256, 'x');
    EXPECT_TRUE(fails_with([&] { OPER o(too_long.c_str()); }, "xll::traits<struct xloper>::strlen",
                           "n <= limits<XLOPER>::maxchars"));
    // An assignment that fails leaves the target as it was.
    OPER target("abc");
    EXPECT_TRUE(fails_with([&] { target = too_long.c_str(); }, "xll::traits<struct xloper>::strlen",
                           "n <= limits<XLOPER>::maxchars"));
    EXPECT_EQ(text(target), "abc");
    // The added text is too long by itself, so the failure comes from measuring it and not from
    // append's own check on the room left. The 254 + 2 case in the Append test reaches that check.
    EXPECT_TRUE(fails_with([&] { target.append(too_long.c_str()); },
                           "xll::traits<struct xloper>::strlen", "n <= limits<XLOPER>::maxchars"));
    EXPECT_EQ(text(target), "abc");
}

TEST(OperStrings, EmptyTextIsACountByte)
{
    const OPER empty("");
    ASSERT_EQ(empty.xltype, xltypeStr);
    // An empty text still has a buffer with its count of 0. A null pointer is a different state,
    // which append refuses.
    ASSERT_NE(empty.val.str, nullptr);
    EXPECT_EQ(empty.val.str[0], 0);
}

TEST(OperStrings, ReallocCopiesAsStrncpy)
{
    OPER s("");
    s.realloc("ab", 4);
    ASSERT_EQ(s.val.str[0], 4);
    // The explicit 4 keeps the two padding zeros in the expected value; without it the literal
    // would end at the first zero.
    EXPECT_EQ(std::string(s.val.str + 1, 4), std::string("ab\0\0", 4));
    // From its own text, which may move while the buffer is resized.
    s = "hello";
    // Position 0 is the count and 1 is 'h', so the source starts at 'e'. The result is "ello"
    // followed by 196 zeros: position 5 is the first of them and position 200 the last.
    s.realloc(s.val.str + 2, 200);
    ASSERT_EQ(static_cast<unsigned char>(s.val.str[0]), 200);
    EXPECT_EQ(std::string(s.val.str + 1, 4), "ello");
    EXPECT_EQ(s.val.str[5], 0);
    EXPECT_EQ(s.val.str[200], 0);
}

// Pointers into the string's own buffer, as positions: the count unit, the
// text, its last character and one past it. The buffer moves while it grows.
TEST(OperStrings, ReallocAndAppendFromTheirOwnBuffer)
{
    struct Case {
        const char* name;
        int at;                // position of the pointer in the buffer "\5hello"
        std::string from;      // what reads from there: the text, then zeros
    };
    // The buffer has units 0 to 5: the count 5, then the letters. Read from position 0, the count
    // itself becomes a character of value 5; from position 6 no characters are expected.
    const Case cases[] = {
        {"the count unit", 0, std::string("\5hello", 6)},
        {"the text", 2, "ello"},
        {"its last character", 5, "o"},
        {"one past the text", 6, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected text for a count of n: with "ello" and 200 it is four letters and 196
        // zeros. As substr returns at most n characters, the subtraction cannot go below zero.
        const auto padded = [&](std::size_t n) {
            std::string t = c.from.substr(0, n);
            return t + std::string(n - t.size(), '\0');
        };

        OPER s("hello");
        s.realloc(s.val.str + c.at, 200);
        EXPECT_EQ(text(s), padded(200));

        // The temporary is gone after this statement, so w must hold its own copy of the text.
        OPER12 w(WideText(u"hello").record);
        // 300 is past the narrow limit of 255, so this also shows that the wide count is not cut
        // to a byte.
        w.realloc(w.val.str + c.at, 300);
        ASSERT_EQ(w.val.str[0], 300);
        // Built as bytes and widened one by one below, which is exact here because each value is
        // within ASCII.
        const std::string expected = padded(300);
        EXPECT_EQ(std::u16string(w.val.str + 1, 300), std::u16string(expected.begin(), expected.end()));

        // A count past the text's end, and n = 0: the text up to a zero or its end.
        OPER a("hello");
        // 5 + 200 = 205 characters, still within the narrow limit.
        a.append(a.val.str + c.at, 200);
        EXPECT_EQ(text(a), "hello" + padded(200));
        OPER all("hello");
        all.append(all.val.str + c.at);
        EXPECT_EQ(text(all), "hello" + c.from);
    }
}

// A counted string is copied by its count: a zero inside is a character.
TEST(OperStrings, CopiesKeepZerosInside)
{
    const std::string narrow("a\0b\0", 4);
    // The count is put in front by hand, giving the five bytes 4, a, 0, b, 0.
    std::string buffer = char(narrow.size()) + narrow;
    XLOPER host{};
    host.xltype = xltypeStr;
    host.val.str = buffer.data();
    const std::u16string wide_text(u"w\0x\0", 4);
    WideText wide(wide_text);

    OPER copy(host), assigned("old"), array(1, 2);
    assigned = host;
    // Only one source element is passed for the two places, so only element 0 is compared below.
    array.realloc(1, 2, &host, 1);
    for (const OPER* o : {&copy, &assigned, &xll::index(array, 0)})
        EXPECT_EQ(text(*o), narrow);

    // wide_assigned starts with a text of its own, so the assignment below has an old buffer to
    // replace.
    OPER12 wide_copy(wide.record), wide_assigned(wide_copy);
    wide_assigned = wide.record;
    for (const OPER12* o : {&wide_copy, &wide_assigned}) {
        ASSERT_EQ(o->val.str[0], 4);
        EXPECT_EQ(std::u16string(o->val.str + 1, 4), wide_text);
    }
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
        // 0 takes s up to its terminating zero. Any other value adds exactly that many characters,
        // with zeros after the end of s: "c" with 3 adds c, 0, 0.
        unsigned char n;
        const char* expression; // null: succeeds
        std::string expected;   // the counted characters; empty for the number
    };
    // Leaves room for one character: one more gives 255 and is accepted, two more would give 256
    // and are refused.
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
        // Each case works on a copy, so c.start stays available for choosing the check below.
        // Copying no_buffer must keep its null pointer.
        OPER o(c.start);
        if (c.expression)
            EXPECT_TRUE(fails_with([&] { o.append(c.s, c.n); }, "XOPER<struct xloper>::append", c.expression));
        else
            o.append(c.s, c.n);
        // The type is tested first because val.str has a meaning only for strings. After a failed
        // append the expected text equals the start, so a refused call must change nothing.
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
    // The source lies in the very buffer that has to grow, so its characters must survive the
    // resize.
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
        // Both copies are changed and then destroyed at the end of this block, before the source
        // is read again. A buffer shared at either level would show up in the final checks.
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
    // Unit 1 is the first character, after the count. Changing it in the host's buffer must not
    // reach the copy.
    host.buffer[1] = u'W';
    EXPECT_EQ(std::u16string(copy.val.str + 1, copy.val.str[0]), u"wide text");
    // A string reads as its character count: 4 + 1 + 4 = 9.
    EXPECT_EQ(xll::to_double(copy), 9);
}

TEST(OperOwnership, SelfAndElementAssignment)
{
    OPER s("same");
    const char* buffer = s.val.str;
    // The cast selects assignment from a plain host record, where the source is still the target
    // itself. The buffer must be neither freed nor replaced, hence the address check.
    s = static_cast<const XLOPER&>(s);
    EXPECT_EQ(s.val.str, buffer);
    EXPECT_EQ(text(s), "same");

    // The source is one of the target's own elements.
    OPER a(1, 2);
    xll::index(a, 1) = "element";
    // Assigning releases the array that holds the source, so the element's text has to be copied
    // out before the old value is freed.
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
    // Index 3 is the last of the 2 x 2 elements. The next assignment must therefore free a string
    // inside the array as well as the array.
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
    // The source becomes Nil, so that only the target frees the buffer.
    EXPECT_EQ(source.xltype, xltypeNil);
    // Starts as an array, so the move assignment has a value of another kind to replace.
    OPER other(1, 3);
    other = std::move(target);
    EXPECT_EQ(other.val.str, buffer);
    EXPECT_EQ(target.xltype, xltypeNil);
}

TEST(OperReading, ToDouble)
{
    // An array reads as the product of its elements: 2 * 3 = 6, where a sum would give 5.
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
    // A product over no elements is 1, not 0.
    OPER empty_array(0, 0);
    struct Case {
        const char* name;
        // A reference, so the values named above and below must outlive the table.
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
    // A reference has no numeric reading and gives NaN. NaN compares unequal even to itself, so
    // this case cannot go into the table, which uses EXPECT_EQ.
    EXPECT_TRUE(std::isnan(xll::to_double(ref)));
}
