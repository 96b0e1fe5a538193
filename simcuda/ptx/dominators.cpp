#include "simcuda/ptx/dominators.h"

#include <algorithm>

namespace simcuda::ptx {
namespace {

constexpr std::uint32_t none = 0xFFFFFFFFu;

// The entry body: the code before the first function.
std::uint32_t body_end(const Kernel& kernel)
{
    std::uint32_t end = static_cast<std::uint32_t>(kernel.code.size());
    for (const Function& f : kernel.functions)
        end = std::min(end, f.pc);
    return end;
}

// Where a lane may go from pc, within the body.
void successors(const Kernel& kernel, std::uint32_t pc, std::uint32_t end, std::uint32_t out[2], unsigned& count)
{
    const Insn& in = kernel.code[pc];
    count = 0;
    const bool stops = in.guard < 0 && (in.op == Op::bra || in.op == Op::ret || in.op == Op::exit || in.op == Op::trap);
    if (!stops && pc + 1 < end)
        out[count++] = pc + 1;
    if (in.op == Op::bra && in.jump < end && in.jump != pc + 1)
        out[count++] = in.jump;
}

} // namespace

Dominators::Dominators(const Kernel& kernel)
{
    const std::uint32_t n = body_end(kernel);
    first_.assign(kernel.code.size(), 0);
    last_.assign(kernel.code.size(), 0);
    if (n == 0)
        return;
    // Reverse postorder of a depth-first walk from the entry.
    std::vector<std::uint32_t> order, rank(n, none);
    std::vector<std::vector<std::uint32_t>> preds(n);
    {
        std::vector<std::uint8_t> seen(n, 0);
        std::vector<std::pair<std::uint32_t, unsigned>> stack{{0, 0}};
        seen[0] = 1;
        while (!stack.empty()) {
            auto& [pc, next] = stack.back();
            std::uint32_t out[2];
            unsigned count = 0;
            successors(kernel, pc, n, out, count);
            if (next < count) {
                const std::uint32_t s = out[next++];
                preds[s].push_back(pc);
                if (!seen[s]) {
                    seen[s] = 1;
                    stack.push_back({s, 0});
                }
            } else {
                order.push_back(pc);
                stack.pop_back();
            }
        }
        std::reverse(order.begin(), order.end());
        for (std::uint32_t i = 0; i < order.size(); ++i)
            rank[order[i]] = i;
    }
    // Immediate dominators, by the iterative method over reverse postorder.
    std::vector<std::uint32_t> idom(n, none);
    idom[0] = 0;
    const auto meet = [&](std::uint32_t a, std::uint32_t b) {
        while (a != b) {
            while (rank[a] > rank[b])
                a = idom[a];
            while (rank[b] > rank[a])
                b = idom[b];
        }
        return a;
    };
    for (bool changed = true; changed;) {
        changed = false;
        for (std::uint32_t i = 1; i < order.size(); ++i) {
            const std::uint32_t b = order[i];
            std::uint32_t d = none;
            for (std::uint32_t p : preds[b])
                if (idom[p] != none)
                    d = d == none ? p : meet(p, d);
            if (d != idom[b]) {
                idom[b] = d;
                changed = true;
            }
        }
    }
    // Spans of a walk of the dominator tree.
    std::vector<std::vector<std::uint32_t>> children(n);
    for (std::uint32_t pc : order)
        if (pc != 0)
            children[idom[pc]].push_back(pc);
    std::uint32_t clock = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stack{{0, 0}};
    first_[0] = ++clock;
    while (!stack.empty()) {
        auto& [pc, next] = stack.back();
        if (next < children[pc].size()) {
            const std::uint32_t c = children[pc][next++];
            first_[c] = ++clock;
            stack.push_back({c, 0});
        } else {
            last_[pc] = ++clock;
            stack.pop_back();
        }
    }
}

bool Dominators::dominates(std::uint32_t a, std::uint32_t b) const
{
    return a < first_.size() && b < first_.size() && first_[a] != 0 && first_[b] != 0 && first_[a] <= first_[b] && last_[b] <= last_[a];
}

} // namespace simcuda::ptx
