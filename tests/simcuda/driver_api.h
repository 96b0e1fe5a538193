// The software GPU as the add-in sees it: its entry points looked up by their
// published names in the loaded library (a missing export fails the lookup),
// plus a fixture that starts every test from a freshly reset driver.
#pragma once

#include "platform/cuda_driver.h"
#include "simcuda/simcuda.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

struct DriverApi {
#define SIMCUDA_TEST_FIELD(name, params) name##_pfn name = nullptr;
    XLL_CUDA_ENTRY_POINTS(SIMCUDA_TEST_FIELD)
#undef SIMCUDA_TEST_FIELD
};

// Loads the library once; null entries when a name is not exported.
const DriverApi& driver_api();

// A file in the temporary folder, removed with the object.
class TempFile {
public:
    TempFile(const std::string& name, const std::string& content);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::string read_text(const std::string& path);

// A driver reset to known settings, initialised, with one context current.
class SimcudaTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // A trace file for this test, empty at the start.
    std::string start_trace();
    std::string trace_text() const { return read_text(trace_path_); }

    const DriverApi& cu = driver_api();
    CUcontext ctx = nullptr;

private:
    std::string trace_path_;
};

// PTX of two small kernels at the build's address width:
// add_one(data, n) adds 1 to data[i] for i < n; store(data, value) writes value to data[0].
std::string test_kernels_ptx();
