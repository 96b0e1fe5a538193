// xlhost in-process, driving the fixture add-in.
#include "host/xlhost.h"

#include "platform/xlcall.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <climits>
#include <unistd.h>
#endif

namespace {

// The fixture lives beside the test program.
std::string fixture_path()
{
#if defined(_WIN32)
    char self[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
    std::string s(self, n);
    return s.substr(0, s.find_last_of("\\/") + 1) + "host_fixture.xll";
#else
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string s(self, n > 0 ? std::size_t(n) : 0);
    return s.substr(0, s.find_last_of('/') + 1) + "host_fixture.xll";
#endif
}

class HostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host.load(fixture_path())) << host.error();
    }
    void open()
    {
        auto r = host.auto_open();
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(*r, 1);
    }
    std::ostringstream echo;
    xlhost::Host host{&echo};
};

TEST_F(HostTest, RegistersEveryRowAsPassed)
{
    open();
    const xlhost::Registration* b = host.find("fx.B");
    ASSERT_NE(b, nullptr);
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
    EXPECT_EQ(host.outstanding(), 0u);
}

TEST_F(HostTest, UnexportedProcedureIsRefusedWithValueError)
{
    open();
    EXPECT_EQ(host.find("fx.Missing"), nullptr);
    ASSERT_EQ(host.refusals().size(), 1u);
    EXPECT_EQ(host.refusals()[0].row[1].str, "fxNotExported");
    EXPECT_EQ(host.refusals()[0].result, xlhost::Value::error(xlerrValue));
}

} // namespace
