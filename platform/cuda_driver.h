// The GPU driver API entry points the add-in uses, written from the driver's
// published signatures. The add-in loads them at run time (cuda/driver); the
// software GPU (simcuda) exports them under these names.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32) && !defined(_WIN64)
#define CUDAAPI __stdcall
#else
#define CUDAAPI
#endif

extern "C" {

typedef int CUresult;
typedef int CUdevice;
typedef int CUdevice_attribute;
typedef int CUfunction_attribute;
typedef struct CUctx_st* CUcontext;
typedef struct CUstream_st* CUstream;
typedef struct CUevent_st* CUevent;
typedef struct CUmod_st* CUmodule;
typedef struct CUfunc_st* CUfunction;
typedef std::uintptr_t CUdeviceptr; // pointer-sized, as the _v2 entry points take it

} // extern "C"

// Result codes the driver documents.
enum : CUresult {
    CUDA_SUCCESS = 0,
    CUDA_ERROR_INVALID_VALUE = 1,
    CUDA_ERROR_OUT_OF_MEMORY = 2,
    CUDA_ERROR_NOT_INITIALIZED = 3,
    CUDA_ERROR_DEINITIALIZED = 4,
    CUDA_ERROR_PROFILER_DISABLED = 5,
    CUDA_ERROR_PROFILER_NOT_INITIALIZED = 6,
    CUDA_ERROR_PROFILER_ALREADY_STARTED = 7,
    CUDA_ERROR_PROFILER_ALREADY_STOPPED = 8,
    CUDA_ERROR_STUB_LIBRARY = 34,
    CUDA_ERROR_DEVICE_UNAVAILABLE = 46,
    CUDA_ERROR_NO_DEVICE = 100,
    CUDA_ERROR_INVALID_DEVICE = 101,
    CUDA_ERROR_DEVICE_NOT_LICENSED = 102,
    CUDA_ERROR_INVALID_IMAGE = 200,
    CUDA_ERROR_INVALID_CONTEXT = 201,
    CUDA_ERROR_CONTEXT_ALREADY_CURRENT = 202,
    CUDA_ERROR_MAP_FAILED = 205,
    CUDA_ERROR_UNMAP_FAILED = 206,
    CUDA_ERROR_ARRAY_IS_MAPPED = 207,
    CUDA_ERROR_ALREADY_MAPPED = 208,
    CUDA_ERROR_NO_BINARY_FOR_GPU = 209,
    CUDA_ERROR_ALREADY_ACQUIRED = 210,
    CUDA_ERROR_NOT_MAPPED = 211,
    CUDA_ERROR_NOT_MAPPED_AS_ARRAY = 212,
    CUDA_ERROR_NOT_MAPPED_AS_POINTER = 213,
    CUDA_ERROR_ECC_UNCORRECTABLE = 214,
    CUDA_ERROR_UNSUPPORTED_LIMIT = 215,
    CUDA_ERROR_CONTEXT_ALREADY_IN_USE = 216,
    CUDA_ERROR_PEER_ACCESS_UNSUPPORTED = 217,
    CUDA_ERROR_INVALID_PTX = 218,
    CUDA_ERROR_INVALID_GRAPHICS_CONTEXT = 219,
    CUDA_ERROR_NVLINK_UNCORRECTABLE = 220,
    CUDA_ERROR_JIT_COMPILER_NOT_FOUND = 221,
    CUDA_ERROR_UNSUPPORTED_PTX_VERSION = 222,
    CUDA_ERROR_INVALID_SOURCE = 300,
    CUDA_ERROR_FILE_NOT_FOUND = 301,
    CUDA_ERROR_SHARED_OBJECT_SYMBOL_NOT_FOUND = 302,
    CUDA_ERROR_SHARED_OBJECT_INIT_FAILED = 303,
    CUDA_ERROR_OPERATING_SYSTEM = 304,
    CUDA_ERROR_INVALID_HANDLE = 400,
    CUDA_ERROR_ILLEGAL_STATE = 401,
    CUDA_ERROR_NOT_FOUND = 500,
    CUDA_ERROR_NOT_READY = 600,
    CUDA_ERROR_ILLEGAL_ADDRESS = 700,
    CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES = 701,
    CUDA_ERROR_LAUNCH_TIMEOUT = 702,
    CUDA_ERROR_LAUNCH_INCOMPATIBLE_TEXTURING = 703,
    CUDA_ERROR_PEER_ACCESS_ALREADY_ENABLED = 704,
    CUDA_ERROR_PEER_ACCESS_NOT_ENABLED = 705,
    CUDA_ERROR_PRIMARY_CONTEXT_ACTIVE = 708,
    CUDA_ERROR_CONTEXT_IS_DESTROYED = 709,
    CUDA_ERROR_ASSERT = 710,
    CUDA_ERROR_TOO_MANY_PEERS = 711,
    CUDA_ERROR_HOST_MEMORY_ALREADY_REGISTERED = 712,
    CUDA_ERROR_HOST_MEMORY_NOT_REGISTERED = 713,
    CUDA_ERROR_HARDWARE_STACK_ERROR = 714,
    CUDA_ERROR_ILLEGAL_INSTRUCTION = 715,
    CUDA_ERROR_MISALIGNED_ADDRESS = 716,
    CUDA_ERROR_INVALID_ADDRESS_SPACE = 717,
    CUDA_ERROR_INVALID_PC = 718,
    CUDA_ERROR_LAUNCH_FAILED = 719,
    CUDA_ERROR_COOPERATIVE_LAUNCH_TOO_LARGE = 720,
    CUDA_ERROR_NOT_PERMITTED = 800,
    CUDA_ERROR_NOT_SUPPORTED = 801,
    CUDA_ERROR_UNKNOWN = 999,
};

