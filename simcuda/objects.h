// The driver's objects. Each is named by a handle value that is never used
// twice in a process, so a stale handle can only miss the registry, never
// find an object that took its place.
#pragma once

#include "platform/cuda_driver.h"
#include "simcuda/address_space.h"
#include "simcuda/ptx/ptx.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace simcuda {

using Id = std::uintptr_t; // the handle value itself
using Clock = std::chrono::steady_clock;

struct Context {
    int device = 0;
    unsigned flags = 0;
    // A device's primary context: shared by whoever retains it, destroyed
    // when the last reference is released.
    bool primary = false;
    unsigned references = 0;
    // A launch that faulted or timed out leaves the context unusable, as on
    // the device: every later call of work in it returns this until it is
    // destroyed.
    CUresult sticky = CUDA_SUCCESS;
    // Being destroyed: it waits for its running launches, and takes no work.
    bool closing = false;
};

struct Stream {
    Id context = 0;
};

struct Event {
    Id context = 0;
    unsigned flags = 0;
    bool recorded = false;
    Clock::time_point time{};
};

// The bytes of a device in use, and how many it has.
struct DeviceBudget {
    std::uint64_t& used;
    std::uint64_t total;
};

// A module's window on device memory. Kernel blocks resolve through it on
// launch workers, outside the driver mutex (the address space guards its
// map); allocate and release run at module load and unload, under the
// mutex, which also guards the budget. Module variables count against the
// device's memory like allocations, and are refused before any host memory
// is taken.
class ModuleMemory final : public ptx::DeviceMemory {
public:
    ModuleMemory(AddressSpace& space, Id context, DeviceBudget budget)
        : space_(space), context_(context), budget_(budget)
    {
    }
    std::byte* resolve(std::uint64_t address, std::uint64_t size) override;
    Extent extent(std::uint64_t address, std::uint64_t size) override;
    std::uint64_t allocate(std::size_t size) override;
    void release(std::uint64_t address) override;

private:
    AddressSpace& space_;
    Id context_;
    DeviceBudget budget_;
};

struct Module {
    Id context = 0;
    std::string path;
    // Declared first so that it outlives the parsed module, which gives its
    // variables back through it.
    std::unique_ptr<ModuleMemory> memory;
    std::shared_ptr<ptx::Module> code;
    std::vector<ptx::Entry> entries;
    int ptx_version = 0; // of its `.version` directive, major * 10 + minor
    std::map<std::string, Id, std::less<>> functions; // entries looked up so far
    // Being unloaded: it waits for its running launches, and starts none.
    bool closing = false;
};

inline constexpr std::size_t max_param_bytes = 4096;

struct Function {
    Id module = 0;
    Id context = 0;
    std::size_t entry = 0; // index in the module's entries
    std::array<std::byte, max_param_bytes> params{};
    std::uint32_t param_size = 0;
    std::uint32_t block[3] = {1, 1, 1};
    std::uint32_t shared = 0;
};

// What a launch runs: the grid, the block and the dynamic shared memory.
struct LaunchShape {
    std::uint32_t grid[3] = {1, 1, 1};
    std::uint32_t block[3] = {1, 1, 1};
    std::uint32_t dynamic_shared = 0;
};

struct HostBuffer {
    Id context = 0;
    std::size_t size = 0;
    std::unique_ptr<std::byte[]> bytes;
};

} // namespace simcuda
