// The catalogue's rows, transcribed from the function reference tables:
// what the host must see, in registration order (the topic is never
// registered; ALERT.FILTER comes last).
#pragma once

#include <vector>

// One parameter of a registered function. The registration test folds a row's parameters into
// three results: the type letters run together, the names joined with a comma and a space, and the
// help texts as a list. Order in the row is therefore parameter order. All three pointers must be
// non-null, since the test reads each as a C string.
struct Arg {
    // Type letters in the host's registration notation, appended to the row's return letters
    // without a separator. A # stays with its own entry, so cuCtx, with B returned and parameters
    // H and B#, is expected as BHB#.
    const char* type;
    // Shown name, joined with those of its neighbours: the two bandwidth functions are expected to
    // give "Bytes, Iterations". A comma inside a name would look like two parameters in the joined
    // text.
    const char* name;
    // Compared as a whole string, so blanks at the end count: the Bytes text ends in a space and
    // the Iterations text does not. The list compared has one entry per parameter, and a row
    // without parameters expects an empty list.
    const char* help;
};

// One expected registration. Rows are filled by position inside braces, and all members but the
// vector are plain character pointers, so two swapped values would still compile and show up only
// as a failing comparison; keep the member order and the table in step. The pointers refer to
// string literals, which live as long as the program.
struct Row {
    // Exported name, which also tells the two sorts of row apart: names starting with ?xll_ are
    // worksheet functions, for which a help topic is expected, and names starting with _xll_ are
    // constants, for which none is. The @0 at the end of a constant's name is the 32-bit stdcall
    // suffix for zero bytes of arguments, in line with its empty parameter list.
    const char* procedure;
    // Start of the expected type text, and the whole of it when there are no parameters: cuStream
    // is just B#, cuDeviceGetCount just J, and the constants are just R.
    const char* type; // return letters
    // Name typed in a cell and the one the tests call by. It need not match the exported name:
    // ?xll_cuFloat is registered as cuSetFloat and ?xll_cuUInt as cuSetUInt. Two other things hang
    // on it: the number in the expected help topic is a hash of this text, and its prefix picks
    // out the constants and the group each belongs to.
    const char* function;
    // In parameter order. cuLaunch shows the effect: B returned, then B, K, K, K and J, gives
    // BBKKKJ. For an empty list the joined names are empty too.
    std::vector<Arg> args;
    // When set, it must equal the registered text to the last blank, as in the CU_CTX_SCHED_AUTO
    // row, which ends in two of them. Null skips the comparison for that row; cuStreamSynchronize
    // is the one row that uses it, while its parameter's help is still compared.
    const char* help; // null: ours to choose
    // Tags such as codeInline are ordinary characters of the text here. The expected help topic
    // does not depend on this member but on the prefix of the exported name.
    const char* documentation;
};

