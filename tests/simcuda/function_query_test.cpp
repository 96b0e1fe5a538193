// What a kernel function tells about itself: its parameters' layout and the
// resources the device's compiler would report.
#include "tests/simcuda/driver_api.h"

#include <cstddef>
#include <string>

namespace {

// `mixed` has parameters of several sizes, shared, local and constant memory.
std::string query_ptx()
{
    const bool wide = sizeof(void*) == 8;
    const std::string ptr = wide ? "u64" : "u32";
    return ".version 7.1\n.target sm_75\n.address_size " + std::string(wide ? "64" : "32") +
           "\n\n.const .align 4 .u32 table[6];\n\n"
           ".visible .entry mixed(\n    .param ." + ptr + " out,\n    .param .u8 a,\n    .param .u64 b,\n"
           "    .param .u16 c,\n    .param .f32 d\n)\n{\n"
           "    .shared .align 4 .b8 buf[256];\n    .local .align 4 .b8 tmp[40];\n"
           "    .reg .b32 %r<4>;\n"
           "    mov.u32 %r1, 0;\n    st.shared.u32 [buf], %r1;\n    st.local.u32 [tmp], %r1;\n"
           "    ld.const.u32 %r2, [table];\n    ret;\n}\n\n"
           ".visible .entry nothing()\n{\n    ret;\n}\n";
}

class SimcudaFunctionQuery : public SimcudaTest {
protected:
    void SetUp() override
    {
        SimcudaTest::SetUp();
        const std::string text = query_ptx();
        ASSERT_EQ(cu.cuModuleLoadData(&module_, text.c_str()), CUDA_SUCCESS);
        ASSERT_EQ(cu.cuModuleGetFunction(&mixed_, module_, "mixed"), CUDA_SUCCESS);
        ASSERT_EQ(cu.cuModuleGetFunction(&nothing_, module_, "nothing"), CUDA_SUCCESS);
    }
    CUmodule module_ = nullptr;
    CUfunction mixed_ = nullptr;
    CUfunction nothing_ = nullptr;
};

TEST_F(SimcudaFunctionQuery, ParameterLayoutAsDeclared)
{
    const bool wide = sizeof(void*) == 8;
    struct Case {
        std::size_t offset, size;
    };
    const Case cases[] = {{0, wide ? 8u : 4u}, {wide ? 8u : 4u, 1}, {wide ? 16u : 8u, 8},
                          {wide ? 24u : 16u, 2}, {wide ? 28u : 20u, 4}};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        std::size_t offset = 99, size = 99;
        ASSERT_EQ(cu.cuFuncGetParamInfo(mixed_, i, &offset, &size), CUDA_SUCCESS);
        EXPECT_EQ(offset, cases[i].offset);
        EXPECT_EQ(size, cases[i].size);
    }
    std::size_t offset = 99, size = 99;
    EXPECT_EQ(cu.cuFuncGetParamInfo(mixed_, 1, &offset, nullptr), CUDA_SUCCESS) << "the size is optional";
    EXPECT_EQ(cu.cuFuncGetParamInfo(mixed_, 5, &offset, &size), CUDA_ERROR_INVALID_VALUE) << "past the last";
    EXPECT_EQ(cu.cuFuncGetParamInfo(nothing_, 0, &offset, &size), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cu.cuFuncGetParamInfo(mixed_, 0, nullptr, &size), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cu.cuFuncGetParamInfo(reinterpret_cast<CUfunction>(module_), 0, &offset, &size),
              CUDA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(size, 99u) << "nothing written by a failed call";
}

TEST_F(SimcudaFunctionQuery, AttributesTheDeviceCanAnswer)
{
    struct Case {
        CUfunction_attribute attribute;
        int mixed, nothing;
    };
    const Case cases[] = {
        {CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK, 1024, 1024},
        {CU_FUNC_ATTRIBUTE_SHARED_SIZE_BYTES, 256, 0},
        {CU_FUNC_ATTRIBUTE_CONST_SIZE_BYTES, 24, 24},
        {CU_FUNC_ATTRIBUTE_LOCAL_SIZE_BYTES, 40, 0},
        {CU_FUNC_ATTRIBUTE_PTX_VERSION, 71, 71},
        {CU_FUNC_ATTRIBUTE_BINARY_VERSION, 75, 75},
        {CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, 49152 - 256, 49152},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attribute);
        int value = -1;
        ASSERT_EQ(cu.cuFuncGetAttribute(&value, c.attribute, mixed_), CUDA_SUCCESS);
        EXPECT_EQ(value, c.mixed);
        ASSERT_EQ(cu.cuFuncGetAttribute(&value, c.attribute, nothing_), CUDA_SUCCESS);
        EXPECT_EQ(value, c.nothing);
    }
    int registers = 0;
    ASSERT_EQ(cu.cuFuncGetAttribute(&registers, CU_FUNC_ATTRIBUTE_NUM_REGS, mixed_), CUDA_SUCCESS);
    EXPECT_GE(registers, 3) << "at least the ones it declares and uses";

    int value = -1;
    EXPECT_EQ(cu.cuFuncGetAttribute(&value, 1000, mixed_), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cu.cuFuncGetAttribute(nullptr, CU_FUNC_ATTRIBUTE_NUM_REGS, mixed_), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cu.cuFuncGetAttribute(&value, CU_FUNC_ATTRIBUTE_NUM_REGS, nullptr), CUDA_ERROR_INVALID_HANDLE);
    ASSERT_EQ(cu.cuModuleUnload(module_), CUDA_SUCCESS);
    EXPECT_EQ(cu.cuFuncGetAttribute(&value, CU_FUNC_ATTRIBUTE_NUM_REGS, mixed_), CUDA_ERROR_INVALID_HANDLE)
        << "its module is gone";
    EXPECT_EQ(value, -1);
}

TEST_F(SimcudaFunctionQuery, TracedAndInjectable)
{
    start_trace();
    std::size_t offset = 0, size = 0;
    int value = 0;
    ASSERT_EQ(cu.cuFuncGetParamInfo(mixed_, 2, &offset, &size), CUDA_SUCCESS);
    ASSERT_EQ(simcuda_set_fail("cuFuncGetAttribute,cuDevicePrimaryCtxRelease,cuCtxPopCurrent:1"), 0);
    EXPECT_EQ(cu.cuFuncGetAttribute(&value, CU_FUNC_ATTRIBUTE_NUM_REGS, mixed_), CUDA_ERROR_INVALID_HANDLE);
    EXPECT_EQ(cu.cuDevicePrimaryCtxRelease_v2(0), CUDA_ERROR_INVALID_CONTEXT);
    EXPECT_EQ(cu.cuCtxPopCurrent_v2(nullptr), CUDA_ERROR_INVALID_CONTEXT);
    const std::string trace = trace_text();
    const std::string b = sizeof(void*) == 8 ? "16" : "8";
    EXPECT_NE(trace.find(", paramIndex=2, paramOffset=" + b + ", paramSize=8) = 0 CUDA_SUCCESS\n"), std::string::npos)
        << trace;
    EXPECT_NE(trace.find("cuFuncGetAttribute(pi=-, attrib=4, hfunc=0x"), std::string::npos) << trace;
    EXPECT_NE(trace.find("cuDevicePrimaryCtxRelease_v2(dev=0) = 201 CUDA_ERROR_INVALID_CONTEXT # injected"),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find("cuCtxPopCurrent_v2(pctx=-) = 201"), std::string::npos) << trace;
}

} // namespace
