// The launch object against the software GPU: parameter layout, the launch
// entry point chosen by grid and stream, every failure text, and no launch
// when a failure leaves the launch object's scope.
#include "cuda/cu.h"
#include "tests/cuda/ensure_match.h"
#include "tests/cuda/simcuda_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>

namespace {

using cutest::fail;
using cutest::throws_ensure;

using Bytes = unsigned char;

constexpr const char* result_failed = "CUDA_SUCCESS == result";

void* pointer_to(const cu::Mem::Device<Bytes>& d)
{
    return reinterpret_cast<void*>(static_cast<CUdeviceptr>(d));
}

class CuLaunch : public cutest::SimcudaContext {
protected:
    void SetUp() override
    {
        SimcudaContext::SetUp();
        module = std::make_unique<cu::Module>(cutest::launch_kernels());
        out = std::make_unique<cu::Mem::Device<Bytes>>(8);
    }
    void TearDown() override
    {
        simcuda_set_fail(nullptr);
        out.reset();
        module.reset();
        SimcudaContext::TearDown();
    }

    CUfunction kernel(const char* name) const { return module->GetFunction(name); }

    // The two 32-bit words the kernels write.
    void read_out(unsigned& first, unsigned& second) const
    {
        cu::Mem::Host<Bytes> h(8);
        h << *out;
        std::memcpy(&first, h.Data(), 4);
        std::memcpy(&second, h.Data() + 4, 4);
    }

    struct Counts {
        long long set_size, launch, grid, grid_async, launches;
        bool operator==(const Counts&) const = default;
    };
    static Counts counts()
    {
        return {simcuda_calls("cuParamSetSize"), simcuda_calls("cuLaunch"), simcuda_calls("cuLaunchGrid"),
                simcuda_calls("cuLaunchGridAsync"), simcuda_launches()};
    }

