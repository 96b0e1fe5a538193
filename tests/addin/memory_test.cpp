// Device memory from cells: round trips of each element type, the pointer
// encoding as cuLaunch reads it, saxpy against a CPU reference, and every
// mistake a user can make.
#include "tests/addin/gpu_fixture.h"

#include "platform/xlcall.h"

#include <bit>
#include <cmath>
#include <cstdint>

namespace {

class GpuMemory : public Gpu {
protected:
    void SetUp() override
    {
        Gpu::SetUp();
        ASSERT_NE(num("cuCtx", {Value::number(0), Value::number(0)}), 0);
    }
    Value column(std::vector<double> xs)
    {
        std::vector<Value> items;
        for (double x : xs)
            items.push_back(Value::number(x));
        const int n = static_cast<int>(items.size());
        return Value::array(n, 1, std::move(items));
    }
    Value mem(double bytes)
    {
        Value m = call("cuMem", {Value::number(bytes)});
        EXPECT_NE(m.num, 0);
        return m;
    }
    std::string failure()
    {
        auto shown = boxes();
        return shown.size() == 1 ? shown[0] : "(" + std::to_string(shown.size()) + " boxes)";
    }
};

TEST_F(GpuMemory, EachTypeRoundTrips)
{
    struct Case {
        const char* type;
        std::vector<double> values;
    };
    const Case cases[] = {
        {"f32", {1.5, -2.25, 1e30, 0}},
        {"", {0.5, 3}}, // the default is f32
        {"f64", {0.1, -1e300, 123456789.123}},
        {"i32", {-2147483648.0, 2147483647.0, 0, -1}},
        {"u32", {4294967295.0, 0, 7}},
        // Exact up to 2^53 each way; the extremes a double holds exactly.
        {"i64", {-9223372036854775808.0, 9007199254740992.0, -9007199254740993.0 + 1, 0, -1}},
        {"u64", {18446744073709549568.0, 9007199254740992.0, 0, 1}},
        {"f32", {3.4028234663852886e38, -3.4028234663852886e38}}, // the float range's ends are not refused
        // Whole blocks of the conversion and the values after them.
        {"f32", {0.1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, -0.3}},
        {"f64", {0.1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, -0.3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " x " + std::to_string(c.values.size()));
        const Value m = mem(128);
        EXPECT_EQ(call("cuMemcpyHtoD", {m, column(c.values), Value::string(c.type)}), m);
        const Value back =
            call("cuMemcpyDtoH", {m, Value::number(static_cast<double>(c.values.size())), Value::string(c.type)});
        ASSERT_TRUE(back.is(xlhost::Type::multi)) << xlhost::display(back);
        ASSERT_EQ(back.rows, static_cast<int>(c.values.size()));
        ASSERT_EQ(back.cols, 1);
        const bool single = *c.type == 0 || std::string(c.type) == "f32";
        for (std::size_t i = 0; i < c.values.size(); ++i)
            EXPECT_EQ(back.items[i].num, single ? static_cast<float>(c.values[i]) : c.values[i]) << i;
        EXPECT_TRUE(boxes().empty());
    }
}

TEST_F(GpuMemory, PointersReadAsPointersByTheLaunch)
{
    const Value m = mem(256);
    for (double offset : {0.0, 4.0, 1.0, 255.0}) {
        SCOPED_TRACE(offset);
        const Value p = call("cuMemPtr", {m, Value::number(offset)});
        ASSERT_TRUE(p.is(xlhost::Type::num));
        const std::uint64_t b = std::bit_cast<std::uint64_t>(p.num);
        EXPECT_NE(b & 0xFFFFFFFFu, 0u) << "low half";
        EXPECT_NE(b >> 32, 0u) << "high half";
        // Truncation toward zero gives the address back: consecutive offsets
        // are one byte apart.
        const Value p0 = call("cuMemPtr", {m, Value::number(0)});
        EXPECT_EQ(std::trunc(p.num) - std::trunc(p0.num), offset);
    }

    // Seen by the driver as a pointer parameter holding the buffer's address.
    const Value module = call("cuModuleLoad", {Value::string(SAXPY_PTX)});
    const Value f = call("cuModuleGetFunction", {module, Value::string("saxpy")});
    const Value p = call("cuMemPtr", {m, Value::number(4)});
    const std::size_t before = trace().size();
    call("cuLaunch", {f,
                      Value::array(1, 4, {call("cuSetUInt", {Value::number(0)}), call("cuSetFloat", {Value::number(1)}),
                                          p, p}),
                      Value::array(1, 1, {Value::number(1)}), Value::array(1, 1, {Value::number(1)}),
                      Value::number(0)});
    // n = 0 is the integer 0 as the first element: no parameter at all.
    auto lines = trace();
    for (std::size_t i = before; i < lines.size(); ++i)
        EXPECT_NE(lines[i].rfind("cuParamSetv(", 0), 0u) << lines[i];
    boxes();

    const std::size_t again = trace().size();
    call("cuLaunch", {f,
                      Value::array(1, 4, {call("cuSetUInt", {Value::number(1)}), call("cuSetFloat", {Value::number(1)}),
                                          p, p}),
                      Value::array(1, 1, {Value::number(1)}), Value::array(1, 1, {Value::number(1)}),
                      Value::number(0)});
    lines = trace();
    int pointers = 0;
    const std::uint64_t address = static_cast<std::uint64_t>(std::trunc(p.num)) &
                                  (sizeof(void*) == 4 ? 0xFFFFFFFFull : ~0ull);
    for (std::size_t i = again; i < lines.size(); ++i)
        if (lines[i].rfind("cuParamSetv(", 0) == 0) {
            ++pointers;
            EXPECT_NE(lines[i].find("numbytes=" + std::to_string(sizeof(void*))), std::string::npos) << lines[i];
            EXPECT_NE(lines[i].find("value=" + std::to_string(address)), std::string::npos) << lines[i];
        }
    EXPECT_EQ(pointers, 2);
    EXPECT_TRUE(boxes().empty());
}

TEST_F(GpuMemory, SaxpyMatchesTheCpu)
{
    const int n = 1000;
    std::vector<double> x(n), y(n);
    for (int i = 0; i < n; ++i) {
        x[i] = i * 0.25;
        y[i] = 1000 - i;
    }
    const Value mx = mem(4 * n), my = mem(4 * n);
    call("cuMemcpyHtoD", {mx, column(x), Value::string("f32")});
    call("cuMemcpyHtoD", {my, column(y), Value::string("f32")});
    const Value module = call("cuModuleLoad", {Value::string(SAXPY_PTX)});
    const Value f = call("cuModuleGetFunction", {module, Value::string("saxpy")});
    const float a = 2.5f;
    EXPECT_EQ(call("cuLaunch", {f,
                                Value::array(1, 4,
                                             {call("cuSetUInt", {Value::number(n)}),
                                              call("cuSetFloat", {Value::number(a)}), call("cuMemPtr", {mx}),
                                              call("cuMemPtr", {my})}),
                                Value::array(1, 2, {Value::number(8), Value::number(1)}),
                                Value::array(1, 1, {Value::number(128)}), Value::number(0)}),
              Value::number(0));
    EXPECT_TRUE(boxes().empty());
    const Value back = call("cuMemcpyDtoH", {my, Value::number(n)});
    ASSERT_EQ(back.rows, n);
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(back.items[i].num, std::fma(a, static_cast<float>(x[i]), static_cast<float>(y[i]))) << i;
}

TEST_F(GpuMemory, ReadBackTakesTheShapeOfRowsAndColumns)
{
    const Value m = mem(4 * 70000);
    std::vector<double> twelve;
    for (int i = 1; i <= 12; ++i)
        twelve.push_back(i);
    call("cuMemcpyHtoD", {m, column(twelve), Value::string("i32")});
    const Value none = Value::missing_arg();
    struct Case {
        double count;
        Value rows, columns;
        int expected_rows, expected_columns; // 0: refused with text
        const char* text;
    };
    const Case cases[] = {
        {12, none, none, 12, 1, ""},
        {12, Value::number(3), Value::number(4), 3, 4, ""},
        {12, Value::number(3), none, 3, 4, ""},
        {12, none, Value::number(6), 2, 6, ""},
        {12, Value::number(1), none, 1, 12, ""},
        {12, Value::number(0), Value::number(12), 1, 12, ""},
        {12, Value::number(5), none, 0, 0, "cuMemcpyDtoH: 5 rows x 3 columns hold 15 values, not Count 12."},
        {12, Value::number(3), Value::number(5), 0, 0, "cuMemcpyDtoH: 3 rows x 5 columns hold 15 values, not Count 12."},
        {12, Value::number(2.5), none, 0, 0, "cuMemcpyDtoH: Rows 2.5 must be a whole number from 1 to 65535, or left out."},
        {12, none, Value::number(300), 0, 0, "cuMemcpyDtoH: Columns 300 must be a whole number from 1 to 256, or left out."},
        {12, Value::number(-1), none, 0, 0, "cuMemcpyDtoH: Rows -1 must be"},
        {70000, none, none, 0, 0,
         "cuMemcpyDtoH: 70000 values make 70000 rows x 1 columns; the host takes at most 65535 x 256: give Rows or Columns."},
        {70000, Value::number(700), none, 700, 100, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " as " + xlhost::display(c.rows) + " x " + xlhost::display(c.columns));
        const Value back = call("cuMemcpyDtoH", {m, Value::number(c.count), Value::string("i32"), c.rows, c.columns});
        if (c.expected_rows == 0) {
            EXPECT_EQ(failure().rfind(c.text, 0), 0u) << failure();
            continue;
        }
        EXPECT_TRUE(boxes().empty());
        ASSERT_TRUE(back.is(xlhost::Type::multi)) << xlhost::display(back);
        ASSERT_EQ(back.rows, c.expected_rows);
        ASSERT_EQ(back.cols, c.expected_columns);
        // Row order: the values of the buffer one row after another.
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(back.items[i].num, i + 1) << i;
    }
}

TEST_F(GpuMemory, MistakesAlertAndLeaveTheBufferAsItWas)
{
    const Value m = mem(16);
    call("cuMemcpyHtoD", {m, column({1, 2, 3, 4}), Value::string("i32")});
    struct Case {
        const char* function;
        std::vector<Value> args;
        const char* text;
    };
    const Value stale = Value::number(12345);
    const Case cases[] = {
        {"cuMemcpyHtoD", {m, column({1, 2, 3, 4, 5}), Value::string("i32")}, "cuMemcpyHtoD: 5 values of 4 bytes do not fit"},
        {"cuMemcpyHtoD", {m, column({1, 2, 3}), Value::string("f64")}, "cuMemcpyHtoD: 3 values of 8 bytes do not fit"},
        {"cuMemcpyHtoD", {m, column({1}), Value::string("float")}, "cuMemcpyHtoD: Type \"float\" is not one of"},
        {"cuMemcpyHtoD", {m, column({1.5}), Value::string("i32")}, "cuMemcpyHtoD: value 1 of Values (row 1, column 1), 1.5, is not a 32-bit integer; nothing was written."},
        {"cuMemcpyHtoD", {m, column({9, -1}), Value::string("u32")}, "cuMemcpyHtoD: value 2 of Values (row 2, column 1), -1, is not a 32-bit unsigned integer"},
        // A finite number the float range cannot hold is refused, as cuLaunchKernel refuses it.
        {"cuMemcpyHtoD", {m, Value::array(2, 2, {Value::number(1), Value::number(2), Value::number(3), Value::number(1e39)})}, "cuMemcpyHtoD: value 4 of Values (row 2, column 2), 1e+39, is outside the range of f32 (about 3.4E+38 either side of 0); nothing was written."},
        {"cuMemcpyHtoD", {m, column({-3.5e38}), Value::string("f32")}, "cuMemcpyHtoD: value 1 of Values (row 1, column 1), -3.5e+38, is outside the range of f32"},
        {"cuMemcpyHtoD", {m, column({1, 9223372036854775808.0}), Value::string("i64")}, "cuMemcpyHtoD: value 2 of Values (row 2, column 1), 9.22337203685478e+18, is not a 64-bit integer"},
        {"cuMemcpyHtoD", {m, column({-1}), Value::string("u64")}, "cuMemcpyHtoD: value 1 of Values (row 1, column 1), -1, is not a 64-bit unsigned integer"},
        {"cuMemcpyHtoD", {m, column({1, 2, 3}), Value::string("u64")}, "cuMemcpyHtoD: 3 values of 8 bytes do not fit"},
        {"cuMemcpyHtoD", {stale, column({1})}, "cuMemcpyHtoD: Mem 12345 is not device memory (a number that cuMem returned, while device memory lives)."},
        {"cuMemcpyDtoH", {m, Value::number(5), Value::string("i32")}, "cuMemcpyDtoH: 5 values of 4 bytes read past"},
        {"cuMemcpyDtoH", {m, Value::number(0)}, "cuMemcpyDtoH: Count must be"},
        {"cuMemcpyDtoH", {Value::number(0), Value::number(1)}, "cuMemcpyDtoH: Mem 0 is not device memory"},
        {"cuMemPtr", {m, Value::number(16)}, "cuMemPtr: Offset 16"},
        {"cuMemPtr", {m, Value::number(-1)}, "cuMemPtr: Offset -1"},
        {"cuMem", {Value::number(0)}, "cuMem: Bytes must be"},
        {"cuMem", {Value::number(1e12)}, "cuMem: Bytes must be"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        call(c.function, c.args);
        const std::string shown = failure();
        EXPECT_EQ(shown.rfind(c.text, 0), 0u) << shown;
    }
    // Nothing was written by the refused copies.
    const Value back = call("cuMemcpyDtoH", {m, Value::number(4), Value::string("i32")});
    ASSERT_EQ(back.rows, 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(back.items[i].num, i + 1);

    // Too much for the device: the driver's refusal, shown whole.
    call("cuMem", {Value::number(4294967295.0)});
    EXPECT_NE(failure().find("function: cu::Mem::Device<unsigned char>::Device\n"), std::string::npos);
}

TEST_F(GpuMemory, ABufferOfADestroyedContextLeavesWithIt)
{
    ASSERT_TRUE(host->load_workbook("A1: =cuCtx(0, 0)\nA2: =cuMem(64)+0*A1\n").empty());
    ASSERT_TRUE(host->calculate().empty());
    const Value m = host->cell("A2"), context = host->cell("A1");
    // Recalculating A1 alone destroys its context, and with it the memory.
    host->load_workbook("A1: =cuCtx(0, 0)\n");
    host->calculate();
    EXPECT_TRUE(boxes().empty());
    EXPECT_EQ(simcuda_live(SIMCUDA_DEVICE_BUFFER), 0);
    call("cuMemcpyDtoH", {m, Value::number(1)});
    const std::string shown = failure();
    EXPECT_EQ(shown, "cuMemcpyDtoH: Mem " + xlhost::display(m) + " names device memory that was released with its context " +
                         xlhost::display(context) + "; calculate the cell that made it again.");
}

} // namespace
