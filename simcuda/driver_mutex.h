// The driver's mutex, a reader-writer lock. The calls that every
// calculation thread makes many times per kernel call of the add-in (push
// and pop, small copies, a launch's checks, a synchronise) only read the
// driver's tables, so they take it shared and go on side by side; every
// other call takes it alone. A writer that waits keeps new readers out, so
// that a stream of readers never starves it. Both sides try again for a
// while before they sleep, since a sleep and a wake-up cost more than the
// wait. The sleep is the standard condition variable's (the library's atomic
// wait is not used: its fallback on Windows builds can miss a wake-up).
// Neither side may be taken again by a thread that holds it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace simcuda {

inline void spin_pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// A mutex that many threads hold for a few instructions at a time: one that
// finds it taken tries again for a while before it sleeps.
class BriefMutex {
public:
    void lock()
    {
        for (int i = 0; i < 100; ++i) {
            if (mutex_.try_lock()) return;
            spin_pause();
        }
        mutex_.lock();
    }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

class DriverMutex {
public:
    void lock()
    {
        writers_.lock();
        state_.fetch_or(writer);
        wait_until([&] { return readers() == 0; });
    }
    void unlock()
    {
        state_.fetch_and(~writer);
        writers_.unlock();
        wake();
    }
    void lock_shared()
    {
        wait_until([&] { return try_shared(); });
    }
    void unlock_shared()
    {
        // The last reader out lets a waiting writer in.
        if (state_.fetch_sub(1) == (writer | 1)) wake();
    }

private:
    static constexpr int spins = 100;
    static constexpr std::uint32_t writer = 1u << 31; // held, or waiting for the readers to leave

    std::uint32_t readers() const { return state_.load() & ~writer; }
    bool try_shared()
    {
        std::uint32_t s = state_.load(std::memory_order_relaxed);
        while ((s & writer) == 0)
            if (state_.compare_exchange_weak(s, s + 1)) return true;
        return false;
    }
    // Tries `ready` for a while, then sleeps until it holds. A sleeper is
    // counted before it tests, and whoever changes the state tests the count
    // after: one of the two sees the other, so no wake-up is missed.
    template <class Ready>
    void wait_until(Ready&& ready)
    {
        for (int i = 0; i < spins; ++i) {
            if (ready()) return;
            spin_pause();
        }
        std::unique_lock lock(sleep_);
        sleepers_.fetch_add(1);
        wake_.wait(lock, ready);
        sleepers_.fetch_sub(1);
    }
    void wake()
    {
        if (sleepers_.load() == 0) return;
        { std::lock_guard lock(sleep_); } // a sleeper has tested, or will see the change
        wake_.notify_all();
    }

    std::atomic<std::uint32_t> state_{0}; // readers inside, and `writer`
    BriefMutex writers_;                   // writers, one at a time
    std::mutex sleep_;
    std::condition_variable wake_;
    std::atomic<std::uint32_t> sleepers_{0};
};

} // namespace simcuda
