// The catalogue's order, in one list: registration walks it, so the host
// sees the functions in this order whatever the order in which their
// descriptions are constructed. A description left out here, or an entry
// that names no description, fails the add-in's opening with an alert that
// names it. An entry ending in '*' takes a family in its own file's order
// (the constants' tables).
#include "xll/addin.h"

namespace {

const xll::Catalogue catalogue{
    // Copy bandwidth tests.
    "?xll_d2h_bandwidth",
    "?xll_h2d_bandwidth",
    // The category's topic, then the device queries.
    "CUDA",
    "?xll_cuDeviceGetCount",
    "?xll_cuDriverGetVersion",
    "?xll_cuDeviceGet",
    "?xll_cuDeviceComputeCapability",
    "?xll_cuDeviceGetName",
    "?xll_cuDeviceTotalMem",
    // The attribute codes before the function they name the argument of.
    "_xll_CU_DEVICE_ATTRIBUTE_*",
    "?xll_cuDeviceGetAttribute",
    // Contexts and streams, after their creation flags.
    "_xll_CU_CTX_*",
    "?xll_cuCtx",
    "?xll_cuStream",
    "?xll_cuStreamSynchronize",
    // Events, after their creation flags.
    "_xll_CU_EVENT_*",
    "?xll_cuEvent",
    "?xll_cuEventElapsedTime",
    "?xll_cuEventRecord",
    "?xll_cuEventSynchronize",
    // Modules and kernel functions.
    "?xll_cuModuleLoad",
    "?xll_cuModuleGetFunction",
    // Kernel arguments and the launch.
    "?xll_cuFloat",
    "?xll_cuUInt",
    "?xll_cuLaunch",
    // Device memory from cells.
    "?xll_cuMem",
    "?xll_cuMemPtr",
    "?xll_cuMemcpyHtoD",
    // The command last.
    "_xll_alert_filter@0",
    // After the catalogue: the calculation events' commands.
    "?xll_calculation_ended",
    "?xll_calculation_canceled",
};

// The wide interface's functions, registered after the narrow list by a
// host that has it: those that take text (a cell's whole text, not its
// first 255 characters), then cuRun.
const xll::Catalogue12 wide_catalogue{
    "?xll_cuMemcpyDtoH",
    // Modules from text in cells, and the typed launch.
    "?xll_cuModuleCompile",
    "?xll_cuModuleLoadData",
    "?xll_cuLaunchKernel",
    // One formula, one kernel.
    "?xll_cuRun",
    "?xll_cuRunAsync",
};

} // namespace
