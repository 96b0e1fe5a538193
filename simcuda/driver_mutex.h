// The driver's mutex. Calls hold it for well under a microsecond, many
// times per kernel call of the add-in, from every calculation thread: a
// thread that finds it taken tries again for a while before it sleeps, since
// a sleep and a wake-up cost more than the wait. The sleep is the standard
// mutex's (the library's atomic wait is not used: its fallback on Windows
// builds can miss a wake-up).
#pragma once

#include <mutex>

namespace simcuda {

class DriverMutex {
public:
    void lock()
    {
        for (int i = 0; i < spins; ++i) {
            if (mutex_.try_lock()) return;
            pause();
        }
        mutex_.lock();
    }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() { mutex_.unlock(); }

private:
    static constexpr int spins = 100;
    static void pause()
    {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    std::mutex mutex_;
};

} // namespace simcuda
