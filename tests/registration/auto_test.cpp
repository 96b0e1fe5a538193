// Hook lists: order, the first failure and what Call returns.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "xll/auto.h"

namespace {

struct Probe; // a kind of its own, so the add-in's lists stay untouched

std::string calls;

template <int N> int hook()
{
    calls += std::to_string(N);
    return N;
}

TEST(Auto, Call)
{
    using Hook = int (*)();
    const struct {
        const char* name;
        std::vector<Hook> hooks;
        int result;
        const char* called;
    } cases[] = {
        {"no hooks", {}, 1, ""},
        {"last result is kept", {hook<1>, hook<2>}, 2, "12"},
        {"not normalised", {hook<3>}, 3, "3"},
        {"first failure stops", {hook<2>, hook<0>, hook<1>}, 0, "20"},
        {"failure first", {hook<0>, hook<2>}, 0, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        std::vector<std::unique_ptr<xll::Auto<Probe>>> objects;
        for (Hook h : c.hooks)
            objects.push_back(std::make_unique<xll::Auto<Probe>>(h));
        EXPECT_EQ(xll::Auto<Probe>::Call(), c.result);
        EXPECT_EQ(calls, c.called);
    }
    // Every object took its hook with it.
    EXPECT_TRUE(xll::Auto<Probe>::List().empty());
}

TEST(Auto, KindsAreIndependent)
{
    const xll::Auto<Probe> probe(hook<0>);
    EXPECT_EQ(xll::Auto<xll::Close>::Call(), 1);
    EXPECT_EQ(xll::Auto<Probe>::Call(), 0);
}

} // namespace
