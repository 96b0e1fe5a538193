// Kernel launch from the sheet: the argument encoding as the driver sees it
// (parameter offsets and values in the trace), grid and block rules, and the
// function handles that may reach the driver.
#include "tests/addin/gpu_fixture.h"

#include <bit>
#include <cmath>
#include <cstdint>

namespace {

std::uint64_t bits(const Value& v)
{
    return std::bit_cast<std::uint64_t>(v.num);
}

bool has(const std::vector<std::string>& lines, std::size_t i, const std::string& part)
{
    return i < lines.size() && lines[i].find(part) != std::string::npos;
}

TEST_F(Gpu, SetUIntAndSetFloatEncodeTheHalves)
{
    struct Case {
        const char* function;
        double num;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {"cuSetUInt", 5, 5ull << 32},
        {"cuSetUInt", 3.9, 3ull << 32},
        {"cuSetUInt", 4294967295.0, 0xFFFFFFFFull << 32},
        {"cuSetUInt", 0, 0},
        {"cuSetFloat", 1.5, 0x3FC00000},
        {"cuSetFloat", 0.1, 0x3DCCCCCC}, // toward zero, not to nearest
        {"cuSetFloat", 0.0, 0},
        {"cuSetFloat", -0.0, 0x80000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.function) + " " + std::to_string(c.num));
        // Through a formula, where the host would show a NaN pattern as #NUM!,
        // the raw result is what the procedure returned.
        Value v = call(c.function, {Value::number(c.num)});
        if (v.is(xlhost::Type::num))
            EXPECT_EQ(bits(v), c.expected);
        else
            EXPECT_TRUE(std::isnan(std::bit_cast<double>(c.expected)));
    }
}

class GpuLaunch : public Gpu {
protected:
    Value function;
    void SetUp() override
    {
        Gpu::SetUp();
        ASSERT_NE(num("cuCtx", {Value::number(0), Value::number(0)}), 0);
        const Value module = call("cuModuleLoad", {Value::string(KERNEL_PTX)});
        ASSERT_NE(module.num, 0) << (boxes().empty() ? "" : boxes()[0]);
        function = call("cuModuleGetFunction", {module, Value::string("busy")});
        ASSERT_NE(function.num, 0);
    }
    Value row(std::vector<Value> items)
    {
        const int n = static_cast<int>(items.size());
        return Value::array(1, n, std::move(items));
    }
    // Launches and returns the trace lines from cuParamSet* to the launch.
    std::vector<std::string> launch(Value args, Value grid, Value block, double shared = 0)
    {
        const std::size_t before = trace().size();
        EXPECT_EQ(call("cuLaunch", {function, args, grid, block, Value::number(shared)}), Value::number(0));
        auto lines = trace();
        std::vector<std::string> launched;
        // Queries of the current context, the device's limits and the
        // kernel's parameters come first.
        for (auto i = lines.begin() + static_cast<long>(before); i != lines.end(); ++i)
            if (i->rfind("cuCtxGetCurrent(", 0) != 0 && i->rfind("cuDeviceGetAttribute(", 0) != 0 &&
                i->rfind("cuFuncGetParamInfo(", 0) != 0)
                launched.push_back(*i);
        return launched;
    }
};

TEST_F(GpuLaunch, ArgumentsLandAtTheirOffsets)
{
    const Value n = call("cuSetUInt", {Value::number(5)});
    const Value a = call("cuSetFloat", {Value::number(2.5)});
    // 0.1 has both halves non-zero: a pointer, truncated to null.
    auto lines = launch(row({n, a, Value::number(0.1)}), row({Value::number(4)}), row({Value::number(32)}));
    EXPECT_TRUE(boxes().empty());
    ASSERT_GE(lines.size(), 7u);
    EXPECT_TRUE(has(lines, 0, "cuParamSeti(") && has(lines, 0, "offset=0") && has(lines, 0, "value=5"));
    EXPECT_TRUE(has(lines, 1, "cuParamSetf(") && has(lines, 1, "offset=4") && has(lines, 1, "2.5"));
    const unsigned pointer = sizeof(void*);
    const unsigned size = pointer == 8 ? 16 : 12;
    EXPECT_TRUE(has(lines, 2, "cuParamSetv(") && has(lines, 2, "offset=8") &&
                has(lines, 2, "numbytes=" + std::to_string(pointer)) && has(lines, 2, "value=0"))
        << lines[2];
    EXPECT_TRUE(has(lines, 3, "cuFuncSetBlockShape(") && has(lines, 3, "x=32, y=1, z=1"));
    // Shared 0 is set too: the driver keeps an earlier launch's size.
    EXPECT_TRUE(has(lines, 4, "cuFuncSetSharedSize(") && has(lines, 4, "bytes=0"));
    EXPECT_TRUE(has(lines, 5, "cuParamSetSize(") && has(lines, 5, "numbytes=" + std::to_string(size)));
    EXPECT_TRUE(has(lines, 6, "cuLaunch(") && has(lines, 6, "= 0 "));
}

