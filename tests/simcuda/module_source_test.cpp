// Where modules come from (files of bounded size that are never waited on,
// text images) and what they hold (variables by name, in the device's
// memory; shared memory within a block's).
#include "tests/simcuda/driver_api.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

std::string header()
{
    return ".version 6.4\n.target sm_75\n.address_size " + std::string(sizeof(void*) == 8 ? "64" : "32") + "\n\n";
}

// Variables of either kind, and a kernel that adds `.const` step to
// `.global` total, so that the addresses the driver gives are the ones the
// kernel uses.
std::string variables_ptx()
{
    // Addresses go through u64 and %rd registers on a 64-bit host, through u32 and %r ones on a
    // 32-bit host. The address registers are numbered 5 and 6 so that in the 32-bit form they do
    // not collide with %r1 and %r2, which hold the values.
    const bool wide = sizeof(void*) == 8;
    const std::string t = wide ? "u64" : "u32";
    const std::string r = wide ? "%rd" : "%r";
    // The kernel reads the first element of `step` alone, so a run adds 5 to `total`; `bytes` is
    // there for its size and is not touched. Nothing is passed in: the addresses come from the
    // names.
    return header() +
           ".global .u32 total;\n.global .align 8 .b8 bytes[40];\n.const .u32 step[3] = {5, 6, 7};\n\n"
           ".visible .entry accumulate()\n{\n"
           "    .reg .b32 %r<8>;\n    .reg .b64 %rd<8>;\n"
           "    mov." + t + " " + r + "5, total;\n    mov." + t + " " + r + "6, step;\n"
           "    ld.global.u32 %r1, [" + r + "5];\n    ld.const.u32 %r2, [" + r + "6];\n"
           "    add.u32 %r1, %r1, %r2;\n    st.global.u32 [" + r + "5], %r1;\n    ret;\n}\n";
}

// The process's peak resident memory in MiB, where the system tells it.
long peak_mib()
{
#if defined(__linux__)
    // Linux gives ru_maxrss in KiB, hence the division. A peak never falls, so the difference of
    // two readings shows growth beyond the earlier peak and not what is in use now.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
#else
    // Two readings then differ by 0, so a bound on the growth holds without measuring anything.
    return 0;
#endif
}

class SimcudaModuleSources : public SimcudaTest {
protected:
    // A driver whose one device has `total` bytes, and whose module size limit is `max_module`.
    void restart(unsigned long long total, unsigned long long max_module = 0)
    {
        simcuda_reset();
        simcuda_settings settings{1, total, 1, nullptr, nullptr, 0, max_module, 0, 0, 0};
        ASSERT_EQ(simcuda_reset_with(&settings), 0);
        ASSERT_EQ(cu.cuInit(0), CUDA_SUCCESS);
        ASSERT_EQ(cu.cuCtxCreate_v2(&ctx, 0, 0), CUDA_SUCCESS);
    }
};

TEST_F(SimcudaModuleSources, FilesThatAreNotRegularAreRefusedWithoutWaiting)
{
    const std::string folder = std::filesystem::temp_directory_path().string();
    struct Case {
        const char* what;
        std::string path;
    };
    std::vector<Case> cases = {{"a folder", folder}, {"a missing file", folder + "/simcuda_no_such_module.ptx"}};
#if !defined(_WIN32)
    // Reading either would never end: a FIFO without a writer blocks at
    // open, /dev/zero never reaches its end.
    const std::string fifo = (std::filesystem::temp_directory_path() /
                              ("simcuda_fifo_" + std::to_string(getpid()) + ".ptx")).string();
    std::filesystem::remove(fifo); // left by a run that was stopped
    // mkfifo fails when the path exists, which is why a leftover is removed first. The process id
    // in the name keeps runs at the same time from taking each other's FIFO.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    cases.push_back({"a FIFO", fifo});
    cases.push_back({"a character device", "/dev/zero"});
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CUmodule module = nullptr;
        EXPECT_EQ(cu.cuModuleLoad(&module, c.path.c_str()), CUDA_ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(module, nullptr);
    }
#if !defined(_WIN32)
    // The loop above uses EXPECT, so a case that fails does not leave the test early and the FIFO
    // is still removed.
    std::filesystem::remove(fifo);
#endif
}

