// The trace: one line per call, in the documented format.
#include "tests/simcuda/driver_api.h"

#include <cstdio>
#include <sstream>
#include <vector>

namespace {

// The trace ends each line with a newline, and getline adds no empty element for the last one, so
// a trace of seven calls gives exactly seven strings. A blank line in the middle would stay as an
// empty string and make the comparison fail.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

// Formats a host pointer the way the trace prints handles: lower-case digits after 0x with no
// padding, so null gives "0x0". Casting through an integer avoids %p, whose form differs between C
// libraries. The longest text, 0x and 16 digits, fits the buffer with its terminator.
std::string hex(const void* p)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)));
    return buffer;
}

// A device address is an integer here, not a pointer, so it needs its own overload. That also lets
// a test write hex(d + 1) with plain integer arithmetic.
std::string hex(CUdeviceptr p)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(p));
    return buffer;
}

class SimcudaTrace : public SimcudaTest {};

TEST_F(SimcudaTrace, OneLinePerCallWithArgumentsAndResult)
{
    start_trace();
    int count = 0;
    CUdeviceptr d = 0;
    CUstream s = nullptr;
    char name[64];
    ASSERT_EQ(cu.cuDeviceGetCount(&count), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuMemAlloc_v2(&d, 64), CUDA_SUCCESS);
    // One byte past the start of the allocation is not an address that can be freed. The trace
    // still prints the address as it was passed.
    EXPECT_EQ(cu.cuMemFree_v2(d + 1), CUDA_ERROR_INVALID_VALUE);
    // count still holds 1 from the first call, yet the line must show pi=-, because a failed call
    // has no output to report.
    EXPECT_EQ(cu.cuDeviceGetAttribute(&count, 99, 0), CUDA_ERROR_INVALID_VALUE);
    ASSERT_EQ(cu.cuStreamCreate(&s, 0), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuDeviceGetName(name, 64, 0), CUDA_SUCCESS);
    // A null output pointer is also shown as a dash, and quotes inside a string argument are
    // escaped with a backslash, so the argument's end stays recognisable.
    EXPECT_EQ(cu.cuModuleLoad(nullptr, "a \"quoted\" name"), CUDA_ERROR_INVALID_VALUE);
    auto got = lines(trace_text());
    // Built after the calls, because the addresses and handles in the lines are known only then.
    // Outputs appear as the values written, such as count=1, not as the address of the caller's
    // variable.
    const std::vector<std::string> expected = {
        "cuDeviceGetCount(count=1) = 0 CUDA_SUCCESS",
        "cuMemAlloc_v2(dptr=" + hex(d) + ", bytesize=64) = 0 CUDA_SUCCESS",
        "cuMemFree_v2(dptr=" + hex(d + 1) + ") = 1 CUDA_ERROR_INVALID_VALUE",
        "cuDeviceGetAttribute(pi=-, attrib=99, dev=0) = 1 CUDA_ERROR_INVALID_VALUE",
        "cuStreamCreate(phStream=" + hex(s) + ", Flags=0) = 0 CUDA_SUCCESS",
        "cuDeviceGetName(name=\"simcuda device 0\", len=64, dev=0) = 0 CUDA_SUCCESS",
        "cuModuleLoad(module=-, fname=\"a \\\"quoted\\\" name\") = 1 CUDA_ERROR_INVALID_VALUE",
    };
    EXPECT_EQ(got, expected);
}

