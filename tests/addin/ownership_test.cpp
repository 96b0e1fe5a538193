// Every object belongs to the cell that made it and to its parent: sheets
// recalculated as users do, with failures injected where the driver can
// refuse, never lose a cell's object to another cell.
#include "tests/addin/gpu_fixture.h"

#include <set>
#include <string>

namespace {

// A context in A1 and eight rows of objects made in it, each kind in its
// own column, with cells that use them.
std::string context_sheet()
{
    std::string sheet = "A1: =cuCtx(0, 0)\n";
    for (int r = 2; r <= 9; ++r) {
        const std::string n = std::to_string(r);
        sheet += "B" + n + ": =cuStream()+0*A1\n";
        sheet += "C" + n + ": =cuStreamSynchronize(B" + n + ")\n";
        sheet += "D" + n + ": =cuEvent(0)+0*A1\n";
        sheet += "E" + n + ": =cuEventRecord(D" + n + ", B" + n + ")\n";
        sheet += "F" + n + ": =cuMem(64)+0*A1\n";
        sheet += "G" + n + ": =cuModuleLoad(\"" KERNEL_PTX "\")+0*A1\n";
        sheet += "H" + n + ": =cuModuleGetFunction(G" + n + ", \"busy\")\n";
    }
    return sheet;
}

TEST_F(Gpu, AContextRecalculatedWithManyDependentsLosesNothing)
{
    ASSERT_TRUE(host->load_workbook(context_sheet()).empty());
    ASSERT_TRUE(host->calculate().empty());
    std::set<double> seen;
    std::size_t shown = 0;
    for (int pass = 0; pass < 300; ++pass) {
        ASSERT_TRUE(host->recalc(1).empty());
        for (int r = 2; r <= 9; ++r)
            for (const char* column : {"B", "D", "F", "G", "H"}) {
                const Value v = host->cell(column + std::to_string(r));
                ASSERT_TRUE(v.is(xlhost::Type::num) && v.num != 0) << column << r << " " << xlhost::display(v);
                seen.insert(v.num);
                ++shown;
            }
        // The using cells got back what they were given.
        ASSERT_EQ(host->cell("C2"), host->cell("B2"));
        ASSERT_EQ(host->cell("E9"), host->cell("D9"));
    }
    EXPECT_TRUE(boxes().empty());
    EXPECT_EQ(seen.size(), shown) << "a number named two objects";
    EXPECT_EQ(simcuda_live(SIMCUDA_CONTEXT), 1);
    for (int kind : {SIMCUDA_STREAM, SIMCUDA_EVENT, SIMCUDA_MODULE, SIMCUDA_DEVICE_BUFFER})
        EXPECT_EQ(simcuda_live(kind), 8) << kind;
    host.reset();
    for (int kind : {SIMCUDA_CONTEXT, SIMCUDA_STREAM, SIMCUDA_EVENT, SIMCUDA_MODULE, SIMCUDA_DEVICE_BUFFER})
        EXPECT_EQ(simcuda_live(kind), 0) << kind;
}

TEST_F(Gpu, SeveralContextsKeepTheirOwnObjects)
{
    ASSERT_TRUE(host->load_workbook("A1: =cuCtx(0, 0)\n"
                                    "A2: =cuStream()+0*A1\n"
                                    "B1: =cuCtx(0, 0)+0*A2\n"
                                    "B2: =cuStream()+0*B1\n"
                                    "C1: =cuStreamSynchronize(A2)\n"
                                    "C2: =cuStreamSynchronize(B2)\n")
                    .empty());
    ASSERT_TRUE(host->calculate().empty());
    ASSERT_TRUE(host->recalc(20).empty());
    EXPECT_TRUE(boxes().empty());
    EXPECT_EQ(host->cell("C1"), host->cell("A2"));
    EXPECT_EQ(host->cell("C2"), host->cell("B2"));
    EXPECT_EQ(simcuda_live(SIMCUDA_CONTEXT), 2);
    EXPECT_EQ(simcuda_live(SIMCUDA_STREAM), 2);
    // Streams went with their contexts, never by a call of their own.
    EXPECT_TRUE(trace_of("cuStreamDestroy").empty());
}

TEST_F(Gpu, AFormulaThatLoadsAModuleAndLooksAKernelUpKeepsBoth)
{
    ASSERT_TRUE(host->load_workbook("A1: =cuCtx(0, 0)\n"
                                    "A2: =cuModuleGetFunction(cuModuleLoad(\"" KERNEL_PTX "\")+0*A1, \"busy\")\n")
                    .empty());
    ASSERT_TRUE(host->calculate().empty());
    ASSERT_TRUE(host->recalc(5).empty());
    EXPECT_EQ(boxes(), std::vector<std::string>{});
    EXPECT_EQ(simcuda_live(SIMCUDA_MODULE), 1);
    EXPECT_NE(host->cell("A2").num, 0);
}

// Streams live in a context made from no cell.
class GpuOwnership : public Gpu {
protected:
    void SetUp() override
    {
        Gpu::SetUp();
        ASSERT_NE(num("cuCtx", {Value::number(0), Value::number(0)}), 0);
    }
};

TEST_F(GpuOwnership, AFailedRecreationReleasesThePreviousObjectAtOnce)
{
    struct Case {
        const char* sheet;
        const char* fail;
        const char* destroy;
        int kind;
    };
    const Case cases[] = {
        {"A1: =cuStream()\n", "cuStreamCreate", "cuStreamDestroy", SIMCUDA_STREAM},
        {"A1: =cuEvent(0)\n", "cuEventCreate", "cuEventDestroy", SIMCUDA_EVENT},
        {"A1: =cuMem(64)\n", "cuMemAlloc_v2", "cuMemFree_v2", SIMCUDA_DEVICE_BUFFER},
        {"A1: =cuModuleLoad(\"" KERNEL_PTX "\")\n", "cuModuleLoad", "cuModuleUnload", SIMCUDA_MODULE},
        {"A1: =cuCtx(0, 0)\n", "cuCtxCreate_v2", "cuCtxDestroy", SIMCUDA_CONTEXT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fail);
        start(1);
        ASSERT_NE(num("cuCtx", {Value::number(0), Value::number(0)}), 0);
        ASSERT_TRUE(host->load_workbook(c.sheet).empty());
        ASSERT_TRUE(host->calculate().empty());
        const long long live = simcuda_live(c.kind);
        const std::size_t destroyed = trace_of(c.destroy).size();
        ASSERT_EQ(simcuda_set_fail(c.fail), 0);
        ASSERT_TRUE(host->recalc(1).empty());
        EXPECT_EQ(host->cell("A1"), Value::number(0));
        EXPECT_EQ(boxes().size(), 1u);
        EXPECT_EQ(simcuda_live(c.kind), live - 1);
        EXPECT_EQ(trace_of(c.destroy).size(), destroyed + 1);
        ASSERT_EQ(simcuda_set_fail(""), 0);
    }
}

TEST_F(GpuOwnership, ARefusedDestroyIsToldOnceAndLosesNothingElse)
{
    ASSERT_TRUE(host->load_workbook("A1: =cuStream()\nA2: =cuStreamSynchronize(A1)\n").empty());
    ASSERT_TRUE(host->calculate().empty());
    ASSERT_EQ(simcuda_set_fail("cuStreamDestroy:1"), 0);
    ASSERT_TRUE(host->recalc(1).empty());
    auto shown = boxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find("function: cu::Stream::~Stream\n"), std::string::npos) << shown[0];
    // The new stream works; the refused one is never destroyed again.
    EXPECT_EQ(host->cell("A2"), host->cell("A1"));
    ASSERT_TRUE(host->recalc(3).empty());
    EXPECT_TRUE(boxes().empty());
    EXPECT_EQ(trace_of("cuStreamDestroy").size(), 4u);
    // At unload the context takes the last stream, and the refused one, along.
    host.reset();
    EXPECT_EQ(trace_of("cuStreamDestroy").size(), 4u);
    EXPECT_EQ(simcuda_live(SIMCUDA_STREAM), 0);
}

