// A warp of 32 threads run in lock-step: one dispatch of an instruction works
// on every active lane. Divergent lanes keep their own pc; the warp always
// runs the lanes at the lowest pc, so branches reconverge where they meet.
#pragma once

#include "simcuda/ptx/aligned.h"
#include "simcuda/ptx/lanes.h"
#include "simcuda/ptx/module.h"
#include "simcuda/ptx/plan.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace simcuda::ptx {

// The counts of bar.red: two barriers' worth, since warps go on to the next
// barrier while others still read the last one's result.
struct BarrierReduction {
    struct Slot {
        std::uint64_t barrier = ~std::uint64_t{0};
        std::uint32_t count = 0;
        bool all = true, any = false;
    } slot[2];
};

// The allocations a worker's accesses fell in lately: most accesses of a
// launch then need no lookup in the device memory, which stays as it is
// while the launch runs.
struct ExtentCache {
    DeviceMemory::Extent slot[4];
    unsigned next = 0;
};

// What a block's warps share.
struct BlockContext {
    const Kernel* kernel = nullptr;
    const LaunchPlan* plan = nullptr;
    int address_size = 64;
    DeviceMemory* memory = nullptr;
    ExtentCache* extents = nullptr; // the worker's own
    std::byte* shared = nullptr;
    std::uint32_t shared_size = 0;
    const std::byte* params = nullptr;
    std::uint32_t param_size = 0;
    std::uint64_t max_steps = 0;
    std::uint64_t block_index = 0;
    const std::atomic<std::uint64_t>* first_failed = nullptr; // a block before this one failed: stop
    const std::atomic<bool>* abort = nullptr;                 // a thread ran too long: stop everything
    bool timed = false;                                       // the launch has a time limit, ending at deadline
    std::chrono::steady_clock::time_point deadline{};
    std::string* output = nullptr;                            // printf from the block's threads
    std::atomic<std::size_t>* printed = nullptr;              // printf bytes the launch's blocks have kept, up to max_output
    BarrierReduction* reduction = nullptr;                    // bar.red of the block's threads
    std::uint32_t grid_id = 0;                                // %gridid
    bool plain = false;                                       // the reference path: every access lane by lane
};

// Bytes of printf output a launch keeps, as the device's buffer does.
inline constexpr std::size_t max_output = 1u << 20;

struct Fault {
    // expired: the time limit; trap: the launch fails with `code` and `message` (assert, trap, call depth)
    enum Kind : std::uint8_t { none, bad_address, timeout, cancelled, expired, trap } kind = none;
    int code = 0;
    std::string message;
    unsigned lane = 0;
    std::uint64_t address = 0;
    std::uint32_t size = 0;
    Space space = Space::global;
    bool store = false;
    std::uint32_t line = 0;
};

// One call a lane is inside.
struct CallFrame {
    std::uint32_t return_pc = 0;
    std::uint32_t function = 0;
    ParamSlot ret;                  // the caller's variable for the result
    std::uint32_t saved_regs = 0;   // where this call's saves begin in the lane's save stacks
    std::uint32_t saved_local = 0;
};

struct Warp {
    std::vector<std::uint64_t, AlignedAllocator<std::uint64_t>> regs; // slot * 32 + lane
    std::vector<std::byte> local;    // lane * local_bytes
    bool local_written = false;      // since it was last zeroed: zeroed again before the next block
    std::uint32_t pc = 0;
    std::uint32_t group = 0;   // lanes running now, all at pc
    std::uint32_t live = 0;    // lanes not yet exited
    std::uint32_t waiting = 0; // lanes held at a barrier
    std::uint32_t other_min = 0; // lowest pc of ready lanes outside the group
    std::uint32_t lane_pc[warp_size] = {};
    std::uint64_t steps = 0;
    std::uint32_t loops = 0; // backward branches taken: the clock is read every so many
    std::uint32_t turns = 0;   // backward branches taken while other lanes were ready
    std::uint32_t turn_pc = 0; // where the other lanes last got their turn
    std::uint32_t in_call = 0; // lanes inside a function
    std::uint32_t reducing = 0; // lanes at a bar.red, to read its result once the barrier opens
    std::uint64_t barriers = 0; // barriers opened so far
    std::uint32_t parked = 0;  // lanes held at a warp-wide instruction until the rest of its members arrive
    bool forced = false;       // the group was let go with members missing: nothing else could run
    std::uint32_t together = 0xFFFFFFFFu; // every live lane waits at a barrier to go on from here, or none
    // Bit i: the sum of KernelPlan::partial_adds[i] may hold lanes 0 and 31
    // alone (the fast path's); kept with the warp, so that a barrier costs
    // no sums made whole.
    std::uint64_t partial = 0;
    std::vector<CallFrame> frames[warp_size];
    std::vector<std::uint64_t> saved_regs[warp_size];
    std::vector<std::byte> saved_local[warp_size];

    // Allocates the register file and fills the constant slots.
    void prepare(const Kernel& kernel);
    // Starts the warp over with `live` lanes at the entry.
    void start(std::uint32_t live_lanes)
    {
        pc = 0;
        live = live_lanes;
        group = live_lanes;
        waiting = 0;
        other_min = 0xFFFFFFFFu;
        steps = 0;
        turns = 0;
        turn_pc = 0;
        parked = 0;
        forced = false;
        reducing = 0;
        barriers = 0;
        together = 0xFFFFFFFFu;
        partial = 0;
        if (in_call != 0)
            leave_calls();
    }
    void leave_calls(); // lanes left inside calls: their frames go
    // After a barrier opens.
    void release();
    // Picks the ready lanes at the lowest pc as the group; lane_pc must be
    // current for every lane outside the group.
    void regroup();
    // Lanes `back` went back to a lower pc while other ready lanes wait
    // further on: those go first, taken in turn by their pc. lane_pc must be
    // current for every lane.
    void take_turns(std::uint32_t back);
};

// Calls (calls.cpp): enters `lanes` into the call `in`, or runs the system
// call; sets lane_pc of those lanes. False with the fault on failure.
bool enter_call(Warp& w, const BlockContext& ctx, const Insn& in, std::uint32_t lanes, Fault& fault);
// Returns `lanes` (all inside a call) to their callers; sets their lane_pc.
void leave_call(Warp& w, const BlockContext& ctx, std::uint32_t lanes);

// Warp-wide instructions (collective.cpp) over the lanes present.
void collective(const Insn& in, std::uint64_t* regs, std::uint32_t lanes);

// yielded: the warp went back many times and lets the block's other warps run first.
enum class WarpStop { exited, barrier, yielded, fault };

// Warps 0 to count - 1 of a block, each until it ends or waits at a barrier,
// and again after each barrier opens, until all have ended; in a kernel that
// may wait (KernelPlan::may_wait), a warp that went back many times lets the
// others run before it goes on. Stops at the first fault, with the warp's
// number in `at`.
WarpStop run_block_warps(Warp* warps, std::uint32_t count, const BlockContext& ctx, Fault& fault, std::uint32_t& at);

// Warps 0 to count - 1 of a block without barriers, one after another in one
// register file: ready(context, i) fills the file in for warp i and starts
// it. Stops at the first fault, with the warp's number in `at`.
using ReadyWarp = void (*)(void* context, std::uint32_t warp);
WarpStop run_warps_in_turn(Warp& warp, const BlockContext& ctx, Fault& fault, std::uint32_t count, ReadyWarp ready, void* context,
                           std::uint32_t& at);

} // namespace simcuda::ptx
