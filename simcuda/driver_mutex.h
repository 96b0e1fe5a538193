// The driver's mutex. Calls hold it for well under a microsecond, many
// times per kernel call of the add-in, from every calculation thread: a
// thread that finds it taken watches it for a while before it sleeps (a
// sleep and a wake-up cost more than the wait), and watches without writing,
// so that the holder's cache line stays put.
#pragma once

#include <atomic>

namespace simcuda {

class DriverMutex {
public:
    void lock() noexcept
    {
        int seen = free;
        if (state_.compare_exchange_strong(seen, held, std::memory_order_acquire)) return;
        for (int i = 0; i < spins; ++i) {
            pause();
            if (state_.load(std::memory_order_relaxed) != free) continue;
            seen = free;
            if (state_.compare_exchange_weak(seen, held, std::memory_order_acquire)) return;
        }
        // Marked as having sleepers, so that unlock wakes one.
        while (state_.exchange(contended, std::memory_order_acquire) != free) state_.wait(contended);
    }
    bool try_lock() noexcept
    {
        int seen = free;
        return state_.compare_exchange_strong(seen, held, std::memory_order_acquire);
    }
    void unlock() noexcept
    {
        if (state_.exchange(free, std::memory_order_release) == contended) state_.notify_one();
    }

private:
    static constexpr int free = 0, held = 1, contended = 2;
    static constexpr int spins = 100;
    static void pause() noexcept
    {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    std::atomic<int> state_{free};
};

} // namespace simcuda
