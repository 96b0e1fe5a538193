// cuRun in gpu.xll, loaded by the emulated host: the rows stay away from a
// host without the wide interface, and the exported procedures run and keep
// their failures for the alert shown when the calculation ends.
#include "tests/addin/gpu_fixture.h"
#include "tests/run/kernels.h"
#include "tests/run/values.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

namespace {

using run_t = XLOPER12*(XLL_STDCALL*)(XLOPER12*, XLOPER12*, XLOPER12*, XLOPER12*, XLOPER12*, XLOPER12*, XLOPER12*,
                                      XLOPER12*, XLOPER12*, XLOPER12*, XLOPER12*, XLOPER12*, XLOPER12*, XLOPER12*,
                                      XLOPER12*, XLOPER12*, XLOPER12*, XLOPER12*, XLOPER12*, XLOPER12*, XLOPER12*,
                                      XLOPER12*);
using command_t = int(XLL_STDCALL*)();

void* procedure(const char* name)
{
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA(GPU_XLL), name));
#else
    void* module = dlopen(GPU_XLL, RTLD_NOW | RTLD_NOLOAD);
    void* p = module ? dlsym(module, name) : nullptr;
    if (module)
        dlclose(module);
    return p;
#endif
}

TEST_F(Gpu, AHostWithoutTheModernInterfaceNeverSeesTheRows)
{
    ASSERT_NE(host->find("cuRun"), nullptr);
    ASSERT_NE(host->find("cuRunAsync"), nullptr);
    const std::size_t with_wide = host->registrations().size();

    // A host of the narrow interface only: the catalogue loads as before,
    // without the wide rows (the four functions that take text, and cuRun's
    // two) and without an alert.
    host.reset();
    host = std::make_unique<xlhost::Host>();
    host->set_version(0x0BFF);
    ASSERT_TRUE(host->load(GPU_XLL)) << host->error();
    ASSERT_EQ(host->auto_open(), 1);
    EXPECT_EQ(host->registrations().size(), with_wide - 6);
    EXPECT_EQ(host->find("cuRun"), nullptr);
    EXPECT_EQ(host->find("cuRunAsync"), nullptr);
    EXPECT_TRUE(host->refusals().empty());
    EXPECT_TRUE(host->alerts().empty());
    EXPECT_EQ(host->auto_remove(), 1);
}

TEST_F(Gpu, TheProceduresRunAndTellTheirFailuresWhenTheCalculationEnds)
{
    const auto cu_run = reinterpret_cast<run_t>(procedure("?xll_cuRun"));
    const auto ended = reinterpret_cast<command_t>(procedure("?xll_calculation_ended"));
    ASSERT_TRUE(cu_run && ended);
    Cells c;
    XLOPER12* m = c.missing();
    const auto call = [&](const char* signature) {
        return elements(*cu_run(c.text(runtest::file_text(SAXPY_PTX)), c.text("saxpy"), m, c.text(signature), m,
                                c.num(32), c.num(3), c.num(2), c.column({1, 2, 3}), c.column({10, 20, 30}), m, m, m, m,
                                m, m, m, m, m, m, m, m));
    };
    EXPECT_EQ(call("u32 n, f32 a, f32[] x, inout f32[] y"), (std::vector<double>{12, 24, 36}));
    EXPECT_EQ(call("u32 n, f64 a, f32[] x, inout f32[] y"), std::vector<double>{err(xlerrValue)});
    EXPECT_EQ(call("u32 n, f64 a, f32[] x, inout f32[] y"), std::vector<double>{err(xlerrValue)});
    EXPECT_TRUE(boxes().empty());

    // One error alert for the two calls; none from a calculation without
    // failures.
    EXPECT_EQ(ended(), 1);
    EXPECT_EQ(boxes(), std::vector<std::string>{
                           "cuRun: Signature parameter 2 (a) is f64 (8 bytes), but the kernel's parameter 2 has 4 bytes."});
    EXPECT_EQ(ended(), 1);
    EXPECT_TRUE(boxes().empty());

    // Cancel on an alert turns error alerts off: later failures show none.
    host->queue_box(false);
    call("u32 n, f32 a");
    call("u32 n, f64 a, f32[] x, inout f32[] y");
    EXPECT_EQ(ended(), 1);
    EXPECT_EQ(boxes().size(), 1u);
    call("u32 n, f64 a, f32[] x, inout f32[] y");
    EXPECT_EQ(ended(), 1);
    EXPECT_TRUE(boxes().empty());

    // Error alerts on again, as ALERT.FILTER does for the user: under Wine
    // the mask is the prefix's, which later tests read.
    host->queue_dialog({true, {true, true, false}});
    EXPECT_EQ(host->run("ALERT.FILTER"), 1);
    call("u32 n, f64 a, f32[] x, inout f32[] y");
    EXPECT_EQ(ended(), 1);
    EXPECT_EQ(boxes().size(), 1u);
    EXPECT_EQ(host->outstanding(), 0u);
}

} // namespace
