// The functions that take text, through the wide interface: a cell's text
// longer than the narrow interface's 255 characters arrives whole, and a
// host without the wide interface registers the catalogue without them.
#include "tests/addin/gpu_fixture.h"

#include <string>
#include <vector>

namespace {

constexpr bool wide_pointers = sizeof(void*) == 8;

// adds(out, v): *out = v + 45, the 45 additions on one line of about 1,000
// characters; the whole module in one cell.
std::string adds_ptx()
{
    std::string line;
    for (int i = 0; i < 45; ++i)
        line += "add.u32 %r1, %r1, 1;                   "; // 40 characters
    const std::string p = wide_pointers ? "u64" : "u32", a = wide_pointers ? "%rd" : "%ra";
    return ".version 7.5\n.target sm_75\n.address_size " + std::string(wide_pointers ? "64" : "32") +
           "\n.visible .entry adds(.param ." + p + " out, .param .u32 v)\n{\n"
           "\t.reg .b32 %r<2>;\n\t.reg .b64 %rd<3>;\n\t.reg .b32 %ra<3>;\n"
           "\tld.param." + p + " " + a + "1, [out];\n\tcvta.to.global." + p + " " + a + "2, " + a + "1;\n"
           "\tld.param.u32 %r1, [v];\n" + line + "\n\tst.global.u32 [" + a + "2], %r1;\n\tret;\n}\n";
}

TEST_F(Gpu, TextsLongerThanTheNarrowLimitArriveWhole)
{
    ASSERT_NE(num("cuCtx", {Value::number(0), Value::number(0)}), 0);
    const std::string ptx = adds_ptx();
    ASSERT_GT(ptx.find('\n', ptx.find("add.u32")) - ptx.find("add.u32"), 1000u);
    const Value module = call("cuModuleLoadData", {Value::string(ptx)});
    ASSERT_NE(module, Value::number(0)) << (boxes().empty() ? "" : boxes()[0]);
    const Value f = call("cuModuleGetFunction", {module, Value::string("adds")});
    const Value out = call("cuMem", {Value::number(4)});
    ASSERT_TRUE(boxes().empty());

    // 300 characters of types: cut at 255, only "ptr" would be left.
    const std::string types = "ptr" + std::string(294, ' ') + "u32";
    ASSERT_EQ(types.size(), 300u);
    const Value args = Value::array(1, 2, {out, Value::number(5)});
    EXPECT_EQ(call("cuLaunchKernel", {f, Value::number(1), Value::number(1), args, Value::string(types)}), f);
    EXPECT_TRUE(boxes().empty());
    EXPECT_EQ(call("cuMemcpyDtoH", {out, Value::number(1), Value::string("u32")}), Value::number(50));

    // A refused Type is named whole.
    const std::string type = std::string(297, 'x') + "f32";
    call("cuMemcpyDtoH", {out, Value::number(1), Value::string(type)});
    const std::vector<std::string> shown = boxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find("cuMemcpyDtoH: Type \"" + type + "\" is not one of"), std::string::npos) << shown[0];
    EXPECT_EQ(host->outstanding(), 0u);
}

TEST_F(Gpu, AHostWithoutTheWideInterfaceRegistersTheCatalogueWithoutTheTextFunctions)
{
    host.reset();
    host = std::make_unique<xlhost::Host>();
    host->set_version(0x0BFF);
    ASSERT_TRUE(host->load(GPU_XLL)) << host->error();
    ASSERT_EQ(host->auto_open(), 1);
    for (const char* f : {"cuMemcpyDtoH", "cuModuleCompile", "cuModuleLoadData", "cuLaunchKernel"})
        EXPECT_EQ(host->find(f), nullptr) << f;
    for (const char* f : {"cuModuleLoad", "cuLaunch", "cuMemcpyHtoD", "ALERT.FILTER"})
        EXPECT_NE(host->find(f), nullptr) << f;
    for (const xlhost::Registration& r : host->registrations())
        EXPECT_FALSE(r.wide) << r.function_text();
    EXPECT_TRUE(host->refusals().empty());
    EXPECT_TRUE(host->alerts().empty());
    ASSERT_EQ(host->auto_remove(), 1);
    EXPECT_TRUE(boxes().empty());
}

} // namespace
