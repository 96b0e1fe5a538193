// Builds legacy parameter blocks and launches an entry of a loaded module.
#pragma once

#include "simcuda/ptx/ptx.h"

#include <cstring>
#include <string>
#include <vector>

namespace ptx_test {

// A float rounded to float: x87 builds may otherwise compare a reference
// computed here in extended precision with what the kernel stored.
inline float as_float(float v)
{
    volatile float stored = v;
    return stored;
}

class ParamBlock {
public:
    template <class T> ParamBlock& add(T v)
    {
        // PTX aligns a scalar parameter to its size, also where the host ABI does not (i386 doubles).
        const std::size_t offset = (bytes_.size() + sizeof(T) - 1) / sizeof(T) * sizeof(T);
        bytes_.resize(offset + sizeof v);
        std::memcpy(bytes_.data() + offset, &v, sizeof v);
        return *this;
    }
    // A device pointer as a kernel of the given address size takes it.
    ParamBlock& pointer(std::uint64_t address, int address_size)
    {
        return address_size == 32 ? add(static_cast<std::uint32_t>(address)) : add(address);
    }
    const std::vector<std::byte>& bytes() const { return bytes_; }

private:
    std::vector<std::byte> bytes_;
};

struct Shape {
    std::uint32_t grid[3] = {1, 1, 1};
    std::uint32_t block[3] = {1, 1, 1};
    std::uint32_t dynamic_shared = 0;
    unsigned workers = 0;
    std::uint64_t max_steps = 0;
};

inline simcuda::ptx::LaunchResult launch(const simcuda::ptx::Module& module, const std::string& name, const ParamBlock& params,
                                         const Shape& shape, simcuda::ptx::DeviceMemory& memory)
{
    for (const simcuda::ptx::Entry& e : simcuda::ptx::entries(module)) {
        if (e.name != name)
            continue;
        simcuda::ptx::Launch l;
        std::memcpy(l.grid, shape.grid, sizeof l.grid);
        std::memcpy(l.block, shape.block, sizeof l.block);
        l.dynamic_shared = shape.dynamic_shared;
        l.params = params.bytes().data();
        l.param_size = params.bytes().size();
        l.workers = shape.workers;
        l.max_steps = shape.max_steps;
        return simcuda::ptx::run(module, e, l, memory);
    }
    return {-1, "no entry " + name, {}};
}

} // namespace ptx_test
