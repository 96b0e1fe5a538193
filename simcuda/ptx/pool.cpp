#include "simcuda/ptx/pool.h"
#include "simcuda/ptx/ptx.h"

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

constexpr unsigned max_pool_threads = max_workers;

// One launch's call for helpers, on the caller's stack while it waits.
struct Request {
    SharedWork* work = nullptr;
    unsigned wanted = 0; // helpers still to join
    unsigned active = 0; // helpers inside work()
};

class Pool {
public:
    void run(SharedWork& work, unsigned helpers)
    {
        Request request{&work, 0, 0};
        bool queued = false; // helpers change request.wanted under the lock from here on
        {
            std::lock_guard lock(mutex_);
            running_.push_back(&request);
            request.wanted = std::min(helpers, grow(helpers));
            queued = request.wanted != 0;
            if (queued)
                queue_.push_back(&request);
        }
        // One helper woken here; each wakes the next as it joins while pieces
        // are left. The caller starts at once, and a short launch wakes few
        // threads, where a wake-up per helper would cost more than its work.
        if (queued)
            wake_.notify_one();
        work.work();
        std::unique_lock lock(mutex_);
        // Helpers that have not joined yet would find nothing left to do.
        if (request.wanted != 0)
            queue_.erase(std::find(queue_.begin(), queue_.end(), &request));
        done_.wait(lock, [&] { return request.active == 0; });
        running_.erase(std::find(running_.begin(), running_.end(), &request));
        done_.notify_all(); // stop() may wait for the last launch to leave
    }

    // At exit or unload: launches still running are cancelled, and the
    // threads joined once every launch has left. Launches that come later
    // run on their callers' threads alone.
    void stop()
    {
        std::unique_lock lock(mutex_);
        stop_ = true;
        for (Request* r : running_)
            r->work->cancel();
        done_.wait(lock, [&] { return running_.empty(); });
        std::vector<std::thread> threads = std::move(threads_);
        threads_.clear();
        lock.unlock();
        wake_.notify_all();
        for (std::thread& t : threads)
            t.join();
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
    std::deque<Request*> queue_;     // requests still wanting helpers, oldest first
    std::vector<Request*> running_;  // every launch inside run()
    std::vector<std::thread> threads_;
    bool stop_ = false;

    // Starts threads up to `wanted`; returns how many there are. Under the lock.
    unsigned grow(unsigned wanted)
    {
        if (stop_)
            return 0;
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
            const bool more = !queue_.empty() && queue_.front()->work->pieces_left();
            lock.unlock();
            if (more)
                wake_.notify_one();
            r->work->work();
            lock.lock();
            if (--r->active == 0)
                done_.notify_all();
        }
    }
};

#if !defined(_WIN32)
struct Stopper {
    Pool* pool;
    ~Stopper() { pool->stop(); }
};
#endif

Pool& pool()
{
    // Never destroyed, like the driver itself: host threads may still launch
    // while statics go at exit.
    static Pool* const kept = new Pool;
#if defined(_WIN32)
    // Threads cannot be joined while the loader unloads a DLL (they need the
    // loader lock to exit), so the pool pins this DLL instead: it stays
    // mapped until the process ends, and the system ends the threads.
    static const bool pinned = [] {
        HMODULE self = nullptr;
        return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                                  reinterpret_cast<LPCWSTR>(&pool), &self) != 0;
    }();
    static_cast<void>(pinned);
#else
    // At exit, or at dlclose before the code goes: the threads are joined.
    static const Stopper stopper{kept};
#endif
    return *kept;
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
