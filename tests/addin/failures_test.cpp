// What a user sees when something goes wrong: the check that failed first,
// then the driver's result by name and number, then what was involved.
#include "tests/addin/gpu_fixture.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace {

// The lines after the check's own four.
std::vector<std::string> details(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    bool after = false;
    for (std::string line; std::getline(in, line);) {
        if (after)
            lines.push_back(line);
        after |= line.rfind("ensure: ", 0) == 0;
    }
    return lines;
}

class GpuFailures : public Gpu {
protected:
    Value module, buffer, stream, kernel;
    void SetUp() override
    {
        Gpu::SetUp();
        ASSERT_NE(num("cuCtx", {Value::number(0), Value::number(0)}), 0);
        module = call("cuModuleLoad", {Value::string(KERNEL_PTX)});
        buffer = call("cuMem", {Value::number(16)});
        stream = call("cuStream");
        kernel = call("cuModuleGetFunction", {module, Value::string("busy")});
        ASSERT_TRUE(boxes().empty());
    }
    std::string only_alert()
    {
        auto shown = boxes();
        EXPECT_EQ(shown.size(), 1u);
        return shown.empty() ? std::string() : shown[0];
    }
};

TEST_F(GpuFailures, DriverFailuresNameTheResultAndWhatWasInvolved)
{
    const Value one = Value::array(1, 1, {Value::number(1)});
    struct Case {
        const char* fail;
        std::string function;
        std::vector<Value> args;
        std::string result;
        std::vector<std::string> involved;
    };
    const std::string b = xlhost::display(buffer), s = xlhost::display(stream);
    const std::vector<Case> cases = {
        {"cuCtxCreate_v2", "cuCtx", {Value::number(8), Value::number(0)}, "CUDA_ERROR_OUT_OF_MEMORY (2)",
         {"flags: 8", "device: 0"}},
        {"cuMemAlloc_v2", "cuMem", {Value::number(64)}, "CUDA_ERROR_OUT_OF_MEMORY (2)", {"device bytes: 64"}},
        {"cuMemcpyHtoD_v2", "cuMemcpyHtoD", {buffer, Value::array(2, 1, {Value::number(1), Value::number(2)})},
         "CUDA_ERROR_INVALID_VALUE (1)", {"bytes: 8", "device memory: " + b}},
        {"cuMemcpyDtoH_v2", "cuMemcpyDtoH", {buffer, Value::number(4)}, "CUDA_ERROR_INVALID_VALUE (1)",
         {"bytes: 16", "device memory: " + b}},
        {"cuModuleLoad", "cuModuleLoad", {Value::string(KERNEL_PTX)}, "CUDA_ERROR_FILE_NOT_FOUND (301)",
         {std::string("module file: ") + KERNEL_PTX}},
        {"cuModuleGetFunction:1:CUDA_ERROR_INVALID_HANDLE", "cuModuleGetFunction", {module, Value::string("busy")},
         "CUDA_ERROR_INVALID_HANDLE (400)", {"kernel: busy"}},
        {"cuStreamSynchronize", "cuStreamSynchronize", {stream}, "CUDA_ERROR_INVALID_HANDLE (400)",
         {"stream: " + s}},
        // busy's three parameters, its pointer null.
        {"cuLaunchGrid:1:701", "cuLaunch",
         {kernel,
          Value::array(1, 3, {call("cuSetUInt", {Value::number(5)}), call("cuSetFloat", {Value::number(2.5)}),
                              Value::number(0.1)}),
          Value::array(1, 2, {Value::number(4), Value::number(2)}),
          Value::array(1, 2, {Value::number(16), Value::number(2)}), Value::number(128)},
         "CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES (701)",
         {"kernel: 'busy'", "grid: 4 x 2", "block: 16 x 2 x 1", "shared memory bytes: 128",
          "the kernel's static shared memory bytes: 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fail);
        ASSERT_EQ(simcuda_set_fail(c.fail), 0);
        call(c.function, c.args);
        const std::vector<std::string> lines = details(only_alert());
        ASSERT_EQ(lines.size(), 1 + c.involved.size());
        EXPECT_EQ(lines[0].rfind("driver: " + c.result + ": ", 0), 0u) << lines[0];
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), c.involved);
        ASSERT_EQ(simcuda_set_fail(""), 0);
    }
}