TEST_F(SimcudaTrace, ParameterCallsShowWhatLandedWhere)
{
    TempFile ptx("simcuda_trace_kernels.ptx", test_kernels_ptx());
    CUmodule module;
    CUfunction f;
    ASSERT_EQ(cu.cuModuleLoad(&module, ptx.path().c_str()), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuModuleGetFunction(&f, module, "store"), CUDA_SUCCESS);
    CUdeviceptr d;
    ASSERT_EQ(cu.cuMemAlloc_v2(&d, 4), CUDA_SUCCESS);
    // Tracing starts only here, so the module load, the function lookup and the allocation above
    // leave no lines and the expected list begins with the first cuParamSeti.
    start_trace();
    // Eight bytes in memory order on a little-endian machine: 04 03 02 01 and four zeros. Read as
    // one 64-bit number they are 0x01020304, which is the value=16909060 of the trace line.
    unsigned v8[2] = {0x01020304u, 0};
    ASSERT_EQ(cu.cuParamSeti(f, 0, 42), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuParamSetf(f, 4, 1.5f), CUDA_SUCCESS);
    unsigned v4 = 0xdeadbeef;
    ASSERT_EQ(cu.cuParamSetv(f, 8, &v4, 4), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuParamSetv(f, 16, v8, 8), CUDA_SUCCESS);
    // Three bytes do not form a 4- or 8-byte number, so the line shows bytes=0102ff and has no
    // value field.
    unsigned char three[3] = {1, 2, 0xff};
    ASSERT_EQ(cu.cuParamSetv(f, 24, three, 3), CUDA_SUCCESS);
    // Four bytes at offset 4094 would end at 4098, past the 4096-byte block. The call is refused
    // and the trace adds the reason after a # sign.
    EXPECT_EQ(cu.cuParamSeti(f, 4094, 1), CUDA_ERROR_INVALID_VALUE);
    // Overwrites the bytes set at offset 0 above with the real arguments for the launches: the
    // device address first, then the number 5 right behind it. The size is sizeof d + 4, so 12
    // with 8-byte addresses and 8 with 4-byte ones.
    ASSERT_EQ(cu.cuParamSetv(f, 0, &d, sizeof d), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuParamSeti(f, sizeof d, 5), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuParamSetSize(f, sizeof d + 4), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuFuncSetBlockShape(f, 4, 2, 1), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuFuncSetSharedSize(f, 16), CUDA_SUCCESS);
    // Both launch lines must also show the block shape, shared size and parameter size set by the
    // earlier calls. cuLaunch takes no grid and is shown with grid=1x1.
    ASSERT_EQ(cu.cuLaunchGrid(f, 3, 2), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuLaunch(f), CUDA_SUCCESS);

    const std::string fh = hex(f);
    // The bytes of d, lowest first, as the trace dumps them: a 4-byte address 0x1234 gives
    // "34120000". Widening to 64 bits first keeps every shift defined, and the loop follows sizeof
    // d, so the text suits 32-bit and 64-bit builds.
    const std::string dbytes = [&] {
        std::string s;
        char b[4];
        for (std::size_t i = 0; i < sizeof d; ++i) {
            std::snprintf(b, sizeof b, "%02x", static_cast<unsigned>((std::uint64_t{d} >> (8 * i)) & 0xff));
            s += b;
        }
        return s;
    }();
    const std::string psize = std::to_string(sizeof d + 4);
    const std::vector<std::string> expected = {
        "cuParamSeti(hfunc=" + fh + ", offset=0, value=42) = 0 CUDA_SUCCESS",
        "cuParamSetf(hfunc=" + fh + ", offset=4, value=1.5) = 0 CUDA_SUCCESS",
        "cuParamSetv(hfunc=" + fh + ", offset=8, ptr=" + hex(&v4) + ", numbytes=4, bytes=efbeadde, value=3735928559) = 0 CUDA_SUCCESS",
        "cuParamSetv(hfunc=" + fh + ", offset=16, ptr=" + hex(v8) + ", numbytes=8, bytes=0403020100000000, value=16909060) = 0 CUDA_SUCCESS",
        "cuParamSetv(hfunc=" + fh + ", offset=24, ptr=" + hex(three) + ", numbytes=3, bytes=0102ff) = 0 CUDA_SUCCESS",
        "cuParamSeti(hfunc=" + fh + ", offset=4094, value=1) = 1 CUDA_ERROR_INVALID_VALUE # outside the parameter block of 4096 bytes",
        "cuParamSetv(hfunc=" + fh + ", offset=0, ptr=" + hex(&d) + ", numbytes=" + std::to_string(sizeof d) +
            ", bytes=" + dbytes + ", value=" + std::to_string(std::uint64_t{d}) + ") = 0 CUDA_SUCCESS",
        "cuParamSeti(hfunc=" + fh + ", offset=" + std::to_string(sizeof d) + ", value=5) = 0 CUDA_SUCCESS",
        "cuParamSetSize(hfunc=" + fh + ", numbytes=" + psize + ") = 0 CUDA_SUCCESS",
        "cuFuncSetBlockShape(hfunc=" + fh + ", x=4, y=2, z=1) = 0 CUDA_SUCCESS",
        "cuFuncSetSharedSize(hfunc=" + fh + ", bytes=16) = 0 CUDA_SUCCESS",
        "cuLaunchGrid(f=" + fh + ", grid_width=3, grid_height=2, block=4x2x1, shared=16, param_size=" + psize + ") = 0 CUDA_SUCCESS",
        "cuLaunch(f=" + fh + ", grid=1x1, block=4x2x1, shared=16, param_size=" + psize + ") = 0 CUDA_SUCCESS",
    };
    EXPECT_EQ(lines(trace_text()), expected);
}

