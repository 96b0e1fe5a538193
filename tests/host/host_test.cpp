// xlhost in-process, driving the fixture add-in.
#include "tests/host/host_fixture.h"

#include "host/callbacks.h"
#include "platform/xlcall.h"

namespace {

TEST_F(HostTest, RegistersEveryRowAsPassed)
{
    open();
    const xlhost::Registration* b = host.find("fx.B");
    ASSERT_NE(b, nullptr);
    // row holds the arguments in the order they were passed: 0 is the module, 7 and 8 are the two
    // places the fixture leaves empty.
    EXPECT_EQ(b->row[0].str, host.path());
    EXPECT_EQ(b->procedure(), "fxB");
    EXPECT_EQ(b->type_text(), "BB");
    EXPECT_EQ(b->argument_text(), "X");
    EXPECT_EQ(b->macro_type(), 1);
    EXPECT_EQ(b->category(), "Fixture");
    EXPECT_TRUE(b->row[7].is(xlhost::Type::nil));
    EXPECT_TRUE(b->row[8].is(xlhost::Type::nil));
    EXPECT_EQ(b->function_help(), "Twice X.");
    EXPECT_EQ(b->argument_helps(), std::vector<std::string>{"a number"});
    EXPECT_GT(b->id, 0);
    // The fixture has given back the module names it asked for, the narrow and the wide one.
    EXPECT_EQ(host.outstanding(), 0u);
}

TEST_F(HostTest, UnexportedProcedureIsRefusedWithValueError)
{
    open();
    EXPECT_EQ(host.find("fx.Missing"), nullptr);
    // open() has already required a result of 1, so this refusal is one the fixture puts up with.
    // The host keeps it apart from the registrations, with its arguments and the answer it gave.
    ASSERT_EQ(host.refusals().size(), 1u);
    EXPECT_EQ(host.refusals()[0].row[1].str, "fxNotExported");
    EXPECT_EQ(host.refusals()[0].result, xlhost::Value::error(xlerrValue));
}

} // namespace

namespace {

using xlhost::Value;

TEST_F(HostTest, RegisteringAgainKeepsTheIdAndEveryRow)
{
    open();
    // Copied as a number, so that nothing depends on the pointer after the second open.
    double first = host.find("fx.B")->id;
    std::size_t rows = host.registrations().size();
    open();
    // The host appends a second set of rows instead of replacing the first; only the id is shared
    // between them.
    EXPECT_EQ(host.registrations().size(), 2 * rows);
    EXPECT_EQ(host.find("fx.B")->id, first);
}

TEST_F(HostTest, RemoveUnregistersThroughRegisterId)
{
    open();
    ASSERT_EQ(host.auto_remove(), 1);
    EXPECT_EQ(host.find("fx.B"), nullptr);
    EXPECT_EQ(host.calls(xlfRegisterId), host.registrations().size()); // one per row
    EXPECT_EQ(host.call("fx.B", {Value::number(1)}), Value::error(xlerrName));
    EXPECT_EQ(host.outstanding(), 0u);
}

TEST_F(HostTest, VersionDecidesTheWideInterface)
{
    // 0x0C00 is the first version with the wide interface, so the cases stand on both sides of
    // that limit.
    struct Case {
        int version;
        bool wide;
    } cases[] = {{0x0BFF, false}, {0x0C00, true}, {0x0F00, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        host.set_version(c.version);
        EXPECT_EQ(MdCallVer(), c.version);
        XLOPER12 name{};
        // Below the limit the wide entry still exists but refuses the call, and then there is no
        // name to free.
        EXPECT_EQ(MdCallBack12(xlGetName, 0, nullptr, &name), c.wide ? xlretSuccess : xlretFailed);
        if (c.wide) {
            XLOPER12* p = &name;
            MdCallBack12(xlFree, 1, &p, nullptr);
        }
    }
    // With the older version the fixture leaves out its wide registration and still reports
    // success, which open() insists on.
    host.set_version(0x0BFF);
    open();
    EXPECT_EQ(host.find("fx.Wide"), nullptr);
}

TEST_F(HostTest, WideRegistrationIsCallable)
{
    open();
    const xlhost::Registration* w = host.find("fx.Wide");
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->wide);
    EXPECT_EQ(w->row[0].str, host.path());
    // The fixture adds 0.5 to a number and answers -1 to anything else, so 2.5 shows that the wide
    // argument arrived as a number.
    EXPECT_EQ(host.call("fx.Wide", {Value::number(2)}), Value::number(2.5));
}

TEST_F(HostTest, InjectedRefusalReachesTheModule)
{
    // Refuses the second xlfRegister only, which is the row of fx.C. It has to be set before the
    // module opens.
    host.fail(xlfRegister, 2, xlretFailed);
    // Called directly because open() would stop the test on any result but 1.
    EXPECT_EQ(host.auto_open(), 0);
    ASSERT_EQ(host.alerts().size(), 1u);
    EXPECT_EQ(host.alerts()[0].text, "fixture: registration failed");
    // Only the second call was refused.
    EXPECT_NE(host.find("fx.B"), nullptr);
    EXPECT_EQ(host.find("fx.C"), nullptr);
    EXPECT_NE(host.find("fx.H"), nullptr);
}

TEST_F(HostTest, InjectedAnswersReplaceTheHostsOwn)
{
    open();
    host.load_workbook("A1: =fx.Caller()\nA2: =fx.CallerNoFlag()\n");
    // A position of 0 covers every call: both cells read 41 and add one.
    host.answer(xlCoerce, 0, Value::number(41));
    host.calculate();
    EXPECT_EQ(host.cell("A1"), Value::number(42));
    EXPECT_EQ(host.cell("A2"), Value::number(42));
    host.clear_faults();
    // Position 1 hits just the first xlfCaller, made by A1. A2 gets its caller but, registered
    // without #, may not read its own uncalculated cell, so its result comes from xlretUncalced.
    host.fail(xlfCaller, 1, xlretAbort);
    host.calculate();
    EXPECT_EQ(host.cell("A1"), Value::number(-xlretAbort + 1));
    EXPECT_EQ(host.cell("A2"), Value::number(-xlretUncalced + 1));
    EXPECT_EQ(host.outstanding(), 0u);
}

TEST_F(HostTest, OnlyOneHostAtATime)
{
    // The fixture's own host is still alive here. The callbacks are plain functions with no host
    // argument, so they can serve just one at a time.
    EXPECT_THROW(xlhost::Host second, std::logic_error);
}

// Not a HostTest, since that would create a host before the test begins.
TEST(HostWithoutModule, CallbacksFailWithoutAHost)
{
    XLOPER r{};
    EXPECT_EQ(MdCallBack(xlGetName, 0, nullptr, &r), xlretFailed);
    EXPECT_EQ(MdCallVer(), 0x0C00);
}

TEST(HostWithoutModule, LoadFailureSaysWhy)
{
    xlhost::Host host;
    EXPECT_FALSE(host.load("no-such-module.xll"));
    EXPECT_NE(host.error().find("no-such-module.xll"), std::string::npos);
}

} // namespace

