// CUDA C from cells through the wide interface: a source line longer than
// the narrow interface's 255 characters compiles whole, and the compiler's
// places name the cells of a Source range on the sheet.
#include "tests/addin/gpu_fixture.h"

#include <string>
#include <vector>

namespace {

TEST_F(Gpu, ALongSourceLineCompilesWhole)
{
    ASSERT_NE(num("cuCtx", {Value::number(0), Value::number(0)}), 0);
    std::string sum = "0";
    for (int i = 0; i < 240; ++i)
        sum += " + 1";
    const std::string line = "extern \"C\" __global__ void k(int* p) { *p = " + sum + "; }";
    ASSERT_GT(line.size(), 1000u);
    const Value module = call("cuModuleCompile", {Value::string(line), Value::string("")});
    ASSERT_NE(module, Value::number(0)) << (boxes().empty() ? "" : boxes()[0]);
    const Value f = call("cuModuleGetFunction", {module, Value::string("k")});
    const Value out = call("cuMem", {Value::number(4)});
    EXPECT_EQ(call("cuLaunchKernel", {f, Value::number(1), Value::number(1), out, Value::string("ptr")}), f);
    EXPECT_EQ(call("cuMemcpyDtoH", {out, Value::number(1), Value::string("i32")}), Value::number(240));
    EXPECT_TRUE(boxes().empty());
}

TEST_F(Gpu, CompileErrorsNameTheCellsOfASourceRange)
{
    const std::string kernel = "A1: extern \"C\" __global__ void k(int* p)\n"
                               "A2: {\n"
                               "A3: *p = nowhere;\n"
                               "A4: }\n"
                               "B1: extern \"C\" __global__ void k(int* p)\n"
                               "C1: {\n"
                               "B2: *p = nowhere;\n"
                               "C2: }\n"
                               "D1: =cuCtx(0, cuDeviceGet(0))\n";
    const struct {
        const char* formula;
        const char* place; // in the alert
    } cases[] = {
        {"=cuModuleCompile(A1:A4)+0*D1", "\nline 3 (A3): error: identifier \"nowhere\" is undefined"},
        {"=cuModuleCompile(B1:C2, \"\")+0*D1", "\nline 3 (B2): error: identifier \"nowhere\" is undefined"},
        {"=cuModuleCompile(A3)+0*D1", "\nline 1 (A3): error: identifier \"nowhere\" is undefined"},
        // Values given directly are named by their place among them.
        {"=cuModuleCompile({\"extern \"\"C\"\" __global__ void k(int* p)\";\"{ *p = nowhere; }\"})+0*D1",
         "\nline 2 (row 2 of Source): error: identifier \"nowhere\" is undefined"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.formula);
        start(1);
        ASSERT_TRUE(host->load_workbook(kernel + "E1: " + c.formula + "\n").empty());
        host->calculate();
        EXPECT_EQ(host->cell("E1"), Value::number(0));
        const std::vector<std::string> shown = boxes();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_NE(shown[0].find(c.place), std::string::npos) << shown[0];
        EXPECT_EQ(host->outstanding(), 0u);
    }
}

} // namespace
