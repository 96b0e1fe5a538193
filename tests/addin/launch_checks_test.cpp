// Launches that cannot silently go wrong: arguments checked against the
// kernel's parameters, buffers of the kernel's own context, values a cell
// cannot hold, an unusable context said once, and failures that say what
// to do.
#include "tests/addin/gpu_fixture.h"

#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr bool wide = sizeof(void*) == 8;
const std::string pointer_bytes = std::to_string(sizeof(void*)) + " bytes";

// pair(n, out) stores n at out; wild() stores where no memory is; big uses
// 40000 bytes of shared memory; the last is a mangled name.
std::string checks_ptx()
{
    const std::string w = wide ? "64" : "32", p = wide ? "u64" : "u32";
    return ".version 7.5\n.target sm_75\n.address_size " + w +
           "\n\n.visible .entry pair(\n\t.param .u32 pair_n,\n\t.param ." + p +
           " pair_out\n)\n{\n\t.reg .b32 %r<2>;\n\t.reg .b" + w + " %a<2>;\n"
           "\tld.param.u32 %r1, [pair_n];\n\tld.param." + p + " %a1, [pair_out];\n"
           "\tst.global.u32 [%a1], %r1;\n\tret;\n}\n\n"
           ".visible .entry wild()\n{\n\t.reg .b32 %r<2>;\n\t.reg .b" + w + " %a<2>;\n"
           "\tmov.u32 %r1, 1;\n\tmov." + p + " %a1, 64;\n\tst.global.u32 [%a1], %r1;\n\tret;\n}\n\n"
           ".visible .entry big()\n{\n\t.shared .align 4 .b8 buf[40000];\n\t.reg .b32 %r<2>;\n"
           "\tmov.u32 %r1, 0;\n\tst.shared.u32 [buf], %r1;\n\tret;\n}\n\n"
           ".visible .entry _Z6squarePf(\n\t.param ." + p + " x\n)\n{\n\tret;\n}\n";
}

Value lines_of(const std::string& text)
{
    std::vector<Value> cells;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        cells.push_back(Value::string(line));
    const int n = static_cast<int>(cells.size());
    return Value::array(n, 1, std::move(cells));
}

Value row(std::vector<Value> items)
{
    const int n = static_cast<int>(items.size());
    return Value::array(1, n, std::move(items));
}

class GpuChecks : public Gpu {
protected:
    Value context, module, out;
    void SetUp() override
    {
        Gpu::SetUp();
        context = call("cuCtx", {Value::number(0), Value::number(0)});
        ASSERT_NE(context.num, 0);
        module = call("cuModuleLoadData", {lines_of(checks_ptx())});
        ASSERT_NE(module.num, 0) << only_alert();
        out = call("cuMem", {Value::number(64)});
        ASSERT_NE(out.num, 0);
    }
    Value kernel(const char* name)
    {
        const Value k = call("cuModuleGetFunction", {module, Value::string(name)});
        EXPECT_NE(k.num, 0) << name;
        return k;
    }
    Value launch_kernel(const Value& f, Value args, const char* types, double shared = 0)
    {
        return call("cuLaunchKernel", {f, Value::number(1), Value::number(1), args, Value::string(types),
                                       Value::number(shared), Value::number(0)});
    }
    std::string only_alert()
    {
        const auto shown = boxes();
        return shown.size() == 1 ? shown[0] : "(" + std::to_string(shown.size()) + " alerts)";
    }
};

