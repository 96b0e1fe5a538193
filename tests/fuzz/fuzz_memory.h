// Device memory for the PTX targets: the tests' spaced allocations with a
// cap on the total, so that a declared `.global .b8 x[4000000000]` fails to
// load instead of exhausting the fuzzer's memory.
#pragma once

#include "tests/ptx/test_memory.h"

#include <cstdint>

namespace fuzz {

class Memory : public ptx_test::TestMemory {
public:
    static constexpr std::uint64_t cap = 1u << 20;

    Memory() : TestMemory(cap) {}

    void release(std::uint64_t address) override
    {
        if (!forget(address))
            __builtin_trap(); // a module gave back memory it was never given
    }
};

} // namespace fuzz
