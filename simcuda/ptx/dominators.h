// Which instructions of a kernel's entry body run before which: a dominates
// b when every way a lane can take from the entry to b passes a. Functions
// are left out (a call goes on to the instruction after it), so nothing in
// them dominates or is dominated.
#pragma once

#include "simcuda/ptx/module.h"

#include <cstdint>
#include <vector>

namespace simcuda::ptx {

class Dominators {
public:
    explicit Dominators(const Kernel& kernel);
    // a runs before b on every way to b (or a == b); false where either lies
    // outside the entry body or no lane reaches it.
    bool dominates(std::uint32_t a, std::uint32_t b) const;

private:
    // Each instruction's span in a walk of the dominator tree: a dominates b
    // when b's span lies within a's. Unreached: first == 0.
    std::vector<std::uint32_t> first_, last_;
};

} // namespace simcuda::ptx
