// Objects created from cells: one per creating cell across recalculations,
// found again by their handles, refused when a handle names nothing.
#include "tests/addin/gpu_fixture.h"

#include "platform/xlcall.h"

#include <cmath>

namespace {

// Runs formulas through the host and counts the objects that the simulated driver has created and
// still holds. A cell owns what its formula made: calculating it again replaces the object, and
// ending the host releases the rest. Handles are then passed to functions that use them, where a
// live one is returned unchanged and a wrong, foreign or released one raises an alert. Tests that
// need a context without tying it to a cell use the fixture, which makes it by a direct call.
TEST_F(Gpu, RecalculationReplacesEachCellsObject)
{
    ASSERT_TRUE(host->load_workbook("A1: =cuCtx(CU_CTX_SCHED_AUTO(), cuDeviceGet(0))\n").empty());
    ASSERT_TRUE(host->calculate().empty());
    const double first = host->cell("A1").num;
    EXPECT_NE(first, 0);
    ASSERT_TRUE(host->recalc(5).empty());
    EXPECT_EQ(simcuda_live(SIMCUDA_CONTEXT), 1);
    // One context from the first calculation and five from the recalculations; the live count of 1
    // shows that each earlier one was destroyed.
    EXPECT_EQ(simcuda_created(SIMCUDA_CONTEXT), 6);
    EXPECT_TRUE(boxes().empty());
    // Ending the host must release what the cells still own. The simulated driver's counters
    // outlive it and can be read afterwards.
    host.reset();
    EXPECT_EQ(simcuda_live(SIMCUDA_CONTEXT), 0);
}

TEST_F(Gpu, ADestroyedContextTakesItsObjectsWithoutDriverCalls)
{
    // The 0*A1 terms make the host calculate the context before the objects that live in it, on
    // the first calculation and on each later one.
    ASSERT_TRUE(host->load_workbook("A1: =cuCtx(0, 0)\n"
                                    "A2: =cuStream()+0*A1\n"
                                    "A3: =cuEvent(0)+0*A1\n"
                                    "A4: =cuModuleLoad(\"" KERNEL_PTX "\")+0*A1\n"
                                    "A5: =cuMem(1024)+0*A1\n")
                    .empty());
    ASSERT_TRUE(host->calculate().empty());
    // Each recalculation makes a new context first; the old one goes, and
    // its objects leave the tables with it, so the next ones start afresh.
    ASSERT_TRUE(host->recalc(3).empty());
    EXPECT_TRUE(boxes().empty());
    for (int kind : {SIMCUDA_CONTEXT, SIMCUDA_STREAM, SIMCUDA_EVENT, SIMCUDA_MODULE, SIMCUDA_DEVICE_BUFFER})
        EXPECT_EQ(simcuda_live(kind), 1) << kind;
    // The driver was never handed a handle it had freed.
    for (const char* entry : {"cuStreamDestroy", "cuEventDestroy", "cuModuleUnload", "cuMemFree_v2"})
        EXPECT_TRUE(trace_of(entry).empty()) << entry;
    // The trace is read once more after this, so the calls made while the host shuts down are
    // covered by the check for success as well.
    host.reset();
    for (int kind : {SIMCUDA_CONTEXT, SIMCUDA_STREAM, SIMCUDA_EVENT, SIMCUDA_MODULE, SIMCUDA_DEVICE_BUFFER})
        EXPECT_EQ(simcuda_live(kind), 0) << kind;
    for (const std::string& line : trace())
        EXPECT_NE(line.find("= 0 CUDA_SUCCESS"), std::string::npos) << line;
}

// Streams and events live in the context made current first (from no cell).
class GpuObjects : public Gpu {
protected:
    void SetUp() override
    {
        Gpu::SetUp();
        // Called from no cell, so recalculating a sheet does not replace this context and the
        // objects in it last through the test.
        ASSERT_NE(num("cuCtx", {Value::number(0), Value::number(0)}), 0);
    }
};

TEST_F(GpuObjects, EachCellKeepsOneObjectAndReleasesOnlyItsOwn)
{
    ASSERT_TRUE(host->load_workbook("A1: =cuStream()\n"
                                    "A2: =cuStream()\n"
                                    "A3: =cuEvent(CU_EVENT_DEFAULT())\n")
                    .empty());
    ASSERT_TRUE(host->calculate().empty());
    // The same formula in two cells must give two objects, as each cell later releases its own.
    EXPECT_NE(host->cell("A1").num, host->cell("A2").num);
    ASSERT_TRUE(host->recalc(10).empty());
    EXPECT_EQ(simcuda_live(SIMCUDA_STREAM), 2);
    EXPECT_EQ(simcuda_live(SIMCUDA_EVENT), 1);
    // Two cells, each calculated 1 + 10 times, make 22 streams, of which 2 are left.
    EXPECT_EQ(simcuda_created(SIMCUDA_STREAM), 22);
    EXPECT_TRUE(boxes().empty());
    host.reset();
    EXPECT_EQ(simcuda_live(SIMCUDA_STREAM), 0);
    EXPECT_EQ(simcuda_live(SIMCUDA_EVENT), 0);
    EXPECT_EQ(simcuda_live(SIMCUDA_CONTEXT), 0);
}

TEST_F(GpuObjects, ACellChangedToAnotherKindReleasesWhatItMadeBefore)
{
    ASSERT_TRUE(host->load_workbook("A1: =cuStream()\n").empty());
    ASSERT_TRUE(host->calculate().empty());
    // Keeps the number, since the cell is about to hold an event's handle instead.
    const Value stream = host->cell("A1");
    ASSERT_TRUE(host->load_workbook("A1: =cuEvent(0)\n").empty());
    ASSERT_TRUE(host->calculate().empty());
    // Ownership goes by cell and not by kind: making an event in A1 releases the stream that A1
    // made before.
    EXPECT_EQ(simcuda_live(SIMCUDA_STREAM), 0);
    EXPECT_EQ(simcuda_live(SIMCUDA_EVENT), 1);
    EXPECT_EQ(call("cuStreamSynchronize", {stream}), Value::number(0));
    auto shown = boxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find("names a stream that was released"), std::string::npos) << shown[0];
}

