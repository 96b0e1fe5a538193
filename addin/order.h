// The order in which the module's static objects come into being. The
// registration list follows it, so it fixes the catalogue's order; the
// driver start-up comes first so that the driver is initialised before any
// worksheet function runs. Priorities hold across source files on every
// build (ELF and PE alike); within one priority, a file's objects keep their
// order of declaration.
#pragma once

#define XLL_ORDER(priority) __attribute__((init_priority(priority)))

#define XLL_ORDER_BANDWIDTH 1000   // driver start-up, then the two tests
#define XLL_ORDER_DEVICE 1100      // driver start-up, the topic, the device queries
#define XLL_ORDER_ATTRIBUTES 1200  // attribute constants, then cuDeviceGetAttribute
#define XLL_ORDER_CONTEXT 1300     // context flags, cuCtx, cuStream, cuStreamSynchronize
#define XLL_ORDER_EVENT 1400       // event flags, the event functions
#define XLL_ORDER_MODULE 1500      // modules and functions
#define XLL_ORDER_LAUNCH 1600      // cuSetFloat, cuSetUInt, cuLaunch
#define XLL_ORDER_MEMORY 1700      // device memory from cells
#define XLL_ORDER_KERNELS 1800     // modules from text in cells, then cuLaunchKernel
#define XLL_ORDER_ALERT 2000       // the alert mask, then ALERT.FILTER last
