// Calls between a kernel's functions, lane by lane: a call saves the callee's
// registers and local bytes on the lane's own stacks, copies the arguments
// into the callee's parameters, and its return copies the result back and
// restores what it saved. printf and assert are system calls run in place.
#include "simcuda/ptx/device_printf.h"
#include "simcuda/ptx/warp.h"

#include <algorithm>
#include <cstring>

namespace simcuda::ptx {
namespace {

constexpr int launch_failed = 719;
constexpr int assert_failed = 710;
constexpr std::size_t max_depth = 1024;
constexpr std::size_t max_saved_bytes = 65536; // per thread

std::uint64_t reg_index(std::uint32_t slot, unsigned lane) { return std::uint64_t{slot} * warp_size + lane; }

std::byte* lane_local(Warp& w, const BlockContext& ctx, unsigned lane)
{
    return w.local.data() + static_cast<std::size_t>(lane) * ctx.kernel->local_bytes;
}

// A generic address as one lane sees it.
std::byte* generic_bytes(Warp& w, const BlockContext& ctx, unsigned lane, std::uint64_t a, std::uint64_t size)
{
    if (ctx.address_size == 32)
        a = static_cast<std::uint32_t>(a);
    auto inside = [&](std::uint64_t offset, std::uint64_t limit) { return offset <= limit && size <= limit - offset; };
    if (a >= param_window && a < function_base)
        return inside(a - param_window, ctx.param_size) ? const_cast<std::byte*>(ctx.params) + (a - param_window) : nullptr;
    if (a >= shared_window && a < local_window)
        return inside(a - shared_window, ctx.shared_size) ? ctx.shared + (a - shared_window) : nullptr;
    if (a >= local_window && a < window_end)
        return inside(a - local_window, ctx.kernel->local_bytes) ? lane_local(w, ctx, lane) + (a - local_window) : nullptr;
    return ctx.memory->resolve(a, size);
}

std::uint64_t param_value(Warp& w, const BlockContext& ctx, unsigned lane, const ParamSlot& p)
{
    std::uint64_t v = 0;
    if (p.size != 0)
        std::memcpy(&v, lane_local(w, ctx, lane) + p.offset, p.size < 8 ? p.size : 8);
    return v;
}

bool fail(Fault& fault, unsigned lane, const Insn& in, int code, std::string message)
{
    fault.kind = Fault::trap;
    fault.lane = lane;
    fault.line = in.line;
    fault.code = code;
    fault.message = std::move(message);
    return false;
}

ReadBytes reader(Warp& w, const BlockContext& ctx, unsigned lane)
{
    return [&w, &ctx, lane](std::uint64_t address, void* out, std::size_t size) {
        const std::byte* p = generic_bytes(w, ctx, lane, address, size);
        if (p != nullptr)
            std::memcpy(out, p, size);
        return p != nullptr;
    };
}

void run_printf(Warp& w, const BlockContext& ctx, const CallSite& cs, unsigned lane)
{
    const std::uint64_t format = param_value(w, ctx, lane, cs.args[0]);
    const std::uint64_t args = param_value(w, ctx, lane, cs.args[1]);
    // Every block's text counts against the launch's one limit as it is
    // written: a text that does not fit whole is dropped, and none is kept
    // past the limit.
    std::size_t used = ctx.printed != nullptr ? ctx.printed->load(std::memory_order_relaxed) : max_output;
    const std::size_t room = used < max_output ? max_output - used : 0;
    std::string text;
    const int result = device_printf(format, args, static_cast<unsigned>(ctx.address_size / 8), reader(w, ctx, lane), text, room);
    if (ctx.output != nullptr && ctx.printed != nullptr && !text.empty()) {
        bool kept = false;
        while (!kept && text.size() <= max_output - std::min(used, max_output))
            kept = ctx.printed->compare_exchange_weak(used, used + text.size(), std::memory_order_relaxed);
        if (kept)
            ctx.output->append(text);
    }
    if (cs.ret.size != 0) {
        const std::int32_t r = result;
        std::memcpy(lane_local(w, ctx, lane) + cs.ret.offset, &r, cs.ret.size < 4 ? cs.ret.size : 4);
    }
}

// malloc gives 0 when the heap is full, as the device does.
void run_heap(Warp& w, const BlockContext& ctx, const CallSite& cs, const Function& f, unsigned lane)
{
    DeviceHeap* heap = ctx.kernel->heap;
    const std::uint64_t arg = param_value(w, ctx, lane, cs.args[0]);
    if (f.builtin == Builtin::free) {
        if (heap)
            heap->release(arg);
        return;
    }
    const std::uint64_t address = heap ? heap->allocate(arg) : 0;
    if (cs.ret.size != 0)
        std::memcpy(lane_local(w, ctx, lane) + cs.ret.offset, &address, cs.ret.size < 8 ? cs.ret.size : 8);
}

bool run_assert(Warp& w, const BlockContext& ctx, const CallSite& cs, const Insn& in, unsigned lane, Fault& fault)
{
    const ReadBytes read = reader(w, ctx, lane);
    std::string message, file, function;
    read_string(read, param_value(w, ctx, lane, cs.args[0]), 1024, message);
    read_string(read, param_value(w, ctx, lane, cs.args[1]), 1024, file);
    read_string(read, param_value(w, ctx, lane, cs.args[3]), 1024, function);
    const auto line = static_cast<std::uint32_t>(param_value(w, ctx, lane, cs.args[2]));
    return fail(fault, lane, in, assert_failed,
                file + ":" + std::to_string(line) + ": " + function + ": Assertion `" + message + "` failed.");
}

// The function a lane calls: the call's own, or the one its address names.
const Function* callee(const Kernel& k, const CallSite& cs, const std::uint64_t* regs, const Insn& in, unsigned lane)
{
    std::uint64_t index = static_cast<std::uint64_t>(cs.callee);
    if (cs.callee < 0) {
        const std::uint64_t a = regs[reg_index(in.a, lane)];
        if (a < function_base || (a - function_base) % 16 != 0)
            return nullptr;
        index = (a - function_base) / 16;
    }
    if (index >= k.functions.size())
        return nullptr;
    const Function& f = k.functions[index];
    return f.defined || f.builtin != Builtin::none ? &f : nullptr;
}

bool push_call(Warp& w, const BlockContext& ctx, const CallSite& cs, const Function& f, const Insn& in, unsigned lane,
               Fault& fault)
{
    std::vector<std::uint64_t>& regs = w.saved_regs[lane];
    std::vector<std::byte>& local = w.saved_local[lane];
    const std::size_t frame = 8 * (f.reg_end - f.reg_begin) + (f.local_end - f.local_begin);
    if (w.frames[lane].size() >= max_depth || 8 * regs.size() + local.size() + frame > max_saved_bytes)
        return fail(fault, lane, in, launch_failed,
                    "call stack overflow calling '" + f.name + "': more than " + std::to_string(max_depth)
                        + " nested calls or " + std::to_string(max_saved_bytes) + " bytes of frames");
    CallFrame fr;
    fr.return_pc = w.pc + 1;
    fr.function = static_cast<std::uint32_t>(&f - ctx.kernel->functions.data());
    fr.ret = cs.ret;
    fr.saved_regs = static_cast<std::uint32_t>(regs.size());
    fr.saved_local = static_cast<std::uint32_t>(local.size());
    for (std::uint32_t s = f.reg_begin; s < f.reg_end; ++s)
        regs.push_back(w.regs[reg_index(s, lane)]);
    std::byte* mine = lane_local(w, ctx, lane);
    local.insert(local.end(), mine + f.local_begin, mine + f.local_end);
    const std::size_t n = cs.args.size() < f.params.size() ? cs.args.size() : f.params.size();
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t bytes = cs.args[i].size < f.params[i].size ? cs.args[i].size : f.params[i].size;
        if (bytes != 0)
            std::memmove(mine + f.params[i].offset, mine + cs.args[i].offset, bytes);
    }
    w.frames[lane].push_back(fr);
    w.lane_pc[lane] = f.pc;
    w.in_call |= 1u << lane;
    return true;
}

} // namespace

