// The driver's core: its one instance, settings, failure injection, trace,
// initialisation and the devices.
#include "simcuda/driver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace simcuda {
namespace {

struct AttributeValue {
    CUdevice_attribute code;
    int value;
};

// A plausible compute-capability 7.5 device (8.0 by its setting); the block, grid and shared
// memory limits are the ones launches are checked against.
constexpr AttributeValue attributes[] = {
    {CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK, Driver::max_threads_per_block},
    {CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_X, Driver::max_block_dim[0]},
    {CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Y, Driver::max_block_dim[1]},
    {CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Z, Driver::max_block_dim[2]},
    {CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_X, Driver::max_grid_dim[0]},
    {CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Y, Driver::max_grid_dim[1]},
    {CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Z, Driver::max_grid_dim[2]},
    {CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK, static_cast<int>(Driver::max_shared_per_block)},
    {CU_DEVICE_ATTRIBUTE_TOTAL_CONSTANT_MEMORY, 65536},
    {CU_DEVICE_ATTRIBUTE_WARP_SIZE, 32},
    {CU_DEVICE_ATTRIBUTE_MAX_PITCH, 2147483647},
    {CU_DEVICE_ATTRIBUTE_MAX_REGISTERS_PER_BLOCK, 65536},
    {CU_DEVICE_ATTRIBUTE_CLOCK_RATE, 1590000},
    {CU_DEVICE_ATTRIBUTE_TEXTURE_ALIGNMENT, 512},
    {CU_DEVICE_ATTRIBUTE_GPU_OVERLAP, 1},
    {CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT, 16},
    {CU_DEVICE_ATTRIBUTE_KERNEL_EXEC_TIMEOUT, 0},
    {CU_DEVICE_ATTRIBUTE_INTEGRATED, 0},
    {CU_DEVICE_ATTRIBUTE_CAN_MAP_HOST_MEMORY, 1},
    {CU_DEVICE_ATTRIBUTE_COMPUTE_MODE, 0},
    {CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE1D_WIDTH, 131072},
    {CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_WIDTH, 131072},
    {CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_HEIGHT, 65536},
    {CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE3D_WIDTH, 16384},
    {CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE3D_HEIGHT, 16384},
    {CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE3D_DEPTH, 16384},
    {CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_ARRAY_WIDTH, 32768},
    {CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_ARRAY_HEIGHT, 32768},
    {CU_DEVICE_ATTRIBUTE_MAXIMUM_TEXTURE2D_ARRAY_NUMSLICES, 2048},
    {CU_DEVICE_ATTRIBUTE_SURFACE_ALIGNMENT, 512},
    {CU_DEVICE_ATTRIBUTE_CONCURRENT_KERNELS, 1},
    {CU_DEVICE_ATTRIBUTE_ECC_ENABLED, 0},
    {CU_DEVICE_ATTRIBUTE_PCI_BUS_ID, 1}, // plus the ordinal
    {CU_DEVICE_ATTRIBUTE_PCI_DEVICE_ID, 0},
    {CU_DEVICE_ATTRIBUTE_TCC_DRIVER, 0},
};

} // namespace

Driver& Driver::instance()
{
    // Never destroyed: threads of the host may still call in while statics
    // go at process exit. Objects left alive are the process's to reclaim.
    static Driver* driver = new Driver;
    return *driver;
}

Driver::Driver() = default;
Driver::~Driver() = default;

// Adds 16 before use, so the first id is 0x10010 and the next 0x10020.
Id Driver::new_id()
{
    // Aligned like heap addresses and never 0; never reused, not even by a reset.
    next_id_ += 16;
    return 0x10000 + next_id_;
}

void Driver::created(Kind kind)
{
    auto& c = counters_[static_cast<int>(kind)];
    ++c.live;
    ++c.created;
}

// Takes a number so that several objects can be counted off in one step; with created() it keeps
// live equal to created minus destroyed since the counters were last zeroed.
void Driver::destroyed(Kind kind, long long n)
{
    auto& c = counters_[static_cast<int>(kind)];
    c.live -= n;
    c.destroyed += n;
}

