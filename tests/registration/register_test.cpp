// xll::Register and xll::Unregister called directly, against the emulated
// host with the test add-in loaded (its procedures are the ones registered).
#include <gtest/gtest.h>

#include <string>

#include "host/xlhost.h"
#include "xll/args.h"
#include "xll/register.h"

#include "tests/registration/process.h"

namespace {

using namespace registration_test;

using Args = xll::XArgs<XLOPER>;

// Every test registers against the same module: this program keeps the
// module path from its first registration.
class Register : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host.load(program_dir() + "registration_addin.xll")) << host.error();
    }
    void TearDown() override
    {
        EXPECT_EQ(host.outstanding(), 0u);
        EXPECT_EQ(host.bad_frees(), 0u);
    }
    xlhost::Host host;
};

Args with_arguments(int n)
{
    Args a = Args::Function("B", "?xll_test_pi", "TEST.MANY");
    for (int i = 0; i < n; ++i)
        a.Arg("B", ("A" + std::to_string(i)).c_str(), "h");
    return a;
}

TEST_F(Register, AtMost29Elements)
{
    const Args most = with_arguments(19);
    ASSERT_EQ(most.size(), 29);
    const OPER id = xll::Register(most);
    EXPECT_EQ(id.xltype, xltypeNum);
    const xlhost::Registration* seen = host.find("TEST.MANY");
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->row.size(), 29u);

    const Args over = with_arguments(20);
    ASSERT_EQ(over.size(), 30);
    const int calls = host.calls(xlfRegister);
    try {
        xll::Register(over);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("file: xll/args.h\nline: ", 0), 0u) << text;
        EXPECT_NE(text.find("\nfunction: xll::XArgs<struct xloper>::pointers\nensure: "
                            "\"size() < limits<X>::maxargs\" failed"),
                  std::string::npos)
            << text;
    }
    EXPECT_EQ(host.calls(xlfRegister), calls);
}

TEST_F(Register, IdsKeepTheirFirstDescription)
{
    // Ids of earlier hosts in this program may name descriptions now gone.
    xll::register_ids<XLOPER>().clear();
    const Args first = Args::Function("B", "?xll_test_pi", "TEST.FIRST");
    const Args second = Args::Function("B", "?xll_test_pi", "TEST.SECOND");
    const OPER a = xll::Register(first);
    const OPER b = xll::Register(second);
    ASSERT_EQ(a.xltype, xltypeNum);
    // The host gives a procedure registered again the id it already has.
    ASSERT_EQ(b, a);
    EXPECT_EQ(xll::register_ids<XLOPER>().at(a.val.num), &first);
}

TEST_F(Register, TopicsNeedNoHost)
{
    const Args topic = Args::Topic("TEST").Documentation("Test functions.");
    const int registers = host.calls(xlfRegister);
    const int names = host.calls(xlGetName);
    EXPECT_EQ(xll::Register(topic), OPER(true));
    EXPECT_EQ(xll::Unregister(topic), OPER(true));
    EXPECT_EQ(host.calls(xlfRegister), registers);
    EXPECT_EQ(host.calls(xlGetName), names);
    EXPECT_EQ(host.calls(xlfRegisterId), 0);
}

TEST_F(Register, AliasesAfterTheFunctionText)
{
    const Args a = Args::Function("B", "?xll_test_pi", "TEST.NAME")
                       .Alias("TEST.ALIAS1")
                       .Alias("TEST.ALIAS2");
    const OPER id = xll::Register(a);
    ASSERT_EQ(id.xltype, xltypeNum);
    std::vector<std::string> texts;
    for (const auto& r : host.registrations())
        texts.push_back(r.function_text());
    EXPECT_EQ(texts, (std::vector<std::string>{"TEST.NAME", "TEST.ALIAS1", "TEST.ALIAS2"}));
    // The stored description is never changed by registering.
    EXPECT_EQ(a.arg(Args::FunctionField), OPER("TEST.NAME"));
}

TEST_F(Register, UnregisterAnswersWhatTheHostSaid)
{
    const Args a = Args::Function("B", "?xll_test_add", "TEST.ADD").Arg("B", "X", "").Arg("B", "Y", "");
    ASSERT_EQ(xll::Register(a).xltype, xltypeNum);
    EXPECT_EQ(xll::Unregister(a), OPER(true));
    EXPECT_EQ(host.find("TEST.ADD"), nullptr);
    // Failed before the host answered: shown, and Nil.
    host.fail(xlGetName, 1, xlretFailed);
    EXPECT_EQ(xll::Unregister(a).xltype, xltypeNil);
    ASSERT_EQ(host.alerts().size(), 1u);
    EXPECT_EQ(host.alerts()[0].text, "?xll_test_add: failed to unregister.\n");
}

} // namespace