// Device attribute codes (CUdevice_attribute), the ones the catalogue names.
enum : CUdevice_attribute {
    CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK = 1,
    CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_X = 2,
    CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Y = 3,
    CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Z = 4,
    CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_X = 5,
    CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Y = 6,
    CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Z = 7,
    CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK = 8,
    CU_DEVICE_ATTRIBUTE_SHARED_MEMORY_PER_BLOCK = 8,
    CU_DEVICE_ATTRIBUTE_TOTAL_CONSTANT_MEMORY = 9,
    CU_DEVICE_ATTRIBUTE_WARP_SIZE = 10,
    CU_DEVICE_ATTRIBUTE_MAX_PITCH = 11,
    CU_DEVICE_ATTRIBUTE_MAX_REGISTERS_PER_BLOCK = 12,
    CU_DEVICE_ATTRIBUTE_REGISTERS_PER_BLOCK = 12,
    CU_DEVICE_ATTRIBUTE_CLOCK_RATE = 13,
    CU_DEVICE_ATTRIBUTE_TEXTURE_ALIGNMENT = 14,
    CU_DEVICE_ATTRIBUTE_GPU_OVERLAP = 15,
    CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT = 16,
    CU_DEVICE_ATTRIBUTE_KERNEL_EXEC_TIMEOUT = 17,
    CU_DEVICE_ATTRIBUTE_INTEGRATED = 18,
    CU_DEVICE_ATTRIBUTE_CAN_MAP_HOST_MEMORY = 19,
    CU_DEVICE_ATTRIBUTE_COMPUTE_MODE = 20,
    CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE1D_WIDTH = 21,
    CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_WIDTH = 22,
    CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_HEIGHT = 23,
    CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE3D_WIDTH = 24,
    CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE3D_HEIGHT = 25,
    CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE3D_DEPTH = 26,
    CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_ARRAY_WIDTH = 27,
    CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_ARRAY_HEIGHT = 28,
    CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_ARRAY_NUMSLICES = 29,
    CU_DEVICE_ATTRIBUTE_SURFACE_ALIGNMENT = 30,
    CU_DEVICE_ATTRIBUTE_CONCURRENT_KERNELS = 31,
    CU_DEVICE_ATTRIBUTE_ECC_ENABLED = 32,
    CU_DEVICE_ATTRIBUTE_PCI_BUS_ID = 33,
    CU_DEVICE_ATTRIBUTE_PCI_DEVICE_ID = 34,
    CU_DEVICE_ATTRIBUTE_TCC_DRIVER = 35,
};