bool enter_call(Warp& w, const BlockContext& ctx, const Insn& in, std::uint32_t lanes, Fault& fault)
{
    const Kernel& k = *ctx.kernel;
    const CallSite& cs = k.calls[in.record];
    bool ok = true;
    each_lane(lanes, [&](unsigned l) {
        if (!ok)
            return;
        const Function* f = callee(k, cs, w.regs.data(), in, l);
        w.lane_pc[l] = w.pc + 1;
        if (f == nullptr)
            ok = fail(fault, l, in, launch_failed, "call through an address that names no function");
        else if (f->builtin == Builtin::vprintf)
            run_printf(w, ctx, cs, l);
        else if (f->builtin == Builtin::assertfail)
            ok = run_assert(w, ctx, cs, in, l, fault);
        else if (f->builtin == Builtin::malloc || f->builtin == Builtin::free)
            run_heap(w, ctx, cs, *f, l);
        else
            ok = push_call(w, ctx, cs, *f, in, l, fault);
    });
    return ok;
}

void leave_call(Warp& w, const BlockContext& ctx, std::uint32_t lanes)
{
    const Kernel& k = *ctx.kernel;
    each_lane(lanes, [&](unsigned l) {
        const CallFrame fr = w.frames[l].back();
        w.frames[l].pop_back();
        if (w.frames[l].empty())
            w.in_call &= ~(1u << l);
        const Function& f = k.functions[fr.function];
        std::byte* mine = lane_local(w, ctx, l);
        // The result first: restoring brings back the caller's bytes of the callee's region.
        std::byte result[16];
        std::vector<std::byte> big;
        const std::uint32_t n = f.ret.size < fr.ret.size ? f.ret.size : fr.ret.size;
        std::byte* keep = n <= sizeof result ? result : (big.resize(n), big.data());
        if (n != 0)
            std::memcpy(keep, mine + f.ret.offset, n);
        std::vector<std::uint64_t>& regs = w.saved_regs[l];
        for (std::uint32_t s = f.reg_begin; s < f.reg_end; ++s)
            w.regs[reg_index(s, l)] = regs[fr.saved_regs + (s - f.reg_begin)];
        regs.resize(fr.saved_regs);
        std::vector<std::byte>& local = w.saved_local[l];
        if (f.local_end > f.local_begin)
            std::memcpy(mine + f.local_begin, local.data() + fr.saved_local, f.local_end - f.local_begin);
        local.resize(fr.saved_local);
        if (n != 0)
            std::memcpy(mine + fr.ret.offset, keep, n);
        w.lane_pc[l] = fr.return_pc;
    });
}

} // namespace simcuda::ptx
