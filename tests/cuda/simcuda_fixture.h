// A fresh software GPU for every test: reset, initialised, with one device
// and, for the tests that need one, a current context.
#pragma once

#include "cuda/cu.h"
#include "simcuda/simcuda.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>

namespace cutest {

inline constexpr int kinds[] = {SIMCUDA_CONTEXT, SIMCUDA_STREAM,      SIMCUDA_EVENT,
                                SIMCUDA_MODULE,  SIMCUDA_HOST_BUFFER, SIMCUDA_DEVICE_BUFFER};

inline std::array<long long, std::size(kinds)> live_objects()
{
    std::array<long long, std::size(kinds)> live{};
    for (std::size_t i = 0; i < std::size(kinds); ++i) live[i] = simcuda_live(kinds[i]);
    return live;
}

// Injects failures with the syntax of SIMCUDA_FAIL; call counts start again.
inline void fail(const char* rules)
{
    ASSERT_EQ(0, simcuda_set_fail(rules)) << rules;
}

class Simcuda : public ::testing::Test {
protected:
    void SetUp() override
    {
        simcuda_reset();
        // The wrappers' own cuInit ran once for the process; after a reset
        // the driver needs it again.
        ASSERT_EQ(CUDA_SUCCESS, cuInit(0));
        ASSERT_EQ(1, cu::Device::Count());
    }
    void TearDown() override { simcuda_set_fail(nullptr); }
};

class SimcudaContext : public Simcuda {
protected:
    void SetUp() override
    {
        Simcuda::SetUp();
        context = std::make_unique<cu::Ctx>(0, cu::Device(0));
    }
    void TearDown() override
    {
        simcuda_set_fail(nullptr);
        context.reset();
    }

    std::unique_ptr<cu::Ctx> context;
};

// The kernels of tests/cuda/kernels for this build's pointer size.
inline const char* launch_kernels()
{
    return sizeof(void*) == 8 ? XLL_TEST_KERNELS "/launch.ptx" : XLL_TEST_KERNELS "/launch32.ptx";
}

} // namespace cutest