// Kernel function attribute codes (CUfunction_attribute).
enum : CUfunction_attribute {
    CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK = 0,
    CU_FUNC_ATTRIBUTE_SHARED_SIZE_BYTES = 1,
    CU_FUNC_ATTRIBUTE_CONST_SIZE_BYTES = 2,
    CU_FUNC_ATTRIBUTE_LOCAL_SIZE_BYTES = 3,
    CU_FUNC_ATTRIBUTE_NUM_REGS = 4,
    CU_FUNC_ATTRIBUTE_PTX_VERSION = 5,
    CU_FUNC_ATTRIBUTE_BINARY_VERSION = 6,
    CU_FUNC_ATTRIBUTE_CACHE_MODE_CA = 7,
    CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES = 8,
};

// Context and event creation flags.
enum : unsigned {
    CU_CTX_SCHED_AUTO = 0,
    CU_CTX_SCHED_SPIN = 1,
    CU_CTX_SCHED_YIELD = 2,
    CU_CTX_BLOCKING_SYNC = 4,
    CU_CTX_MAP_HOST = 8,
    CU_CTX_LMEM_RESIZE_TO_MAX = 16,
    CU_EVENT_DEFAULT = 0,
    CU_EVENT_BLOCKING_SYNC = 1,
};

// Options of cuModuleLoadDataEx: the JIT compiler's logs.
typedef int CUjit_option;
enum : CUjit_option {
    CU_JIT_INFO_LOG_BUFFER = 3,
    CU_JIT_INFO_LOG_BUFFER_SIZE_BYTES = 4, // in: the buffer's bytes; out: the bytes written
    CU_JIT_ERROR_LOG_BUFFER = 5,
    CU_JIT_ERROR_LOG_BUFFER_SIZE_BYTES = 6,
};

// Keys of cuLaunchKernel's `extra` list, which are pointer values by the
// driver's definition.
#define CU_LAUNCH_PARAM_END (reinterpret_cast<void*>(0x00))
#define CU_LAUNCH_PARAM_BUFFER_POINTER (reinterpret_cast<void*>(0x01))
#define CU_LAUNCH_PARAM_BUFFER_SIZE (reinterpret_cast<void*>(0x02))

