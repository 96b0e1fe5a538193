// The run-time compiler's calls the add-in uses, written from the published
// signatures. The add-in loads them at run time (cuda/nvrtc). The library is
// 64-bit only and uses the platform's default calling convention.
#pragma once

#include <cstddef>

extern "C" {

typedef struct _nvrtcProgram* nvrtcProgram;

// Result codes, as the compiler documents them.
enum nvrtcResult : int {
    NVRTC_SUCCESS = 0,
    NVRTC_ERROR_OUT_OF_MEMORY = 1,
    NVRTC_ERROR_PROGRAM_CREATION_FAILURE = 2,
    NVRTC_ERROR_INVALID_INPUT = 3,
    NVRTC_ERROR_INVALID_PROGRAM = 4,
    NVRTC_ERROR_INVALID_OPTION = 5,
    NVRTC_ERROR_COMPILATION = 6,
    NVRTC_ERROR_BUILTIN_OPERATION_FAILURE = 7,
    NVRTC_ERROR_NO_NAME_EXPRESSIONS_AFTER_COMPILATION = 8,
    NVRTC_ERROR_NO_LOWERED_NAMES_BEFORE_COMPILATION = 9,
    NVRTC_ERROR_NAME_EXPRESSION_NOT_VALID = 10,
    NVRTC_ERROR_INTERNAL_ERROR = 11,
};

} // extern "C"

// The calls, as X(result type, name, parameter list). One list keeps the
// pointer types and the loader's table in step.
#define XLL_NVRTC_ENTRY_POINTS(X)                                                          \
    X(const char*, nvrtcGetErrorString, (nvrtcResult result))                              \
    X(nvrtcResult, nvrtcVersion, (int* major, int* minor))                                 \
    X(nvrtcResult, nvrtcGetNumSupportedArchs, (int* numArchs))                             \
    X(nvrtcResult, nvrtcGetSupportedArchs, (int* supportedArchs))                          \
    X(nvrtcResult, nvrtcCreateProgram,                                                     \
      (nvrtcProgram * prog, const char* src, const char* name, int numHeaders,             \
       const char* const* headers, const char* const* includeNames))                       \
    X(nvrtcResult, nvrtcDestroyProgram, (nvrtcProgram * prog))                             \
    X(nvrtcResult, nvrtcCompileProgram,                                                    \
      (nvrtcProgram prog, int numOptions, const char* const* options))                     \
    X(nvrtcResult, nvrtcGetPTXSize, (nvrtcProgram prog, std::size_t * ptxSizeRet))         \
    X(nvrtcResult, nvrtcGetPTX, (nvrtcProgram prog, char* ptx))                            \
    X(nvrtcResult, nvrtcGetProgramLogSize, (nvrtcProgram prog, std::size_t * logSizeRet))  \
    X(nvrtcResult, nvrtcGetProgramLog, (nvrtcProgram prog, char* log))

// Pointer types of the calls: nvrtcVersion_pfn and so on.
#define XLL_NVRTC_PFN(result, name, params) typedef result (*name##_pfn) params;
extern "C" {
XLL_NVRTC_ENTRY_POINTS(XLL_NVRTC_PFN)
}
#undef XLL_NVRTC_PFN