// Settings are loaded before failures_ is asked, so a failure rule from the environment can
// already hit the very first call. The call is counted whether or not a failure is then injected.
CUresult Driver::enter(Entry entry)
{
    // Otherwise a trace line could carry the explanation of an earlier call.
    note.clear();
    count(entry);
    // Read at the first call, normally cuInit, so that the trace also shows
    // calls made too early.
    if (!settings_loaded_) {
        settings_loaded_ = true;
        if (!settings_given_) load_environment();
    }
    return failures_.next_call(entry);
}

// Failure rules and a trace set through the driver's own calls win over the environment's; the
// other settings are taken from it as a whole. A trace that will not open is reported on stderr
// and the load goes on without it.
void Driver::load_environment()
{
    Settings environment = settings_from_environment();
    if (!failures_given_) failures_.set(environment.failures);
    if (!trace_given_ && !environment.trace.empty() && !trace_.open(environment.trace))
        std::fprintf(stderr, "simcuda: cannot open SIMCUDA_TRACE=%s\n", environment.trace.c_str());
    environment.failures.clear();
    settings_ = std::move(environment);
}

void Driver::trace(const TraceLine& line, CUresult code)
{
    if (trace_.is_open()) trace_.write(line.finish(code, note));
}

bool Driver::tracing() const
{
    return trace_.is_open();
}

void Driver::reset(std::optional<Settings> settings)
{
    // Running launches end first; calls meanwhile find the driver
    // uninitialised and the contexts closing.
    initialised_ = false;
    for (auto& [id, context] : contexts_) context.closing = true;
    // The wait lets the mutex go, so the marks above must be in place before it starts.
    wait_for_launches([](const Running&) { return true; });
    clear_objects();
    // Set again because another thread may have called init() while the wait had the mutex
    // released.
    initialised_ = false;
    settings_loaded_ = false;
    trace_.close();
    trace_given_ = false;
    failures_.clear();
    failures_given_ = false;
    for (CallCount& c : calls_) c.n = 0;
    // Zeroed after clear_objects(), so that whatever is counted while objects are destroyed does
    // not carry over.
    counters_.fill(Counter{});
    launches_ = 0;
    settings_given_ = settings.has_value();
    settings_ = settings ? std::move(*settings) : Settings{};
    if (settings_given_) {
        failures_.set(std::move(settings_.failures));
        settings_.failures.clear();
        failures_given_ = true;
        if (!settings_.trace.empty()) trace_.open(settings_.trace);
        trace_given_ = true;
    }
}

// A null or empty path ends tracing and counts as success; otherwise the answer is whether the
// file opened. The flag is set in either case, so a later load of the environment does not open
// its own trace.
bool Driver::set_trace(const char* path)
{
    trace_given_ = true;
    trace_.close();
    return !path || !*path || trace_.open(path);
}

void Driver::set_failures(std::vector<FailRule> rules)
{
    // Even an empty list counts as given, which keeps the environment's rules from replacing it at
    // the first call.
    failures_given_ = true;
    failures_.set(std::move(rules));
}

void Driver::clear_objects()
{
    std::vector<Id> ids;
    // Ids are gathered first so that the map is not being walked while destroy_context() works on
    // it.
    for (const auto& [id, context] : contexts_) ids.push_back(id);
    for (Id id : ids) destroy_context(id);
    stacks_.clear();
    // Module variables of modules already gone, if any, and anything else.
    space_.clear();
    device_used_.fill(0);
    host_used_ = 0;
}

// With 2 devices configured, 0 and 1 pass while -1 and 2 are refused.
bool Driver::valid_device(CUdevice device) const
{
    return device >= 0 && device < settings_.devices;
}

// Needs no init(), unlike the device queries. An unknown code sets the text to null and returns an
// invalid value; a null text pointer is refused before anything is written.
CUresult Driver::error_text(CUresult error, const char** text, bool description)
{
    if (!text) return CUDA_ERROR_INVALID_VALUE;
    const ResultText* known = find_result_text(error);
    if (!known) {
        *text = nullptr;
        return CUDA_ERROR_INVALID_VALUE;
    }
    *text = description ? known->description : known->name;
    return CUDA_SUCCESS;
}