TEST_F(Gpu, ARefusedContextDestroyLeavesItsObjectsWorking)
{
    ASSERT_TRUE(host->load_workbook("A1: =cuCtx(0, 0)\n"
                                    "A2: =cuStream()+0*A1\n"
                                    "A3: =cuStreamSynchronize(A2)\n")
                    .empty());
    ASSERT_TRUE(host->calculate().empty());
    ASSERT_EQ(simcuda_set_fail("cuCtxDestroy:1"), 0);
    ASSERT_TRUE(host->recalc(1).empty());
    auto shown = boxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find("function: cu::Ctx::~Ctx\n"), std::string::npos) << shown[0];
    // The old context is still alive in the driver, so its stream could be
    // destroyed by a call of its own when its cell made the next one.
    EXPECT_EQ(trace_of("cuStreamDestroy").size(), 1u);
    EXPECT_EQ(host->cell("A3"), host->cell("A2"));
    ASSERT_TRUE(host->recalc(2).empty());
    EXPECT_TRUE(boxes().empty());
    EXPECT_EQ(simcuda_live(SIMCUDA_STREAM), 1);
}

} // namespace

namespace {

// As a user works: an edit recalculates only what depends on it, and the
// cells it reaches make their objects again in the right contexts.
TEST_F(Gpu, EditsRecalculateOnlyDependentsAndKeepEveryCellsObject)
{
    ASSERT_TRUE(host->load_workbook("A1: =cuCtx(0, 0)\n"
                                    "A2: 64\n"
                                    "B1: =cuStream()+0*A1\n"
                                    "B2: =cuMem(A2)+0*A1\n"
                                    "B3: =cuStreamSynchronize(B1)\n"
                                    "C1: =cuCtx(0, 0)\n"
                                    "C2: =cuEvent(0)+0*C1\n")
                    .empty());
    ASSERT_TRUE(host->calculate().empty());
    struct Case {
        const char* edit;
        std::vector<std::string> calculated;
    };
    const Case cases[] = {
        {"A2: 128", {"B2"}},
        {"A1: =cuCtx(0, 0)", {"A1", "B1", "B2", "B3"}},
        {"C1: =cuCtx(0, 0)", {"C1", "C2"}},
        {"B1: =cuStream()+0*A1", {"B1", "B3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.edit);
        ASSERT_TRUE(host->set(c.edit).empty());
        ASSERT_TRUE(host->recalc_dependents().empty());
        EXPECT_EQ(host->calculated(), c.calculated);
        EXPECT_TRUE(boxes().empty());
        EXPECT_EQ(host->cell("B3"), host->cell("B1"));
        // What was not recalculated still works.
        EXPECT_EQ(call("cuEventRecord", {host->cell("C2"), Value::number(0)}), host->cell("C2"));
        EXPECT_TRUE(boxes().empty());
    }
    EXPECT_EQ(simcuda_live(SIMCUDA_CONTEXT), 2);
    EXPECT_EQ(simcuda_live(SIMCUDA_STREAM), 1);
    EXPECT_EQ(simcuda_live(SIMCUDA_EVENT), 1);
    EXPECT_EQ(simcuda_live(SIMCUDA_DEVICE_BUFFER), 1);
}

} // namespace

namespace {

// The loose ends of refused destroys and unknown contexts, end to end.
TEST_F(Gpu, AKernelWhoseModuleUnloadWasRefusedGoesWithItsContext)
{
    ASSERT_TRUE(host->load_workbook("A1: =cuCtx(0, 0)\n"
                                    "A2: =cuModuleLoad(\"" KERNEL_PTX "\")+0*A1\n")
                    .empty());
    ASSERT_TRUE(host->calculate().empty());
    // Looked up from no cell, so that no recalculation releases it.
    const Value kernel = call("cuModuleGetFunction", {host->cell("A2"), Value::string("busy")});
    ASSERT_NE(kernel.num, 0);
    ASSERT_EQ(simcuda_set_fail("cuModuleUnload:1"), 0);
    ASSERT_TRUE(host->set("A2: =cuModuleLoad(\"" KERNEL_PTX "\")+0*A1").empty());
    ASSERT_TRUE(host->recalc_dependents().empty());
    auto shown = boxes();
    ASSERT_EQ(shown.size(), 1u);
    // The alert names the handle and the cell that owned it.
    EXPECT_NE(shown[0].find("\nhandle: "), std::string::npos) << shown[0];
    EXPECT_NE(shown[0].find("\ncell: A2"), std::string::npos) << shown[0];
    // The context takes the refused module's kernel along: the old number is
    // released with it, and never reaches the driver.
    ASSERT_TRUE(host->set("A1: =cuCtx(0, 0)").empty());
    ASSERT_TRUE(host->recalc_dependents().empty());
    EXPECT_TRUE(boxes().empty());
    const std::size_t launches = trace_of("cuLaunch").size();
    EXPECT_EQ(call("cuLaunch", {kernel, Value::number(0), Value::number(1), Value::number(1), Value::number(0)}),
              Value::number(0));
    shown = boxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], "cuLaunch: Function " + xlhost::display(kernel) +
                            " names a kernel function that was released; use the number its cell shows now.");
    EXPECT_EQ(trace_of("cuLaunch").size(), launches);
    // At unload nothing is destroyed twice.
    host.reset();
    EXPECT_EQ(trace_of("cuModuleUnload").size(), 1u);
}

TEST_F(GpuOwnership, NothingIsMadeInAContextThatCannotBeAsked)
{
    for (const char* formula : {"=cuStream()", "=cuEvent(0)", "=cuMem(64)", "=cuModuleLoad(\"" KERNEL_PTX "\")"}) {
        SCOPED_TRACE(formula);
        ASSERT_EQ(simcuda_set_fail("cuCtxGetCurrent"), 0);
        ASSERT_TRUE(host->load_workbook(std::string("A1: ") + formula + "\n").empty());
        ASSERT_TRUE(host->calculate().empty());
        EXPECT_EQ(host->cell("A1"), Value::number(0));
        auto shown = boxes();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_NE(shown[0].find("cuCtxGetCurrent"), std::string::npos) << shown[0];
        ASSERT_EQ(simcuda_set_fail(""), 0);
    }
    EXPECT_EQ(simcuda_live(SIMCUDA_STREAM) + simcuda_live(SIMCUDA_EVENT) + simcuda_live(SIMCUDA_MODULE) +
                  simcuda_live(SIMCUDA_DEVICE_BUFFER),
              0);
}

TEST_F(GpuOwnership, ARefusedFreeIsTold)
{
    ASSERT_TRUE(host->load_workbook("B2: =cuMem(64)\n").empty());
    ASSERT_TRUE(host->calculate().empty());
    const Value old = host->cell("B2");
    ASSERT_EQ(simcuda_set_fail("cuMemFree_v2:1"), 0);
    ASSERT_TRUE(host->recalc(1).empty());
    auto shown = boxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find("cuMemFree_v2"), std::string::npos) << shown[0];
    EXPECT_NE(shown[0].find("\nhandle: " + xlhost::display(old) + "\ncell: B2"), std::string::npos) << shown[0];
    EXPECT_NE(host->cell("B2").num, 0);
}