    std::unique_ptr<cu::Module> module;
    std::unique_ptr<cu::Mem::Device<Bytes>> out;
};

TEST_F(CuLaunch, ParametersLandWhereTheKernelReadsThem)
{
    {
        cu::Launch launch(kernel("store"), 1, 1);
        launch.ParamSet(7u);
        EXPECT_EQ(4, launch.Offset());
        launch.ParamSet(2.5f);
        EXPECT_EQ(8, launch.Offset());
        launch.ParamSet(pointer_to(*out));
        EXPECT_EQ(static_cast<int>(8 + sizeof(void*)), launch.Offset());
    }
    unsigned first = 0, second = 0;
    read_out(first, second);
    EXPECT_EQ(7u, first);
    float b = 0;
    std::memcpy(&b, &second, 4);
    EXPECT_EQ(2.5f, b);
}

// A pointer after a 32-bit value: pointer-sized and aligned to its size, as
// the kernel's parameter block has it (8 bytes at offset 8 on 64-bit builds).
TEST_F(CuLaunch, PointerIsPointerSizedAndAligned)
{
    {
        cu::Launch launch(kernel("pair"), 1, 1);
        launch.ParamSet(-5);
        launch.ParamSet(pointer_to(*out));
        EXPECT_EQ(static_cast<int>(2 * sizeof(void*)), launch.Offset());
    }
    unsigned first = 0, second = 0;
    read_out(first, second);
    EXPECT_EQ(static_cast<unsigned>(-5), first);
}

// The driver refuses a launch whose declared size differs from the kernel's
// parameter block, so a launch that passes confirms the declared size.
TEST_F(CuLaunch, DeclaredSizeIsTheOffsetReached)
{
    const long long launches = simcuda_launches();
    {
        cu::Launch launch(kernel("three"), 1, 1);
        for (int expected : {4, 8, 12}) {
            launch.ParamSet(1u);
            EXPECT_EQ(expected, launch.Offset());
        }
    }
    {
        cu::Launch launch(kernel("none"), 1, 1);
        EXPECT_EQ(0, launch.Offset());
    }
    EXPECT_EQ(launches + 2, simcuda_launches());
}

TEST_F(CuLaunch, GridAndStreamChooseTheEntryPoint)
{
    cu::Stream stream;
    struct Case {
        const char* name;
        int width, height;
        bool with_stream;
        const char* entry;
    };
    const Case cases[] = {
        {"no grid", 0, 0, false, "cuLaunch"},
        {"width only", 4, 0, false, "cuLaunch"},
        {"height only", 0, 2, true, "cuLaunch"},
        {"grid", 4, 2, false, "cuLaunchGrid"},
        {"grid on a stream", 4, 2, true, "cuLaunchGridAsync"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const long long launch = simcuda_calls("cuLaunch"), grid = simcuda_calls("cuLaunchGrid"),
                        async = simcuda_calls("cuLaunchGridAsync"), launches = simcuda_launches();
        {
            cu::Launch l(kernel("none"), c.width, c.height, c.with_stream ? CUstream(stream) : nullptr);
            l.SetBlockShape(16, 16, 1);
            l.SetSharedSize(256);
        }
        EXPECT_EQ(launches + 1, simcuda_launches());
        EXPECT_EQ(launch + (c.entry == std::string_view("cuLaunch")), simcuda_calls("cuLaunch"));
        EXPECT_EQ(grid + (c.entry == std::string_view("cuLaunchGrid")), simcuda_calls("cuLaunchGrid"));
        EXPECT_EQ(async + (c.entry == std::string_view("cuLaunchGridAsync")),
                  simcuda_calls("cuLaunchGridAsync"));
    }
    ASSERT_EQ(CUDA_SUCCESS, cuStreamSynchronize(stream));
}

// Each setter's failure text. The failure leaves the launch object's scope,
// so nothing may be launched with the parameters set so far.
TEST_F(CuLaunch, FailedSetterRaisesItsTextAndLaunchesNothing)
{
    struct Case {
        const char* name;
        const char* fail;
        std::function<void(cu::Launch&)> set;
        const char* function;
    };
    const Case cases[] = {
        {"integer", "cuParamSeti:2", [](cu::Launch& l) { l.ParamSet(1u), l.ParamSet(2u); },
         "cu::Launch::ParamSet"},
        {"float", "cuParamSetf:1", [](cu::Launch& l) { l.ParamSet(1u), l.ParamSet(2.0f); },
         "cu::Launch::ParamSet"},
        {"pointer", "cuParamSetv:1", [](cu::Launch& l) { l.ParamSet(1u), l.ParamSet(nullptr); },
         "cu::Launch::ParamSet"},
        {"block shape", "cuFuncSetBlockShape:1", [](cu::Launch& l) { l.SetBlockShape(8, 1, 1); },
         "cu::Launch::SetBlockShape"},
        {"shared size", "cuFuncSetSharedSize:1", [](cu::Launch& l) { l.SetSharedSize(64); },
         "cu::Launch::SetSharedSize"},
    };
    const CUfunction f = kernel("three");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Counts before = counts();
        fail(c.fail);
        EXPECT_TRUE(throws_ensure(
            [&] {
                cu::Launch launch(f, 1, 1);
                c.set(launch);
            },
            c.function, result_failed));
        fail("");
        EXPECT_EQ(before, counts());
    }
}

TEST_F(CuLaunch, OtherFailureInTheScopeLaunchesNothing)
{
    const Counts before = counts();
    try {
        cu::Launch launch(kernel("three"), 1, 1);
        launch.ParamSet(1u);
        throw std::runtime_error("converting the next argument failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(before, counts());
}

// A setter failure caught inside the scope keeps the offset at the aligned
// value, so setting the parameter again lays the block out as intended and
// the launch at the end of the scope goes ahead.
TEST_F(CuLaunch, FailureCaughtInsideTheScopeStillLaunches)
{
    {
        cu::Launch launch(kernel("store"), 1, 1);
        launch.ParamSet(9u);
        fail("cuParamSetf:1");
        EXPECT_THROW(launch.ParamSet(0.5f), std::runtime_error);
        fail("");
        EXPECT_EQ(4, launch.Offset());
        launch.ParamSet(0.5f);
        launch.ParamSet(pointer_to(*out));
    }
    unsigned first = 0, second = 0;
    read_out(first, second);
    EXPECT_EQ(9u, first);
    float b = 0;
    std::memcpy(&b, &second, 4);
    EXPECT_EQ(0.5f, b);
}

TEST_F(CuLaunch, FailedLaunchRaisesTheDestructorsText)
{
    cu::Stream stream;
    struct Case {
        const char* name;
        const char* fail;
        int width, height;
        bool with_stream;
    };
    const Case cases[] = {
        // 701 leaves the context usable for the next case, as 719 would not.
        {"parameter size", "cuParamSetSize:1", 4, 2, false},
        {"single block", "cuLaunch:1:701", 0, 0, false},
        {"grid", "cuLaunchGrid:1:701", 4, 2, false},
        {"grid on a stream", "cuLaunchGridAsync:1:701", 4, 2, true},
    };
    const CUfunction f = kernel("none");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const long long launches = simcuda_launches();
        const long long launch_calls =
            simcuda_calls("cuLaunch") + simcuda_calls("cuLaunchGrid") + simcuda_calls("cuLaunchGridAsync");
        fail(c.fail);
        EXPECT_TRUE(throws_ensure(
            [&] { cu::Launch launch(f, c.width, c.height, c.with_stream ? CUstream(stream) : nullptr); },
            "cu::Launch::~Launch", result_failed));
        fail("");
        EXPECT_EQ(launches, simcuda_launches());
        // A failed size declaration stops before the launch.
        const long long expected_calls = launch_calls + (c.fail == std::string_view("cuParamSetSize:1") ? 0 : 1);
        EXPECT_EQ(expected_calls, simcuda_calls("cuLaunch") + simcuda_calls("cuLaunchGrid") +
                                      simcuda_calls("cuLaunchGridAsync"));
    }
}

} // namespace
