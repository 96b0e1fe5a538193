// Injected failures: rules `entry[:n[:code]]` that make the n-th call of an
// entry point (1-based; 0 or none: every call) return a code.
#pragma once

#include "simcuda/entry.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace simcuda {

struct FailRule {
    Entry entry{};
    std::uint64_t call = 0; // 0: every call
    CUresult code = 0;
};

// Parses a comma-separated list of rules. Blank items are skipped. On a
// malformed item returns false and names it in `error`; `rules` is then
// left as it was.
bool parse_fail_rules(std::string_view text, std::vector<FailRule>& rules, std::string& error);

class Failures {
public:
    void set(std::vector<FailRule> rules); // also restarts the call counts
    void clear() { set({}); }
    bool empty() const { return rules_.empty(); }
    // Counts one call of `entry`; the injected code, or CUDA_SUCCESS.
    CUresult next_call(Entry entry);
    std::uint64_t calls(Entry entry) const { return calls_[static_cast<std::size_t>(entry)]; }

private:
    std::vector<FailRule> rules_;
    std::array<std::uint64_t, entry_count> calls_{};
};

} // namespace simcuda