TEST_F(GpuObjects, AnArrayFormulaIsOneOwner)
{
    // One formula over two cells is a single call with a single result, so both cells show the
    // same handle and there is one stream to replace.
    ASSERT_TRUE(host->load_workbook("A1:A2: =cuStream()\n").empty());
    ASSERT_TRUE(host->calculate().empty());
    ASSERT_TRUE(host->recalc(2).empty());
    EXPECT_EQ(simcuda_live(SIMCUDA_STREAM), 1);
    // The second cell of the range holds a handle that works as well as the first.
    EXPECT_EQ(call("cuStreamSynchronize", {host->cell("A2")}), host->cell("A2"));
    EXPECT_TRUE(boxes().empty());
}

TEST_F(GpuObjects, WhatACellShowsNeverDecidesWhatItReleases)
{
    // Made outside the sheet, so no cell may release it.
    const Value other = call("cuStream");
    ASSERT_TRUE(host->load_workbook("A1: =cuStream()\n").empty());
    // The cell shows another object's number (say the user typed it there):
    // nothing but what the cell made may go.
    host->answer(xlCoerce, 1, other);
    ASSERT_TRUE(host->calculate().empty());
    // Had the cell's shown value decided, calculating A1 would have released the other stream and
    // left 1.
    EXPECT_EQ(simcuda_live(SIMCUDA_STREAM), 2);
    EXPECT_EQ(call("cuStreamSynchronize", {other}), other);
    EXPECT_EQ(call("cuStreamSynchronize", {host->cell("A1")}), host->cell("A1"));
    EXPECT_TRUE(boxes().empty());
}

