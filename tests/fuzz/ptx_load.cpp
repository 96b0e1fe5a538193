// PTX text from bytes through the reader and loader: anything may be
// refused, nothing may crash, and what loads must describe itself sensibly.
#include "simcuda/ptx/ptx.h"
#include "tests/fuzz/fuzz_memory.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ptx = simcuda::ptx;

namespace {

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// Every parameter lies inside the block, aligned as declared.
void check_entry(const ptx::Entry& e)
{
    for (const ptx::Param& p : e.params) {
        check(p.align != 0 && (p.align & (p.align - 1)) == 0);
        check(p.offset % p.align == 0);
        check(std::uint64_t(p.offset) + p.size <= e.param_bytes);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ptx::looks_like_ptx(text);
    fuzz::Memory memory;
    {
        ptx::LoadResult r = ptx::load(text, memory);
        if (r.module) {
            check(r.code == 0);
            check(ptx::address_size(*r.module) == 32 || ptx::address_size(*r.module) == 64);
            for (const ptx::Entry& e : ptx::entries(*r.module))
                check_entry(e);
        }
        else {
            check(r.code != 0 && !r.message.empty());
        }
    }
    // The module gave back its variables' memory, loaded or not.
    check(memory.live() == 0);
    return 0;
}
