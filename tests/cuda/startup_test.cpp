// The start-up at load over the software GPU when it cannot start: the
// failure is kept, static initialisation goes on, and a later call of the
// wrappers tries the driver again.
#include "cuda/cu.h"
#include "simcuda/simcuda.h"
#include "tests/cuda/ensure_match.h"

#include <gtest/gtest.h>

namespace {

// The software GPU's settings, made before the start-up below runs (one unit
// initialises in order): the first cuInit fails, or the driver has no device.
const bool configured = [] {
    simcuda_settings settings{};
    settings.devices = XLL_TEST_NO_DEVICE ? 0 : 1;
    settings.total_mem = 1ull << 30;
    settings.fail = XLL_TEST_NO_DEVICE ? nullptr : "cuInit:1";
    return simcuda_reset_with(&settings) == 0;
}();

// Runs during static initialisation, as the add-in's start-up does.
cu::Startup startup;

#if XLL_TEST_NO_DEVICE
constexpr const char* startup_function = "cu::Device::Device";
constexpr const char* startup_expression = "ordinal < Count()";
constexpr int devices = 0;
constexpr long long retried_inits = 0;
#else
constexpr const char* startup_function = "cu::Init::Init";
constexpr const char* startup_expression = "CUDA_SUCCESS == cuInit(0)";
constexpr int devices = 1;
constexpr long long retried_inits = 1;
#endif

TEST(XLL_TEST_SUITE, StartupKeepsItsFailure)
{
    ASSERT_TRUE(configured);
    EXPECT_FALSE(startup.ok());
    EXPECT_TRUE(cutest::is_ensure_text(startup.failure(), startup_function, startup_expression));
}

TEST(XLL_TEST_SUITE, LaterCountAsksTheDriverAgain)
{
    const long long inits = simcuda_calls("cuInit");
    EXPECT_EQ(devices, cu::Device::Count());
    EXPECT_EQ(inits + retried_inits, simcuda_calls("cuInit"));
    // Once started, the driver is not initialised again.
    cu::Device::Count();
    EXPECT_EQ(inits + retried_inits, simcuda_calls("cuInit"));
}

} // namespace
