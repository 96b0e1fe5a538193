// cuRunAsync's calls: each read on the calculation thread, then run by one
// of a fixed set of workers (on a stream of its own) and handed back
// through `deliver` (xlAsyncReturn in the add-in). A cancelled calculation
// stops its calls at their next step; their memory is given back.
#pragma once

#include "addin/run/cells.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace run {

class async_calls {
public:
    // Called on a worker with the call's handle and its value; it must not
    // throw.
    using deliver_fn = void (*)(const XLOPER12& handle, value& result) noexcept;

    async_calls(unsigned workers, deliver_fn deliver) : workers_(workers ? workers : 1), deliver_(deliver) {}
    ~async_calls() { stop(); }
    async_calls(const async_calls&) = delete;
    async_calls& operator=(const async_calls&) = delete;

    // Reads the arguments now (the host's memory is only valid during the
    // call); a failure to read is delivered as its error value. Workers
    // start at the first call.
    void submit(const XLOPER12& handle, const XLOPER12* const* args, const std::string& cell) noexcept;

    // Every call submitted so far stops at its next step.
    void cancel() noexcept;

    // Cancels, then waits for the workers to end; later calls start them again.
    void stop() noexcept;

    // Waits until every call submitted so far has been answered.
    void wait() noexcept;

    // Calls queued or running.
    std::size_t pending() const;

private:
    struct job {
        XLOPER12 handle;
        std::shared_ptr<request> r;  // null: `ready` is the answer
        std::shared_ptr<value> ready;
        std::string cell;
        std::shared_ptr<std::atomic<bool>> cancelled;
    };
    void work() noexcept;

    const unsigned workers_;
    const deliver_fn deliver_;
    mutable std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::deque<job> queue_;
    std::vector<std::thread> threads_;
    std::shared_ptr<std::atomic<bool>> generation_ = std::make_shared<std::atomic<bool>>(false);
    std::size_t running_ = 0;
    bool stopping_ = false;
};

} // namespace run
