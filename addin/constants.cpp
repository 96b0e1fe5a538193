// The driver's attribute codes and creation flags by name: each a function
// without arguments that returns a pointer to its own number. They never
// call the driver, so they work on a machine without a GPU.
#include "platform/cuda_driver.h"
#include "platform/export.h"
#include "xll/procedure.h"
#include "xll/oper.h"

// The value is made on the first call and lives until unload.
#define XLL_CONSTANT(NAME, HELP)                                                           \
    namespace {                                                                           \
    XLL_FUNCTION_AT0(XLOPER*(), xll_constant_##NAME, "_xll_" #NAME,                       \
                     Function("R", #NAME).Category("CUDA").FunctionHelp(HELP));           \
    }                                                                                     \
    XLL_PROCEDURE(XLOPER*, xll_constant_##NAME, ())                                       \
    {                                                                                     \
        static OPER value(static_cast<double>(NAME));                                     \
        return &value;                                                                    \
    }

// Device attribute codes, for cuDeviceGetAttribute.
XLL_CONSTANT(CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK, "Maximum number of threads per block. ")
XLL_CONSTANT(CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_X, "Maximum block dimension X. ")
XLL_CONSTANT(CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Y, "Maximum block dimension Y. ")
XLL_CONSTANT(CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Z, "Maximum block dimension Z. ")
XLL_CONSTANT(CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_X, "Maximum grid dimension X. ")
XLL_CONSTANT(CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Y, "Maximum grid dimension Y. ")
XLL_CONSTANT(CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Z, "Maximum grid dimension Z. ")
XLL_CONSTANT(CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK, "Maximum shared memory available per block in bytes. ")
XLL_CONSTANT(CU_DEVICE_ATTRIBUTE_SHARED_MEMORY_PER_BLOCK, "Deprecated. ")
XLL_CONSTANT(CU_DEVICE_ATTRIBUTE_TOTAL_CONSTANT_MEMORY, "Memory available on device for __constant__ variables in a CUDA C kernel in bytes. ")
XLL_CONSTANT(CU_DEVICE_ATTRIBUTE_WARP_SIZE, "Warp size in threads. ")
XLL_CONSTANT(CU_DEVICE_ATTRIBUTE_MAX_PITCH, "Maximum pitch in bytes allowed by memory copies. ")
XLL_CONSTANT(CU_DEVICE_ATTRIBUTE_MAX_REGISTERS_PER_BLOCK, "Maximum number of 32-bit registers available per block. ")
XLL_CONSTANT(CU_DEVICE_ATTRIBUTE_REGISTERS_PER_BLOCK, "Deprecated. ")
XLL_CONSTANT(CU_DEVICE_ATTRIBUTE_CLOCK_RATE, "Peak clock frequency in kilohertz. ")
XLL_CONSTANT(CU_DEVICE_ATTRIBUTE_TEXTURE_ALIGNMENT, "Alignment requirement for textures. ")
XLL_CONSTANT(CU_DEVICE_ATTRIBUTE_GPU_OVERLAP, "Device can possibly copy memory and execute a kernel concurrently. Deprecated. Use instead CU_DEVICE_ATTRIBUTE_ASYNC_ENGINE_COUNT.. ")
XLL_CONSTANT(CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT, "Number of multiprocessors on device. ")
XLL_CONSTANT(CU_DEVICE_ATTRIBUTE_KERNEL_EXEC_TIMEOUT, "Specifies whether there is a run time limit on kernels. ")
XLL_CONSTANT(CU_DEVICE_ATTRIBUTE_INTEGRATED, "Device is integrated with host memory. ")
XLL_CONSTANT(CU_DEVICE_ATTRIBUTE_CAN_MAP_HOST_MEMORY, "Device can map host memory into CUDA address space. ")
XLL_CONSTANT(CU_DEVICE_ATTRIBUTE_COMPUTE_MODE, "Compute mode (See ::CUcomputemode for details). ")
XLL_CONSTANT(CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE1D_WIDTH, "Maximum 1D texture width. ")
XLL_CONSTANT(CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_WIDTH, "Maximum 2D texture width. ")
XLL_CONSTANT(CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_HEIGHT, "Maximum 2D texture height. ")
XLL_CONSTANT(CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE3D_WIDTH, "Maximum 3D texture width. ")
XLL_CONSTANT(CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE3D_HEIGHT, "Maximum 3D texture height. ")
XLL_CONSTANT(CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE3D_DEPTH, "Maximum 3D texture depth. ")
XLL_CONSTANT(CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_ARRAY_WIDTH, "Deprecated. ")
XLL_CONSTANT(CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_ARRAY_HEIGHT, "Deprecated. ")
XLL_CONSTANT(CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_ARRAY_NUMSLICES, "Deprecated. ")
XLL_CONSTANT(CU_DEVICE_ATTRIBUTE_SURFACE_ALIGNMENT, "Alignment requirement for surfaces. ")
XLL_CONSTANT(CU_DEVICE_ATTRIBUTE_CONCURRENT_KERNELS, "Device can possibly execute multiple kernels concurrently. ")
XLL_CONSTANT(CU_DEVICE_ATTRIBUTE_ECC_ENABLED, "Device has ECC support enabled. ")
XLL_CONSTANT(CU_DEVICE_ATTRIBUTE_PCI_BUS_ID, "PCI bus ID of the device. ")
XLL_CONSTANT(CU_DEVICE_ATTRIBUTE_PCI_DEVICE_ID, "PCI device ID of the device. ")
XLL_CONSTANT(CU_DEVICE_ATTRIBUTE_TCC_DRIVER, "Device is using TCC driver model. ")

// Context creation flags, for cuCtx; they add up.
XLL_CONSTANT(CU_CTX_SCHED_AUTO, "Automatic scheduling.  ")
XLL_CONSTANT(CU_CTX_SCHED_SPIN, "Set spin as default scheduling.  ")
XLL_CONSTANT(CU_CTX_SCHED_YIELD, "Set yield as default scheduling.  ")
XLL_CONSTANT(CU_CTX_BLOCKING_SYNC, "Set blocking synchronization as default scheduling (deprecated). ")
XLL_CONSTANT(CU_CTX_MAP_HOST, "Support mapped pinned allocations. ")
XLL_CONSTANT(CU_CTX_LMEM_RESIZE_TO_MAX, "Keep local memory allocation after launch. ")

// Event creation flags, for cuEvent.
XLL_CONSTANT(CU_EVENT_DEFAULT, "Default event creation flag. ")
XLL_CONSTANT(CU_EVENT_BLOCKING_SYNC, "Specifies that event should use blocking synchronization.  ")
