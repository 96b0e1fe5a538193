#include "addin/run/async.h"

#include "addin/run/evaluate.h"
#include "addin/run/failure.h"
#include "addin/run/failures.h"

namespace run {

void async_calls::submit(const XLOPER12& handle, const XLOPER12* const* args, const std::string& cell) noexcept
{
    try {
        job j{handle, nullptr, nullptr, cell, nullptr};
        try {
            j.r = std::make_shared<request>(read_request(args));
        }
        catch (const passed_error& e) {
            j.ready = std::make_shared<value>(value::error(e.err));
        }
        catch (const failure& f) {
            failure_queue::shared().add(std::string("cuRunAsync: ") + f.what(), cell);
            j.ready = std::make_shared<value>(value::error(error_of(f.kind())));
        }
        std::lock_guard lock(mutex_);
        j.cancelled = generation_;
        if (threads_.empty())
            stopping_ = false;
        queue_.push_back(std::move(j));
        while (threads_.size() < workers_ && threads_.size() < queue_.size() + running_)
            threads_.emplace_back([this] { work(); });
        wake_.notify_one();
        return;
    }
    catch (...) {
        // No memory or no thread: the call is answered here.
    }
    value v = value::error(xlerrNum);
    deliver_(handle, v);
}

void async_calls::work() noexcept
{
    for (;;) {
        job j;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty())
                return;
            j = std::move(queue_.front());
            queue_.pop_front();
            ++running_;
        }
        value v = j.ready ? std::move(*j.ready) : evaluate("cuRunAsync", *j.r, j.cell, j.cancelled.get());
        j.r.reset(); // the call's host copies go before its answer is sent
        deliver_(j.handle, v);
        std::lock_guard lock(mutex_);
        if (--running_ == 0 && queue_.empty())
            idle_.notify_all();
    }
}

void async_calls::wait() noexcept
{
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
}

void async_calls::cancel() noexcept
{
    std::lock_guard lock(mutex_);
    generation_->store(true);
    try {
        generation_ = std::make_shared<std::atomic<bool>>(false);
    }
    catch (...) {
        // Kept as it is: later calls start cancelled and fail with #NUM!.
    }
}

void async_calls::stop() noexcept
{
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        generation_->store(true);
        stopping_ = true;
        threads.swap(threads_);
    }
    wake_.notify_all();
    for (std::thread& t : threads)
        if (t.joinable())
            t.join();
    std::lock_guard lock(mutex_);
    if (generation_->load()) {
        try {
            generation_ = std::make_shared<std::atomic<bool>>(false);
        }
        catch (...) {
        }
    }
}

std::size_t async_calls::pending() const
{
    std::lock_guard lock(mutex_);
    return queue_.size() + running_;
}

} // namespace run
