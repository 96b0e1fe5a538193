// Streams and events: the null stream, recording and timing.
#include "tests/simcuda/driver_api.h"

#include <chrono>
#include <thread>

namespace {

class SimcudaEvents : public SimcudaTest {};

// No work is ever pending on the streams here, so a query reports success where a busy stream
// would not. The null stream needs no creation and answers the same way.
TEST_F(SimcudaEvents, StreamsAreAlwaysIdle)
{
    CUstream stream;
    EXPECT_EQ(cu.cuStreamCreate(nullptr, 0), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cu.cuStreamCreate(&stream, 2), CUDA_ERROR_INVALID_VALUE);
    ASSERT_EQ(cu.cuStreamCreate(&stream, 0), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuStreamQuery(stream), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuStreamSynchronize(stream), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuStreamSynchronize(nullptr), CUDA_SUCCESS) << "the null stream";
    EXPECT_EQ(cu.cuStreamQuery(nullptr), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuStreamDestroy(stream), CUDA_SUCCESS);
    // The handle is no longer known after the first destroy. The counters below stay at 1 and 1,
    // so neither the two refused creations nor this refused destroy is counted.
    EXPECT_EQ(cu.cuStreamDestroy(stream), CUDA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(simcuda_created(SIMCUDA_STREAM), 1);
    EXPECT_EQ(simcuda_destroyed(SIMCUDA_STREAM), 1);
}

TEST_F(SimcudaEvents, ElapsedTimeFollowsTheMonotonicClock)
{
    CUevent start, end;
    ASSERT_EQ(cu.cuEventCreate(&start, CU_EVENT_DEFAULT), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuEventCreate(&end, CU_EVENT_BLOCKING_SYNC), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuEventRecord(start, nullptr), CUDA_SUCCESS);
    // Taken after start is recorded, while the later reading is taken before end is recorded. The
    // slept time therefore lies inside the span between the events and is a true lower bound for
    // it.
    auto before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto after = std::chrono::steady_clock::now();
    CUstream stream;
    ASSERT_EQ(cu.cuStreamCreate(&stream, 0), CUDA_SUCCESS);
    // start was recorded on the null stream and end on a created one; timing across streams of one
    // context must work.
    ASSERT_EQ(cu.cuEventRecord(end, stream), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuEventSynchronize(end), CUDA_SUCCESS);
    float ms = -1;
    ASSERT_EQ(cu.cuEventElapsedTime(&ms, start, end), CUDA_SUCCESS);
    // At least the time slept; the upper bound only rules out a wrong unit.
    const float slept = std::chrono::duration<float, std::milli>(after - before).count();
    // The small allowance of 0.01 ms covers rounding in float: for 20 ms slept, 19.99 still
    // passes.
    EXPECT_GE(ms, slept - 0.01f);
    EXPECT_LT(ms, 20000.0f);
    float back = 0;
    // Swapping the events flips the sign, so 20.5 ms becomes -20.5 ms and not an error.
    ASSERT_EQ(cu.cuEventElapsedTime(&back, end, start), CUDA_SUCCESS);
    EXPECT_FLOAT_EQ(back, -ms);
}

TEST_F(SimcudaEvents, ElapsedTimeOverAnUnrecordedEventFails)
{
    CUevent start, end;
    ASSERT_EQ(cu.cuEventCreate(&start, 0), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuEventCreate(&end, 0), CUDA_SUCCESS);
    // A marker that must survive the three failed calls below, which try no event recorded, then
    // only start recorded, in both orders.
    float ms = 123;
    EXPECT_EQ(cu.cuEventElapsedTime(&ms, start, end), CUDA_ERROR_INVALID_HANDLE);
    ASSERT_EQ(cu.cuEventRecord(start, nullptr), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuEventElapsedTime(&ms, start, end), CUDA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(cu.cuEventElapsedTime(&ms, end, start), CUDA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(ms, 123);
    // Waiting for an event never recorded returns at once, as documented.
    EXPECT_EQ(cu.cuEventSynchronize(end), CUDA_SUCCESS);
    // start has been recorded by now, so the null result pointer is what gets refused.
    EXPECT_EQ(cu.cuEventElapsedTime(nullptr, start, start), CUDA_ERROR_INVALID_VALUE);
}

TEST_F(SimcudaEvents, EventsWithoutTimingOrFromAnotherContext)
{
    CUevent timed, untimed;
    ASSERT_EQ(cu.cuEventCreate(&timed, 0), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuEventCreate(&untimed, 2), CUDA_SUCCESS); // disable timing
    ASSERT_EQ(cu.cuEventRecord(timed, nullptr), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuEventRecord(untimed, nullptr), CUDA_SUCCESS);
    float ms;
    // Both events are recorded, which leaves the missing timing as the cause.
    EXPECT_EQ(cu.cuEventElapsedTime(&ms, timed, untimed), CUDA_ERROR_INVALID_HANDLE);

    CUcontext second;
    // Creating a context makes it current, so the event and the stream created next belong to it,
    // while timed still belongs to the first.
    ASSERT_EQ(cu.cuCtxCreate_v2(&second, 0, 0), CUDA_SUCCESS);
    CUevent other;
    CUstream other_stream;
    ASSERT_EQ(cu.cuEventCreate(&other, 0), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuStreamCreate(&other_stream, 0), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuEventRecord(other, nullptr), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuEventElapsedTime(&ms, timed, other), CUDA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(cu.cuEventRecord(timed, other_stream), CUDA_ERROR_INVALID_HANDLE) << "stream of another context";
}

TEST_F(SimcudaEvents, CreateChecksItsArguments)
{
    CUevent event;
    EXPECT_EQ(cu.cuEventCreate(nullptr, 0), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cu.cuEventCreate(&event, 8), CUDA_ERROR_INVALID_VALUE);
    ASSERT_EQ(cu.cuEventCreate(&event, 0), CUDA_SUCCESS);
    // A number that was never handed out as a stream has to come back as an error code.
    EXPECT_EQ(cu.cuEventRecord(event, reinterpret_cast<CUstream>(0x1234)), CUDA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(cu.cuEventDestroy(event), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuEventDestroy(event), CUDA_ERROR_INVALID_HANDLE);
    // Destroying the context leaves none current, so a creation that succeeded above now fails.
    ASSERT_EQ(cu.cuCtxDestroy(ctx), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuEventCreate(&event, 0), CUDA_ERROR_INVALID_CONTEXT);
}

} // namespace