// A number from before a slot was reused names a released object, whatever
// the slot holds now.
TEST_F(GpuOwnership, AStaleNumberIsCalledReleased)
{
    const Value stream = call("cuStream");
    ASSERT_TRUE(host->load_workbook("A1: =cuStream()\n").empty());
    ASSERT_TRUE(host->calculate().empty());
    const Value old = host->cell("A1");
    ASSERT_TRUE(host->recalc(1).empty());
    // The slot comes back for an event.
    ASSERT_TRUE(host->load_workbook("A1: =cuEvent(0)\n").empty());
    ASSERT_TRUE(host->calculate().empty());
    EXPECT_EQ(call("cuStreamSynchronize", {old}), Value::number(0));
    auto shown = boxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], "cuStreamSynchronize: Stream " + xlhost::display(old) +
                            " names an object that was released; use the number its cell shows now.");
    EXPECT_EQ(call("cuStreamSynchronize", {stream}), stream);
}

// A buffer recalculated on a device it nearly fills: the old one makes room.
TEST_F(Gpu, ARecreationOutOfMemoryReleasesTheOldObjectsAndTriesAgain)
{
    // A device of 64 MiB.
    host.reset();
    simcuda_settings small{};
    small.devices = 1;
    small.total_mem = 64 << 20;
    small.threads = 1;
    small.launch_steps = 100'000'000;
    small.trace = trace_path.c_str();
    ASSERT_EQ(simcuda_reset_with(&small), 0);
    host = std::make_unique<xlhost::Host>();
    ASSERT_TRUE(host->load(GPU_XLL)) << host->error();
    ASSERT_EQ(host->auto_open(), 1);
    ASSERT_NE(num("cuCtx", {Value::number(0), Value::number(0)}), 0);

    ASSERT_TRUE(host->load_workbook("A1: =cuMem(41943040)\n").empty());
    ASSERT_TRUE(host->calculate().empty());
    for (int pass = 0; pass < 3; ++pass) {
        const Value old = host->cell("A1");
        ASSERT_TRUE(host->recalc(1).empty());
        EXPECT_TRUE(boxes().empty());
        EXPECT_NE(host->cell("A1").num, 0);
        EXPECT_NE(host->cell("A1"), old);
    }
    EXPECT_EQ(simcuda_live(SIMCUDA_DEVICE_BUFFER), 1);
    // Out of memory with nothing of the cell's to let go: one alert, no loop.
    ASSERT_TRUE(host->load_workbook("A1: =cuMem(41943040)\nA2: =cuMem(41943040)\n").empty());
    const std::size_t allocs = trace_of("cuMemAlloc_v2").size();
    ASSERT_TRUE(host->calculate().empty());
    EXPECT_EQ(host->cell("A2"), Value::number(0));
    // A1 asked twice (its old buffer made room), A2 once.
    EXPECT_EQ(trace_of("cuMemAlloc_v2").size(), allocs + 3);
    const auto shown = boxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find("CUDA_ERROR_OUT_OF_MEMORY"), std::string::npos) << shown[0];
}

