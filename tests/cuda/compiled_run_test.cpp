// What the run-time compiler makes of the example kernels, loaded and run on
// the software GPU for its own compute capability.
#include "cuda/compile.h"
#include "tests/cuda/simcuda_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

using Bytes = unsigned char;

std::string read(const char* file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class Compiled : public cutest::SimcudaContext {
protected:
    void TearDown() override
    {
        buffers.clear();
        module.reset();
        SimcudaContext::TearDown();
        if (!ptx_file.empty()) std::filesystem::remove(ptx_file);
    }

    // Compiles the example for the device and loads it; false when the
    // software GPU refuses the PTX (the driver's failure is kept in refusal).
    bool load(const char* example)
    {
        int major = 0, minor = 0;
        EXPECT_EQ(CUDA_SUCCESS, cuDeviceComputeCapability(&major, &minor, cu::Device(0)));
        ptx = cu::compile(read(example), "", major, minor);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // In the build's own folder: other builds run the same cases at the
        // same time.
        ptx_file = std::string(XLL_TEST_SCRATCH) + "/compiled_" + info->name() + ".ptx";
        std::ofstream(ptx_file, std::ios::binary) << ptx;
        try {
            module = std::make_unique<cu::Module>(ptx_file.c_str());
        } catch (const std::runtime_error& e) {
            refusal = e.what();
            return false;
        }
        return true;
    }

    // A device buffer holding the values.
    void* device(const std::vector<float>& values)
    {
        const unsigned bytes = static_cast<unsigned>(values.size() * sizeof(float));
        auto& d = *buffers.emplace_back(std::make_unique<cu::Mem::Device<Bytes>>(bytes));
        cu::Mem::Host<Bytes> h(bytes);
        std::memcpy(h.Data(), values.data(), bytes);
        h >> d;
        return reinterpret_cast<void*>(static_cast<CUdeviceptr>(d));
    }

    std::vector<float> values(std::size_t index, std::size_t count) const
    {
        cu::Mem::Host<Bytes> h(static_cast<unsigned>(count * sizeof(float)));
        h << *buffers[index];
        std::vector<float> out(count);
        std::memcpy(out.data(), h.Data(), count * sizeof(float));
        return out;
    }

    std::string ptx;
    std::string ptx_file;
    std::string refusal;
    std::unique_ptr<cu::Module> module;
    std::vector<std::unique_ptr<cu::Mem::Device<Bytes>>> buffers;
};

TEST_F(Compiled, SaxpyRuns)
{
    ASSERT_TRUE(load(XLL_TEST_EXAMPLES "/saxpy.cu")) << "the software GPU refused the compiled PTX:\n" << refusal;
    const std::vector<float> x = {1, 2, 3, 4, 5}, y = {10, 20, 30, 40, 50};
    void* px = device(x);
    void* py = device(y);
    {
        cu::Launch launch(module->GetFunction("saxpy"), 2, 1);
        launch.SetBlockShape(4, 1, 1);
        launch.ParamSet(static_cast<unsigned>(x.size()));
        launch.ParamSet(2.0f);
        launch.ParamSet(px);
        launch.ParamSet(py);
    }
    EXPECT_EQ((std::vector<float>{12, 24, 36, 48, 60}), values(1, y.size()));
}

// The call price, in double precision.
double call_price(double s, double k, double r, double v, double t)
{
    const auto n = [](double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); };
    const double d1 = (std::log(s / k) + (r + v * v / 2) * t) / (v * std::sqrt(t));
    const double d2 = d1 - v * std::sqrt(t);
    return s * n(d1) - k * std::exp(-r * t) * n(d2);
}

TEST_F(Compiled, BlackScholesRuns)
{
    ASSERT_TRUE(load(XLL_TEST_EXAMPLES "/black_scholes.cu")) << "the software GPU refused the compiled PTX:\n" << refusal;
    // At, in and out of the money; short and long; a far tail where the
    // normal distribution's tails matter.
    const std::vector<float> spot = {100, 120, 80, 100, 100, 300};
    const std::vector<float> strike = {100, 100, 100, 100, 100, 100};
    const std::vector<float> rate = {0.05f, 0.01f, 0.03f, 0.0f, 0.08f, 0.02f};
    const std::vector<float> volatility = {0.2f, 0.3f, 0.25f, 0.5f, 0.1f, 0.15f};
    const std::vector<float> time = {1, 0.5f, 2, 0.1f, 5, 1};
    const std::size_t n = spot.size();
    std::vector<void*> inputs;
    for (const auto* column : {&spot, &strike, &rate, &volatility, &time}) inputs.push_back(device(*column));
    void* price = device(std::vector<float>(n, -1));
    {
        cu::Launch launch(module->GetFunction("black_scholes"), 1, 1);
        launch.SetBlockShape(8, 1, 1);
        launch.ParamSet(static_cast<unsigned>(n));
        for (void* p : inputs) launch.ParamSet(p);
        launch.ParamSet(price);
    }
    const std::vector<float> got = values(5, n);
    for (std::size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        const double expected = call_price(spot[i], strike[i], rate[i], volatility[i], time[i]);
        EXPECT_NEAR(expected, got[i], 1e-4 * std::max(1.0, expected));
    }
}

} // namespace
