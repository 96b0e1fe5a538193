#include "simcuda/ptx/pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace simcuda::ptx {
namespace {

constexpr unsigned max_pool_threads = 256;

// One launch's call for helpers, on the caller's stack while it waits.
struct Request {
    SharedWork* work = nullptr;
    unsigned wanted = 0; // helpers still to join
    unsigned active = 0; // helpers inside work()
};

class Pool {
public:
    Pool() = default;
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    ~Pool()
    {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : threads_)
            t.join();
    }

    void run(SharedWork& work, unsigned helpers)
    {
        Request request{&work, 0, 0};
        {
            std::lock_guard lock(mutex_);
            request.wanted = std::min(helpers, grow(helpers));
            if (request.wanted != 0)
                queue_.push_back(&request);
        }
        for (unsigned i = 0; i < request.wanted; ++i)
            wake_.notify_one();
        work.work();
        std::unique_lock lock(mutex_);
        // Helpers that have not joined yet would find nothing left to do.
        if (request.wanted != 0)
            queue_.erase(std::find(queue_.begin(), queue_.end(), &request));
        done_.wait(lock, [&] { return request.active == 0; });
    }

    unsigned size()
    {
        std::lock_guard lock(mutex_);
        return static_cast<unsigned>(threads_.size());
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<Request*> queue_;
    std::vector<std::thread> threads_;
    bool stop_ = false;

    // Starts threads up to `wanted`; returns how many there are. Under the lock.
    unsigned grow(unsigned wanted)
    {
        wanted = std::min(wanted, max_pool_threads);
        while (threads_.size() < wanted) {
            try {
                threads_.emplace_back([this] { loop(); });
            } catch (const std::system_error&) {
                break; // fewer helpers: the same results, later
            }
        }
        return static_cast<unsigned>(threads_.size());
    }

    void loop()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            if (stop_)
                return;
            Request* r = queue_.front();
            if (--r->wanted == 0)
                queue_.pop_front();
            ++r->active;
            lock.unlock();
            r->work->work();
            lock.lock();
            if (--r->active == 0)
                done_.notify_all();
        }
    }
};

Pool& pool()
{
#if defined(_WIN32)
    // Threads cannot be joined while the loader unloads a DLL (they need the
    // loader lock to exit), so the pool pins this DLL instead: it stays
    // mapped until the process ends, and the system ends the threads.
    static Pool* const kept = [] {
        HMODULE self = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                           reinterpret_cast<LPCWSTR>(&pool), &self);
        return new Pool;
    }();
    return *kept;
#else
    // Destroyed at exit or dlclose: the threads are idle by then and joined.
    static Pool kept;
    return kept;
#endif
}

} // namespace

void run_shared(SharedWork& work, unsigned helpers)
{
    if (helpers == 0) {
        work.work();
        return;
    }
    pool().run(work, helpers);
}

unsigned pool_threads()
{
    return pool().size();
}

} // namespace simcuda::ptx
