// What the driver is configured with: from the environment at the first
// call, or from the C API.
#pragma once

#include "simcuda/failures.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace simcuda {

inline constexpr std::uint64_t default_total_mem = 3ull << 30;
inline constexpr std::uint64_t default_host_mem = 1ull << 30;
inline constexpr std::uint64_t default_max_module_bytes = 32ull << 20;
inline constexpr std::uint32_t default_launch_timeout_ms = 10'000;
inline constexpr unsigned max_threads = 256; // the interpreter's pool has no more
// The device generations the interpreter runs: 7.5 (the default) and 8.0.
inline constexpr unsigned default_compute_capability = 75;
bool known_compute_capability(unsigned value);

struct Settings {
    int devices = 1;
    std::uint64_t total_mem = default_total_mem;
    unsigned threads = 0; // kernel block workers, up to max_threads; 0: one per core
    std::uint64_t host_mem = default_host_mem;                 // page-locked bytes, all contexts together
    std::uint64_t max_module_bytes = default_max_module_bytes; // largest module file or image
    std::uint32_t launch_timeout_ms = default_launch_timeout_ms; // 0: no limit
    // Instructions a thread may run before its launch times out; 0: the
    // interpreter's default. When set it replaces the wall clock, so that
    // what a launch does never depends on the machine's load.
    std::uint64_t launch_steps = 0;
    // The devices' compute capability, as major * 10 + minor: what they
    // report and the newest PTX target they load.
    unsigned compute_capability = default_compute_capability;
    std::vector<FailRule> failures;
    std::string trace; // empty: no trace
};

// Reads SIMCUDA_DEVICES, SIMCUDA_TOTAL_MEM, SIMCUDA_THREADS, SIMCUDA_HOST_MEM,
// SIMCUDA_MAX_MODULE_BYTES, SIMCUDA_LAUNCH_TIMEOUT_MS, SIMCUDA_LAUNCH_STEPS,
// SIMCUDA_COMPUTE_CAPABILITY,
// SIMCUDA_FAIL and
// SIMCUDA_TRACE. A malformed value is reported on stderr and ignored, so a
// typo never turns into a driver that does not start.
Settings settings_from_environment();

// The workers a launch runs its blocks on: the setting, or one per core.
// The one place SIMCUDA_THREADS is turned into a number of threads.
unsigned launch_workers(const Settings& settings);

} // namespace simcuda