TEST_F(SimcudaModuleSources, SizeLimitForFilesAndImages)
{
    const std::string text = test_kernels_ptx();
    // The limit is the exact length of a text that loads, so one byte more is the smallest excess.
    // The terminating null of an image is not counted, or the text itself would be refused below.
    restart(1 << 20, text.size());
    TempFile exact("simcuda_exact.ptx", text);
    TempFile over("simcuda_over.ptx", text + "\n");
    // A trailing space or newline does not harm the PTX, so the length is the one thing that can
    // get these two refused.
    const std::string over_image = text + " ";
    CUmodule module = nullptr;
    EXPECT_EQ(cu.cuModuleLoad(&module, exact.path().c_str()), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuModuleLoadData(&module, text.c_str()), CUDA_SUCCESS);
    // The second load overwrote the first handle, but both modules stay loaded until their context
    // goes, hence 2.
    EXPECT_EQ(simcuda_live(SIMCUDA_MODULE), 2);
    // Cleared so that the check after the two refusals shows that neither wrote a handle.
    module = nullptr;
    EXPECT_EQ(cu.cuModuleLoad(&module, over.path().c_str()), CUDA_ERROR_INVALID_IMAGE);
    EXPECT_EQ(cu.cuModuleLoadData(&module, over_image.c_str()), CUDA_ERROR_INVALID_IMAGE);
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(simcuda_live(SIMCUDA_MODULE), 2);
}

