// The software GPU's kernel engine: PTX text parsed and decoded once at module
// load, then run for a launch. This header is the contract between the driver
// part of simcuda (modules, memory, launches) and the interpreter behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace simcuda::ptx {

// One declared kernel parameter, as laid out in the legacy parameter block.
struct Param {
    std::string name;
    std::uint32_t offset = 0; // byte offset in the block
    std::uint32_t size = 0;   // bytes
    std::uint32_t align = 1;
};

// A `.visible .entry` of a module.
struct Entry {
    std::string name;
    std::vector<Param> params;
    std::uint32_t param_bytes = 0;   // size the block must have: end of the last parameter
    std::uint32_t static_shared = 0; // bytes of `.shared` declarations it uses
};

// Device memory as a kernel sees it: a device address range resolves to host
// memory only when it lies inside one live allocation. During a launch,
// resolve and extent are called from several worker threads at once, while
// other host threads may allocate and free: an implementation guards its own
// state, and keeps host memory it gave a launch valid until that launch ends
// (the launch keeps extents it looked up).
class DeviceMemory {
public:
    virtual ~DeviceMemory() = default;
    // Host address of [address, address + size), or null when that range is
    // not inside one allocation.
    virtual std::byte* resolve(std::uint64_t address, std::uint64_t size) = 0;
    // The whole allocation that holds [address, address + size): its host
    // memory (null when there is none) and device range, so that a launch looks
    // it up once for the many accesses that fall in it. The default knows only
    // the range itself.
    struct Extent {
        std::byte* host = nullptr;
        std::uint64_t address = 0;
        std::uint64_t size = 0;
    };
    virtual Extent extent(std::uint64_t address, std::uint64_t size) { return {resolve(address, size), address, size}; }
    // Device memory for a module's `.global`/`.const` variables; 0 on failure.
    virtual std::uint64_t allocate(std::size_t size) = 0;
    virtual void release(std::uint64_t address) = 0;
};

class Module; // parsed, decoded, immutable: launches may run concurrently

struct LoadResult {
    std::shared_ptr<Module> module; // null on failure
    int code = 0;                   // a CUresult: 0, or CUDA_ERROR_INVALID_PTX and the like
    std::string message;            // on failure: what and on which line
};

// Parses PTX text. Module variables get device memory from `memory`, which
// must outlive the module (the module gives it back when destroyed).
LoadResult load(std::string_view text, DeviceMemory& memory);

// True when the text looks like PTX at all (a `.version` directive before any
// other code), so that the driver can tell "not a module" from "bad PTX".
bool looks_like_ptx(std::string_view text);

const std::vector<Entry>& entries(const Module& module);

// The device address and declared size of a module-scope `.global` or
// `.const` variable; false when the module has none of that name.
bool find_variable(const Module& module, std::string_view name, std::uint64_t& address, std::uint64_t& size);
int address_size(const Module& module); // 32 or 64
// The device generation its `.target` names: 75 for sm_75 (also sm_90a and
// the like); 0 when it names none.
int target_arch(const Module& module);

// What the device's compiler would report of an entry (cuFuncGetAttribute).
struct Resources {
    std::uint32_t local_bytes = 0; // per thread
    std::uint32_t registers = 0;   // register slots per thread
    std::uint64_t const_bytes = 0; // the module's `.const` variables
};
Resources resources(const Module& module, std::size_t entry);

struct Launch {
    std::uint32_t grid[3] = {1, 1, 1};
    std::uint32_t block[3] = {1, 1, 1};
    std::uint32_t dynamic_shared = 0;
    const std::byte* params = nullptr; // the legacy parameter block
    std::size_t param_size = 0;        // the size declared with cuParamSetSize
    unsigned workers = 0;              // threads to run blocks on, up to max_workers; 0: the machine's cores
    std::uint64_t max_steps = 0;       // instructions per thread before CUDA_ERROR_LAUNCH_TIMEOUT; 0: default_max_steps
    std::uint32_t time_limit_ms = 0;   // wall-clock time before CUDA_ERROR_LAUNCH_TIMEOUT; 0: no limit
    // Which of the interpreter's paths run the kernel: every fast path, or
    // (reference) the plain per-lane meaning of each instruction alone, what
    // the fast paths are checked against. By default SIMCUDA_FAST decides:
    // 0 is the reference path, anything else (or unset) the fast paths.
    enum class Paths : std::uint8_t { environment, fast, reference } paths = Paths::environment;
};

inline constexpr std::uint64_t default_max_steps = 100'000'000;
inline constexpr unsigned max_workers = 256;

// Generic addresses of the parameter block, shared and local memory (`cvta`;
// function addresses lie between the first two): a DeviceMemory must never
// hand out device addresses in [param_window, window_end).
inline constexpr std::uint64_t param_window = 0xFC000000u;
inline constexpr std::uint64_t shared_window = 0xFE000000u;
inline constexpr std::uint64_t local_window = 0xFF000000u;
inline constexpr std::uint64_t window_end = 0x100000000u;

struct LaunchResult {
    int code = 0;        // a CUresult: CUDA_SUCCESS, CUDA_ERROR_INVALID_VALUE (parameter block size),
                         // CUDA_ERROR_ILLEGAL_ADDRESS, CUDA_ERROR_LAUNCH_FAILED ...
    std::string message; // on failure: names kernel, thread, block, address or sizes
    std::string output;  // what the kernel's printf calls wrote, block by block: for the host's standard output
};

// Runs `entry` of `module` over the grid; returns when every block is done.
LaunchResult run(const Module& module, const Entry& entry, const Launch& launch,
                 DeviceMemory& memory);

} // namespace simcuda::ptx
