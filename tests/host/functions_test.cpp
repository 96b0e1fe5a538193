// The host functions as a module sees them, called straight through
// MdCallBack; every result is given back with xlFree.
#include "tests/host/host_fixture.h"

#include "host/callbacks.h"
#include "platform/xlcall.h"

#include <deque>
#include <vector>

namespace {

using xlhost::Value;

// Narrow argument records for one call.
struct Args {
    // A deque leaves its strings in place as it grows, so the pointers in opers hold while
    // arguments are chained.
    std::deque<std::string> texts;
    std::vector<XLOPER> opers;
    // Takes at most 255 characters, as the length must fit the leading byte. Returning the object
    // lets a call be written as one chain, in argument order.
    Args& str(const std::string& s)
    {
        texts.push_back(std::string(1, char(s.size())) + s);
        XLOPER x{};
        x.xltype = xltypeStr;
        x.val.str = texts.back().data();
        opers.push_back(x);
        return *this;
    }
    Args& num(double d)
    {
        XLOPER x{};
        x.xltype = xltypeNum;
        x.val.num = d;
        opers.push_back(x);
        return *this;
    }
    Args& boolean(bool b)
    {
        XLOPER x{};
        x.xltype = xltypeBool;
        x.val.xbool = b;
        opers.push_back(x);
        return *this;
    }
    // Calls the host; the result as text ("#VALUE!" for an error), freed.
    std::string call(int xlfn, int* rc = nullptr)
    {
        // Taken only when the call is made, since opers may have moved its records while it grew.
        std::vector<XLOPER*> p;
        for (auto& o : opers)
            p.push_back(&o);
        XLOPER r{};
        // The result record comes last here, whereas Excel4v takes it second.
        int code = MdCallBack(xlfn, int(p.size()), p.data(), &r);
        if (rc)
            *rc = code;
        std::string s;
        switch (r.xltype) {
        case xltypeStr:
            // Copied out now, because the xlFree below releases the host's text.
            s = std::string(r.val.str + 1, static_cast<unsigned char>(r.val.str[0]));
            break;
        case xltypeNum:
            s = xlhost::general_format(r.val.num);
            break;
        case xltypeErr:
            s = xlhost::error_text(r.val.err);
            break;
        case xltypeBool:
            s = r.val.xbool ? "TRUE" : "FALSE";
            break;
        // A call that fails and leaves the record untouched ends here as "type 0".
        default:
            s = "type " + std::to_string(r.xltype);
        }
        // Freed whatever its type, so a test can expect nothing outstanding after any number of
        // calls.
        XLOPER* f = &r;
        MdCallBack(xlFree, 1, &f, nullptr);
        return s;
    }
};

TEST_F(HostTest, SearchFollowsTheHostsWildcards)
{
    // Positions count from 1 at the start of the text, even when a start is given: "a" in "bab"
    // from 2 is found at 2. The dot is literal and ? is one character, so ".?ll" matches ".xll" at
    // 14. In the next row ".all" in a folder name comes first, at 6, and case is ignored. A tilde
    // makes the wildcard after it literal.
    struct Case {
        const char* pattern;
        const char* text;
        double start; // 0: not given
        const char* expected;
    } cases[] = {
        {".?ll", "C:\\addins\\gpu.xll", 0, "14"},
        {".?LL", "C:\\my.allfiles\\gpu.xll", 0, "6"},
        {"b*d", "ABCD", 0, "2"},
        {"*", "abc", 0, "1"},
        {"~*", "a*b", 0, "2"},
        {"~?", "ab?", 0, "3"},
        {"a?c", "xxabc", 0, "3"},
        {"x", "abc", 0, "#VALUE!"},
        {"a", "bab", 3, "#VALUE!"},
        {"a", "bab", 2, "2"},
        {"a", "abc", 9, "#VALUE!"},
        {"", "abc", 2, "2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " in " + c.text);
        Args a;
        a.str(c.pattern).str(c.text);
        // The argument is left out altogether, which is not the same as passing a start of 0.
        if (c.start)
            a.num(c.start);
        EXPECT_EQ(a.call(xlfSearch), c.expected);
    }
    EXPECT_EQ(host.outstanding(), 0u);
}

TEST_F(HostTest, ConcatenateAndLeftWriteValuesAsTheHostShowsThem)
{
    // The number is above 2147483647, so it would come out wrong if it went through a signed
    // 32-bit integer, and it must show all ten digits without an exponent.
    EXPECT_EQ(Args().str("C:\\addins\\gpu.").str("chm!").num(3219899224.0).call(xlfConcatenate),
              "C:\\addins\\gpu.chm!3219899224");
    EXPECT_EQ(Args().num(1.5).boolean(true).num(-2).call(xlfConcatenate), "1.5TRUE-2");
    // The two numbers run together: 0.1, then 1E+20.
    EXPECT_EQ(Args().num(0.1).num(1e20).call(xlfConcatenate), "0.11E+20");
    // 200 and 56 make 256 characters, one more than a counted narrow string can hold; the host
    // answers with an error instead of cutting the text.
    EXPECT_EQ(Args().str(std::string(200, 'a')).str(std::string(56, 'b')).call(xlfConcatenate), "#VALUE!");
    EXPECT_EQ(Args().str("C:\\addins\\gpu.xll").num(14).call(xlfLeft), "C:\\addins\\gpu.");
    // A count beyond the end gives the whole text, no count gives one character, and a negative
    // count is an error.
    EXPECT_EQ(Args().str("ab").num(5).call(xlfLeft), "ab");
    EXPECT_EQ(Args().str("ab").call(xlfLeft), "a");
    EXPECT_EQ(Args().str("ab").num(-1).call(xlfLeft), "#VALUE!");
    EXPECT_EQ(host.outstanding(), 0u);
}

TEST_F(HostTest, GetNameIsTheFullPathAndMustBeFreed)
{
    XLOPER name{};
    ASSERT_EQ(MdCallBack(xlGetName, 0, nullptr, &name), xlretSuccess);
    ASSERT_EQ(name.xltype, unsigned(xltypeStr));
    EXPECT_EQ(std::string(name.val.str + 1, static_cast<unsigned char>(name.val.str[0])), host.path());
    // A string result counts as outstanding from the moment it is handed over until xlFree gets
    // it.
    EXPECT_EQ(host.outstanding(), 1u);
    XLOPER* p = &name;
    MdCallBack(xlFree, 1, &p, nullptr);
    EXPECT_EQ(host.outstanding(), 0u);
    // Freeing the same record twice is noticed and counted by the host, and does no other harm to
    // the test.
    MdCallBack(xlFree, 1, &p, nullptr);
    EXPECT_EQ(host.bad_frees(), 1u);
}

TEST_F(HostTest, BadCallsGetTheHostsReturnCodes)
{
    XLOPER r{};
    EXPECT_EQ(MdCallBack(12345, 0, nullptr, &r), xlretInvXlfn);
    // The narrow interface takes 30 arguments at most. The count is refused before the list is
    // read, which is why a null list will do.
    EXPECT_EQ(MdCallBack(xlfConcatenate, 31, nullptr, &r), xlretInvCount);
    XLOPER broken{};
    broken.xltype = xltypeStr; // no string behind it
    XLOPER* p = &broken;
    EXPECT_EQ(MdCallBack(xlfConcatenate, 1, &p, &r), xlretInvXloper);
    EXPECT_EQ(host.outstanding(), 0u);
}

TEST_F(HostTest, CallerIsARefErrorOutsideACell)
{
    // From no cell (an entry point or a command) the host answers #REF!.
    EXPECT_EQ(Args().call(xlfCaller), "#REF!");
}

TEST_F(HostTest, AlertIsRecordedAndPrinted)
{
    open();
    int rc = 0;
    // Outside a function the alert is shown.
    EXPECT_EQ(Args().str("hello").call(xlcAlert, &rc), "TRUE");
    EXPECT_EQ(rc, xlretSuccess);
    ASSERT_EQ(host.alerts().size(), 1u);
    EXPECT_EQ(host.alerts()[0].text, "hello");
    EXPECT_NE(echo.str().find("alert: hello"), std::string::npos);
    // Type 1 has OK and Cancel, and takes the next scripted answer.
    host.queue_box(false);
    // The queued answer is used up by this box; with none left, the next one is answered as if OK
    // had been pressed.
    EXPECT_EQ(Args().str("sure?").num(1).call(xlcAlert), "FALSE");
    EXPECT_EQ(Args().str("sure?").num(1).call(xlcAlert), "TRUE");
    EXPECT_EQ(Args().str("note").num(2).call(xlcAlert), "TRUE");
    // The first alert and the three since: each is recorded, whatever its type or answer.
    EXPECT_EQ(host.alerts().size(), 4u);
}

} // namespace

namespace {

// Refers to the area of this size starting at A1. Last indexes are inclusive and count from zero,
// so 65536 rows end at 65535, the largest 16-bit value. The record points at m, which must outlive
// it.
XLOPER area_ref(XLMREF& m, int rows, int cols)
{
    m.count = 1;
    m.reftbl[0].rwFirst = 0;
    m.reftbl[0].rwLast = xl_word(rows - 1);
    m.reftbl[0].colFirst = 0;
    m.reftbl[0].colLast = xl_byte(cols - 1);
    XLOPER x{};
    x.xltype = xltypeRef;
    x.val.mref.lpmref = &m;
    x.val.mref.idSheet = 1;
    return x;
}

// What a narrow record cannot hold is refused, not cut.
TEST_F(HostTest, CoerceOfRangesTooLargeForTheRecord)
{
    // The row count of a narrow array has 16 bits: 65535 just fits, while 65536 would wrap to 0,
    // so that call fails. The whole sheet is turned down differently, by a successful call that
    // returns an error value.
    struct Case {
        int rows, cols;
        int rc;
        unsigned type;
    } cases[] = {
        {65535, 1, xlretSuccess, xltypeMulti},
        {65536, 1, xlretFailed, 0},
        {65536, 256, xlretSuccess, xltypeErr}, // more than one reference may read
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols));
        XLMREF m{};
        XLOPER ref = area_ref(m, c.rows, c.cols);
        XLOPER* p = &ref;
        XLOPER r{};
        ASSERT_EQ(MdCallBack(xlCoerce, 1, &p, &r), c.rc);
        // A failed call hands over nothing, so only a success has a result to free.
        if (c.rc == xlretSuccess) {
            EXPECT_EQ(r.xltype, c.type);
            XLOPER* f = &r;
            MdCallBack(xlFree, 1, &f, nullptr);
        }
    }
    EXPECT_EQ(host.outstanding(), 0u);
}

} // namespace
