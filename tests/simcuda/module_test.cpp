// Modules from files, their functions, the parameter block and launches.
#include "tests/simcuda/driver_api.h"

#include <cstring>
#include <filesystem>
#include <string>

namespace {

// Each test gets the shared test kernels as a file on disk; load() makes a module of it in the
// current context and function() looks up an entry in that module. Parameters, shape and launch
// are then set on the function handle, which stays valid as long as its module. Tests reach the
// driver through `cu`, and `ctx` is the context the base fixture made.
class SimcudaModules : public SimcudaTest {
protected:
    void SetUp() override
    {
        SimcudaTest::SetUp();
        file_ = std::make_unique<TempFile>("simcuda_kernels.ptx", test_kernels_ptx());
    }
    // Uses EXPECT because gtest's ASSERT macros need a function that returns void. After a failure
    // the test goes on, and the handle it gets may be null.
    CUmodule load()
    {
        CUmodule module = nullptr;
        EXPECT_EQ(cu.cuModuleLoad(&module, file_->path().c_str()), CUDA_SUCCESS);
        return module;
    }
    CUfunction function(CUmodule module, const char* name)
    {
        CUfunction f = nullptr;
        EXPECT_EQ(cu.cuModuleGetFunction(&f, module, name), CUDA_SUCCESS);
        return f;
    }
    // Held by pointer because it is made in SetUp and not together with the fixture. load() takes
    // the path from it, so it has to stay until the last load of the test.
    std::unique_ptr<TempFile> file_;
};

TEST_F(SimcudaModules, LoadingFailsWithTheDriversCodes)
{
    TempFile text("simcuda_not_a_module.txt", "just some text\n");
    TempFile empty("simcuda_empty.ptx", "");
    // The explicit length matters: with it the string keeps the zero bytes that follow the first
    // 7, for 71 bytes in all.
    TempFile elf("simcuda_binary.cubin", std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(64, '\0'));
    TempFile bad("simcuda_bad.ptx", ".version 6.4\n.target sm_75\n.address_size 64\n.visible .entry k(\n{\n  frob;\n}\n");
    const std::string missing = (std::filesystem::temp_directory_path() / "simcuda_no_such_file.ptx").string();
    const std::string folder = std::filesystem::temp_directory_path().string();
    struct Case {
        const char* what;
        std::string path;
        CUresult expected;
    };
    // The codes tell apart how far a load got: no file to read, contents that are no module, a
    // binary module, and PTX that does not parse.
    const Case cases[] = {
        {"missing file", missing, CUDA_ERROR_FILE_NOT_FOUND},
        {"a folder", folder, CUDA_ERROR_FILE_NOT_FOUND},
        {"not a module", text.path(), CUDA_ERROR_INVALID_IMAGE},
        {"empty file", empty.path(), CUDA_ERROR_INVALID_IMAGE},
        {"binary module", elf.path(), CUDA_ERROR_NOT_SUPPORTED},
        {"bad PTX", bad.path(), CUDA_ERROR_INVALID_PTX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CUmodule module = nullptr;
        EXPECT_EQ(cu.cuModuleLoad(&module, c.path.c_str()), c.expected);
        EXPECT_EQ(module, nullptr);
    }
    CUmodule module;
    // The path is good here and the output pointer is good in the next call, so each refusal has a
    // single cause. A null path counts as a bad argument, not as a missing file.
    EXPECT_EQ(cu.cuModuleLoad(nullptr, file_->path().c_str()), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cu.cuModuleLoad(&module, nullptr), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(simcuda_live(SIMCUDA_MODULE), 0);
}

TEST_F(SimcudaModules, LoadNeedsACurrentContext)
{
    // The file itself loads in other tests, so the missing context is what makes this load fail.
    ASSERT_EQ(cu.cuCtxDestroy(ctx), CUDA_SUCCESS);
    CUmodule module;
    EXPECT_EQ(cu.cuModuleLoad(&module, file_->path().c_str()), CUDA_ERROR_INVALID_CONTEXT);
}

TEST_F(SimcudaModules, FunctionsAreLookedUpByEntryName)
{
    CUmodule module = load();
    CUfunction add = function(module, "add_one");
    CUfunction store = function(module, "store");
    EXPECT_NE(add, nullptr);
    EXPECT_NE(add, store);
    EXPECT_EQ(function(module, "add_one"), add) << "the same name gives the same function";
    CUfunction f = nullptr;
    // "add_two" shares its beginning with a real entry and "add_on" is the beginning of one, so a
    // lookup that compared only part of the name would find something here.
    EXPECT_EQ(cu.cuModuleGetFunction(&f, module, "add_two"), CUDA_ERROR_NOT_FOUND);
    EXPECT_EQ(cu.cuModuleGetFunction(&f, module, "add_on"), CUDA_ERROR_NOT_FOUND);
    EXPECT_EQ(cu.cuModuleGetFunction(&f, module, ""), CUDA_ERROR_NOT_FOUND);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(cu.cuModuleGetFunction(nullptr, module, "store"), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cu.cuModuleGetFunction(&f, module, nullptr), CUDA_ERROR_INVALID_VALUE);

    ASSERT_EQ(cu.cuModuleUnload(module), CUDA_SUCCESS);
    // A second unload must be recognised as a stale handle and not free the module twice.
    EXPECT_EQ(cu.cuModuleUnload(module), CUDA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(cu.cuModuleGetFunction(&f, module, "store"), CUDA_ERROR_INVALID_HANDLE);
    // `add` was fetched while the module was loaded. The driver has to notice that it is dead now,
    // both when a parameter is set and at launch.
    EXPECT_EQ(cu.cuParamSeti(add, 0, 1), CUDA_ERROR_INVALID_HANDLE) << "functions go with their module";
    EXPECT_EQ(cu.cuLaunch(add), CUDA_ERROR_INVALID_HANDLE);
}

TEST_F(SimcudaModules, DestroyingTheContextUnloadsItsModules)
{
    CUmodule module = load();
    CUfunction f = function(module, "store");
    EXPECT_EQ(simcuda_live(SIMCUDA_MODULE), 1);
    ASSERT_EQ(cu.cuCtxDestroy(ctx), CUDA_SUCCESS);
    EXPECT_EQ(simcuda_live(SIMCUDA_MODULE), 0);
    CUcontext fresh;
    // Without a current context the calls below could fail with CUDA_ERROR_INVALID_CONTEXT; the
    // new one makes sure that it is the old handles that are refused.
    ASSERT_EQ(cu.cuCtxCreate_v2(&fresh, 0, 0), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuModuleUnload(module), CUDA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(cu.cuFuncSetBlockShape(f, 1, 1, 1), CUDA_ERROR_INVALID_HANDLE);
}

TEST_F(SimcudaModules, ParameterBlockBounds)
{
    CUfunction f = function(load(), "store");
    unsigned char bytes[16] = {};
    // A plain function pointer, which the lambdas below convert to because they capture nothing;
    // that is why `cu` is passed as an argument. The int and float setters ignore the bytes.
    struct Case {
        const char* what;
        CUresult (*set)(const DriverApi&, CUfunction, int, unsigned char*);
        int offset;
        CUresult expected;
    };
    auto seti = [](const DriverApi& cu, CUfunction f, int offset, unsigned char*) { return cu.cuParamSeti(f, offset, 7); };
    auto setf = [](const DriverApi& cu, CUfunction f, int offset, unsigned char*) { return cu.cuParamSetf(f, offset, 1.5f); };
    auto setv8 = [](const DriverApi& cu, CUfunction f, int offset, unsigned char* p) { return cu.cuParamSetv(f, offset, p, 8); };
    // The block has 4096 bytes, and a value fits when offset plus size is at most that: 4092 + 4
    // just fits and 4093 + 4 is one too many. At 0x7ffffffc, adding 8 goes past the largest int,
    // so a check that adds in int would overflow.
    const Case cases[] = {
        {"int at 0", seti, 0, CUDA_SUCCESS},
        {"int at the last word", seti, 4092, CUDA_SUCCESS},
        {"int over the end", seti, 4093, CUDA_ERROR_INVALID_VALUE},
        {"int at a negative offset", seti, -4, CUDA_ERROR_INVALID_VALUE},
        {"float at the last word", setf, 4092, CUDA_SUCCESS},
        {"float past the end", setf, 4096, CUDA_ERROR_INVALID_VALUE},
        {"8 bytes at the end", setv8, 4088, CUDA_SUCCESS},
        {"8 bytes over the end", setv8, 4089, CUDA_ERROR_INVALID_VALUE},
        {"8 bytes at a huge offset", setv8, 0x7ffffffc, CUDA_ERROR_INVALID_VALUE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.set(cu, f, c.offset, bytes), c.expected);
    }
    EXPECT_EQ(cu.cuParamSetv(f, 0, bytes, 4097), CUDA_ERROR_INVALID_VALUE);
    // Read as a signed int this size would be -1 and pass a simple upper bound.
    EXPECT_EQ(cu.cuParamSetv(f, 0, bytes, 0xffffffffu), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cu.cuParamSetv(f, 0, nullptr, 4), CUDA_ERROR_INVALID_VALUE);
    // Any size up to the whole block is taken here, whatever the kernel declares; the comparison
    // with the kernel's own parameters comes at launch.
    EXPECT_EQ(cu.cuParamSetSize(f, 4096), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuParamSetSize(f, 4097), CUDA_ERROR_INVALID_VALUE);
}

TEST_F(SimcudaModules, BlockShapeWithinTheDeviceLimits)
{
    CUfunction f = function(load(), "store");
    struct Case {
        int x, y, z;
        CUresult expected;
    };
    // A side may be up to 1024 in x and y and 64 in z, and the product may not pass 1024 either:
    // 16x16x4 is exactly 1024, while 32x32x2 is 2048 and fails though each side is allowed. The
    // product of 65536 and 65536 is 2 to the 32nd, which becomes 0 in 32 bits.
    const Case cases[] = {
        {1, 1, 1, CUDA_SUCCESS},       {1024, 1, 1, CUDA_SUCCESS},   {1, 1024, 1, CUDA_SUCCESS},
        {1, 1, 64, CUDA_SUCCESS},      {16, 16, 4, CUDA_SUCCESS},    {1025, 1, 1, CUDA_ERROR_INVALID_VALUE},
        {1, 1, 65, CUDA_ERROR_INVALID_VALUE}, {32, 32, 2, CUDA_ERROR_INVALID_VALUE},
        {0, 1, 1, CUDA_ERROR_INVALID_VALUE},  {1, -1, 1, CUDA_ERROR_INVALID_VALUE},
        {1, 1, 0, CUDA_ERROR_INVALID_VALUE},  {65536, 65536, 1, CUDA_ERROR_INVALID_VALUE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "x" + std::to_string(c.y) + "x" + std::to_string(c.z));
        EXPECT_EQ(cu.cuFuncSetBlockShape(f, c.x, c.y, c.z), c.expected);
    }
}

TEST_F(SimcudaModules, LaunchChecksGridSharedMemoryAndContext)
{
    CUmodule module = load();
    CUfunction f = function(module, "store");
    CUdeviceptr d;
    ASSERT_EQ(cu.cuMemAlloc_v2(&d, 4), CUDA_SUCCESS);
    // `store` takes an address and a 4-byte value, packed one after the other: with 8-byte
    // addresses the value sits at offset 8 and the size is 12. All is set up correctly so that the
    // refusals below come from the launch arguments.
    ASSERT_EQ(cu.cuParamSetv(f, 0, &d, sizeof d), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuParamSeti(f, sizeof d, 1), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuParamSetSize(f, sizeof d + 4), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuLaunchGrid(f, 0, 1), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cu.cuLaunchGrid(f, 1, 0), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cu.cuLaunchGrid(f, -1, 1), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cu.cuLaunchGrid(f, 1, 65536), CUDA_ERROR_INVALID_VALUE);
    // This handle was never given out by cuStreamCreate.
    EXPECT_EQ(cu.cuLaunchGridAsync(f, 1, 1, reinterpret_cast<CUstream>(0x40)), CUDA_ERROR_INVALID_HANDLE);

    ASSERT_EQ(cu.cuFuncSetSharedSize(f, 49152), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuLaunch(f), CUDA_SUCCESS);
    // The setter takes one byte over the limit and the launch refuses it. The size goes back to 0
    // afterwards, or the later launches would fail for this reason too.
    ASSERT_EQ(cu.cuFuncSetSharedSize(f, 49153), CUDA_SUCCESS) << "checked at launch";
    EXPECT_EQ(cu.cuLaunch(f), CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES);
    ASSERT_EQ(cu.cuFuncSetSharedSize(f, 0), CUDA_SUCCESS);

    CUcontext second;
    // Creating a context also makes it current, so `f` now belongs to a context that is not.
    ASSERT_EQ(cu.cuCtxCreate_v2(&second, 0, 0), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuLaunch(f), CUDA_ERROR_INVALID_CONTEXT) << "the function's context is not current";
    CUstream foreign;
    ASSERT_EQ(cu.cuStreamCreate(&foreign, 0), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuCtxDestroy(second), CUDA_SUCCESS);
    // Destroying `second` made the first context current again, and the function works as before
    // with the parameters it had.
    EXPECT_EQ(cu.cuLaunch(f), CUDA_SUCCESS);
    CUcontext third;
    ASSERT_EQ(cu.cuCtxCreate_v2(&third, 0, 0), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuStreamCreate(&foreign, 0), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuCtxDestroy(third), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuLaunchGridAsync(f, 1, 1, foreign), CUDA_ERROR_INVALID_HANDLE) << "a destroyed context's stream";
    // The launches that count are the one with 49152 bytes of shared memory and the one after
    // `second` was destroyed; refused launches are not counted.
    EXPECT_EQ(simcuda_launches(), 2);
}

TEST_F(SimcudaModules, KernelsRunSynchronously)
{
    CUmodule module = load();
    CUfunction add = function(module, "add_one");
    constexpr unsigned n = 1000;
    std::vector<unsigned> host(n);
    for (unsigned i = 0; i < n; ++i) host[i] = i;
    CUdeviceptr d;
    ASSERT_EQ(cu.cuMemAlloc_v2(&d, n * 4 + 64), CUDA_SUCCESS); // slack past n catches a missing bound check
    ASSERT_EQ(cu.cuMemcpyHtoD_v2(d, host.data(), n * 4), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuParamSetv(add, 0, &d, sizeof d), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuParamSeti(add, sizeof d, n), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuParamSetSize(add, sizeof d + 4), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuFuncSetBlockShape(add, 128, 1, 1), CUDA_SUCCESS);
    CUstream stream;
    ASSERT_EQ(cu.cuStreamCreate(&stream, 0), CUDA_SUCCESS);
    // 8 blocks of 128 threads make 1024 for 1000 elements, so 24 threads have an index past the
    // end and must write nothing.
    ASSERT_EQ(cu.cuLaunchGridAsync(add, 8, 1, stream), CUDA_SUCCESS); // 1024 threads
    std::vector<unsigned> out(n + 16, 12345);
    // Nothing waits on the stream before this copy: the test relies on the launch having finished
    // when the call returns.
    ASSERT_EQ(cu.cuMemcpyDtoH_v2(out.data(), d, (n + 16) * 4), CUDA_SUCCESS);
    for (unsigned i = 0; i < n; ++i) ASSERT_EQ(out[i], i + 1) << i;
    // The host never wrote the slack, so this is what the new buffer held. A thread without the
    // bound check would have made it 1, and a copy that stopped short would have left 12345.
    EXPECT_EQ(out[n], 0u) << "threads past n wrote nothing";
}

TEST_F(SimcudaModules, AKernelOutsideItsMemoryFailsTheLaunch)
{
    CUfunction store = function(load(), "store");
    CUdeviceptr d;
    ASSERT_EQ(cu.cuMemAlloc_v2(&d, 4), CUDA_SUCCESS);
    // The first address after the 4-byte buffer. It is still aligned for a 4-byte store, so the
    // range is what is wrong with it.
    CUdeviceptr wild = d + 4;
    ASSERT_EQ(cu.cuParamSetv(store, 0, &wild, sizeof wild), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuParamSeti(store, sizeof wild, 9), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuParamSetSize(store, sizeof wild + 4), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuLaunch(store), CUDA_ERROR_ILLEGAL_ADDRESS);
}

TEST_F(SimcudaModules, ParameterSizeMustMatchTheKernel)
{
    CUfunction store = function(load(), "store");
    CUdeviceptr d;
    ASSERT_EQ(cu.cuMemAlloc_v2(&d, 4), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuParamSetv(store, 0, &d, sizeof d), CUDA_SUCCESS);
    // The size covers the address but not the 4-byte value, for instance 8 instead of 12. The
    // setter accepts it, and the launch finds the mismatch.
    ASSERT_EQ(cu.cuParamSetSize(store, sizeof d), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuLaunch(store), CUDA_ERROR_INVALID_VALUE);
}

} // namespace

namespace {

// A module variable keeps its value between launches and starts afresh with
// each load of the module.
std::string counter_ptx()
{
    const bool wide = sizeof(void*) == 8;
    const std::string t = wide ? "u64" : "u32";
    const std::string r = wide ? "%rd" : "%r";
    // `bump` adds one to the counter and stores the new value both in the counter and at `out`, so
    // the host can follow it without looking the variable up. Registers 4 and 5 hold the
    // addresses, clear of %r1 in the 32-bit form.
    return ".version 6.4\n.target sm_75\n.address_size " + std::string(wide ? "64" : "32") +
           "\n\n.global .u32 counter;\n\n"
           ".visible .entry bump(\n    .param ." + t + " out\n)\n{\n"
           "    .reg .b32 %r<8>;\n    .reg .b64 %rd<8>;\n"
           "    ld.param." + t + " " + r + "4, [out];\n"
           "    mov." + t + " " + r + "5, counter;\n"
           "    ld.global.u32 %r1, [" + r + "5];\n"
           "    add.u32 %r1, %r1, 1;\n"
           "    st.global.u32 [" + r + "5], %r1;\n"
           "    st.global.u32 [" + r + "4], %r1;\n"
           "    ret;\n}\n";
}

TEST_F(SimcudaModules, ModuleVariablesLiveInDeviceMemory)
{
    TempFile file("simcuda_counter.ptx", counter_ptx());
    CUdeviceptr out;
    ASSERT_EQ(cu.cuMemAlloc_v2(&out, 4), CUDA_SUCCESS);
    // Sets the parameter, launches and returns the value the kernel left in `out`. One buffer
    // serves all runs, since each run overwrites it.
    auto bump = [&](CUfunction f) {
        unsigned value = 0;
        EXPECT_EQ(cu.cuParamSetv(f, 0, &out, sizeof out), CUDA_SUCCESS);
        EXPECT_EQ(cu.cuParamSetSize(f, sizeof out), CUDA_SUCCESS);
        EXPECT_EQ(cu.cuLaunch(f), CUDA_SUCCESS);
        EXPECT_EQ(cu.cuMemcpyDtoH_v2(&value, out, 4), CUDA_SUCCESS);
        return value;
    };
    // Both rounds must count 1, 2. A counter that outlived the unload would begin the second round
    // at 3.
    for (int load = 0; load < 2; ++load) {
        SCOPED_TRACE(load);
        CUmodule module;
        CUfunction f;
        ASSERT_EQ(cu.cuModuleLoad(&module, file.path().c_str()), CUDA_SUCCESS);
        ASSERT_EQ(cu.cuModuleGetFunction(&f, module, "bump"), CUDA_SUCCESS);
        EXPECT_EQ(bump(f), 1u);
        EXPECT_EQ(bump(f), 2u);
        ASSERT_EQ(cu.cuModuleUnload(module), CUDA_SUCCESS);
    }
    // The one buffer counted is `out`, which this test allocated itself.
    EXPECT_EQ(simcuda_live(SIMCUDA_DEVICE_BUFFER), 1) << "module variables are not the user's buffers";
    CUmodule kept;
    ASSERT_EQ(cu.cuModuleLoad(&kept, file.path().c_str()), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuCtxDestroy(ctx), CUDA_SUCCESS); // frees the variable with the module
}

} // namespace