TEST_F(GpuFailures, AKernelTheModuleLacksIsShownWithTheOnesItHas)
{
    call("cuModuleGetFunction", {module, Value::string("nope")});
    const std::vector<std::string> lines = details(only_alert());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("driver: CUDA_ERROR_NOT_FOUND (500): ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "kernel: nope");
    EXPECT_EQ(lines[2], "kernels in the module: busy");
}

TEST_F(GpuFailures, ModuleFilesTheDriverMustNotBeGivenAreRefusedFirst)
{
    std::vector<std::pair<std::string, std::string>> cases = {
        {(dir / "missing.ptx").string(), "does not exist."},
        {dir.string(), "is a folder, not a file."},
    };
#if !defined(_WIN32)
    const std::string fifo = (dir / "pipe.ptx").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    cases.push_back({fifo, "is not a regular file (a device or a pipe)."});
    cases.push_back({"/dev/zero", "is not a regular file (a device or a pipe)."});
#endif
    for (const auto& [path, why] : cases) {
        SCOPED_TRACE(path);
        const std::size_t before = trace_of("cuModuleLoad").size();
        EXPECT_EQ(call("cuModuleLoad", {Value::string(path)}), Value::number(0));
        EXPECT_EQ(only_alert(), "cuModuleLoad: module file \"" + path + "\" " + why);
        EXPECT_EQ(trace_of("cuModuleLoad").size(), before) << "the driver never saw it";
    }
    // A file that is there but is no module: the driver's refusal, naming it.
    const std::string text = (dir / "notes.ptx").string();
    std::ofstream(text) << "not a module\n";
    call("cuModuleLoad", {Value::string(text)});
    const std::vector<std::string> lines = details(only_alert());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("driver: CUDA_ERROR_", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "module file: " + text);
}

TEST_F(GpuFailures, LaunchShapesPastTheDevicesLimitsNeverReachTheDriver)
{
    auto row = [](std::vector<double> v) {
        std::vector<Value> items;
        for (double x : v)
            items.push_back(Value::number(x));
        const int n = static_cast<int>(items.size());
        return Value::array(1, n, std::move(items));
    };
    struct Case {
        std::vector<double> grid, block;
        double shared;
        std::string text;
    };
    const Case cases[] = {
        {{4}, {1025}, 0, "cuLaunch: the block's x size 1025 is more than the device's 1024."},
        {{4}, {1, 1, 65}, 0, "cuLaunch: the block's z size 65 is more than the device's 64."},
        {{4}, {64, 32}, 0, "cuLaunch: a block of 64 x 32 x 1 has 2048 threads, more than the device's 1024."},
        {{4}, {-2}, 0, "cuLaunch: the block's x size -2 must be at least 1."},
        {{4, 65536}, {1}, 0, "cuLaunch: the grid's y size 65536 is more than the device's 65535."},
        {{-4, 2}, {1}, 0, "cuLaunch: the grid's x size -4 must be at least 1."},
        {{1}, {1}, 65536, "cuLaunch: 65536 bytes of shared memory are more than the device's 49152 per block."},
        {{1}, {1}, -1, "cuLaunch: shared memory of -1 bytes must not be negative."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::size_t launched = trace_of("cuLaunch").size() + trace_of("cuLaunchGrid").size();
        call("cuLaunch", {kernel, row({0}), row(c.grid), row(c.block), Value::number(c.shared)});
        EXPECT_EQ(only_alert(), c.text);
        EXPECT_EQ(trace_of("cuLaunch").size() + trace_of("cuLaunchGrid").size(), launched);
        EXPECT_TRUE(trace_of("cuParamSetSize").empty());
    }
}

TEST_F(GpuFailures, NumbersWithNoIntegerMeaningAreRefusedByName)
{
    struct Case {
        double num;
        const char* shown;
    };
    const Case cases[] = {
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {1.8446744073709552e19, "1.84467440737096e+19"},
        {-1e300, "-1e+300"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(call("cuSetUInt", {Value::number(c.num)}), Value::number(0));
        EXPECT_EQ(only_alert(), std::string("cuSetUInt: Num ") + c.shown +
                                    " has no integer meaning: give a whole number below 2^64 in size.");
    }
    // Truncation and the low 32 bits stay as callers rely on them.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(call("cuSetUInt", {Value::number(4294967301.7)}).num), 5ull << 32);
    EXPECT_TRUE(boxes().empty());
}

} // namespace
