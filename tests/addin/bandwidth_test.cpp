// The bandwidth tests: the number of copies, the objects they leave behind
// (none), and failures reported at the boundary.
#include "tests/addin/gpu_fixture.h"

namespace {

TEST_F(Gpu, BandwidthCopiesTheIterationCountAndLeavesNothing)
{
    struct Case {
        const char* function;
        const char* copy;
        double iterations;
        std::size_t copies;
    };
    const Case cases[] = {
        {"TEST.D2H.BANDWIDTH", "cuMemcpyDtoH_v2", 0, 10},
        {"TEST.D2H.BANDWIDTH", "cuMemcpyDtoH_v2", 1, 1},
        {"TEST.H2D.BANDWIDTH", "cuMemcpyHtoD_v2", 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.function) + " " + std::to_string(c.iterations));
        const std::size_t before = trace_of(c.copy).size();
        const double rate = num(c.function, {Value::number(1 << 20), Value::number(c.iterations)});
        EXPECT_GT(rate, 0);
        EXPECT_EQ(trace_of(c.copy).size() - before, c.copies);
        EXPECT_TRUE(boxes().empty());
        for (int kind : {SIMCUDA_CONTEXT, SIMCUDA_EVENT, SIMCUDA_HOST_BUFFER, SIMCUDA_DEVICE_BUFFER})
            EXPECT_EQ(simcuda_live(kind), 0) << kind;
    }
    // The copies are timed alone: the start event is recorded after the
    // buffers exist.
    auto lines = trace();
    std::size_t alloc = 0, record = 0;
    for (std::size_t i = lines.size(); i-- > 0;) {
        if (lines[i].rfind("cuMemAlloc_v2(", 0) == 0)
            alloc = i;
        if (lines[i].rfind("cuEventRecord(", 0) == 0)
            record = i;
    }
    EXPECT_LT(alloc, record);
}

TEST_F(Gpu, BandwidthFailuresAlertAndReturnZero)
{
    struct Case {
        const char* fail;
        const char* function_text; // of the failure shown
        const char* expression = "";
    };
    const Case cases[] = {
        {"cuMemAlloc_v2", "cu::Mem::Device<unsigned char>::Device"},
        {"cuMemHostAlloc", "cu::Mem::Host<unsigned char>::Host"},
        {"cuEventCreate:2", "cu::Event::Event"},
        {"cuMemcpyDtoH_v2:3", "cu::operator <<"},
        {"cuEventSynchronize", "xll_d2h_bandwidth", "CUDA_SUCCESS == cuEventSynchronize(stop)"},
        {"cuEventElapsedTime", "xll_d2h_bandwidth", "CUDA_SUCCESS == cuEventElapsedTime(&elapsed, start, stop)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fail);
        ASSERT_EQ(simcuda_set_fail(c.fail), 0);
        EXPECT_EQ(call("TEST.D2H.BANDWIDTH", {Value::number(1 << 20), Value::number(5)}), Value::number(0));
        auto shown = boxes();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_NE(shown[0].find(std::string("function: ") + c.function_text + "\n"), std::string::npos)
            << shown[0];
        EXPECT_NE(shown[0].find(c.expression), std::string::npos) << shown[0];
        for (int kind : {SIMCUDA_CONTEXT, SIMCUDA_EVENT, SIMCUDA_HOST_BUFFER, SIMCUDA_DEVICE_BUFFER})
            EXPECT_EQ(simcuda_live(kind), 0) << kind;
        ASSERT_EQ(simcuda_set_fail(nullptr), 0);
    }
}

// A measurement that would copy for an hour is refused before anything is made.
TEST_F(Gpu, BandwidthRefusesHoursOfCopies)
{
    const std::size_t allocs = trace_of("cuMemHostAlloc").size();
    EXPECT_EQ(call("TEST.H2D.BANDWIDTH", {Value::number(1073741824), Value::number(65535)}), Value::number(0));
    EXPECT_EQ(boxes(), std::vector<std::string>{
                           "TEST.H2D.BANDWIDTH: 65535 copies of 1073741824 bytes are 70367670435840 bytes, more than "
                           "the 68719476736 one measurement copies; give fewer Bytes or Iterations."});
    EXPECT_EQ(trace_of("cuMemHostAlloc").size(), allocs);
    EXPECT_EQ(simcuda_live(SIMCUDA_CONTEXT), 0);
}

} // namespace
