// Builds legacy parameter blocks and launches an entry of a loaded module.
#pragma once

#include "simcuda/ptx/ptx.h"
#include "tests/ptx/test_memory.h"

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
    // Both: the reference path first, then the fast paths from the same
    // memory, which must end alike (memory, result, message and output), on
    // one worker; then the fast paths on `workers` when that is not 1.
    enum class Paths { both, fast, reference } paths = Paths::both;
};

// Told of every launch whose paths end differently; set by paths_check.cpp
// in the test programs (benchmarks compare nothing).
inline void (*paths_differ)(const std::string& what) = nullptr;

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
        auto* test_memory = dynamic_cast<TestMemory*>(&memory);
        if (shape.paths == Shape::Paths::both && test_memory != nullptr && paths_differ != nullptr) {
            // On one worker, so that blocks meet shared words (atomics) in
            // one order; then as asked, from the same memory once more.
            const TestMemory::Contents before = test_memory->contents();
            l.workers = 1;
            l.paths = simcuda::ptx::Launch::Paths::reference;
            const simcuda::ptx::LaunchResult reference = simcuda::ptx::run(module, e, l, memory);
            const TestMemory::Contents after = test_memory->contents();
            test_memory->restore(before);
            l.paths = simcuda::ptx::Launch::Paths::fast;
            simcuda::ptx::LaunchResult fast = simcuda::ptx::run(module, e, l, memory);
            const std::string on = name + ": the fast paths and the reference path ";
            if (fast.code != reference.code || fast.message != reference.message)
                paths_differ(on + "end differently: " + std::to_string(fast.code) + " " + fast.message + " against "
                             + std::to_string(reference.code) + " " + reference.message);
            if (fast.output != reference.output)
                paths_differ(on + "print differently");
            if (test_memory->contents() != after)
                paths_differ(on + "leave different memory");
            if (shape.workers == 1)
                return fast;
            test_memory->restore(before);
            l.workers = shape.workers;
        }
        l.paths = shape.paths == Shape::Paths::reference ? simcuda::ptx::Launch::Paths::reference : simcuda::ptx::Launch::Paths::fast;
        return simcuda::ptx::run(module, e, l, memory);
    }
    return {-1, "no entry " + name, {}};
}

} // namespace ptx_test