// Count and size against what the kernel declares, whether the driver tells
// it (cuFuncGetParamInfo) or the module's PTX text does (a driver without it).
TEST_F(GpuChecks, ArgumentsAgainstTheKernelsParameters)
{
    const Value pair = kernel("pair");
    struct Case {
        const char* name;
        std::vector<Value> args;
        const char* types;
        std::string alert; // empty: launched
    };
    std::vector<Case> cases = {
        {"as declared", {Value::number(7), out}, "u32 ptr", ""},
        {"f64 for a 4-byte parameter", {Value::number(7), out}, "f64 ptr",
         "cuLaunchKernel: parameter 1 of kernel 'pair' is declared 4 bytes, but type 1 in Types is f64 (8 bytes)."},
        {"one value too many", {Value::number(7), out, Value::number(1)}, "u32 ptr u32",
         "cuLaunchKernel: kernel 'pair' declares 2 parameters, but Args has 3 values: give one value and one type "
         "per parameter."},
        {"one value too few", {Value::number(7)}, "u32",
         "cuLaunchKernel: kernel 'pair' declares 2 parameters, but Args has 1: parameter 2 (" + pointer_bytes +
             ") has no value."},
    };
    if (wide) // where a pointer is 8 bytes; a 32-bit build would launch it
        cases.push_back({"i32 for a pointer", {Value::number(7), Value::number(0)}, "u32 i32",
                         "cuLaunchKernel: parameter 2 of kernel 'pair' is declared 8 bytes, but type 2 in Types is "
                         "i32 (4 bytes)."});
    for (const char* driver : {"", "cuFuncGetParamInfo:0:CUDA_ERROR_SHARED_OBJECT_SYMBOL_NOT_FOUND"}) {
        ASSERT_EQ(simcuda_set_fail(driver), 0);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (*driver ? " (from the PTX text)" : " (from the driver)"));
            const std::size_t launches = trace_of("cuLaunchKernel").size();
            launch_kernel(pair, row(c.args), c.types);
            if (c.alert.empty()) {
                EXPECT_TRUE(boxes().empty());
                EXPECT_EQ(trace_of("cuLaunchKernel").size(), launches + 1);
            } else {
                EXPECT_EQ(only_alert(), c.alert);
                EXPECT_EQ(trace_of("cuLaunchKernel").size(), launches) << "refused before the driver";
            }
        }
    }
}

// The legacy launch's block against the kernel's, for a module from a file.
TEST_F(GpuChecks, TheLegacyBlockAgainstTheKernelsSize)
{
    const Value file = call("cuModuleLoad", {Value::string(KERNEL_PTX)});
    const Value busy = call("cuModuleGetFunction", {file, Value::string("busy")});
    ASSERT_NE(busy.num, 0);
    const std::string declared = wide ? "16" : "12";
    const Value n = call("cuSetUInt", {Value::number(5)}), a = call("cuSetFloat", {Value::number(2.5)});
    struct Case {
        const char* name;
        std::vector<Value> args;
        std::string alert;
    };
    const std::vector<Case> cases = {
        {"as declared", {n, a, Value::number(0.1)}, ""},
        {"a parameter short", {n, a}, "cuLaunch: the arguments make a parameter block of 8 bytes (2 values), but kernel "
                                      "'busy' declares " + declared + " bytes of parameters (3)."},
        {"none", {Value::number(0)}, "cuLaunch: the arguments make a parameter block of 0 bytes (0 values), but kernel "
                                     "'busy' declares " + declared + " bytes of parameters (3)."},
    };
    for (const char* driver : {"", "cuFuncGetParamInfo:0:CUDA_ERROR_SHARED_OBJECT_SYMBOL_NOT_FOUND"}) {
        ASSERT_EQ(simcuda_set_fail(driver), 0);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const std::size_t launches = trace_of("cuLaunch").size();
            call("cuLaunch", {busy, row(c.args), row({Value::number(1)}), row({Value::number(1)}), Value::number(0)});
            if (c.alert.empty())
                EXPECT_TRUE(boxes().empty());
            else
                EXPECT_EQ(only_alert(), c.alert);
            EXPECT_EQ(trace_of("cuLaunch").size(), launches + (c.alert.empty() ? 1 : 0));
        }
    }
}

// On the device each context has its own memory.
TEST_F(GpuChecks, ABufferOfAnotherContextIsRefused)
{
    const Value other = call("cuCtx", {Value::number(0), Value::number(0)});
    const Value theirs = call("cuMem", {Value::number(64)});
    const Value pair = kernel("pair"); // of the first context's module
    launch_kernel(pair, row({Value::number(7), theirs}), "u32 ptr");
    EXPECT_EQ(only_alert(), "cuLaunchKernel: value 2 of Args, " + xlhost::display(theirs) + ", is a buffer of context " +
                                xlhost::display(other) + ", but the kernel is in context " + xlhost::display(context) +
                                ": give a buffer made in the kernel's context.");
    EXPECT_TRUE(trace_of("cuLaunchKernel").empty());
}