TEST_F(SimcudaModuleSources, ImagesFailWithTheDriversCodes)
{
    // The literal is split after \x7f because a hex escape takes in all hex digits that follow,
    // and the E of ELF is one.
    const std::string elf = std::string("\x7f" "ELF\x02\x01\x01", 7);
    // The header is valid, so the text is taken for PTX and fails later, in the parser: the
    // parameter list is never closed and `frob` is no instruction.
    const std::string bad = header() + ".visible .entry k(\n{\n  frob;\n}\n";
    struct Case {
        const char* what;
        const char* image;
        CUresult expected;
    };
    // The cases hold bare pointers into `elf` and `bad`, so both strings must live as long as the
    // array does.
    const Case cases[] = {
        {"empty", "", CUDA_ERROR_INVALID_IMAGE},
        {"not a module", "just some text\n", CUDA_ERROR_INVALID_IMAGE},
        {"binary module", elf.c_str(), CUDA_ERROR_NOT_SUPPORTED},
        {"bad PTX", bad.c_str(), CUDA_ERROR_INVALID_PTX},
        {"null", nullptr, CUDA_ERROR_INVALID_VALUE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CUmodule module = nullptr;
        EXPECT_EQ(cu.cuModuleLoadData(&module, c.image), c.expected);
        EXPECT_EQ(module, nullptr);
    }
    const std::string good = test_kernels_ptx();
    // The image is a good one, so the missing output pointer is the only reason to refuse it. The
    // count below shows that no module was loaded and then left behind without a handle.
    EXPECT_EQ(cu.cuModuleLoadData(nullptr, good.c_str()), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(simcuda_live(SIMCUDA_MODULE), 0);
}

TEST_F(SimcudaModuleSources, VariablesByName)
{
    const std::string text = variables_ptx();
    CUmodule module;
    ASSERT_EQ(cu.cuModuleLoadData(&module, text.c_str()), CUDA_SUCCESS);
    struct Case {
        const char* name;
        std::size_t bytes;
    };
    // The sizes follow from the declarations: one u32 is 4 bytes, 40 single bytes are 40, and
    // three u32 are 12.
    for (const Case& c : {Case{"total", 4}, Case{"bytes", 40}, Case{"step", 12}}) {
        SCOPED_TRACE(c.name);
        CUdeviceptr d = 0;
        std::size_t bytes = 0;
        ASSERT_EQ(cu.cuModuleGetGlobal_v2(&d, &bytes, module, c.name), CUDA_SUCCESS);
        EXPECT_NE(d, 0u);
        EXPECT_EQ(bytes, c.bytes);
        std::vector<unsigned char> contents(bytes);
        EXPECT_EQ(cu.cuMemcpyDtoH_v2(contents.data(), d, bytes), CUDA_SUCCESS) << "the whole variable";
        EXPECT_EQ(cu.cuMemcpyDtoH_v2(contents.data(), d, bytes + 1), CUDA_ERROR_INVALID_VALUE) << "and no more";
    }

    // The kernel sees what the host wrote at those addresses, and the reverse.
    CUdeviceptr total, step;
    // Either output may be null when the caller wants just the address or just the size; the next
    // lookup leaves out the address instead.
    ASSERT_EQ(cu.cuModuleGetGlobal_v2(&total, nullptr, module, "total"), CUDA_SUCCESS);
    std::size_t step_bytes = 0;
    ASSERT_EQ(cu.cuModuleGetGlobal_v2(nullptr, &step_bytes, module, "step"), CUDA_SUCCESS);
    EXPECT_EQ(step_bytes, 12u);
    ASSERT_EQ(cu.cuModuleGetGlobal_v2(&step, nullptr, module, "step"), CUDA_SUCCESS);
    unsigned values[3] = {};
    ASSERT_EQ(cu.cuMemcpyDtoH_v2(values, step, sizeof values), CUDA_SUCCESS);
    EXPECT_EQ(values[0], 5u);
    EXPECT_EQ(values[2], 7u);
    unsigned start = 100;
    // The host puts 100 in `total`; the kernel adds step[0], which is 5, and the host must read
    // back 105. Any other result means that kernel and host do not use the same memory.
    ASSERT_EQ(cu.cuMemcpyHtoD_v2(total, &start, 4), CUDA_SUCCESS);
    CUfunction f;
    ASSERT_EQ(cu.cuModuleGetFunction(&f, module, "accumulate"), CUDA_SUCCESS);
    // One block of one thread, so the addition happens once; it is not atomic, and more threads
    // could lose updates.
    ASSERT_EQ(cu.cuLaunchKernel(f, 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr, nullptr), CUDA_SUCCESS);
    unsigned result = 0;
    ASSERT_EQ(cu.cuMemcpyDtoH_v2(&result, total, 4), CUDA_SUCCESS);
    EXPECT_EQ(result, 105u);

    // Both start at 0 and are checked after the failed lookups, so a lookup that fails must leave
    // its outputs alone. "tota" shows that the start of a name is not enough to match.
    CUdeviceptr d = 0;
    std::size_t bytes = 0;
    EXPECT_EQ(cu.cuModuleGetGlobal_v2(&d, &bytes, module, "accumulate"), CUDA_ERROR_NOT_FOUND) << "a kernel";
    EXPECT_EQ(cu.cuModuleGetGlobal_v2(&d, &bytes, module, "tota"), CUDA_ERROR_NOT_FOUND);
    EXPECT_EQ(cu.cuModuleGetGlobal_v2(&d, &bytes, module, ""), CUDA_ERROR_NOT_FOUND);
    EXPECT_EQ(cu.cuModuleGetGlobal_v2(&d, &bytes, module, nullptr), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(d, 0u);
    EXPECT_EQ(bytes, 0u);
    ASSERT_EQ(cu.cuModuleUnload(module), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuModuleGetGlobal_v2(&d, &bytes, module, "total"), CUDA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(cu.cuMemcpyDtoH_v2(&result, total, 4), CUDA_ERROR_INVALID_VALUE) << "gone with its module";
}

TEST_F(SimcudaModuleSources, VariablesCountAgainstTheDevicesMemory)
{
    restart(1 << 20);
    // 3 GiB of arrays on a 1 MiB device: refused before any is backed.
    std::string huge = header();
    // Each array is 1073741824 bytes, which is 1 GiB.
    for (const char* name : {"a", "b", "c"}) huge += ".global .u8 " + std::string(name) + "[1073741824];\n";
    // Three quarters of the device.
    const std::string large = header() + ".global .u8 big[786432];\n";
    CUmodule module = nullptr;
    // Read after the texts are built, so that their own memory is not counted. Backing just one of
    // the arrays with touched memory would raise the peak by about 1024 MiB, far over the 256
    // allowed.
    const long peak = peak_mib();
    EXPECT_EQ(cu.cuModuleLoadData(&module, huge.c_str()), CUDA_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(module, nullptr);
    EXPECT_LT(peak_mib() - peak, 256) << "host memory was taken for variables the device cannot hold";

    CUdeviceptr d;
    ASSERT_EQ(cu.cuModuleLoadData(&module, large.c_str()), CUDA_SUCCESS);
    // The module holds 786432 of 1048576 bytes, so 262144 are left and a request for 524288 must
    // fail.
    EXPECT_EQ(cu.cuMemAlloc_v2(&d, 1 << 19), CUDA_ERROR_OUT_OF_MEMORY);
    CUmodule second = nullptr;
    EXPECT_EQ(cu.cuModuleLoadData(&second, large.c_str()), CUDA_ERROR_OUT_OF_MEMORY) << "the device has a quarter left";
    ASSERT_EQ(cu.cuModuleUnload(module), CUDA_SUCCESS);
    // A buffer as large as the device fits only if the unload gave back its 786432 bytes and the
    // refused loads left nothing charged.
    ASSERT_EQ(cu.cuMemAlloc_v2(&d, 1 << 20), CUDA_SUCCESS) << "all of it again, after the failures too";
    EXPECT_EQ(cu.cuModuleLoadData(&module, large.c_str()), CUDA_ERROR_OUT_OF_MEMORY);
    ASSERT_EQ(cu.cuMemFree_v2(d), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuModuleLoadData(&module, large.c_str()), CUDA_SUCCESS);
    // The module is still loaded here on purpose: destroying its context has to return the memory
    // without an unload.
    ASSERT_EQ(cu.cuCtxDestroy(ctx), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuCtxCreate_v2(&ctx, 0, 0), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuMemAlloc_v2(&d, 1 << 20), CUDA_SUCCESS) << "a destroyed context's modules give theirs back";
}

TEST_F(SimcudaModuleSources, StaticSharedMemoryWithinABlocksLimit)
{
    int limit = 0;
    // The limit is asked of the device and not written down here, so the cases keep to the
    // boundary if it changes.
    ASSERT_EQ(cu.cuDeviceGetAttribute(&limit, CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK, 0), CUDA_SUCCESS);
    // Builds a kernel whose shared array has the given size. The size is fixed in the text, so it
    // is judged at load, with CUDA_ERROR_INVALID_PTX, whereas a size given to cuFuncSetSharedSize
    // is judged at launch.
    const auto kernel = [](int bytes) {
        return header() + ".visible .entry k()\n{\n    .reg .b32 %r<2>;\n    .shared .align 4 .b8 s[" +
               std::to_string(bytes) + "];\n    mov.u32 %r1, 1;\n    st.shared.u32 [s], %r1;\n    ret;\n}\n";
    };
    struct Case {
        int bytes;
        CUresult expected;
    };
    for (const Case& c : {Case{limit, CUDA_SUCCESS}, Case{limit + 1, CUDA_ERROR_INVALID_PTX},
                          Case{4 * limit, CUDA_ERROR_INVALID_PTX}}) {
        SCOPED_TRACE(c.bytes);
        const std::string text = kernel(c.bytes);
        CUmodule module = nullptr;
        EXPECT_EQ(cu.cuModuleLoadData(&module, text.c_str()), c.expected);
    }
    // The module of exactly `limit` bytes is the one that loaded; the refused ones leave nothing
    // behind.
    EXPECT_EQ(simcuda_live(SIMCUDA_MODULE), 1);
}

// The extended load's logs: the reason of a refusal in the error log, cut to
// the buffer, each size given back; nothing in either log on success.
TEST_F(SimcudaTest, TheExtendedLoadGivesItsReasonInTheErrorLog)
{
    const std::string bad = header() + ".visible .entry k()\n{\nfrob.u32 %r1;\n}\n";
    const std::string good = header() + ".visible .entry k()\n{\nret;\n}\n";
    const std::string reason = "line 7: unsupported instruction 'frob.u32'";
    struct Case {
        const char* what;
        const std::string* text;
        unsigned room;
        CUresult expected;
        std::string error;
    };
    const Case cases[] = {
        {"a refused text", &bad, 256, CUDA_ERROR_INVALID_PTX, reason},
        {"a log too small", &bad, 8, CUDA_ERROR_INVALID_PTX, reason.substr(0, 7)},
        {"a loaded text", &good, 256, CUDA_SUCCESS, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Filled with 'x' so that an empty log can only come from a terminator the driver wrote.
        std::vector<char> error(c.room, 'x'), info(16, 'x');
        CUjit_option options[] = {CU_JIT_ERROR_LOG_BUFFER, CU_JIT_ERROR_LOG_BUFFER_SIZE_BYTES, CU_JIT_INFO_LOG_BUFFER,
                                  CU_JIT_INFO_LOG_BUFFER_SIZE_BYTES, 7 /* an optimisation level, taken as given */};
        // Each value belongs to the option at the same index. Sizes travel as numbers inside the
        // pointer slots, and the driver writes the used length back into the same slots, so the
        // array is built anew for each case.
        void* values[] = {error.data(), reinterpret_cast<void*>(std::uintptr_t{c.room}), info.data(),
                          reinterpret_cast<void*>(std::uintptr_t{16}), reinterpret_cast<void*>(std::uintptr_t{4})};
        CUmodule module = nullptr;
        ASSERT_EQ(cu.cuModuleLoadDataEx(&module, c.text->c_str(), 5, options, values), c.expected);
        EXPECT_EQ(std::string(error.data()), c.error);
        // The length leaves out the terminator: 42 for the whole reason, 7 for the cut one and 0
        // on success.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(values[1]), c.error.size());
        EXPECT_EQ(std::string(info.data()), "");
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(values[3]), 0u);
        if (module) {
            EXPECT_EQ(cu.cuModuleUnload(module), CUDA_SUCCESS);
        }
    }
    CUmodule module = nullptr;
    // One option announced without arrays is an error; with a count of 0, null arrays are fine.
    EXPECT_EQ(cu.cuModuleLoadDataEx(&module, good.c_str(), 1, nullptr, nullptr), CUDA_ERROR_INVALID_VALUE);
    ASSERT_EQ(cu.cuModuleLoadDataEx(&module, good.c_str(), 0, nullptr, nullptr), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuModuleUnload(module), CUDA_SUCCESS);
}

} // namespace