// The entry points, as X(name, return-less parameter list). One list keeps
// the declarations, the loader's table and the software GPU's exports in step.
#define XLL_CUDA_ENTRY_POINTS(X)                                                        \
    X(cuInit, (unsigned int Flags))                                                     \
    X(cuDeviceGetCount, (int* count))                                                   \
    X(cuDriverGetVersion, (int* driverVersion))                                         \
    X(cuDeviceGet, (CUdevice * device, int ordinal))                                    \
    X(cuDeviceGetName, (char* name, int len, CUdevice dev))                             \
    X(cuDeviceComputeCapability, (int* major, int* minor, CUdevice dev))                \
    X(cuDeviceTotalMem_v2, (std::size_t * bytes, CUdevice dev))                         \
    X(cuDeviceGetAttribute, (int* pi, CUdevice_attribute attrib, CUdevice dev))         \
    X(cuCtxCreate_v2, (CUcontext * pctx, unsigned int flags, CUdevice dev))             \
    X(cuCtxDestroy, (CUcontext ctx))                                                    \
    X(cuCtxGetCurrent, (CUcontext * pctx))                                              \
    X(cuStreamCreate, (CUstream * phStream, unsigned int Flags))                        \
    X(cuStreamDestroy, (CUstream hStream))                                              \
    X(cuStreamSynchronize, (CUstream hStream))                                          \
    X(cuStreamQuery, (CUstream hStream))                                                \
    X(cuEventCreate, (CUevent * phEvent, unsigned int Flags))                           \
    X(cuEventDestroy, (CUevent hEvent))                                                 \
    X(cuEventRecord, (CUevent hEvent, CUstream hStream))                                \
    X(cuEventSynchronize, (CUevent hEvent))                                             \
    X(cuEventElapsedTime, (float* pMilliseconds, CUevent hStart, CUevent hEnd))         \
    X(cuModuleLoad, (CUmodule * module, const char* fname))                             \
    X(cuModuleUnload, (CUmodule hmod))                                                  \
    X(cuModuleGetFunction, (CUfunction * hfunc, CUmodule hmod, const char* name))       \
    X(cuMemHostAlloc, (void** pp, std::size_t bytesize, unsigned int Flags))            \
    X(cuMemFreeHost, (void* p))                                                         \
    X(cuMemAlloc_v2, (CUdeviceptr * dptr, std::size_t bytesize))                        \
    X(cuMemFree_v2, (CUdeviceptr dptr))                                                 \
    X(cuMemcpyHtoD_v2, (CUdeviceptr dstDevice, const void* srcHost, std::size_t ByteCount)) \
    X(cuMemcpyDtoH_v2, (void* dstHost, CUdeviceptr srcDevice, std::size_t ByteCount))   \
    X(cuParamSeti, (CUfunction hfunc, int offset, unsigned int value))                  \
    X(cuParamSetf, (CUfunction hfunc, int offset, float value))                         \
    X(cuParamSetv, (CUfunction hfunc, int offset, void* ptr, unsigned int numbytes))    \
    X(cuParamSetSize, (CUfunction hfunc, unsigned int numbytes))                        \
    X(cuFuncSetBlockShape, (CUfunction hfunc, int x, int y, int z))                     \
    X(cuFuncSetSharedSize, (CUfunction hfunc, unsigned int bytes))                      \
    X(cuLaunch, (CUfunction f))                                                         \
    X(cuLaunchGrid, (CUfunction f, int grid_width, int grid_height))                    \
    X(cuLaunchGridAsync, (CUfunction f, int grid_width, int grid_height, CUstream hStream)) \
    X(cuGetErrorName, (CUresult error, const char** pStr))                              \
    X(cuGetErrorString, (CUresult error, const char** pStr))                            \
    X(cuModuleLoadData, (CUmodule * module, const void* image))                         \
    X(cuModuleGetGlobal_v2, (CUdeviceptr * dptr, std::size_t * bytes, CUmodule hmod, const char* name)) \
    X(cuLaunchKernel, (CUfunction f, unsigned int gridDimX, unsigned int gridDimY,      \
                       unsigned int gridDimZ, unsigned int blockDimX, unsigned int blockDimY, \
                       unsigned int blockDimZ, unsigned int sharedMemBytes, CUstream hStream, \
                       void** kernelParams, void** extra))                                        \
    X(cuModuleLoadDataEx, (CUmodule * module, const void* image, unsigned int numOptions, \
                           CUjit_option* options, void** optionValues))                   \
    X(cuFuncGetParamInfo, (CUfunction func, std::size_t paramIndex, std::size_t * paramOffset, \
                           std::size_t * paramSize))                                       \
    X(cuFuncGetAttribute, (int* pi, CUfunction_attribute attrib, CUfunction hfunc))     \
    X(cuDevicePrimaryCtxRetain, (CUcontext * pctx, CUdevice dev))                       \
    X(cuDevicePrimaryCtxRelease_v2, (CUdevice dev))                                     \
    X(cuCtxPushCurrent_v2, (CUcontext ctx))                                             \
    X(cuCtxPopCurrent_v2, (CUcontext * pctx))                                           \
    X(cuEventQuery, (CUevent hEvent))

// Pointer types of the entry points: cuInit_pfn and so on.
#define XLL_CUDA_PFN(name, params) typedef CUresult(CUDAAPI* name##_pfn) params;
extern "C" {
XLL_CUDA_ENTRY_POINTS(XLL_CUDA_PFN)
}
#undef XLL_CUDA_PFN