TEST_F(GpuLaunch, GridBlockAndSharedRules)
{
    const Value none = row({Value::number(0)});
    struct Case {
        const char* name;
        Value grid, block;
        double shared;
        const char* launch; // the entry point used
        const char* shape;  // expected cuFuncSetBlockShape arguments, "" for none
    };
    const Case cases[] = {
        {"width only", row({Value::number(4)}), row({Value::number(128)}), 0, "cuLaunch(", "x=128, y=1, z=1"},
        {"4 by 2", row({Value::number(4), Value::number(2)}), row({Value::number(16), Value::number(16)}), 0,
         "cuLaunchGrid(", "x=16, y=16, z=1"},
        {"block 0 leaves the shape", row({Value::number(1)}), none, 0, "cuLaunch(", ""},
        {"shared", row({Value::number(1)}), row({Value::number(8), Value::number(4), Value::number(2)}), 256,
         "cuLaunch(", "x=8, y=4, z=2"},
    };
    // busy's three parameters, its pointer null: it computes and stores nothing.
    const Value args = row({call("cuSetUInt", {Value::number(5)}), call("cuSetFloat", {Value::number(2.5)}),
                            Value::number(0.1)});
    const std::string size = "numbytes=" + std::to_string(sizeof(void*) == 8 ? 16 : 12);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto lines = launch(args, c.grid, c.block, c.shared);
        EXPECT_TRUE(boxes().empty());
        bool shape = false, shared = false, sized = false, launched = false;
        for (auto& l : lines) {
            shape |= l.rfind("cuFuncSetBlockShape(", 0) == 0 && l.find(c.shape) != std::string::npos;
            shared |= l.rfind("cuFuncSetSharedSize(", 0) == 0 && l.find("bytes=256") != std::string::npos;
            sized |= l.rfind("cuParamSetSize(", 0) == 0 && l.find(size) != std::string::npos;
            launched |= l.rfind(c.launch, 0) == 0 && l.find("= 0 ") != std::string::npos;
        }
        EXPECT_EQ(shape, *c.shape != 0);
        EXPECT_EQ(shared, c.shared != 0);
        EXPECT_TRUE(sized);
        EXPECT_TRUE(launched);
    }
}

TEST_F(GpuLaunch, NumbersThatAreNotFunctionHandlesNeverReachTheDriver)
{
    for (double f : {0.0, 12345.0, function.num + 4096}) {
        SCOPED_TRACE(f);
        const std::size_t before = trace().size();
        EXPECT_EQ(call("cuLaunch", {Value::number(f), row({Value::number(0)}), row({Value::number(1)}),
                                    row({Value::number(1)}), Value::number(0)}),
                  Value::number(0));
        auto shown = boxes();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].rfind("cuLaunch: Function " + xlhost::display(Value::number(f)) + " is not a kernel function", 0), 0u) << shown[0];
        EXPECT_EQ(trace().size(), before);
    }
}

TEST_F(GpuLaunch, AFailedSetterLaunchesNothing)
{
    ASSERT_EQ(simcuda_set_fail("cuParamSetf"), 0);
    const Value n = call("cuSetUInt", {Value::number(5)});
    const Value a = call("cuSetFloat", {Value::number(2.5)});
    auto lines = launch(row({n, a, Value::number(0.1)}), row({Value::number(1)}), row({Value::number(1)}));
    auto shown = boxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find("function: cu::Launch::ParamSet\n"), std::string::npos) << shown[0];
    for (auto& l : lines)
        EXPECT_NE(l.rfind("cuLaunch", 0), 0u) << l;
    EXPECT_EQ(simcuda_launches(), 0);
}

} // namespace
