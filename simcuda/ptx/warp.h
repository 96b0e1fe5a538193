// A warp of 32 threads run in lock-step: one dispatch of an instruction works
// on every active lane. Divergent lanes keep their own pc; the warp always
// runs the lanes at the lowest pc, so branches reconverge where they meet.
#pragma once

#include "simcuda/ptx/lane_ops.h"
#include "simcuda/ptx/lanes.h"
#include "simcuda/ptx/module.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

namespace simcuda::ptx {

// What a block's warps share.
struct BlockContext {
    const Kernel* kernel = nullptr;
    const LaneStep* lane_steps = nullptr; // per instruction of the kernel: its loop, or none
    int address_size = 64;
    DeviceMemory* memory = nullptr;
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
};

struct Fault {
    enum Kind : std::uint8_t { none, bad_address, timeout, cancelled, expired } kind = none; // expired: the time limit
    unsigned lane = 0;
    std::uint64_t address = 0;
    std::uint32_t size = 0;
    Space space = Space::global;
    bool store = false;
    std::uint32_t line = 0;
};

struct Warp {
    std::vector<std::uint64_t> regs; // slot * 32 + lane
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

    // Allocates the register file and fills the constant slots.
    void prepare(const Kernel& kernel);
    // Starts the warp over with `live` lanes at the entry.
    void start(std::uint32_t live_lanes);
    // After a barrier opens.
    void release();
};

enum class WarpStop { exited, barrier, fault };

WarpStop run_warp(Warp& warp, const BlockContext& ctx, Fault& fault);

} // namespace simcuda::ptx
