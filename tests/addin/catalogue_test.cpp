// What the host sees of the catalogue, and the functions that answer without
// objects: the constants and the device queries.
#include "tests/addin/catalogue_rows.h"
#include "tests/addin/gpu_fixture.h"

#include <cmath>
#include <cstdint>
#include <iterator>
#include <string>

namespace {

// Hash that turns a function name into a help topic number: start at 5381, multiply by 33 and add
// the next byte, wrapping at 32 bits. For "a" that is 5381 * 33 + 97 = 177670. Bytes are read as
// unsigned, so one above 0x7f adds its positive value.
std::uint32_t djb2(const std::string& s)
{
    std::uint32_t h = 5381;
    for (unsigned char c : s)
        h = h * 33 + c;
    return h;
}

// The help topic: the module path up to the dot of its first ".?ll" match.
std::string help_topic(const std::string& path, const std::string& function)
{
    // Adding 3 to i, rather than taking 3 from the size, keeps a path shorter than three
    // characters from wrapping round. The character after the dot is free and case is ignored:
    // gpu.XLL and gpu.dll both become gpu.chm!, followed by the hash in decimal.
    for (std::size_t i = 0; i + 3 < path.size(); ++i)
        if (path[i] == '.' && std::tolower(path[i + 2]) == 'l' && std::tolower(path[i + 3]) == 'l')
            return path.substr(0, i + 1) + "chm!" + std::to_string(djb2(function));
    return "";
}

// The functions registered after the catalogue's own, in order.
const char* const added[] = {"cuMem", "cuMemPtr", "cuMemcpyHtoD"};

// The functions that take text, then cuRun, through the wide interface after
// the narrow list (ALERT.FILTER and the event commands last of it), with
// their type texts.
const struct {
    const char* function;
    std::string type;
} wide[] = {
    {"cuMemcpyDtoH", "KBBC%BB"},
    {"cuModuleCompile", "BUC%"},
    {"cuModuleLoadData", "BQ"},
    {"cuLaunchKernel", "BBQQQQBB"},
    {"cuRun", std::string(23, 'Q') + "$&"},
    {"cuRunAsync", ">" + std::string(22, 'Q') + "X$"},
};

// The calculation events' commands, after ALERT.FILTER.
const char* const event_commands[] = {"gpu.CalculationEnded", "gpu.CalculationCanceled"};


TEST_F(Gpu, RegistersTheCatalogueRowByRow)
{
    const auto& regs = host->registrations();
    const auto& rows = catalogue_rows();
    // The catalogue, then the device memory functions, then ALERT.FILTER
    // and the event commands; then the wide list.
    const std::size_t filter = rows.size() + std::size(added);
    ASSERT_EQ(regs.size(), filter + 1 + std::size(event_commands) + std::size(wide));
    for (std::size_t i = 0; i < std::size(added); ++i) {
        EXPECT_EQ(regs[rows.size() + i].function_text(), added[i]);
        EXPECT_EQ(regs[rows.size() + i].category(), "CUDA");
    }
    for (std::size_t i = 0; i < std::size(wide); ++i) {
        const xlhost::Registration& r = regs[filter + 1 + std::size(event_commands) + i];
        EXPECT_EQ(r.function_text(), wide[i].function);
        EXPECT_EQ(r.type_text(), wide[i].type);
        EXPECT_TRUE(r.wide) << wide[i].function;
        EXPECT_EQ(r.category(), "CUDA");
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const xlhost::Registration& r = regs[i];
        SCOPED_TRACE(row.function);
        std::string type = row.type, names;
        std::vector<std::string> helps;
        for (const Arg& a : row.args) {
            type += a.type;
            names += (names.empty() ? "" : ", ") + std::string(a.name);
            helps.push_back(a.help);
        }
        EXPECT_EQ(r.row[0].str, host->path());
        EXPECT_EQ(r.procedure(), row.procedure);
        EXPECT_EQ(r.type_text(), type);
        EXPECT_EQ(r.function_text(), row.function);
        EXPECT_EQ(r.argument_text(), names);
        EXPECT_EQ(r.macro_type(), 1);
        EXPECT_EQ(r.category(), "CUDA");
        EXPECT_TRUE(r.row[7].is(xlhost::Type::nil));
        if (row.help) {
            EXPECT_EQ(r.function_help(), row.help);
        }
        EXPECT_EQ(r.argument_helps(), helps);
        // Worksheet functions carry documentation, so a help topic; the
        // constants carry none.
        const bool constant = std::string(row.procedure).rfind("_xll_", 0) == 0;
        EXPECT_EQ(r.help_topic(), constant ? "" : help_topic(host->path(), row.function));
    }
    const xlhost::Registration& last = regs[filter];
    EXPECT_EQ(last.procedure(), "_xll_alert_filter@0");
    EXPECT_EQ(last.function_text(), "ALERT.FILTER");
    EXPECT_EQ(last.macro_type(), 2);
    for (std::size_t i = 0; i < std::size(event_commands); ++i) {
        EXPECT_EQ(regs[rows.size() + std::size(added) + 1 + i].function_text(), event_commands[i]);
        EXPECT_EQ(regs[rows.size() + std::size(added) + 1 + i].macro_type(), 2);
    }
    EXPECT_TRUE(host->alerts().empty());
    EXPECT_EQ(host->outstanding(), 0u);
}

TEST_F(Gpu, RemoveUnregistersEveryFunctionAndTheCommand)
{
    ASSERT_EQ(host->auto_remove(), 1);
    for (const xlhost::Registration& r : host->registrations())
        EXPECT_FALSE(r.active) << r.function_text();
    EXPECT_TRUE(host->alerts().empty());
    EXPECT_EQ(host->outstanding(), 0u);
}

TEST_F(Gpu, ConstantsAreTheDriversNumbersWithoutADriverCall)
{
    const auto& rows = catalogue_rows();
    // Taken before the loop so that the check after it can show that no constant reached the
    // driver: the trace must not have grown by then.
    const std::size_t calls = trace().size();
    double attribute = 0;
    // Values of the CU_CTX_ rows in table order, zero and then single bits that can be added. The
    // running index goes straight into this array, so a seventh such row needs a seventh value.
    const double context[] = {0, 1, 2, 4, 8, 16};
    int ctx = 0, ev = 0;
    // Three groups, each with its own counter. A CU_ name with neither of the longer prefixes is
    // taken for an event flag and numbered from 0.
    for (const Row& row : rows) {
        std::string name = row.function;
        if (name.rfind("CU_", 0) != 0)
            continue;
        SCOPED_TRACE(name);
        double expected;
        if (name.rfind("CU_DEVICE_ATTRIBUTE_", 0) == 0) {
            // Numbered in order, except two that repeat the code before them.
            if (name != "CU_DEVICE_ATTRIBUTE_SHARED_MEMORY_PER_BLOCK" &&
                name != "CU_DEVICE_ATTRIBUTE_REGISTERS_PER_BLOCK")
                ++attribute;
            // The counter is raised before use, so the first attribute is 1;
            // SHARED_MEMORY_PER_BLOCK skips the step and repeats the 8 of
            // MAX_SHARED_MEMORY_PER_BLOCK.
            expected = attribute;
        }
        else if (name.rfind("CU_CTX_", 0) == 0)
            expected = context[ctx++];
        else
            expected = ev++;
        Value v = call(name);
        ASSERT_TRUE(v.is(xlhost::Type::num));
        EXPECT_EQ(v.num, expected);
    }
    // 37 attribute rows less the two that repeat a value.
    EXPECT_EQ(attribute, 35);
    EXPECT_EQ(trace().size(), calls);

    ASSERT_TRUE(host->load_workbook("A1: =CU_CTX_SCHED_YIELD()+CU_CTX_MAP_HOST()\n").empty());
    host->calculate();
    // 2 for the yield flag plus 8 for the host mapping flag, this time through a cell formula.
    EXPECT_EQ(host->cell("A1"), Value::number(10));
}

TEST_F(Gpu, DeviceQueriesAnswerFromTheDriver)
{
    start(2);
    EXPECT_EQ(num("cuDeviceGetCount"), 2);
    EXPECT_GT(num("cuDriverGetVersion"), 0);
    const double second = num("cuDeviceGet", {Value::number(1)});
    EXPECT_EQ(second, 1);
    EXPECT_FALSE(call("cuDeviceGetName", {Value::number(second)}).str.empty());
    // 3 GiB stays positive; a fraction is cut toward zero.
    EXPECT_EQ(num("cuDeviceTotalMem", {Value::number(0.9)}), 3221225472.0);
    const double cc = num("cuDeviceComputeCapability", {Value::number(0)});
    EXPECT_GT(cc, 1);
    // major.minor is one number with a single decimal: 7.5 times ten is 75, already whole.
    EXPECT_EQ(cc * 10, std::round(cc * 10));
    // The attribute code, 10, comes from the constant's own function, as a nested formula would
    // pass it.
    EXPECT_EQ(num("cuDeviceGetAttribute", {call("CU_DEVICE_ATTRIBUTE_WARP_SIZE"), Value::number(0)}), 32);
    EXPECT_TRUE(boxes().empty());
}

TEST_F(Gpu, DeviceQueryFailuresAlertAndReturnTheInitialValue)
{
    // The fixed text first, then the driver's result and the arguments.
    const std::string invalid_device = "driver: CUDA_ERROR_INVALID_DEVICE (101): invalid device ordinal\n";
    struct Case {
        const char* function;
        std::vector<Value> args;
        const char* fail; // the driver call made to fail
        Value value;
        std::string details;
    };
    const Case cases[] = {
        {"cuDeviceGetCount", {}, "cuDeviceGetCount", Value::number(-1),
         "driver: CUDA_ERROR_NOT_INITIALIZED (3): initialization error"},
        {"cuDriverGetVersion", {}, "cuDriverGetVersion:1:999", Value::number(-1),
         "driver: CUDA_ERROR_UNKNOWN (999): unknown error"},
        {"cuDeviceGet", {Value::number(3)}, "cuDeviceGet", Value::number(-1), invalid_device + "ordinal: 3"},
        {"cuDeviceComputeCapability", {Value::number(0.9)}, "cuDeviceComputeCapability", Value::number(0),
         invalid_device + "device: 0"},
        {"cuDeviceGetName", {Value::number(7)}, "", Value::string(""), invalid_device + "device: 7"},
        {"cuDeviceTotalMem", {Value::number(-2)}, "", Value::number(0), invalid_device + "device: -2"},
        {"cuDeviceGetAttribute", {Value::number(10), Value::number(0)}, "cuDeviceGetAttribute", Value::number(0),
         invalid_device + "attribute: 10\ndevice: 0"},
        {"cuDeviceGetAttribute", {Value::number(999), Value::number(0)}, "", Value::number(0),
         "driver: CUDA_ERROR_INVALID_VALUE (1): invalid argument\nattribute: 999\ndevice: 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function + std::string(" ") + c.details);
        ASSERT_EQ(simcuda_set_fail(c.fail), 0);
        EXPECT_EQ(call(c.function, c.args), c.value);
        EXPECT_EQ(boxes(), std::vector<std::string>{std::string(c.function) + " failed\n" + c.details});
        ASSERT_EQ(simcuda_set_fail(nullptr), 0);
    }
}

TEST_F(Gpu, LoadsAndRegistersWithoutADriverLibrary)
{
    host.reset();
#if defined(_WIN32)
    // No driver named: the add-in looks for the system's, which is not there.
    set_env("XLL_CUDA_DRIVER", "");
#else
    // The system's driver may be installed here; name one that is not.
    set_env("XLL_CUDA_DRIVER", "no-such-driver-library");
#endif
    host = std::make_unique<xlhost::Host>();
    ASSERT_TRUE(host->load(GPU_XLL)) << host->error();
    ASSERT_EQ(host->auto_open(), 1);
    EXPECT_EQ(host->registrations().size(),
              catalogue_rows().size() + std::size(added) + 1 + std::size(event_commands) + std::size(wide));
    EXPECT_EQ(call("cuDeviceGetCount"), Value::number(-1));
    // One alert, at the first call that needs the driver, naming the library.
    const auto shown = boxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].rfind("cuDeviceGetCount failed\nThe GPU driver could not be loaded: ", 0), 0u) << shown[0];
#if !defined(_WIN32)
    EXPECT_NE(shown[0].find("no-such-driver-library"), std::string::npos) << shown[0];
#endif
    EXPECT_EQ(call("CU_CTX_MAP_HOST"), Value::number(8));
    // Later calls fail quietly with their failure values.
    EXPECT_EQ(call("cuStream"), Value::number(0));
    EXPECT_EQ(call("cuCtx", {Value::number(0), Value::number(0)}), Value::number(0));
    EXPECT_EQ(call("cuMem", {Value::number(64)}), Value::number(0));
    EXPECT_EQ(call("cuDeviceGetCount"), Value::number(-1));
    EXPECT_EQ(call("TEST.H2D.BANDWIDTH", {Value::number(1024), Value::number(1)}), Value::number(0));
    EXPECT_TRUE(boxes().empty());
}

} // namespace
