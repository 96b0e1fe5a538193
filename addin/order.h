// The driver start-ups are the module's first static objects, the bandwidth
// unit's before the worksheet unit's, so that the driver is initialised
// before any worksheet function runs. Priorities hold across source files on
// every build (ELF and PE alike). The catalogue's order is not made here: it
// is the one list in addin/catalogue.cpp.
#pragma once

#define XLL_ORDER(priority) __attribute__((init_priority(priority)))

#define XLL_ORDER_BANDWIDTH 1000 // the bandwidth unit's driver start-up
#define XLL_ORDER_DEVICE 1100    // the worksheet unit's driver start-up
