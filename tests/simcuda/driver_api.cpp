#include "tests/simcuda/driver_api.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>

namespace {

// Test programs of several builds, and the cases of one program, run at the
// same time: every file of theirs gets a name of its own.
std::string unique(const std::string& name)
{
    static const unsigned process = std::random_device{}();
    static std::atomic<unsigned> count{0};
    return std::to_string(process) + "_" + std::to_string(count++) + "_" + name;
}

void* find_symbol(const char* name)
{
#if defined(_WIN32)
    static HMODULE library = LoadLibraryA(SIMCUDA_TEST_LIBRARY);
    return library ? reinterpret_cast<void*>(GetProcAddress(library, name)) : nullptr;
#else
    static void* library = dlopen(SIMCUDA_TEST_LIBRARY, RTLD_NOW);
    return library ? dlsym(library, name) : nullptr;
#endif
}

DriverApi load()
{
    DriverApi api;
#define SIMCUDA_TEST_LOAD(name, params) api.name = reinterpret_cast<name##_pfn>(find_symbol(#name));
    XLL_CUDA_ENTRY_POINTS(SIMCUDA_TEST_LOAD)
#undef SIMCUDA_TEST_LOAD
    return api;
}

} // namespace

const DriverApi& driver_api()
{
    static const DriverApi api = load();
    return api;
}

TempFile::TempFile(const std::string& name, const std::string& content)
    : path_((std::filesystem::temp_directory_path() / unique(name)).string())
{
    std::ofstream(path_, std::ios::binary) << content;
}

TempFile::~TempFile()
{
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void SimcudaTest::SetUp()
{
    ASSERT_NE(cu.cuInit, nullptr) << "the driver library did not load";
    simcuda_settings settings{1, 3ull << 30, 2, nullptr, nullptr, 0, 0, 0, 0, 0};
    ASSERT_EQ(simcuda_reset_with(&settings), 0);
    ASSERT_EQ(cu.cuInit(0), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuCtxCreate_v2(&ctx, 0, 0), CUDA_SUCCESS);
}

void SimcudaTest::TearDown()
{
    simcuda_reset();
    if (!trace_path_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(trace_path_, ignored);
    }
}

std::string SimcudaTest::start_trace()
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    trace_path_ = (std::filesystem::temp_directory_path() /
                   unique(std::string("simcuda_trace_") + info->name() + ".txt"))
                      .string();
    std::error_code ignored;
    std::filesystem::remove(trace_path_, ignored);
    EXPECT_EQ(simcuda_set_trace(trace_path_.c_str()), 0);
    return trace_path_;
}

std::string test_kernels_ptx()
{
    const bool wide = sizeof(void*) == 8;
    const std::string ptr = wide ? "u64" : "u32";
    const std::string reg = wide ? "%rd" : "%r";
    std::ostringstream s;
    s << ".version 6.4\n.target sm_75\n.address_size " << (wide ? 64 : 32) << "\n\n";
    s << ".visible .entry add_one(\n    .param ." << ptr << " data,\n    .param .u32 n\n)\n{\n";
    s << "    .reg .pred %p<2>;\n    .reg .b32 %r<16>;\n    .reg .b64 %rd<16>;\n";
    s << "    ld.param." << ptr << " " << reg << "10, [data];\n";
    s << "    ld.param.u32 %r2, [n];\n";
    s << "    mov.u32 %r3, %ctaid.x;\n    mov.u32 %r4, %ntid.x;\n    mov.u32 %r5, %tid.x;\n";
    s << "    mad.lo.s32 %r1, %r3, %r4, %r5;\n";
    s << "    setp.ge.u32 %p1, %r1, %r2;\n    @%p1 bra DONE;\n";
    if (wide) {
        s << "    mul.wide.u32 %rd3, %r1, 4;\n    add.s64 %rd4, %rd10, %rd3;\n";
        s << "    ld.global.u32 %r6, [%rd4];\n    add.s32 %r6, %r6, 1;\n    st.global.u32 [%rd4], %r6;\n";
    } else {
        s << "    mul.lo.u32 %r7, %r1, 4;\n    add.u32 %r8, %r10, %r7;\n";
        s << "    ld.global.u32 %r6, [%r8];\n    add.s32 %r6, %r6, 1;\n    st.global.u32 [%r8], %r6;\n";
    }
    s << "DONE:\n    ret;\n}\n\n";
    s << ".visible .entry store(\n    .param ." << ptr << " data,\n    .param .u32 value\n)\n{\n";
    s << "    .reg .b32 %r<4>;\n    .reg .b64 %rd<4>;\n";
    s << "    ld.param." << ptr << " " << reg << (wide ? "1" : "3") << ", [data];\n";
    s << "    ld.param.u32 %r1, [value];\n";
    s << "    st.global.u32 [" << reg << (wide ? "1" : "3") << "], %r1;\n    ret;\n}\n";
    return s.str();
}
