// Raw host calls, return-code texts, checked calls and the giving back of
// their results, against the fake host of this program.
#include "xll/host_call.h"
#include "xll/oper.h"

#include "ensure_match.h"
#include "fake_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

using test::fails_with;

namespace {

class HostCall : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake::host().reset();
    }
    // Runs after the locals of the test body are gone, so each result holder has had its chance to
    // give its string back.
    void TearDown() override
    {
        EXPECT_EQ(fake::host().live_strings, 0) << "a host result was not given back";
        fake::host().reset();
    }
    fake::Host& host = fake::host();
};

// Passes the records args[I]... to the raw call, as its variadic list.
template <class X, class O, std::size_t... I>
int raw_call(X* result, int count, O* args, std::index_sequence<I...>)
{
    // A variadic call converts nothing, so each pointer is cast to the plain record type here.
    return xll::traits<X>::Excel(1, result, count, static_cast<X*>(args + I)...);
}

} // namespace

TEST_F(HostCall, NarrowArgumentLimit)
{
    // One record more than the limit of 30, so the same array serves the accepted and the refused
    // call.
    std::vector<OPER> args(31);
    OPER result;
    EXPECT_EQ(raw_call<XLOPER>(&result, 30, args.data(), std::make_index_sequence<30>()), 0);
    ASSERT_EQ(host.narrow.size(), 1u);
    EXPECT_EQ(host.narrow[0].count, 30);
    ASSERT_EQ(host.narrow[0].args.size(), 30u);
    // The host must receive the caller's own records, not copies, so addresses are compared.
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(host.narrow[0].args[i], &args[i]) << i;
    EXPECT_EQ(host.narrow[0].result, &result);

    // Both count checks must fail before the host is reached. The log still holds one call
    // afterwards.
    EXPECT_TRUE(fails_with([&] { raw_call<XLOPER>(&result, 31, args.data(), std::make_index_sequence<31>()); },
                           "xll::traits<struct xloper>::Excel", "count <= limits<XLOPER>::maxargs"));
    EXPECT_TRUE(fails_with([&] { xll::traits<XLOPER>::Excel(1, &result, -1); },
                           "xll::traits<struct xloper>::Excel", "0 <= count"));
    EXPECT_EQ(host.narrow.size(), 1u) << "the host saw a refused call";
}

TEST_F(HostCall, WideArgumentLimit)
{
    std::vector<OPER12> args(256);
    OPER12 result;
    EXPECT_EQ(raw_call<XLOPER12>(&result, 255, args.data(), std::make_index_sequence<255>()), 0);
    ASSERT_EQ(host.wide.size(), 1u);
    EXPECT_EQ(host.wide[0].count, 255);
    ASSERT_EQ(host.wide[0].args.size(), 255u);
    for (int i = 0; i < 255; ++i)
        EXPECT_EQ(host.wide[0].args[i], &args[i]) << i;

    // The same rule for wide records, whose limit is 255 arguments: 256 are refused without a call
    // to the host.
    EXPECT_TRUE(fails_with([&] { raw_call<XLOPER12>(&result, 256, args.data(), std::make_index_sequence<256>()); },
                           "xll::traits<struct xloper12>::Excel", "count <= limits<XLOPER12>::maxargs"));
    EXPECT_EQ(host.wide.size(), 1u) << "the host saw a refused call";
}

TEST_F(HostCall, RawCallsWithoutArgumentsAndTheirCodes)
{
    OPER result;
    OPER12 result12;
    // The raw call only passes the host's code back. Turning a code into an exception is the work
    // of check_xlret and host_call.
    host.code = xlretInvCount;
    EXPECT_EQ(xll::traits<XLOPER>::Excel(xlfCaller, &result, 0), xlretInvCount);
    EXPECT_EQ(xll::traits<XLOPER12>::Excel(xlfCaller, &result12, 0), xlretInvCount);
    ASSERT_EQ(host.narrow.size(), 1u);
    ASSERT_EQ(host.wide.size(), 1u);
    EXPECT_EQ(host.narrow[0].xlfn, xlfCaller);
    EXPECT_EQ(host.narrow[0].count, 0);
    EXPECT_TRUE(host.narrow[0].args.empty());
    EXPECT_EQ(host.wide[0].count, 0);
}

