// A launch: parameter block checked against the entry, then the blocks shared
// out among worker threads, each running a block's warps to completion.
#include "simcuda/ptx/module.h"
#include "simcuda/ptx/pool.h"
#include "simcuda/ptx/warp.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

namespace simcuda::ptx {
namespace {

constexpr int invalid_value = 1;
constexpr int illegal_address = 700;
constexpr int out_of_resources = 701;
constexpr int launch_timeout = 702;
constexpr int launch_failed = 719;
constexpr std::uint64_t none = ~std::uint64_t{0};
constexpr unsigned max_threads_per_block = 1024;

unsigned worker_count(const Launch& launch, std::uint64_t blocks)
{
    unsigned n = std::min(launch.workers, max_workers);
    // Asked once: the library reads a system file for it, a cost per launch.
    static const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    if (n == 0)
        n = cores;
    return static_cast<unsigned>(std::min<std::uint64_t>(n, blocks));
}

bool reference_path(const Launch& launch)
{
    if (launch.paths != Launch::Paths::environment)
        return launch.paths == Launch::Paths::reference;
    const char* v = std::getenv("SIMCUDA_FAST");
    return v != nullptr && std::strcmp(v, "0") == 0;
}

// Host memory all workers of a launch may hold at once: each holds one
// block's registers, local and shared memory, so that a kernel that declares
// much of them runs on fewer workers rather than exhausting the host.
constexpr std::uint64_t workers_memory = sizeof(void*) == 4 ? std::uint64_t{256} << 20 : std::uint64_t{1} << 30;

std::uint64_t worker_bytes(const Kernel& kernel, std::uint32_t threads, std::uint32_t shared)
{
    const std::uint64_t warps = (threads + warp_size - 1) / warp_size;
    const std::uint64_t per_lane = std::uint64_t{kernel.slots} * sizeof(std::uint64_t) + kernel.local_bytes;
    return std::max<std::uint64_t>(1, warps * warp_size * per_lane + shared);
}

// The dynamic array starts after the static ones, 16-byte aligned.
std::uint64_t shared_bytes(const Entry& entry, const Launch& launch)
{
    return std::uint64_t{(entry.static_shared + 15u) / 16u * 16u} + launch.dynamic_shared;
}

std::string triple(const std::uint32_t v[3])
{
    return "(" + std::to_string(v[0]) + "," + std::to_string(v[1]) + "," + std::to_string(v[2]) + ")";
}

const char* space_name(Space s)
{
    switch (s) {
    case Space::global: return "global";
    case Space::shared: return "shared";
    case Space::local: return "local";
    case Space::param: return "param";
    case Space::constant: return "const";
    case Space::generic: return "generic";
    }
    return "";
}

std::string hex(std::uint64_t v)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

class LaunchRun final : public SharedWork {
public:
    LaunchRun(const ModuleData& module, const Kernel& kernel, const Launch& launch, DeviceMemory& memory)
        : module_(module), kernel_(kernel), launch_(launch), memory_(memory)
    {
    }

    LaunchResult run();

private:
    struct Worker {
        std::vector<Warp> warps;
        std::vector<std::byte> shared;
        BarrierReduction reduction;
        ExtentCache extents;
        BlockContext ctx;
        std::uint32_t file_warp = 0; // with one register file: the warp whose indices it holds
    };

    const ModuleData& module_;
    const Kernel& kernel_;
    const Launch& launch_;
    DeviceMemory& memory_;
    std::vector<std::byte> params_;
    LaunchPlan plan_;
    const LaneMoves& moves_ = lane_moves();
    std::uint64_t blocks_ = 0;
    std::uint32_t threads_ = 0;
    std::uint32_t warps_ = 0;  // per block
    bool one_file_ = false;    // the block's warps run one after another in one register file
    bool one_row_ = false;     // blocks of one row of threads: only x counts
    std::uint32_t tid_x_slot_ = Kernel::unused, warpid_slot_ = Kernel::unused;
    std::uint32_t shared_size_ = 0;
    std::atomic<std::uint64_t> next_{0};
    std::uint64_t chunk_ = 1; // blocks taken at once: neighbours in memory stay on one worker
    std::atomic<std::uint64_t> first_failed_{none};
    std::atomic<bool> abort_{false}; // a timeout, the time limit or a stop: every block stops
    bool timed_ = false;
    std::chrono::steady_clock::time_point deadline_{};
    std::mutex mutex_;
    std::uint64_t failed_block_ = none;
    LaunchResult failure_;