TEST_F(GpuObjects, UsingFunctionsReturnTheirArgumentAndRefuseWhatTheTablesLack)
{
    const Value stream = call("cuStream");
    const Value start = call("cuEvent", {Value::number(0)});
    const Value end = call("cuEvent", {Value::number(0)});
    // Each of these returns its first argument, which lets formulas chain and makes the order of
    // calculation follow the handles.
    EXPECT_EQ(call("cuStreamSynchronize", {stream}), stream);
    EXPECT_EQ(call("cuEventRecord", {start, stream}), start);
    EXPECT_EQ(call("cuEventRecord", {end, stream}), end);
    EXPECT_EQ(call("cuEventSynchronize", {end}), end);
    const Value ms = call("cuEventElapsedTime", {start, end});
    ASSERT_TRUE(ms.is(xlhost::Type::num));
    EXPECT_GE(ms.num, 0);
    EXPECT_TRUE(boxes().empty());

    // A fraction finds the object of its truncated value; 0 is the default stream.
    EXPECT_EQ(call("cuStreamSynchronize", {Value::number(stream.num + 0.5)}).num, stream.num + 0.5);
    // Stream 0 is accepted here as the default stream, though cuStreamSynchronize refuses it in
    // the first case below.
    EXPECT_EQ(call("cuEventRecord", {start, Value::number(0)}), start);
    EXPECT_TRUE(boxes().empty());

    struct Case {
        const char* function;
        std::vector<Value> args;
        // A string and not a pointer, because several texts are put together from handles known
        // only at run time.
        std::string text;
    };
    const Value zero = Value::number(0), other = Value::number(12345);
    const std::string s = xlhost::display(stream), e = xlhost::display(start);
    // Three kinds of refusal: a number that names nothing, which the text answers by saying where
    // a valid one comes from; a live handle of another kind, which is named; and the argument at
    // fault, such as Start or End.
    const Case cases[] = {
        {"cuStreamSynchronize", {zero}, "cuStreamSynchronize: Stream 0 is not a stream (a number that cuStream returned, while the stream lives)."},
        {"cuStreamSynchronize", {start}, "cuStreamSynchronize: Stream " + e + " is not a stream: it names an event."},
        {"cuEventRecord", {start, other}, "cuEventRecord: Stream 12345 is not a stream (a number that cuStream returned"},
        {"cuEventRecord", {stream, stream}, "cuEventRecord: Event " + s + " is not an event: it names a stream."},
        {"cuEventSynchronize", {Value::number(-1)}, "cuEventSynchronize: Event -1 is not an event (a number that cuEvent returned"},
        {"cuEventElapsedTime", {start, stream}, "cuEventElapsedTime: End " + s + " is not an event: it names a stream."},
        {"cuEventElapsedTime", {zero, end}, "cuEventElapsedTime: Start 0 is not an event"},
        {"cuModuleGetFunction", {stream, Value::string("busy")},
         "cuModuleGetFunction: Module " + s + " is not a module: it names a stream."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::size_t before = trace().size();
        Value v = call(c.function, c.args);
        // Zero is a valid elapsed time, so this function reports failure as NaN, which may arrive
        // as an error value. The others return 0.
        if (std::string(c.function) == "cuEventElapsedTime")
            EXPECT_TRUE(std::isnan(v.num) || v.is(xlhost::Type::err));
        else
            EXPECT_EQ(v, zero);
        auto shown = boxes();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].rfind(c.text, 0), 0u) << shown[0];
        // The handles are looked up in the add-in's own tables first, so a refused one causes no
        // driver call at all.
        EXPECT_EQ(trace().size(), before) << "nothing reaches the driver";
    }
}

TEST_F(GpuObjects, DriverFailuresShowTheWholeFailureText)
{
    // Both events are live and pass the add-in's checks, so this failure comes from the driver and
    // carries its full text.
    const Value event = call("cuEvent", {Value::number(0)});
    const Value other = call("cuEvent", {Value::number(0)});
    // Never recorded: the driver refuses the elapsed time.
    Value ms = call("cuEventElapsedTime", {event, other});
    EXPECT_TRUE(std::isnan(ms.num) || ms.is(xlhost::Type::err));
    auto shown = boxes();
    ASSERT_EQ(shown.size(), 1u);
    // The text quotes the failing expression as it stands in the source, so renaming a variable in
    // that function changes what is expected here.
    EXPECT_NE(shown[0].find("function: xll_cuEventElapsedTime\n"), std::string::npos) << shown[0];
    EXPECT_NE(shown[0].find("ensure: \"CUDA_SUCCESS == cuEventElapsedTime(&ms, *handle<cu::Event>(start), "
                            "*handle<cu::Event>(end))\" failed"),
              std::string::npos);

    // Arms the simulated driver to fail at creation. The cell function then returns 0, and the
    // live count shows that nothing was left behind.
    ASSERT_EQ(simcuda_set_fail("cuStreamCreate"), 0);
    EXPECT_EQ(call("cuStream"), Value::number(0));
    shown = boxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find("function: cu::Stream::Stream\n"), std::string::npos) << shown[0];
    EXPECT_EQ(simcuda_live(SIMCUDA_STREAM), 0);
}

TEST_F(GpuObjects, ModulesAndTheirFunctions)
{
    // A missing file is reported in plain words by the add-in, with no function or expression from
    // the source, so the whole text can be compared.
    const Value missing = call("cuModuleLoad", {Value::string("no-such-file.ptx")});
    EXPECT_EQ(missing, Value::number(0));
    auto shown = boxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], "cuModuleLoad: module file \"no-such-file.ptx\" does not exist.");

    const Value module = call("cuModuleLoad", {Value::string(KERNEL_PTX)});
    ASSERT_NE(module.num, 0);
    const Value f = call("cuModuleGetFunction", {module, Value::string("busy")});
    EXPECT_NE(f.num, 0);
    // The module is valid but has no function of this name, so the lookup fails in the driver and
    // the alert names the wrapper that called it.
    EXPECT_EQ(call("cuModuleGetFunction", {module, Value::string("nope")}), Value::number(0));
    shown = boxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find("function: cu::Module::GetFunction\n"), std::string::npos);
}

} // namespace
