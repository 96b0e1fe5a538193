#include "simcuda/ptx/plan.h"

#include "simcuda/ptx/consecutive.h"

#include <bit>

namespace simcuda::ptx {
namespace {

// Registers the launch sets in every warp before it runs, the same in every block.
bool fixed_special(Special s)
{
    // A block's own index changes from block to block, so nothing computed from it may be filled
    // in beforehand.
    return s != Special::ctaid_x && s != Special::ctaid_y && s != Special::ctaid_z;
}

// Source operands an instruction filled in beforehand may read; -1: not one
// of those (only plain register arithmetic is).
int sources(const Insn& in)
{
    switch (in.op) {
    // The address operand is not counted. This relies on prefilled skipping instructions without a
    // loop: pick_steps gives a load a loop only when it reads a parameter.
    case Op::ld: return 0; // a parameter's value
    case Op::mov: case Op::cvta: case Op::cvta_to: return 1;
    case Op::add: case Op::sub: case Op::mul_lo: case Op::mul_wide: case Op::shl: case Op::shr:
    case Op::and_: case Op::or_: case Op::xor_:
        return is_float(in.type) ? -1 : 2;
    case Op::mad_lo: return is_float(in.type) ? -1 : 3;
    default: return -1;
    }
}

// The thread indices and the warp's number: the same in every block, not in every warp.
bool warp_special(Special s)
{
    return s == Special::tid_x || s == Special::tid_y || s == Special::tid_z || s == Special::warpid;
}

// Collects the instructions whose inputs are all known before a warp runs. A result counts as
// known only if its slot has a single writer and that writer is unguarded; otherwise the slot
// could hold another value, or stay unset in some lanes.
void prefilled(const Kernel& kernel, const std::vector<std::uint32_t>& writes, KernelPlan& plan)
{
    const std::vector<LaneStep>& steps = plan.steps;
    const std::size_t n = kernel.code.size();
    std::vector<bool> known(kernel.slots, false), per_warp(kernel.slots, false);
    // A constant's slot that the code also writes is left out, since the constant would not hold
    // after that write.
    for (const auto& [slot, value] : kernel.constants)
        if (slot < kernel.slots && writes[slot] == 0)
            known[slot] = true;
    for (int s = 0; s < static_cast<int>(Special::count); ++s) {
        const std::uint32_t slot = kernel.special_slot[s];
        if (slot != Kernel::unused && slot < kernel.slots && writes[slot] == 0 && fixed_special(static_cast<Special>(s))) {
            known[slot] = true;
            per_warp[slot] = warp_special(static_cast<Special>(s));
        }
    }
    std::vector<bool> done(n, false);
    // Repeats until a pass adds nothing, because a source may be written further down. If pc 5
    // reads what pc 8 writes, the first pass takes only 8 and the second takes 5. The list is then
    // 8, 5: an order in which sources come before their readers, not program order, so it must not
    // be sorted.
    for (bool more = true; more;) {
        more = false;
        for (std::uint32_t pc = 0; pc < n; ++pc) {
            const Insn& in = kernel.code[pc];
            const int count = sources(in);
            if (done[pc] || count < 0 || steps[pc].op == nullptr || in.guard >= 0 || in.d[0] >= kernel.slots
                || writes[in.d[0]] != 1)
                continue;
            const std::uint32_t read[3] = {in.a, in.b, in.c};
            bool ready = true, warp = false;
            for (int i = 0; i < count; ++i) {
                ready = ready && read[i] < kernel.slots && known[read[i]];
                // Testing ready first keeps an out-of-range slot from indexing per_warp. One
                // per-warp source is enough: a thread index plus a parameter differs between
                // warps, a parameter times a constant does not.
                warp = warp || (ready && per_warp[read[i]]);
            }
            if (!ready)
                continue;
            done[pc] = true;
            known[in.d[0]] = true;
            per_warp[in.d[0]] = warp;
            plan.prefill.push_back(pc);
            if (warp)
                plan.warp_prefill.push_back(pc);
            more = true;
        }
    }
}

// Setps (by pc) whose predicate only the guarded branch right after them
// reads, where no lane can reach the branch but from the setp: not a branch
// target or a function's start, the predicate named nowhere else (unused
// fields name slot 0, so a predicate there never qualifies).
std::vector<bool> branch_tests(const Kernel& kernel, const std::vector<LaneStep>& steps)
{
    const std::size_t n = kernel.code.size();
    const std::vector<std::uint32_t> named = name_counts(kernel);
    const std::vector<bool> entered = entry_points(kernel);
    std::vector<bool> fused(n, false);
    for (std::size_t pc = 0; pc + 1 < n; ++pc) {
        const Insn& in = kernel.code[pc];
        const Insn& next = kernel.code[pc + 1];
        // The count of 2 stands for the setp's destination and the branch's guard; a third mention
        // means something else needs the predicate, so it must really be written. lane_test has to
        // give a function here because straight_runs stores it in the run step.
        fused[pc] = in.op == Op::setp && in.guard < 0 && steps[pc].op != nullptr && lane_test(in) != nullptr && next.op == Op::bra
                    && next.guard >= 0 && static_cast<std::uint32_t>(next.guard) == in.d[0] && in.d[0] < kernel.slots
                    && named[in.d[0]] == 2 && !entered[pc + 1];
    }
    return fused;
}

// 64-bit adds, run in straight runs, whose sum only whole-warp consecutive
// accesses read, and only as their address (unused fields name slot 0, so a
// sum there never qualifies). Not in kernels that call: a call saves and
// restores registers whole.
std::vector<std::uint32_t> partial_adds(const Kernel& kernel, const KernelPlan& plan, const std::vector<std::uint32_t>& writes,
                                        const std::vector<bool>& filled)
{
    if (makes_calls(kernel))
        return {};
    const std::vector<std::uint32_t> named = name_counts(kernel);
    std::vector<std::uint32_t> addressed(kernel.slots, 0), adds;
    for (std::uint32_t pc = 0; pc < kernel.code.size(); ++pc)
        if ((plan.steps[pc].value & access::consecutive) != 0 && kernel.code[pc].a < kernel.slots)
            ++addressed[kernel.code[pc].a];
    // At most 64 adds are taken, so their indices run from 0 to 63; later candidates simply stay
    // ordinary adds.
    for (std::uint32_t pc = 0; pc < kernel.code.size() && adds.size() < 64; ++pc) {
        const Insn& in = kernel.code[pc];
        const std::uint32_t d = in.d[0];
        // The add's own destination is one mention and each consecutive access adds one. A sum
        // addressing two accesses must therefore be named 3 times; if one of them also stored the
        // sum as data, the count would be 4 and the add would keep its full result.
        if (in.op == Op::add && (in.type == Type::s64 || in.type == Type::u64 || in.type == Type::b64) && !in.sat && in.guard < 0
            && !filled[pc] && plan.steps[pc].op != nullptr && d < kernel.slots && writes[d] == 1 && addressed[d] != 0
            && named[d] == addressed[d] + 1)
            adds.push_back(pc);
    }
    return adds;
}

} // namespace

// Packs a load or store into one word: the log2 of its size in bits 0 and 1, the move's number
// from bit 2, and flags. Returns 0 for anything that does not qualify, so the whole_warp flag
// tells the two apart.
std::uint64_t access_value(const Insn& in, bool stable_address)
{
    const unsigned bytes = type_bytes(in.type);
    if ((in.op != Op::ld && in.op != Op::st) || in.vec != 1 || in.uniform_address || in.space == Space::local
        || (bytes != 1 && bytes != 2 && bytes != 4 && bytes != 8))
        return 0;
    const unsigned k = static_cast<unsigned>(std::countr_zero(bytes));
    const bool sign = in.type == Type::s8 || in.type == Type::s16 || in.type == Type::s32;
    // Loads need the sign as well as the size, stores only the size. An s16 load has k = 1 and
    // move 3, giving 3 << 2 | 1 = 13 in the low bits; a u16 load has move 2, giving 9. Eight-byte
    // loads have no narrower value to extend, so they share move 6.
    const unsigned move = in.op == Op::st ? k : k == 3 ? 6 : 2 * k + (sign ? 1 : 0);
    const bool device = in.space == Space::global || in.space == Space::constant;
    return access::whole_warp | (in.op == Op::st ? access::store : 0) | (device ? access::device : 0)
           | (stable_address ? access::stable : 0) | std::uint64_t{move} << 2 | k;
}

namespace {

// Each instruction's loop, or the value of its load or store.
void pick_steps(const Kernel& kernel, int address_size, const std::vector<std::uint32_t>& writes, KernelPlan& plan)
{
    plan.steps.reserve(kernel.code.size());
    for (std::uint32_t pc = 0; pc < kernel.code.size(); ++pc) {
        const Insn& in = kernel.code[pc];
        std::uint32_t address = 0;
        // Must come before the general load case, which would give a parameter load no loop. The
        // value 0 and the missing run step are placeholders: straight_runs sets the second,
        // plan_launch the first.
        if (parameter_address(in, kernel, kernel.entry.param_bytes, address_size, address)) {
            plan.fills.push_back({pc, address, KernelPlan::none});
            plan.steps.push_back({fill_op(), 0});
            continue;
        }
        if (in.op == Op::ld || in.op == Op::st) {
            // The address counts as stable when its register has at most one writer in the whole
            // kernel.
            plan.steps.push_back({nullptr, access_value(in, in.a < kernel.slots && writes[in.a] <= 1)});
            continue;
        }
        const LaneStep shift = shift_step(in, kernel);
        plan.steps.push_back(shift.op ? shift : LaneStep{lane_op(in), 0});
    }
}

// Needs the prefill list complete, since those instructions are passed on as preset. Only accesses
// that already have a whole-warp value get the flag, so a 0 value stays 0.
void mark_consecutive(const Kernel& kernel, const std::vector<std::uint32_t>& writes, KernelPlan& plan)
{
    std::vector<bool> preset(kernel.code.size(), false);
    for (std::uint32_t pc : plan.prefill)
        preset[pc] = true;
    const std::vector<bool> consecutive = consecutive_accesses(kernel, writes, preset);
    for (std::uint32_t pc = 0; pc < kernel.code.size(); ++pc)
        if (consecutive[pc] && (plan.steps[pc].value & access::whole_warp) != 0)
            plan.steps[pc].value |= access::consecutive;
}

// The partial adds and their accesses marked; per pc, the run step's value of a partial add or 0.
std::vector<std::uint64_t> mark_partial_adds(const Kernel& kernel, const std::vector<std::uint32_t>& writes, const std::vector<bool>& filled,
                                             KernelPlan& plan)
{
    const std::size_t n = kernel.code.size();
    plan.partial_adds = partial_adds(kernel, plan, writes, filled);
    std::vector<std::uint64_t> partial(n, 0);
    for (std::uint32_t i = 0; i < plan.partial_adds.size(); ++i) {
        const std::uint32_t pc = plan.partial_adds[i];
        // The same index goes into the add's run step and into every access that uses its sum,
        // which ties them together. Index 3 adds 3 << 16, or 0x30000, to both.
        partial[pc] = access::branch | access::partial | std::uint64_t{i} << 16;
        for (std::uint32_t at = 0; at < n; ++at)
            if ((plan.steps[at].value & access::consecutive) != 0 && kernel.code[at].a == kernel.code[pc].d[0])
                plan.steps[at].value |= access::partial_address | std::uint64_t{i} << 16;
    }
    return partial;
}

// Where a straight run ends by leaving: an unguarded exit, or ret where nothing calls.
std::vector<bool> leaving_ends(const Kernel& kernel)
{
    // Where there are calls, a ret may only lead back to the caller, so it cannot be taken as
    // leaving.
    const bool calls = makes_calls(kernel);
    std::vector<bool> ends(kernel.code.size(), false);
    for (std::uint32_t pc = 0; pc < kernel.code.size(); ++pc) {
        const Insn& in = kernel.code[pc];
        ends[pc] = in.guard < 0 && (in.op == Op::exit || (in.op == Op::ret && !calls));
    }
    return ends;
}

void straight_runs(const Kernel& kernel, const std::vector<bool>& filled, const std::vector<std::uint64_t>& partial, KernelPlan& plan)
{
    const std::size_t n = kernel.code.size();
    plan.run_length.assign(n + 1, 0);
    plan.run_index.assign(n + 1, 0);
    std::vector<std::uint32_t> run_step(n, KernelPlan::none);
    const std::vector<bool> tests = branch_tests(kernel, plan.steps);
    const std::vector<bool> ends = leaving_ends(kernel);
    for (std::uint32_t pc = 0; pc < n; ++pc) {
        plan.run_index[pc] = static_cast<std::uint32_t>(plan.run_steps.size());
        const Insn& in = kernel.code[pc];
        if (ends[pc]) {
            plan.run_steps.emplace_back(nullptr, pc, access::branch | access::leaves);
        } else if (partial[pc] != 0) {
            plan.run_steps.emplace_back(nullptr, pc, partial[pc]);
        } else if (tests[pc]) {
            plan.run_steps.emplace_back(nullptr, pc, access::branch | access::compare, lane_test(in));
        } else if (in.op == Op::bra && in.guard >= 0) {
            plan.run_steps.emplace_back(nullptr, pc, access::branch);
        } else if (in.guard < 0 && !filled[pc] && (plan.steps[pc].op != nullptr || in.op == Op::ld || in.op == Op::st)) {
            run_step[pc] = static_cast<std::uint32_t>(plan.run_steps.size());
            plan.run_steps.emplace_back(plan.steps[pc].op, pc, plan.steps[pc].value);
        }
    }
    plan.run_index[n] = static_cast<std::uint32_t>(plan.run_steps.size());
    for (std::size_t pc = n; pc-- > 0;) {
        const Insn& in = kernel.code[pc];
        const bool runs = (in.guard < 0 && (filled[pc] || plan.steps[pc].op != nullptr || in.op == Op::ld || in.op == Op::st))
                          || (in.op == Op::bra && in.guard >= 0);
        plan.run_length[pc] = ends[pc] ? 1 : runs ? plan.run_length[pc + 1] + 1 : 0;
    }
    for (KernelPlan::Fill& f : plan.fills)
        f.run_step = run_step[f.pc];
    // Into the kernel's own code, which never changes or moves once decoded
    // (a kernel moves with its code's buffer), so no launch re-points them.
    for (RunStep& r : plan.run_steps)
        r.in = &kernel.code[r.pc];
}

// An instruction through which a warp may wait for another warp (plan.h).
bool may_wait(const Kernel& kernel)
{
    for (const Insn& in : kernel.code)
        if ((in.op == Op::ld && in.ordered) || (in.op == Op::atom && in.has_result))
            return true;
    return false;
}

} // namespace

KernelPlan plan_kernel(const Kernel& kernel, int address_size)
{
    KernelPlan plan;
    const std::size_t n = kernel.code.size();
    const std::vector<std::uint32_t> writes = write_counts(kernel);
    pick_steps(kernel, address_size, writes, plan);
    prefilled(kernel, writes, plan);
    mark_consecutive(kernel, writes, plan);
    plan.may_wait = may_wait(kernel);
    plan.warps_in_turn = !plan.may_wait;
    for (const Insn& in : kernel.code)
        plan.warps_in_turn = plan.warps_in_turn && in.op != Op::bar && in.op != Op::bar_red;
    std::vector<bool> filled(n, false);
    for (std::uint32_t pc : plan.prefill)
        filled[pc] = true;
    for (std::uint32_t pc = 0; pc < n; ++pc)
        if (kernel.code[pc].op == Op::nop)
            filled[pc] = true; // nothing to run: straight runs pass over it
    const std::vector<std::uint64_t> partial = mark_partial_adds(kernel, writes, filled, plan);
    straight_runs(kernel, filled, partial, plan);
    return plan;
}

KernelPlan plain_plan(const Kernel& kernel)
{
    KernelPlan plan;
    const std::size_t n = kernel.code.size();
    plan.steps.assign(n, LaneStep{});
    plan.warps_in_turn = false;
    plan.may_wait = may_wait(kernel); // the same turns as the fast paths
    plan.run_length.assign(n + 1, 0);
    plan.run_index.assign(n + 1, 0);
    return plan;
}

void plan_launch(LaunchPlan& plan, const Kernel& kernel, const std::byte* params)
{
    const KernelPlan& k = *kernel.plan;
    plan.kernel = &k;
    plan.steps = k.steps;
    plan.run_steps = k.run_steps;
    for (const KernelPlan::Fill& f : k.fills) {
        const std::uint64_t value = parameter_value(kernel.code[f.pc].type, params + f.address);
        plan.steps[f.pc].value = value;
        if (f.run_step != KernelPlan::none)
            plan.run_steps[f.run_step].value = value;
    }
}

} // namespace simcuda::ptx