// The 0 a failed creating cell shows is told as that failure's result.
TEST_F(GpuOwnership, AZeroFromAFailedCreationPointsToItsAlert)
{
    ASSERT_TRUE(host->load_workbook("A1: =cuStream()\nA2: =cuStreamSynchronize(A1)\n").empty());
    ASSERT_TRUE(host->calculate().empty());
    EXPECT_TRUE(boxes().empty());
    ASSERT_EQ(simcuda_set_fail("cuStreamCreate"), 0);
    ASSERT_TRUE(host->recalc(1).empty());
    auto shown = boxes();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_NE(shown[0].find("function: cu::Stream::Stream"), std::string::npos) << shown[0];
    EXPECT_EQ(shown[1], "cuStreamSynchronize: Stream 0 is not a stream (a number that cuStream returned, while the "
                        "stream lives). (the cell that should have made it failed: see the alert before)");
    // Once the cell makes its stream again, a 0 is told as any other number.
    ASSERT_EQ(simcuda_set_fail(""), 0);
    ASSERT_TRUE(host->recalc(1).empty());
    EXPECT_TRUE(boxes().empty());
    EXPECT_EQ(call("cuStreamSynchronize", {Value::number(0)}), Value::number(0));
    EXPECT_EQ(boxes(), std::vector<std::string>{"cuStreamSynchronize: Stream 0 is not a stream (a number that "
                                                "cuStream returned, while the stream lives)."});
}

} // namespace