    void fail(std::uint64_t block, int code, std::string message)
    {
        std::lock_guard lock(mutex_);
        // The lowest failing block is reported, whatever the number of workers.
        if (block < failed_block_) {
            failed_block_ = block;
            failure_.code = code;
            failure_.message = std::move(message);
            first_failed_.store(block);
        }
    }

    void work() noexcept override;
    void cancel() noexcept override
    {
        abort_.store(true);
        try {
            fail(0, launch_failed, "kernel '" + kernel_.entry.name + "': stopped, the process is ending");
        } catch (...) {
            // Out of memory for the message: the launch stops all the same.
        }
    }
    bool pieces_left() const noexcept override
    {
        return next_.load(std::memory_order_relaxed) < blocks_ && first_failed_.load(std::memory_order_relaxed) == none
               && !abort_.load(std::memory_order_relaxed);
    }
    LaunchResult check() const;
    bool out_of_time(std::uint64_t block);
    std::string time_message() const
    {
        return "kernel '" + kernel_.entry.name + "': the launch ran past its time limit of "
               + std::to_string(launch_.time_limit_ms) + " ms";
    }

    // printf text of one block, kept in block order whatever the workers.
    std::map<std::uint64_t, std::string> output_;
    mutable std::atomic<std::size_t> printed_{0}; // bytes of output_ and of the blocks still running: at most max_output
    std::uint32_t grid_id_ = next_grid_id();
    struct BlockOutput {
        LaunchRun& run;
        std::uint64_t block;
        std::string text;
        BlockOutput(LaunchRun& r, std::uint64_t b) : run(r), block(b) {}
        ~BlockOutput()
        {
            if (text.empty())
                return;
            try {
                std::lock_guard lock(run.mutex_);
                run.output_[block] = std::move(text);
            } catch (...) {
                // Out of host memory: the block's printf text is lost, the launch is not.
            }
        }
    };
    static std::uint32_t next_grid_id()
    {
        static std::atomic<std::uint32_t> id{0};
        return ++id;
    }
    std::string collected_output()
    {
        std::string all; // every text fits: each was counted as it was written
        for (auto& [block, text] : output_)
            all += text;
        return all;
    }