// Gives the tests one table by reference. Being inline, it can be included in several source files
// and still share one static vector across the program. Callers index it directly: row i is
// compared with registration i, and the functions registered after these start at index
// rows.size().
inline const std::vector<Row>& catalogue_rows()
{
    // Built on the first call and kept to the end of the program. The order carries meaning twice.
    // It must be the registration order, since the comparison goes by index, and the constants'
    // expected values are counted from it: the first attribute is 1 and each later one adds one,
    // except the two that repeat the value before them, so WARP_SIZE, eleventh of the attributes,
    // is 10. Inserting, dropping or moving a CU_ row can shift the values expected after it in the
    // same group.
    static const std::vector<Row> rows = {
        {"?xll_d2h_bandwidth", "B", "TEST.D2H.BANDWIDTH", {{"J", "Bytes", "is the number bytes to transfer. "}, {"H", "Iterations", "is the number of times to perform the transfer."}}, "Return the bandwith in MB/s of device to host data copy.", ""},
        {"?xll_h2d_bandwidth", "B", "TEST.H2D.BANDWIDTH", {{"J", "Bytes", "is the number bytes to transfer. "}, {"H", "Iterations", "is the number of times to perform the transfer."}}, "Return the bandwith in MB/s of host to device data copy.", ""},
        {"?xll_cuDeviceGetCount", "J", "cuDeviceGetCount", {}, "Returns the number of compute-capable devices.", ""},
        {"?xll_cuDriverGetVersion", "J", "cuDriverGetVersion", {}, "Returns the CUDA driver version.", ""},
        {"?xll_cuDeviceGet", "B", "cuDeviceGet", {{"I", "Ordinal", "Device number to get handle for. "}}, "Returns the device handle. ", ""},
        {"?xll_cuDeviceComputeCapability", "B", "cuDeviceComputeCapability", {{"B", "Handle", "Handle to device returned by cuDeviceGet. "}}, "Returns the major.minor capability of the device. ", ""},
        {"?xll_cuDeviceGetName", "C", "cuDeviceGetName", {{"B", "Handle", "Handle to device returned by cuDeviceGet. "}}, "Returns an identifer string for the device. ", ""},
        {"?xll_cuDeviceTotalMem", "B", "cuDeviceTotalMem", {{"B", "Handle", "Handle to device returned by cuDeviceGet. "}}, "Returns the total amount of memory in bytes on the device. ", ""},
        {"_xll_CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK@0", "R", "CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK", {}, "Maximum number of threads per block. ", ""},
        {"_xll_CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_X@0", "R", "CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_X", {}, "Maximum block dimension X. ", ""},
        {"_xll_CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Y@0", "R", "CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Y", {}, "Maximum block dimension Y. ", ""},
        {"_xll_CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Z@0", "R", "CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Z", {}, "Maximum block dimension Z. ", ""},
        {"_xll_CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_X@0", "R", "CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_X", {}, "Maximum grid dimension X. ", ""},
        {"_xll_CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Y@0", "R", "CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Y", {}, "Maximum grid dimension Y. ", ""},
        {"_xll_CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Z@0", "R", "CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Z", {}, "Maximum grid dimension Z. ", ""},
        {"_xll_CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK@0", "R", "CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK", {}, "Maximum shared memory available per block in bytes. ", ""},
        {"_xll_CU_DEVICE_ATTRIBUTE_SHARED_MEMORY_PER_BLOCK@0", "R", "CU_DEVICE_ATTRIBUTE_SHARED_MEMORY_PER_BLOCK", {}, "Deprecated. ", ""},
        {"_xll_CU_DEVICE_ATTRIBUTE_TOTAL_CONSTANT_MEMORY@0", "R", "CU_DEVICE_ATTRIBUTE_TOTAL_CONSTANT_MEMORY", {}, "Memory available on device for __constant__ variables in a CUDA C kernel in bytes. ", ""},
        {"_xll_CU_DEVICE_ATTRIBUTE_WARP_SIZE@0", "R", "CU_DEVICE_ATTRIBUTE_WARP_SIZE", {}, "Warp size in threads. ", ""},
        {"_xll_CU_DEVICE_ATTRIBUTE_MAX_PITCH@0", "R", "CU_DEVICE_ATTRIBUTE_MAX_PITCH", {}, "Maximum pitch in bytes allowed by memory copies. ", ""},
        {"_xll_CU_DEVICE_ATTRIBUTE_MAX_REGISTERS_PER_BLOCK@0", "R", "CU_DEVICE_ATTRIBUTE_MAX_REGISTERS_PER_BLOCK", {}, "Maximum number of 32-bit registers available per block. ", ""},
        {"_xll_CU_DEVICE_ATTRIBUTE_REGISTERS_PER_BLOCK@0", "R", "CU_DEVICE_ATTRIBUTE_REGISTERS_PER_BLOCK", {}, "Deprecated. ", ""},
        {"_xll_CU_DEVICE_ATTRIBUTE_CLOCK_RATE@0", "R", "CU_DEVICE_ATTRIBUTE_CLOCK_RATE", {}, "Peak clock frequency in kilohertz. ", ""},
        {"_xll_CU_DEVICE_ATTRIBUTE_TEXTURE_ALIGNMENT@0", "R", "CU_DEVICE_ATTRIBUTE_TEXTURE_ALIGNMENT", {}, "Alignment requirement for textures. ", ""},
        {"_xll_CU_DEVICE_ATTRIBUTE_GPU_OVERLAP@0", "R", "CU_DEVICE_ATTRIBUTE_GPU_OVERLAP", {}, "Device can possibly copy memory and execute a kernel concurrently. Deprecated. Use instead CU_DEVICE_ATTRIBUTE_ASYNC_ENGINE_COUNT.. ", ""},
        {"_xll_CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT@0", "R", "CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT", {}, "Number of multiprocessors on device. ", ""},
        {"_xll_CU_DEVICE_ATTRIBUTE_KERNEL_EXEC_TIMEOUT@0", "R", "CU_DEVICE_ATTRIBUTE_KERNEL_EXEC_TIMEOUT", {}, "Specifies whether there is a run time limit on kernels. ", ""},
        {"_xll_CU_DEVICE_ATTRIBUTE_INTEGRATED@0", "R", "CU_DEVICE_ATTRIBUTE_INTEGRATED", {}, "Device is integrated with host memory. ", ""},
        {"_xll_CU_DEVICE_ATTRIBUTE_CAN_MAP_HOST_MEMORY@0", "R", "CU_DEVICE_ATTRIBUTE_CAN_MAP_HOST_MEMORY", {}, "Device can map host memory into CUDA address space. ", ""},
        {"_xll_CU_DEVICE_ATTRIBUTE_COMPUTE_MODE@0", "R", "CU_DEVICE_ATTRIBUTE_COMPUTE_MODE", {}, "Compute mode (See ::CUcomputemode for details). ", ""},
        {"_xll_CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE1D_WIDTH@0", "R", "CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE1D_WIDTH", {}, "Maximum 1D texture width. ", ""},
        {"_xll_CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_WIDTH@0", "R", "CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_WIDTH", {}, "Maximum 2D texture width. ", ""},
        {"_xll_CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_HEIGHT@0", "R", "CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_HEIGHT", {}, "Maximum 2D texture height. ", ""},
        {"_xll_CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE3D_WIDTH@0", "R", "CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE3D_WIDTH", {}, "Maximum 3D texture width. ", ""},
        {"_xll_CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE3D_HEIGHT@0", "R", "CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE3D_HEIGHT", {}, "Maximum 3D texture height. ", ""},
        {"_xll_CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE3D_DEPTH@0", "R", "CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE3D_DEPTH", {}, "Maximum 3D texture depth. ", ""},
        {"_xll_CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_ARRAY_WIDTH@0", "R", "CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_ARRAY_WIDTH", {}, "Deprecated. ", ""},
        {"_xll_CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_ARRAY_HEIGHT@0", "R", "CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_ARRAY_HEIGHT", {}, "Deprecated. ", ""},
        {"_xll_CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_ARRAY_NUMSLICES@0", "R", "CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_ARRAY_NUMSLICES", {}, "Deprecated. ", ""},
        {"_xll_CU_DEVICE_ATTRIBUTE_SURFACE_ALIGNMENT@0", "R", "CU_DEVICE_ATTRIBUTE_SURFACE_ALIGNMENT", {}, "Alignment requirement for surfaces. ", ""},
        {"_xll_CU_DEVICE_ATTRIBUTE_CONCURRENT_KERNELS@0", "R", "CU_DEVICE_ATTRIBUTE_CONCURRENT_KERNELS", {}, "Device can possibly execute multiple kernels concurrently. ", ""},
        {"_xll_CU_DEVICE_ATTRIBUTE_ECC_ENABLED@0", "R", "CU_DEVICE_ATTRIBUTE_ECC_ENABLED", {}, "Device has ECC support enabled. ", ""},
        {"_xll_CU_DEVICE_ATTRIBUTE_PCI_BUS_ID@0", "R", "CU_DEVICE_ATTRIBUTE_PCI_BUS_ID", {}, "PCI bus ID of the device. ", ""},
        {"_xll_CU_DEVICE_ATTRIBUTE_PCI_DEVICE_ID@0", "R", "CU_DEVICE_ATTRIBUTE_PCI_DEVICE_ID", {}, "PCI device ID of the device. ", ""},
        {"_xll_CU_DEVICE_ATTRIBUTE_TCC_DRIVER@0", "R", "CU_DEVICE_ATTRIBUTE_TCC_DRIVER", {}, "Device is using TCC driver model. ", ""},
        {"?xll_cuDeviceGetAttribute", "J", "cuDeviceGetAttribute", {{"I", "Attribute", "Device attribute to query from the CU_DEVICE_ATTRIBUTE_* enumeration."}, {"B", "Handle", "Handle to device returned by cuDeviceGet. "}}, "Returns information about the device. ", ""},
        {"_xll_CU_CTX_SCHED_AUTO@0", "R", "CU_CTX_SCHED_AUTO", {}, "Automatic scheduling.  ", ""},
        {"_xll_CU_CTX_SCHED_SPIN@0", "R", "CU_CTX_SCHED_SPIN", {}, "Set spin as default scheduling.  ", ""},
        {"_xll_CU_CTX_SCHED_YIELD@0", "R", "CU_CTX_SCHED_YIELD", {}, "Set yield as default scheduling.  ", ""},
        {"_xll_CU_CTX_BLOCKING_SYNC@0", "R", "CU_CTX_BLOCKING_SYNC", {}, "Set blocking synchronization as default scheduling (deprecated). ", ""},
        {"_xll_CU_CTX_MAP_HOST@0", "R", "CU_CTX_MAP_HOST", {}, "Support mapped pinned allocations. ", ""},
        {"_xll_CU_CTX_LMEM_RESIZE_TO_MAX@0", "R", "CU_CTX_LMEM_RESIZE_TO_MAX", {}, "Keep local memory allocation after launch. ", ""},
        {"?xll_cuCtx", "B", "cuCtx", {{"H", "Flags", "Create an event. using flags from the CU_CTX_SCHED_* enumeration. "}, {"B#", "Handle", "Handle to device returned by cuDeviceGet. "}}, "Creates a new CUDA context and associates it with the calling thread.", "The <codeInline>CU_CTX_SCHED_*</codeInline> flags are bit masks that can be added. They come before the handle in the argument list just like the call to <codeInline>cuCtxCreate</codeInline>."},
        {"?xll_cuStream", "B#", "cuStream", {}, "Creates a stream.", ""},
        {"?xll_cuStreamSynchronize", "B", "cuStreamSynchronize", {{"B", "Stream", "is a handle to a stream. "}}, nullptr, ""},
        {"_xll_CU_EVENT_DEFAULT@0", "R", "CU_EVENT_DEFAULT", {}, "Default event creation flag. ", ""},
        {"_xll_CU_EVENT_BLOCKING_SYNC@0", "R", "CU_EVENT_BLOCKING_SYNC", {}, "Specifies that event should use blocking synchronization.  ", ""},
        {"?xll_cuEvent", "B#", "cuEvent", {{"H", "Flags", "are flags from the CU_EVENT_* enumeration. "}}, "Creates an event with specified Flags.", "A CPU thread that uses <codeInline>cuEventSynchronize</codeInline> to wait on an event created with this flag will block until the event has actually been recorded."},
        {"?xll_cuEventElapsedTime", "B", "cuEventElapsedTime", {{"B", "Start", "is a handle to the starting event. "}, {"B", "End", "is a handle to the ending event. "}}, "Computes the elapsed time between two events in milliseconds .", ""},
        {"?xll_cuEventRecord", "B", "cuEventRecord", {{"B", "Event", "is a handle to an event. "}, {"B", "Stream", "is a handle to a stream. "}}, "Records an event. ", "Records an event. If stream is non-zero, the event is recorded after all preceding operations in the stream have been completed; otherwise, it is recorded after all preceding operations in the CUDA context have been completed. Since operation is asynchronous, <codeInline>cuEventQuery</codeInline> and/or <codeInline>cuEventSynchronize</codeInline> must be used to determine when the event has actually been recorded."},
        {"?xll_cuEventSynchronize", "B", "cuEventSynchronize", {{"B", "Event", "is a handle to an event. "}}, "Waits for an event to complete. ", "Waits until the event has actually been recorded. If <codeInline>cuEventRecord</codeInline> has been called on this event, the function returns <codeInline>CUDA_ERROR_INVALID_VALUE</codeInline>. Waiting for an event that was created with the <codeInline>CU_EVENT_BLOCKING_SYNC</codeInline> flag will cause the calling CPU thread to block until the event has actually been recorded."},
        {"?xll_cuModuleLoad", "B", "cuModuleLoad", {{"C#", "Name", "is the name of the file containg the module."}}, "Open file with the given Name and loads the corresponding module module into the current context.", "The CUDA driver API does not attempt to lazily allocate the resources needed by a module; if the memory for functions and data (constant and global) needed by the module cannot be allocated, <codeInline>cuModuleLoad</codeInline> fails. The file should be a cubin file as output by nvcc or a PTX file, either as output by nvcc or handwritten."},
        {"?xll_cuModuleGetFunction", "B", "cuModuleGetFunction", {{"B", "Module", "is a handle to a module."}, {"C", "Name", "is the name of the funtion in the module."}}, "Returns the handle of the function Name located in Module.", "Returns 0 if no such function exists in the module."},
        {"?xll_cuFloat", "B", "cuSetFloat", {{"B", "Num", "is a number to be converted to a device floating point value."}}, "Convert host double to device float", "Same as <codeInline>cudaSetDoubleForDevice</codeInline>."},
        {"?xll_cuUInt", "B", "cuSetUInt", {{"B", "Num", "is a number int to be converted to a device unsigned int value."}}, "Convert host unsigned int to device unsigned int", "Used as an argument <codeInline>to cuLaunch</codeInline>."},
        {"?xll_cuLaunch", "B", "cuLaunch", {{"B", "Function", "is a handle the a function returned by cuModuleGetFunction."}, {"K", "Args", "is the array of arguments the function takes."}, {"K", "Grid", "is the grid dimensions to launch."}, {"K", "Block", "is the block shape to use."}, {"J", "Shared", "is the number of bytes of dynamic shared memory that will be available to each thread block."}}, "Invoke a kernel on the device.", ""},
    };
    // The reference stays valid after the call and saves copying the nested vectors.
    return rows;
}
