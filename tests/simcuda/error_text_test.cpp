// cuGetErrorName and cuGetErrorString: the driver's names and texts.
#include "tests/simcuda/driver_api.h"

#include <cstring>

namespace {

// Uses the initialised driver of SimcudaTest, although the lookups do not depend on it, as the
// test without a fixture at the end shows.
class SimcudaErrorText : public SimcudaTest {};

TEST_F(SimcudaErrorText, NamesAndDescriptions)
{
    struct Case {
        CUresult code;
        const char* name;
        const char* description;
    };
    // The texts are compared in full, so rewording one in the driver means changing its row here.
    const Case cases[] = {
        {CUDA_SUCCESS, "CUDA_SUCCESS", "no error"},
        {CUDA_ERROR_INVALID_VALUE, "CUDA_ERROR_INVALID_VALUE", "invalid argument"},
        {CUDA_ERROR_OUT_OF_MEMORY, "CUDA_ERROR_OUT_OF_MEMORY", "out of memory"},
        {CUDA_ERROR_NOT_INITIALIZED, "CUDA_ERROR_NOT_INITIALIZED", "initialization error"},
        {CUDA_ERROR_NO_DEVICE, "CUDA_ERROR_NO_DEVICE", "no CUDA-capable device is detected"},
        {CUDA_ERROR_INVALID_DEVICE, "CUDA_ERROR_INVALID_DEVICE", "invalid device ordinal"},
        {CUDA_ERROR_INVALID_IMAGE, "CUDA_ERROR_INVALID_IMAGE", "device kernel image is invalid"},
        {CUDA_ERROR_INVALID_CONTEXT, "CUDA_ERROR_INVALID_CONTEXT", "invalid device context"},
        {CUDA_ERROR_INVALID_PTX, "CUDA_ERROR_INVALID_PTX", "a PTX JIT compilation failed"},
        {CUDA_ERROR_FILE_NOT_FOUND, "CUDA_ERROR_FILE_NOT_FOUND", "file not found"},
        {CUDA_ERROR_INVALID_HANDLE, "CUDA_ERROR_INVALID_HANDLE", "invalid resource handle"},
        {CUDA_ERROR_NOT_FOUND, "CUDA_ERROR_NOT_FOUND", "named symbol not found"},
        {CUDA_ERROR_ILLEGAL_ADDRESS, "CUDA_ERROR_ILLEGAL_ADDRESS", "an illegal memory access was encountered"},
        {CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES, "CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES", "too many resources requested for launch"},
        {CUDA_ERROR_LAUNCH_TIMEOUT, "CUDA_ERROR_LAUNCH_TIMEOUT", "the launch timed out and was terminated"},
        {CUDA_ERROR_ASSERT, "CUDA_ERROR_ASSERT", "device-side assert triggered"},
        {CUDA_ERROR_LAUNCH_FAILED, "CUDA_ERROR_LAUNCH_FAILED", "unspecified launch failure"},
        {CUDA_ERROR_NOT_SUPPORTED, "CUDA_ERROR_NOT_SUPPORTED", "operation not supported"},
        {CUDA_ERROR_UNKNOWN, "CUDA_ERROR_UNKNOWN", "unknown error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const char* text = nullptr;
        ASSERT_EQ(cu.cuGetErrorName(c.code, &text), CUDA_SUCCESS);
        EXPECT_STREQ(text, c.name);
        // Cleared between the two calls, so the description check cannot pass or fail on the
        // pointer left by the name lookup.
        text = nullptr;
        ASSERT_EQ(cu.cuGetErrorString(c.code, &text), CUDA_SUCCESS);
        EXPECT_STREQ(text, c.description);
    }
}

// Walks codes 0 to 1000 and requires the two lookups to agree on which codes are known, so a code
// added to one table but not to the other shows up here.
TEST_F(SimcudaErrorText, EveryNamedCodeHasADescription)
{
    int named = 0;
    for (CUresult code = 0; code <= 1000; ++code) {
        const char* name = nullptr;
        const char* description = nullptr;
        CUresult by_name = cu.cuGetErrorName(code, &name);
        // Compared before unknown codes are skipped, because the results must match for those too.
        EXPECT_EQ(cu.cuGetErrorString(code, &description), by_name) << code;
        if (by_name != CUDA_SUCCESS) continue;
        ++named;
        // Fatal, since strncmp and strlen below must not be given a null pointer.
        ASSERT_NE(name, nullptr);
        ASSERT_NE(description, nullptr);
        // The five characters "CUDA_" are what CUDA_SUCCESS and the CUDA_ERROR_ names have in
        // common.
        EXPECT_EQ(std::strncmp(name, "CUDA_", 5), 0) << code;
        EXPECT_GT(std::strlen(description), 3u) << code;
    }
    // Without a lower bound the loop would also pass if both lookups refused each code.
    EXPECT_GT(named, 50);
}

TEST_F(SimcudaErrorText, UnknownCodesAndNullPointers)
{
    // Covers a negative code, numbers inside the walked range that have no name, and the largest
    // 32-bit int.
    for (CUresult code : {-1, 9, 42, 603, 1000, 0x7fffffff}) {
        SCOPED_TRACE(code);
        // Starting from a non-null text proves that the call itself stored the null.
        const char* name = "x";
        const char* description = "x";
        EXPECT_EQ(cu.cuGetErrorName(code, &name), CUDA_ERROR_INVALID_VALUE);
        EXPECT_EQ(cu.cuGetErrorString(code, &description), CUDA_ERROR_INVALID_VALUE);
        EXPECT_EQ(name, nullptr) << "set to null, as the driver documents";
        EXPECT_EQ(description, nullptr);
    }
    // The code is a known one, so the null pointer is the sole reason for the refusal.
    EXPECT_EQ(cu.cuGetErrorName(CUDA_SUCCESS, nullptr), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cu.cuGetErrorString(CUDA_SUCCESS, nullptr), CUDA_ERROR_INVALID_VALUE);
}

// Has no fixture, so it resets the driver itself: first to be sure that no cuInit is in effect,
// and at the end to leave the same state behind.
TEST(SimcudaErrorTextBeforeInit, NeedsNoInit)
{
    const DriverApi& cu = driver_api();
    simcuda_reset();
    const char* text = nullptr;
    EXPECT_EQ(cu.cuGetErrorName(CUDA_ERROR_NO_DEVICE, &text), CUDA_SUCCESS);
    EXPECT_STREQ(text, "CUDA_ERROR_NO_DEVICE");
    EXPECT_EQ(cu.cuGetErrorString(CUDA_ERROR_STUB_LIBRARY, &text), CUDA_SUCCESS);
    EXPECT_STREQ(text, "CUDA driver is a stub library");
    simcuda_reset();
}

} // namespace
