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
    "?xll_cuMemcpyDtoH",
    // Modules from text in cells, and the typed launch.
    "?xll_cuModuleCompile",
    "?xll_cuModuleLoadData",
    "?xll_cuLaunchKernel",
    // The command last.
    "_xll_alert_filter@0",
};

// The wide interface's functions, registered after the catalogue by a host
// that has it: cuRun, then its two calculation-event commands.
const xll::Catalogue12 wide{
    "?xll_cuRun",
    "?xll_cuRunAsync",
    "?xll_cuRunCalculationEnded",
    "?xll_cuRunCalculationCanceled",
};

} // namespace