TEST_F(SimcudaTrace, TheLaterEntryPoints)
{
    // The module text must state the pointer size of this build. Its variable g has two 4-byte
    // elements, which is where bytes=8 in the trace comes from.
    const std::string text = ".version 6.4\n.target sm_75\n.address_size " +
                             std::string(sizeof(void*) == 8 ? "64" : "32") +
                             "\n.global .u32 g[2];\n.visible .entry k()\n{\n    ret;\n}\n";
    start_trace();
    const char* name = nullptr;
    CUmodule module;
    CUfunction f;
    CUdeviceptr g;
    std::size_t bytes;
    ASSERT_EQ(cu.cuGetErrorName(CUDA_ERROR_NOT_FOUND, &name), CUDA_SUCCESS);
    // No error has the number 12345. The line shows pStr=null here, not the dash that other failed
    // outputs get.
    EXPECT_EQ(cu.cuGetErrorString(12345, &name), CUDA_ERROR_INVALID_VALUE);
    ASSERT_EQ(cu.cuModuleLoadData(&module, text.c_str()), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuModuleGetGlobal_v2(&g, &bytes, module, "g"), CUDA_SUCCESS);
    // The module has no h, and the size pointer is null as well, so both outputs are shown as
    // dashes.
    EXPECT_EQ(cu.cuModuleGetGlobal_v2(&g, nullptr, module, "h"), CUDA_ERROR_NOT_FOUND);
    ASSERT_EQ(cu.cuModuleGetFunction(&f, module, "k"), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuLaunchKernel(f, 3, 2, 1, 32, 1, 1, 8, nullptr, nullptr, nullptr), CUDA_SUCCESS);
    // A grid with a zero dimension is refused, and the reason repeats the grid as 0x1x1. The shape
    // in the line is the one passed to this call, not that of the launch before it.
    EXPECT_EQ(cu.cuLaunchKernel(f, 0, 1, 1, 1, 1, 1, 0, nullptr, nullptr, nullptr), CUDA_ERROR_INVALID_VALUE);
    const std::vector<std::string> expected = {
        "cuGetErrorName(error=500, pStr=\"CUDA_ERROR_NOT_FOUND\") = 0 CUDA_SUCCESS",
        "cuGetErrorString(error=12345, pStr=null) = 1 CUDA_ERROR_INVALID_VALUE",
        "cuModuleLoadData(module=" + hex(module) + ", image=" + hex(text.c_str()) + ") = 0 CUDA_SUCCESS",
        "cuModuleGetGlobal_v2(dptr=" + hex(g) + ", bytes=8, hmod=" + hex(module) + ", name=\"g\") = 0 CUDA_SUCCESS",
        "cuModuleGetGlobal_v2(dptr=-, bytes=-, hmod=" + hex(module) + ", name=\"h\") = 500 CUDA_ERROR_NOT_FOUND",
        "cuModuleGetFunction(hfunc=" + hex(f) + ", hmod=" + hex(module) + ", name=\"k\") = 0 CUDA_SUCCESS",
        "cuLaunchKernel(f=" + hex(f) + ", gridDimX=3, gridDimY=2, gridDimZ=1, blockDimX=32, blockDimY=1, blockDimZ=1, "
            "sharedMemBytes=8, hStream=0x0, kernelParams=0x0, extra=0x0) = 0 CUDA_SUCCESS",
        "cuLaunchKernel(f=" + hex(f) + ", gridDimX=0, gridDimY=1, gridDimZ=1, blockDimX=1, blockDimY=1, blockDimZ=1, "
            "sharedMemBytes=0, hStream=0x0, kernelParams=0x0, extra=0x0) = 1 CUDA_ERROR_INVALID_VALUE # grid 0x1x1 "
            "outside the device's limits",
    };
    EXPECT_EQ(lines(trace_text()), expected);
}

TEST_F(SimcudaTrace, InjectedFailuresAreMarked)
{
    start_trace();
    // The last field is the code the call is made to return: 2, which the trace names
    // CUDA_ERROR_OUT_OF_MEMORY. The "# injected" mark tells such a result from a real one.
    ASSERT_EQ(simcuda_set_fail("cuEventCreate:1:2"), 0);
    CUevent e;
    EXPECT_EQ(cu.cuEventCreate(&e, 0), CUDA_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(lines(trace_text()),
              std::vector<std::string>{"cuEventCreate(phEvent=-, Flags=0) = 2 CUDA_ERROR_OUT_OF_MEMORY # injected"});
}

TEST_F(SimcudaTrace, TheTraceIsAppendedAndCanBeStopped)
{
    // The path is kept so that the same file can be opened again after tracing stops.
    std::string path = start_trace();
    int count;
    ASSERT_EQ(cu.cuDeviceGetCount(&count), CUDA_SUCCESS);
    // A null path stops the trace, so the next cuDeviceGetCount leaves no line.
    ASSERT_EQ(simcuda_set_trace(nullptr), 0);
    ASSERT_EQ(cu.cuDeviceGetCount(&count), CUDA_SUCCESS);
    // Opening the same file again must append. If it truncated, the first cuDeviceGetCount line
    // would be missing below.
    ASSERT_EQ(simcuda_set_trace(path.c_str()), 0);
    ASSERT_EQ(cu.cuDriverGetVersion(&count), CUDA_SUCCESS);
    EXPECT_EQ(lines(trace_text()), (std::vector<std::string>{"cuDeviceGetCount(count=1) = 0 CUDA_SUCCESS",
                                                             "cuDriverGetVersion(driverVersion=12000) = 0 CUDA_SUCCESS"}));
    // The parent directory does not exist, so the file cannot be created and the call reports -1.
    EXPECT_EQ(simcuda_set_trace((std::filesystem::temp_directory_path() / "no_such_dir" / "t.txt").string().c_str()), -1);
}

} // namespace