namespace {

TEST_F(HostTest, ProceduresAreCalledStdcallOn32BitWindows)
{
    open();
#if defined(_WIN32) && !defined(_WIN64)
    // A __cdecl procedure leaves its eight bytes of arguments on the stack, where a __stdcall
    // caller expects them gone. The host turns this into an error value.
    EXPECT_EQ(host.call("fx.Cdecl", {xlhost::Value::number(2)}), xlhost::Value::error(xlerrValue));
#else
    EXPECT_EQ(host.call("fx.Cdecl", {xlhost::Value::number(2)}), xlhost::Value::number(6));
#endif
    // The host keeps working after the faulty call.
    EXPECT_EQ(host.call("fx.B", {xlhost::Value::number(2)}), xlhost::Value::number(4));
}

TEST_F(HostTest, WorksheetFunctionsCannotRunCommands)
{
    open();
    // The number is the return code xlcAlert gave inside the function; the function itself ran
    // normally.
    EXPECT_EQ(host.call("fx.AlertInFunction", {}), xlhost::Value::number(xlretInvXlfn));
    EXPECT_TRUE(host.alerts().empty());
}

} // namespace

namespace {

using xlhost::Value;

TEST_F(HostTest, ReturnedMemoryFollowsItsOwnershipBits)
{
    open();
    EXPECT_EQ(host.call("fx.NameBack", {}), Value::string(host.path()));
    // Nothing outstanding and no bad free together show that the host released the returned name
    // exactly once.
    EXPECT_EQ(host.outstanding(), 0u);
    EXPECT_EQ(host.bad_frees(), 0u);
    EXPECT_EQ(host.call("fx.Leak", {}), Value::number(1));
    EXPECT_EQ(host.outstanding(), 1u);
    // The count is kept in the module and may not start at zero, so only the difference is tested.
    int before = int(host.call("fx.Freed", {}).num);
    EXPECT_EQ(host.call("fx.Owned", {}), Value::number(7));
    EXPECT_EQ(host.call("fx.Freed", {}), Value::number(before + 1));
}

// The wide entry answers the same functions with wide records.
TEST_F(HostTest, WideCallbackAnswersTheSameFunctions)
{
    // Builds a counted wide text. The cast keeps a char above 127 from being sign-extended into a
    // different character.
    auto wide = [](const std::string& s) {
        std::u16string w(1, char16_t(s.size()));
        for (char c : s)
            w.push_back(char16_t(static_cast<unsigned char>(c)));
        return w;
    };
    // These own the characters args points to, so they must last until the final call.
    std::u16string a = wide("C:\\addins\\gpu."), b = wide("chm!");
    XLOPER12 args[3] = {};
    args[0].xltype = xltypeStr;
    args[0].val.str = a.data();
    args[1].xltype = xltypeStr;
    args[1].val.str = b.data();
    args[2].xltype = xltypeNum;
    args[2].val.num = 3219899224.0;
    XLOPER12* p[3] = {&args[0], &args[1], &args[2]};
    XLOPER12 r{};
    ASSERT_EQ(MdCallBack12(xlfConcatenate, 3, p, &r), xlretSuccess);
    ASSERT_EQ(r.xltype, unsigned(xltypeStr));
    // One more than the length is compared, so the leading count is checked along with the text.
    EXPECT_EQ(std::u16string(r.val.str, r.val.str[0] + 1u), wide("C:\\addins\\gpu.chm!3219899224"));
    XLOPER12* f = &r;
    MdCallBack12(xlFree, 1, &f, nullptr);

    ASSERT_EQ(MdCallBack12(xlfCaller, 0, nullptr, &r), xlretSuccess);
    EXPECT_EQ(r.xltype, unsigned(xltypeErr));
    // A count of 1 passes only the first text, as the message.
    ASSERT_EQ(MdCallBack12(xlcAlert, 1, p, &r), xlretSuccess);
    ASSERT_EQ(host.alerts().size(), 1u);
    EXPECT_EQ(host.alerts()[0].text, "C:\\addins\\gpu.");
    // The wide interface takes up to 255 arguments. The count is refused before the list is read,
    // as p has only three entries.
    EXPECT_EQ(MdCallBack12(xlfConcatenate, 256, p, &r), xlretInvCount);
    EXPECT_EQ(host.outstanding(), 0u);
}

} // namespace