// May be repeated: a second call succeeds and changes nothing. Non-zero flags are refused and
// leave the state as it was.
CUresult Driver::init(unsigned flags)
{
    if (flags != 0) return CUDA_ERROR_INVALID_VALUE;
    initialised_ = true;
    return CUDA_SUCCESS;
}

// Like the device queries after it, tests initialisation first, then pointers, then the device
// where there is one, so a call wrong in several ways gets the earliest code. Outputs are written
// only on success.
CUresult Driver::device_count(int* count)
{
    if (!initialised_) return CUDA_ERROR_NOT_INITIALIZED;
    if (!count) return CUDA_ERROR_INVALID_VALUE;
    *count = settings_.devices;
    return CUDA_SUCCESS;
}

CUresult Driver::driver_version(int* version)
{
    if (!initialised_) return CUDA_ERROR_NOT_INITIALIZED;
    if (!version) return CUDA_ERROR_INVALID_VALUE;
    *version = driver_version_number;
    return CUDA_SUCCESS;
}

// The handle is the ordinal itself, which is why valid_device() can check both.
CUresult Driver::device_get(CUdevice* device, int ordinal)
{
    if (!initialised_) return CUDA_ERROR_NOT_INITIALIZED;
    if (!device) return CUDA_ERROR_INVALID_VALUE;
    if (!valid_device(ordinal)) return CUDA_ERROR_INVALID_DEVICE;
    *device = ordinal;
    return CUDA_SUCCESS;
}

CUresult Driver::device_name(char* name, int len, CUdevice device)
{
    if (!initialised_) return CUDA_ERROR_NOT_INITIALIZED;
    if (!name || len <= 0) return CUDA_ERROR_INVALID_VALUE;
    if (!valid_device(device)) return CUDA_ERROR_INVALID_DEVICE;
    char text[64];
    std::snprintf(text, sizeof text, "simcuda device %d", device);
    // One byte is kept for the terminator: device 0 has a 16-character name, so len 8 copies 7
    // characters, "simcuda", and len 1 gives an empty string. The earlier check of len keeps the
    // subtraction from wrapping.
    std::size_t n = std::min(std::strlen(text), static_cast<std::size_t>(len) - 1);
    std::memcpy(name, text, n);
    name[n] = '\0';
    return CUDA_SUCCESS;
}

// The setting holds both parts in one number: 75 gives major 7 and minor 5.
CUresult Driver::compute_capability(int* major, int* minor, CUdevice device)
{
    if (!initialised_) return CUDA_ERROR_NOT_INITIALIZED;
    if (!major || !minor) return CUDA_ERROR_INVALID_VALUE;
    if (!valid_device(device)) return CUDA_ERROR_INVALID_DEVICE;
    *major = static_cast<int>(settings_.compute_capability / 10);
    *minor = static_cast<int>(settings_.compute_capability % 10);
    return CUDA_SUCCESS;
}

CUresult Driver::total_mem(std::size_t* bytes, CUdevice device)
{
    if (!initialised_) return CUDA_ERROR_NOT_INITIALIZED;
    if (!bytes) return CUDA_ERROR_INVALID_VALUE;
    if (!valid_device(device)) return CUDA_ERROR_INVALID_DEVICE;
    // A 32-bit process cannot be told more than its size_t holds.
    *bytes = static_cast<std::size_t>(std::min<std::uint64_t>(settings_.total_mem, SIZE_MAX));
    return CUDA_SUCCESS;
}

CUresult Driver::attribute(int* value, CUdevice_attribute code, CUdevice device)
{
    if (!initialised_) return CUDA_ERROR_NOT_INITIALIZED;
    if (!value) return CUDA_ERROR_INVALID_VALUE;
    if (!valid_device(device)) return CUDA_ERROR_INVALID_DEVICE;
    // The bus id is the one row whose answer depends on the device: its value 1 stays 1 for device
    // 0 and becomes 2 for device 1.
    for (const auto& a : attributes)
        if (a.code == code) {
            *value = a.value + (code == CU_DEVICE_ATTRIBUTE_PCI_BUS_ID ? device : 0);
            return CUDA_SUCCESS;
        }
    return CUDA_ERROR_INVALID_VALUE;
}

} // namespace simcuda