    void prepare(Worker& w);
    void set_warp(Warp& warp, std::uint32_t i, const std::vector<std::uint32_t>& prefill);
    [[gnu::noinline]] void count_rows(std::uint64_t* regs, std::uint32_t first);
    void begin_warp(Warp& warp, std::uint32_t i);
    BlockContext context(Worker& w) const;
    void start_block(Worker& w, const std::uint32_t ctaid[3]);
    void run_block(Worker& w, std::uint64_t block);
    void report(const Fault& fault, std::uint32_t warp, std::uint64_t block, const std::uint32_t ctaid[3]);
    void set_special(Warp& w, Special s, std::uint32_t value)
    {
        const std::uint32_t slot = kernel_.special_slot[static_cast<int>(s)];
        if (slot == Kernel::unused)
            return;
        moves_.same(w.regs.data() + static_cast<std::size_t>(slot) * warp_size, value);
    }
};

void LaunchRun::prepare(Worker& w)
{
    // A block without barriers runs its warps one after another: one register
    // file then serves them all and stays in the processor's nearest cache.
    const std::uint32_t files = one_file_ ? 1 : warps_;
    w.warps.resize(files);
    w.shared.assign(shared_size_, std::byte{0});
    w.ctx = context(w);
    const std::uint32_t* b = launch_.block;
    const std::uint32_t* g = launch_.grid;
    for (std::uint32_t i = 0; i < files; ++i) {
        Warp& warp = w.warps[i];
        warp.prepare(kernel_);
        set_special(warp, Special::ntid_x, b[0]);
        set_special(warp, Special::ntid_y, b[1]);
        set_special(warp, Special::ntid_z, b[2]);
        set_special(warp, Special::nctaid_x, g[0]);
        set_special(warp, Special::nctaid_y, g[1]);
        set_special(warp, Special::nctaid_z, g[2]);
        if (const std::uint32_t slot = kernel_.special_slot[static_cast<int>(Special::laneid)]; slot != Kernel::unused)
            moves_.count(warp.regs.data() + static_cast<std::size_t>(slot) * warp_size, 0);
        set_warp(warp, i, plan_.kernel->prefill);
    }
    w.file_warp = 0;
}

// The registers that differ from warp to warp: thread indices, the warp's
// number, and what `prefill` computes of them.
void LaunchRun::set_warp(Warp& warp, std::uint32_t i, const std::vector<std::uint32_t>& prefill)
{
    std::uint64_t* regs = warp.regs.data();
    if (warpid_slot_ != Kernel::unused)
        moves_.same(regs + std::size_t{warpid_slot_} * warp_size, i);
    if (!one_row_) {
        count_rows(regs, i * warp_size);
    } else if (tid_x_slot_ != Kernel::unused) {
        // One row: x counts up from the warp's first thread (past the row in
        // the lanes of a last, partial warp, which never run); y and z stay
        // 0 from when the register file was made.
        moves_.count(regs + std::size_t{tid_x_slot_} * warp_size, i * warp_size);
    }
    for (std::uint32_t pc : prefill)
        plan_.steps[pc].op(regs, kernel_.code[pc], all_lanes, plan_.steps[pc].value);
}

// Thread indices of a warp of a block of several rows, counted up from its
// first thread: no division per lane.
void LaunchRun::count_rows(std::uint64_t* regs, std::uint32_t first)
{
    const std::uint32_t* b = launch_.block;
    const auto lanes = [&](Special s) {
        const std::uint32_t slot = kernel_.special_slot[static_cast<int>(s)];
        return slot == Kernel::unused ? nullptr : regs + static_cast<std::size_t>(slot) * warp_size;
    };
    std::uint64_t* tx = lanes(Special::tid_x);
    std::uint64_t* ty = lanes(Special::tid_y);
    std::uint64_t* tz = lanes(Special::tid_z);
    std::uint32_t cx = first % b[0], cy = first / b[0] % b[1], cz = first / (b[0] * b[1]);
    for (std::uint32_t l = 0; l < warp_size; ++l) {
        if (tx)
            tx[l] = cx;
        if (ty)
            ty[l] = cy;
        if (tz)
            tz[l] = cz;
        if (++cx == b[0]) {
            cx = 0;
            if (++cy == b[1]) {
                cy = 0;
                ++cz;
            }
        }
    }
}

// Warp i of the block starts at the entry, its local memory zeroed.
void LaunchRun::begin_warp(Warp& warp, std::uint32_t i)
{
    const std::uint32_t lanes = std::min(warp_size, threads_ - i * warp_size);
    warp.start(lanes == warp_size ? 0xFFFFFFFFu : (1u << lanes) - 1);
    if (warp.local_written) {
        std::fill(warp.local.begin(), warp.local.end(), std::byte{0});
        warp.local_written = false;
    }
}

void LaunchRun::start_block(Worker& w, const std::uint32_t ctaid[3])
{
    // Shared and local memory start zeroed in every block, so that results
    // never depend on which worker ran the block before.
    std::fill(w.shared.begin(), w.shared.end(), std::byte{0});
    w.reduction = {};
    const std::uint32_t warps = static_cast<std::uint32_t>(w.warps.size());
    for (std::uint32_t i = 0; i < warps; ++i) {
        Warp& warp = w.warps[i];
        set_special(warp, Special::ctaid_x, ctaid[0]);
        set_special(warp, Special::ctaid_y, ctaid[1]);
        set_special(warp, Special::ctaid_z, ctaid[2]);
        if (!one_file_)
            begin_warp(warp, i);
    }
}

BlockContext LaunchRun::context(Worker& w) const
{
    BlockContext ctx;
    ctx.kernel = &kernel_;
    ctx.plan = &plan_;
    ctx.address_size = module_.address_size;
    ctx.memory = &memory_;
    ctx.extents = &w.extents;
    ctx.shared = w.shared.data();
    ctx.shared_size = shared_size_;
    ctx.params = params_.data();
    ctx.param_size = static_cast<std::uint32_t>(params_.size());
    ctx.max_steps = launch_.max_steps ? launch_.max_steps : default_max_steps;
    ctx.first_failed = &first_failed_;
    ctx.abort = &abort_;
    ctx.timed = timed_;
    ctx.deadline = deadline_;
    ctx.reduction = &w.reduction;
    ctx.grid_id = grid_id_;
    ctx.printed = &printed_;
    ctx.plain = kernel_.plain == nullptr; // only the reference kernel has none
    return ctx;
}

void LaunchRun::report(const Fault& fault, std::uint32_t warp, std::uint64_t block, const std::uint32_t ctaid[3])
{
    if (fault.kind == Fault::cancelled)
        return;
    if (fault.kind == Fault::expired) {
        abort_.store(true);
        fail(block, launch_timeout, time_message());
        return;
    }
    const std::uint32_t t = warp * warp_size + fault.lane;
    const std::uint32_t* b = launch_.block;
    const std::uint32_t tid[3] = {t % b[0], t / b[0] % b[1], t / (b[0] * b[1])};
    const std::string who = "thread " + triple(tid) + " of block " + triple(ctaid);
    if (fault.kind == Fault::trap) {
        fail(block, fault.code,
             "kernel '" + kernel_.entry.name + "': " + who + ", line " + std::to_string(fault.line) + ": " + fault.message);
    } else if (fault.kind == Fault::timeout) {
        abort_.store(true);
        const std::uint64_t steps = launch_.max_steps ? launch_.max_steps : default_max_steps;
        fail(block, launch_timeout, "kernel '" + kernel_.entry.name + "': " + who + " ran more than " + std::to_string(steps)
                                        + " instructions (line " + std::to_string(fault.line) + ")");
    } else {
        fail(block, illegal_address, "kernel '" + kernel_.entry.name + "': illegal address " + hex(fault.address) + " ("
                                         + space_name(fault.space) + (fault.store ? " store" : " load") + " of "
                                         + std::to_string(fault.size) + " bytes, line " + std::to_string(fault.line) + ") by "
                                         + who);
    }
}

void LaunchRun::run_block(Worker& w, std::uint64_t block)
{
    const std::uint32_t* g = launch_.grid;
    const std::uint32_t ctaid[3] = {static_cast<std::uint32_t>(block % g[0]), static_cast<std::uint32_t>(block / g[0] % g[1]),
                                    static_cast<std::uint32_t>(block / (std::uint64_t{g[0]} * g[1]))};
    start_block(w, ctaid);
    w.ctx.block_index = block;
    BlockOutput out(*this, block); // hands the text over however the block ends
    w.ctx.output = &out.text;
    // Without barriers a warp runs to its end (or its fault) at once, and the
    // block's warps take the one register file in turn.
    struct Turn {
        LaunchRun& run;
        Worker& w;
        static void ready(void* context, std::uint32_t i)
        {
            Turn& t = *static_cast<Turn*>(context);
            if (t.w.file_warp != i) {
                t.run.set_warp(t.w.warps[0], i, t.run.plan_.kernel->warp_prefill);
                t.w.file_warp = i;
            }
            t.run.begin_warp(t.w.warps[0], i);
        }
    } turn{*this, w};
    Fault fault;
    std::uint32_t at = 0;
    const WarpStop stop = one_file_ ? run_warps_in_turn(w.warps[0], w.ctx, fault, warps_, &Turn::ready, &turn, at)
                                    : run_block_warps(w.warps.data(), static_cast<std::uint32_t>(w.warps.size()), w.ctx, fault, at);
    if (stop == WarpStop::fault)
        report(fault, at, block, ctaid);
}

bool LaunchRun::out_of_time(std::uint64_t block)
{
    if (!timed_ || std::chrono::steady_clock::now() < deadline_)
        return false;
    abort_.store(true);
    fail(block, launch_timeout, time_message());
    return true;
}

void LaunchRun::work() noexcept
{
    try {
        // Made at the first block: a helper that comes late allocates nothing.
        std::optional<Worker> w;
        for (;;) {
            const std::uint64_t first = next_.fetch_add(chunk_);
            const std::uint64_t last = std::min(blocks_, first + chunk_);
            for (std::uint64_t block = first; block < last; ++block) {
                if (block > first_failed_.load(std::memory_order_relaxed) || abort_.load(std::memory_order_relaxed)
                    || out_of_time(block))
                    return;
                if (!w) {
                    w.emplace();
                    prepare(*w);
                }
                run_block(*w, block);
            }
            if (last >= blocks_)
                return;
        }
    } catch (const std::bad_alloc&) {
        fail(0, out_of_resources, "kernel '" + kernel_.entry.name + "': out of host memory");
    } catch (...) {
        fail(0, launch_failed, "kernel '" + kernel_.entry.name + "': internal failure");
    }
}

LaunchResult LaunchRun::check() const
{
    const Entry& entry = kernel_.entry;
    LaunchResult result;
    if (launch_.param_size != entry.param_bytes || (launch_.param_size != 0 && launch_.params == nullptr)) {
        result.code = invalid_value;
        result.message = "kernel '" + entry.name + "' expects a parameter block of " + std::to_string(entry.param_bytes)
                         + " bytes, given " + std::to_string(launch_.param_size);
        return result;
    }
    const std::uint32_t* b = launch_.block;
    const std::uint32_t* g = launch_.grid;
    const std::uint64_t threads = std::uint64_t{b[0]} * b[1] * b[2];
    if (threads == 0 || threads > max_threads_per_block) {
        result.code = invalid_value;
        result.message = "kernel '" + entry.name + "': block " + triple(b) + " is not 1 to "
                         + std::to_string(max_threads_per_block) + " threads";
        return result;
    }
    if (g[0] == 0 || g[1] == 0 || g[2] == 0 || std::uint64_t{g[0]} * g[1] > (std::uint64_t{1} << 48) / g[2]) {
        result.code = invalid_value;
        result.message = "kernel '" + entry.name + "': grid " + triple(g) + " is empty or too large";
        return result;
    }
    const std::uint64_t shared = shared_bytes(entry, launch_);
    if (shared > local_window - shared_window) {
        result.code = invalid_value;
        result.message = "kernel '" + entry.name + "': " + std::to_string(shared) + " bytes of shared memory";
        return result;
    }
    return result;
}

LaunchResult LaunchRun::run()
{
    LaunchResult result = check();
    if (result.code != 0)
        return result;
    const std::uint32_t* b = launch_.block;
    const std::uint32_t* g = launch_.grid;
    threads_ = b[0] * b[1] * b[2];
    warps_ = (threads_ + warp_size - 1) / warp_size;
    shared_size_ = static_cast<std::uint32_t>(shared_bytes(kernel_.entry, launch_));
    blocks_ = std::uint64_t{g[0]} * g[1] * g[2];
    params_.assign(launch_.params, launch_.params + launch_.param_size);
    plan_launch(plan_, kernel_, params_.data());
    one_file_ = plan_.kernel->warps_in_turn && warps_ > 1;
    one_row_ = b[1] == 1 && b[2] == 1;
    tid_x_slot_ = kernel_.special_slot[static_cast<int>(Special::tid_x)];
    warpid_slot_ = kernel_.special_slot[static_cast<int>(Special::warpid)];
    timed_ = launch_.time_limit_ms != 0;
    deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(launch_.time_limit_ms);

    const std::uint64_t fit = std::max<std::uint64_t>(1, workers_memory / worker_bytes(kernel_, threads_, shared_size_));
    const unsigned workers = static_cast<unsigned>(std::min<std::uint64_t>(worker_count(launch_, blocks_), fit));
    chunk_ = std::clamp<std::uint64_t>(blocks_ / (std::uint64_t{workers} * 16), 1, 64);
    run_shared(*this, workers - 1);
    if (failed_block_ != none) {
        failure_.output = collected_output();
        return failure_;
    }
    result.output = collected_output();
    return result;
}

} // namespace

LaunchResult run(const Module& module, const Entry& entry, const Launch& launch, DeviceMemory& memory)
{
    try {
        const ModuleData& data = module.data();
        const Kernel* kernel = nullptr;
        for (const Kernel& k : data.kernels)
            if (&k.entry == &entry || k.entry.name == entry.name)
                kernel = &k;
        if (kernel == nullptr)
            return {invalid_value, "kernel '" + entry.name + "' is not in the module", {}};
        if (reference_path(launch))
            kernel = kernel->plain.get();
        LaunchRun launch_run(data, *kernel, launch, memory);
        return launch_run.run();
    } catch (const std::bad_alloc&) {
        return {out_of_resources, "out of host memory for the launch", {}};
    } catch (...) {
        return {launch_failed, "internal failure in the launch", {}};
    }
}

} // namespace simcuda::ptx
