// What the end of a calculation changes, on a host that tells it and on one
// that refuses the events: one box per distinct failure text, and what a
// formula with several creating calls keeps.
#include "tests/addin/gpu_fixture.h"

#include <string>
#include <vector>

namespace {

// A context made from no cell, the current one for every cell, opened by a
// host with or without the calculation events.
class GpuCalculation : public Gpu, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        Gpu::SetUp();
        start(1, nullptr, events());
        ASSERT_NE(num("cuCtx", {Value::number(0), Value::number(0)}), 0);
    }
    bool events() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Events, GpuCalculation, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithEvents" : "WithoutEvents"; });

TEST_P(GpuCalculation, TheCommandsAreRegisteredOnceAndGoAtUnload)
{
    std::size_t commands = 0;
    for (const auto& r : host->registrations())
        if (r.function_text() == "gpu.CalculationEnded" || r.function_text() == "gpu.CalculationCanceled")
            ++commands;
    EXPECT_EQ(commands, 2u);
    ASSERT_TRUE(host->load_workbook("A1: =cuStream()\n").empty());
    ASSERT_TRUE(host->calculate().empty());
    ASSERT_TRUE(host->recalc(2).empty());
    EXPECT_EQ(host->auto_remove(), 1);
    // No event reaches a command that is gone.
    for (const xlhost::Problem& p : host->recalc(1))
        EXPECT_EQ(p.message.find("calculation event"), std::string::npos) << p.message;
}

// A root failure and the cells that use its 0: the root's text once, and one
// text for its users, in each calculation; without the events every alert.
TEST_P(GpuCalculation, ASameTextShowsOncePerCalculation)
{
    ASSERT_TRUE(host->load_workbook("A1: =cuStream()\n"
                                    "B1: =cuStreamSynchronize(A1)\n"
                                    "B2: =cuStreamSynchronize(A1)\n"
                                    "B3: =cuStreamSynchronize(A1)\n"
                                    "C1: =cuStreamSynchronize(12345)\n"
                                    "C2: =cuStreamSynchronize(12345)\n")
                    .empty());
    ASSERT_EQ(simcuda_set_fail("cuStreamCreate"), 0);
    const std::size_t per_calculation = events() ? 3 : 6;
    ASSERT_TRUE(host->calculate().empty());
    std::vector<std::string> first = boxes();
    ASSERT_EQ(first.size(), per_calculation);
    EXPECT_NE(first[0].find("function: cu::Stream::Stream"), std::string::npos) << first[0];
    const std::string suffix = "(the cell that should have made it failed: see the alert before)";
    std::size_t users = 0;
    for (const std::string& text : first)
        users += text.find(suffix) != std::string::npos;
    EXPECT_EQ(users, events() ? 1u : 3u);
    // The next calculation tells it all again, as does an edit's.
    ASSERT_TRUE(host->recalc(1).empty());
    EXPECT_EQ(boxes(), first);
    ASSERT_TRUE(host->set("C2: =cuStreamSynchronize(12345)+0").empty());
    ASSERT_TRUE(host->recalc_dependents().empty());
    EXPECT_EQ(boxes().size(), 1u);
    // A direct call, in no calculation, always shows its alert.
    for (int i = 0; i < 2; ++i) {
        call("cuStreamSynchronize", {Value::number(12345)});
        EXPECT_EQ(boxes().size(), 1u);
    }
}

// A formula with two creating calls: with the events the cell keeps both
// for the calculation, so the number it shows names a live object, and
// both go when it is calculated again; without them it keeps only the last.
TEST_P(GpuCalculation, AFormulaKeepsWhatItMadeInTheCalculation)
{
    struct Case {
        const char* formula;
        const char* use;   // a cell using A1's number
        int shown_kind;    // what A1 shows
        int other_kind;    // what its other call made
    };
    const Case cases[] = {
        {"=cuStream()+0*cuEvent(0)", "=cuStreamSynchronize(A1)", SIMCUDA_STREAM, SIMCUDA_EVENT},
        {"=cuEvent(0)+0*cuStream()", "=cuEventRecord(A1, 0)", SIMCUDA_EVENT, SIMCUDA_STREAM},
        {"=cuStream()+0*cuStream()", "=cuStreamSynchronize(A1)", SIMCUDA_STREAM, SIMCUDA_STREAM},
        {"=cuMem(64)+0*cuMem(32)", "=cuMemcpyDtoH(A1, 1)", SIMCUDA_DEVICE_BUFFER, SIMCUDA_DEVICE_BUFFER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.formula);
        start(1, nullptr, events());
        ASSERT_NE(num("cuCtx", {Value::number(0), Value::number(0)}), 0);
        ASSERT_TRUE(host->load_workbook(std::string("A1: ") + c.formula + "\nA2: " + c.use + "\n").empty());
        ASSERT_TRUE(host->calculate().empty());
        ASSERT_TRUE(host->recalc(3).empty());
        ASSERT_TRUE(host->set(std::string("A1: ") + c.formula).empty());
        ASSERT_TRUE(host->recalc_dependents().empty());
        const long long both = c.shown_kind == c.other_kind ? 2 : 1;
        if (events()) {
            EXPECT_TRUE(boxes().empty());
            EXPECT_FALSE(host->cell("A2").is(xlhost::Type::err)) << xlhost::display(host->cell("A2"));
            EXPECT_EQ(simcuda_live(c.shown_kind), both);
            EXPECT_EQ(simcuda_live(c.other_kind), both);
        } else {
            // Only the last call's object lives, however often it ran.
            EXPECT_EQ(simcuda_live(c.other_kind), 1);
            if (c.shown_kind != c.other_kind) {
                EXPECT_EQ(simcuda_live(c.shown_kind), 0);
            }
        }
        host.reset();
        EXPECT_EQ(simcuda_live(c.shown_kind), 0);
        EXPECT_EQ(simcuda_live(c.other_kind), 0);
    }
}

} // namespace