TEST(CheckXlret, Messages)
{
    struct Case {
        int code;
        const char* message; // null: passes
    };
    // The known codes are single bits, but a code is matched as a whole: 3 and 32 | 64 combine
    // known bits and still count as unknown.
    const Case cases[] = {
        {0, nullptr},
        {1, "Excel returned macro halted."},
        {2, "Excel returned invalid function number."},
        {4, "Excel returned invalid number of arguments."},
        {8, "Excel returned invalid OPER structure."},
        {16, "Excel returned stack overflow."},
        {32, "Excel returned command failed."},
        {64, "Excel returned uncalced cell."},
        {128, "Excel returned not allowed during multi-threaded calc."},
        {256, "Excel returned invalid asynchronous function handle."},
        {512, "Excel returned not supported on cluster."},
        {3, "Excel returned an unknown error! This should never happen."},
        {1024, "Excel returned an unknown error! This should never happen."},
        {-1, "Excel returned an unknown error! This should never happen."},
        {32 | 64, "Excel returned an unknown error! This should never happen."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        if (!c.message) {
            EXPECT_NO_THROW(xll::check_xlret(c.code));
            continue;
        }
        try {
            xll::check_xlret(c.code);
            ADD_FAILURE() << "nothing thrown";
        }
        catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST_F(HostCall, PassesArgumentsInOrderAndReturnsTheResultBitwise)
{
    host.narrow_result.xltype = xltypeErr;
    host.narrow_result.val.err = xlerrNA;
    // Named variables, because the test compares their addresses with those the host logged.
    const OPER x(1.0), y("y"), z(true);
    {
        auto r0 = xll::host_call<XLOPER>(xlfCaller);
        auto r1 = xll::host_call<XLOPER>(xlCoerce, x);
        auto r2 = xll::host_call<XLOPER>(xlfLeft, x, y);
        auto r3 = xll::host_call<XLOPER>(xlfConcatenate, x, y, z);
        EXPECT_EQ(std::memcmp(&r3.value(), &host.narrow_result, sizeof(XLOPER)), 0);
        const XLOPER& as_record = r0;
        EXPECT_EQ(&as_record, &r0.value());

        // A held result is an argument of the next call as it stands.
        auto chained = xll::host_call<XLOPER>(xlCoerce, r0);
        // Counted while the holders are still alive. At the end of the block they add xlFree calls
        // to the same log, which is why the loop below looks only at the first four entries.
        ASSERT_EQ(host.narrow.size(), 5u);
        EXPECT_EQ(host.narrow[4].args[0], &r0.value());
    }
    const std::vector<std::vector<const void*>> expected = {{}, {&x}, {&x, &y}, {&x, &y, &z}};
    for (std::size_t k = 0; k < expected.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(host.narrow[k].count, static_cast<int>(k));
        EXPECT_EQ(host.narrow[k].args, expected[k]);
    }
    EXPECT_EQ(host.narrow[1].xlfn, xlCoerce);

    host.wide_result.xltype = xltypeNum;
    host.wide_result.val.num = 42;
    const OPER12 w(2.0);
    // The same record may be passed twice; nothing is merged or copied.
    auto wide = xll::host_call<XLOPER12>(xlfCaller, w, w);
    EXPECT_EQ(xll::to_double(wide), 42);
    ASSERT_EQ(host.wide.size(), 1u);
    EXPECT_EQ(host.wide[0].args, (std::vector<const void*>{&w, &w}));
}

TEST_F(HostCall, ResultsAreGivenBackWithXlFree)
{
    host.text = "host text";
    const char* held = nullptr;
    {
        auto r = xll::host_call<XLOPER>(xlGetName);
        ASSERT_EQ(r.value().xltype, xltypeStr);
        held = r.value().val.str;
        // The copy must own its own string. r still holds the host's string, and nothing has been
        // given back at this point.
        const OPER copy(r);
        EXPECT_EQ(copy, OPER("host text"));
        EXPECT_TRUE(host.freed_narrow.empty());
    }
    // One call for the name and one made by the holder at the end of the block, with one argument
    // and no result record.
    ASSERT_EQ(host.narrow.size(), 2u);
    const fake::Call& free_call = host.narrow[1];
    EXPECT_EQ(free_call.xlfn, xlFree);
    EXPECT_EQ(free_call.count, 1);
    EXPECT_EQ(free_call.result, nullptr);
    ASSERT_EQ(host.freed_narrow.size(), 1u);
    // The string is already deleted here, so only the pointers are compared.
    EXPECT_EQ(host.freed_narrow[0].val.str, held);

    // host.text is still set, so the wide answer is a string as well and its release counts
    // towards the check in TearDown.
    host.wide_result.xltype = xltypeNum;
    { auto r = xll::host_call<XLOPER12>(xlGetName); }
    ASSERT_EQ(host.freed_wide.size(), 1u);
    EXPECT_EQ(host.wide.back().xlfn, xlFree);
}

TEST_F(HostCall, MovedHoldersGiveBackOnce)
{
    host.text = "moved";
    {
        auto first = xll::host_call<XLOPER>(xlGetName);
        const char* held = first.value().val.str;
        // Moving leaves Nil in first, so its destructor has no string to give back and the string
        // has one owner.
        xll::XResult<XLOPER> second(std::move(first));
        EXPECT_EQ(first.value().xltype, xltypeNil);
        EXPECT_EQ(second.value().val.str, held);
        auto third = xll::host_call<XLOPER>(xlGetName);
        // The value third held goes back to the host now.
        third = std::move(second);
        // Only the string third got from its own call has gone back. The moved one is still held.
        EXPECT_EQ(host.freed_narrow.size(), 1u);
        EXPECT_EQ(third.value().val.str, held);
    }
    // Two strings went out through three holders, and exactly two came back.
    EXPECT_EQ(host.freed_narrow.size(), 2u);
}

TEST_F(HostCall, FailedCallsThrowAndGiveBackNothing)
{
    // The fake host fills in the result even when it returns an error code, so a record is there
    // that must not be given back after a failed call.
    host.narrow_result.xltype = xltypeNum;
    struct Case {
        int code;
        const char* message;
    };
    const Case cases[] = {
        {xlretAbort, "Excel returned macro halted."},
        {xlretFailed, "Excel returned command failed."},
        {xlretUncalced, "Excel returned uncalced cell."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        host.code = c.code;
        try {
            // Both record types run through the same three codes, because each has its own
            // callback. Reaching the next line means that the code was ignored.
            auto r = xll::host_call<XLOPER>(xlCoerce, OPER(1.0));
            ADD_FAILURE() << "nothing thrown";
        }
        catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        try {
            auto r = xll::host_call<XLOPER12>(xlfCaller);
            ADD_FAILURE() << "nothing thrown";
        }
        catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    EXPECT_TRUE(host.freed_narrow.empty());
    EXPECT_TRUE(host.freed_wide.empty());
    // Exactly one call per code, so no xlFree call hides among them either.
    EXPECT_EQ(host.narrow.size(), 3u);
    EXPECT_EQ(host.wide.size(), 3u);
}
