// PTX text loaded and each of its first entries launched over a tiny grid on
// one worker with a small step budget: out-of-range accesses, endless loops
// and bad parameter blocks must end in a result code, never a crash. Each
// launch runs on the reference path and again, from the same memory, on the
// fast paths: both must end alike.
//
// Input: PTX text; the launch shape and the parameter values are read from
// the input's last bytes (FuzzedDataProvider takes integers from the end),
// so a plain PTX file is a usable seed.
#include "simcuda/ptx/ptx.h"
#include "tests/fuzz/fuzz_memory.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ptx = simcuda::ptx;

namespace {

constexpr std::size_t max_entries = 3;
constexpr std::uint64_t buffer_bytes = 256;

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// A parameter block for `e`: pointer-sized parameters name a buffer of their
// own, the others hold small numbers, so that loops bounded by a parameter
// end and indexed stores land in memory.
std::vector<std::byte> parameters(const ptx::Entry& e, int address_size, std::uint32_t small,
                                  fuzz::Memory& memory, std::vector<std::uint64_t>& buffers)
{
    // Room past the declared end: a block may be launched as declared larger.
    std::vector<std::byte> block(e.param_bytes + 8);
    for (const ptx::Param& p : e.params) {
        if (std::uint64_t(p.offset) + p.size > e.param_bytes)
            continue;
        std::uint64_t value = small;
        if (p.size * 8 == static_cast<std::uint32_t>(address_size)) {
            value = memory.allocate(buffer_bytes);
            buffers.push_back(value);
        }
        std::memcpy(block.data() + p.offset, &value, p.size < sizeof value ? p.size : sizeof value);
    }
    return block;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    ptx::Launch shape;
    shape.grid[0] = in.ConsumeIntegralInRange<std::uint32_t>(1, 3);
    shape.grid[1] = in.ConsumeIntegralInRange<std::uint32_t>(1, 2);
    shape.block[0] = in.ConsumeIntegralInRange<std::uint32_t>(1, 40);
    shape.block[1] = in.ConsumeIntegralInRange<std::uint32_t>(1, 2);
    shape.dynamic_shared = in.ConsumeIntegralInRange<std::uint32_t>(0, 256);
    const auto small = in.ConsumeIntegralInRange<std::uint32_t>(0, 64);
    const bool exact_block = in.ConsumeBool(); // else a block size the entry did not ask for
    shape.workers = 1;
    shape.max_steps = 2000;
    const std::string text = in.ConsumeRemainingBytesAsString();

    fuzz::Memory memory;
    {
        ptx::LoadResult r = ptx::load(text, memory);
        if (!r.module)
            return 0;
        const int address_size = ptx::address_size(*r.module);
        std::size_t launched = 0;
        for (const ptx::Entry& e : ptx::entries(*r.module)) {
            if (launched++ == max_entries)
                break;
            std::vector<std::uint64_t> buffers;
            std::vector<std::byte> block = parameters(e, address_size, small, memory, buffers);
            shape.params = block.data();
            shape.param_size = e.param_bytes + (exact_block ? 0 : small % 5);
            const fuzz::Memory::Contents before = memory.contents();
            shape.paths = ptx::Launch::Paths::reference;
            const ptx::LaunchResult reference = ptx::run(*r.module, e, shape, memory);
            const fuzz::Memory::Contents after = memory.contents();
            memory.restore(before);
            shape.paths = ptx::Launch::Paths::fast;
            const ptx::LaunchResult result = ptx::run(*r.module, e, shape, memory);
            check(result.code == 0 || !result.message.empty());
            check(result.code == reference.code && result.message == reference.message && result.output == reference.output);
            check(memory.contents() == after);
            for (std::uint64_t b : buffers)
                if (b)
                    memory.release(b);
        }
    }
    check(memory.live() == 0);
    return 0;
}
