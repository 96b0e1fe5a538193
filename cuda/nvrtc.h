// The run-time compiler (NVRTC), loaded at run time like the driver: one
// table of its calls, filled at first use from XLL_NVRTC, else
// libnvrtc.so.13 (Linux, found by the system's loader) or the newest
// nvrtc64_*.dll in the toolkit's folder (Windows: %CUDA_PATH%\bin or
// bin\x64, by its full path). The library is 64-bit only: 32-bit builds look
// only where XLL_NVRTC points, and otherwise fail as a machine without the
// toolkit does, saying why.
//
// Code compiles through cu::compile (cuda/compile.h); this is the seam.
#pragma once

#include "platform/nvrtc.h"

#include <filesystem>
#include <optional>

namespace cu::nvrtc {

struct table {
#define XLL_NVRTC_TABLE_ENTRY(result, name, params) name##_pfn name;
    XLL_NVRTC_ENTRY_POINTS(XLL_NVRTC_TABLE_ENTRY)
#undef XLL_NVRTC_TABLE_ENTRY
    // Whether the library itself was found; a call it lacks stays null.
    bool loaded;
};

// The table; the library is opened on the first call, once per process, and
// never closed.
const table& entries() noexcept;

// The library that was tried (loading it first, if not done yet).
const char* library_name() noexcept;

// Why the library could not be loaded, naming it and giving the system's
// reason; empty when it was loaded.
const char* load_failure() noexcept;

// The newest nvrtc64_<version>_<n>.dll in the toolkit's bin or bin/x64
// folder, by its version numbers; none when neither folder holds one.
std::optional<std::filesystem::path> find_in_toolkit(const std::filesystem::path& toolkit);

} // namespace cu::nvrtc