TEST_F(GpuChecks, SetUIntOfAnEncodingNoCellHolds)
{
    struct Case {
        double num;
        const char* bits; // the high half; null: no alert
    };
    const Case cases[] = {
        {-1, "0xFFFFFFFF"}, {2146435072, "0x7FF00000"}, {4294967295.0, "0xFFFFFFFF"}, {-2147483648.0, "0x80000000"},
        {2146435071, nullptr}, {0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.num);
        call("cuSetUInt", {Value::number(c.num)});
        if (!c.bits) {
            EXPECT_TRUE(boxes().empty());
            continue;
        }
        std::ostringstream shown;
        shown << xlhost::display(Value::number(c.num));
        EXPECT_EQ(only_alert(), "cuSetUInt: Num " + shown.str() + " encodes as a high half of " + c.bits +
                                    ", which is no number a cell can hold (the cell shows #NUM!, and cuLaunch cannot "
                                    "take it). Give the value to cuLaunchKernel with the type u32 or i32, which "
                                    "carries every 32-bit value.");
    }
}

// After a fault the context is unusable: said once, with what to do, and
// not again by every cell that works in it; a new context is told anew.
TEST_F(GpuChecks, AnUnusableContextIsSaidOnce)
{
    const Value pair = kernel("pair");
    launch_kernel(kernel("wild"), Value::missing_arg(), "");
    const std::string first = only_alert();
    EXPECT_NE(first.find("driver: CUDA_ERROR_ILLEGAL_ADDRESS (700): "), std::string::npos) << first;
    EXPECT_NE(first.find("\nkernel: 'wild'\n"), std::string::npos) << first;
    const std::string tail = "\nthe context is unusable after CUDA_ERROR_ILLEGAL_ADDRESS (700): calculate its cuCtx "
                             "cell again";
    EXPECT_EQ(first.substr(first.size() - std::min(first.size(), tail.size())), tail) << first;

    EXPECT_EQ(call("cuMem", {Value::number(16)}), Value::number(0));
    EXPECT_EQ(call("cuMemcpyHtoD", {out, row({Value::number(1)})}), Value::number(0));
    EXPECT_EQ(call("cuModuleGetFunction", {module, Value::string("pair")}), Value::number(0));
    launch_kernel(pair, row({Value::number(1), out}), "u32 ptr");
    EXPECT_TRUE(boxes().empty()) << "told once for the context";

    // A new context works, and its own fault is told.
    ASSERT_NE(call("cuCtx", {Value::number(0), Value::number(0)}).num, 0);
    boxes();
    module = call("cuModuleLoadData", {lines_of(checks_ptx())});
    ASSERT_NE(module.num, 0);
    ASSERT_NE(call("cuMem", {Value::number(16)}).num, 0);
    launch_kernel(kernel("wild"), Value::missing_arg(), "");
    EXPECT_NE(only_alert().find(tail), std::string::npos);
}

TEST_F(GpuChecks, FailuresSayWhatToDo)
{
    // Out of resources: the kernel's own shared memory is named.
    launch_kernel(kernel("big"), Value::missing_arg(), "", 16000);
    const std::string resources = only_alert();
    EXPECT_NE(resources.find("driver: CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES (701): "), std::string::npos) << resources;
    EXPECT_NE(resources.find("\nkernel: 'big'\n"), std::string::npos) << resources;
    EXPECT_NE(resources.find("\nshared memory bytes: 16000\nthe kernel's static shared memory bytes: 40000\n"),
              std::string::npos)
        << resources;

    // A kernel found only under a mangled name.
    EXPECT_EQ(call("cuModuleGetFunction", {module, Value::string("square")}), Value::number(0));
    const std::string mangled = only_alert();
    const std::string hint = "\nkernels in the module: pair, wild, big, _Z6squarePf; declare the kernel extern \"C\" "
                             "to look it up by its own name";
    EXPECT_EQ(mangled.substr(mangled.size() - std::min(mangled.size(), hint.size())), hint) << mangled;
    EXPECT_EQ(call("cuModuleGetFunction", {module, Value::string("nothing")}), Value::number(0));
    EXPECT_EQ(only_alert().find("extern"), std::string::npos) << "no hint without a mangled match";

    // No current context: its cuCtx cell is gone.
    start(1);
    EXPECT_EQ(call("cuStream"), Value::number(0));
    const std::string none = only_alert();
    const std::string what = "driver: CUDA_ERROR_INVALID_CONTEXT (201): invalid device context\nno current context: "
                             "create one with cuCtx";
    EXPECT_NE(none.find(what), std::string::npos) << none;
}

} // namespace
