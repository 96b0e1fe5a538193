/*
 * Refuses a launch shape the device cannot run, with a message that gives the offending size and,
 * for an upper bound, the limit. check_shape first applies the lower bounds, which need no device,
 * then fetches the limits of the current device through limits_of and compares each axis, the
 * threads of a block and the shared memory with them. The limits are cached per device for the
 * life of the process. If they cannot be read, the upper bounds are skipped and the shape passes
 * on to the driver.
 */
#include "addin/limits.h"

#include "addin/graph.h"

#include <map>
#include <stdexcept>
#include <string>

namespace addin {
namespace {

// Plain int members because cuDeviceGetAttribute writes its answer through an int pointer.
struct device_limits {
    int threads_per_block = 0;
    int block[3] = {0, 0, 0};
    int grid[3] = {0, 0, 0};
    int shared_per_block = 0;
};

// Attributes never change while a device exists: asked once per device.
const device_limits* limits_of(CUdevice device)
{
    // A std::map keeps its elements in place when others are added, so a pointer returned earlier
    // stays valid.
    static std::map<CUdevice, device_limits> known;
    if (auto i = known.find(device); i != known.end())
        return &i->second;
    device_limits l;
    // Pairs each attribute with the member of l it fills, so l may be copied into the map only
    // after the loop has run.
    const std::pair<CUdevice_attribute, int*> asked[] = {
        {CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK, &l.threads_per_block},
        {CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_X, &l.block[0]},
        {CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Y, &l.block[1]},
        {CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Z, &l.block[2]},
        {CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_X, &l.grid[0]},
        {CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Y, &l.grid[1]},
        {CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Z, &l.grid[2]},
        {CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK, &l.shared_per_block},
    };
    // One failed query drops the whole set. Nothing is stored then, so the next call asks again.
    for (const auto& [attribute, value] : asked)
        if (cuDeviceGetAttribute(value, attribute, device) != CUDA_SUCCESS)
            return nullptr; // the driver's own checks will have to do
    return &known.emplace(device, l).first->second;
}

const char* const axis[] = {"x", "y", "z"};

} // namespace

// The first rule broken is the one reported, in the order of the tests below.
void check_shape(const char* function, const shape& s)
{
    auto refuse = [&](const std::string& what) { return std::runtime_error(std::string(function) + ": " + what); };
    for (int i = 0; i < 3; ++i) {
        if (s.grid[i] < 1)
            throw refuse("the grid's " + std::string(axis[i]) + " size " + std::to_string(s.grid[i]) +
                         " must be at least 1.");
        if (s.block[i] < 1)
            throw refuse("the block's " + std::string(axis[i]) + " size " + std::to_string(s.block[i]) +
                         " must be at least 1.");
    }
    if (s.shared < 0)
        throw refuse("shared memory of " + std::to_string(s.shared) + " bytes must not be negative.");
    const device_limits* l = limits_of(current_device());
    // The lower bounds above have already been enforced at this point.
    if (!l)
        return;
    for (int i = 0; i < 3; ++i) {
        if (s.grid[i] > l->grid[i])
            throw refuse("the grid's " + std::string(axis[i]) + " size " + std::to_string(s.grid[i]) +
                         " is more than the device's " + std::to_string(l->grid[i]) + ".");
        if (s.block[i] > l->block[i])
            throw refuse("the block's " + std::string(axis[i]) + " size " + std::to_string(s.block[i]) +
                         " is more than the device's " + std::to_string(l->block[i]) + ".");
    }
    // Each axis can be within its limit while the product is not: with limits of 1024 per axis and
    // 1024 threads, 64 x 64 x 1 passes the loop but has 4096 threads. The axis checks come first
    // and keep the factors small for this 64-bit product.
    const std::int64_t threads = s.block[0] * s.block[1] * s.block[2];
    if (threads > l->threads_per_block)
        throw refuse("a block of " + std::to_string(s.block[0]) + " x " + std::to_string(s.block[1]) + " x " +
                     std::to_string(s.block[2]) + " has " + std::to_string(threads) +
                     " threads, more than the device's " + std::to_string(l->threads_per_block) + ".");
    if (s.shared > l->shared_per_block)
        throw refuse(std::to_string(s.shared) + " bytes of shared memory are more than the device's " +
                     std::to_string(l->shared_per_block) + " per block.");
}

} // namespace addin
