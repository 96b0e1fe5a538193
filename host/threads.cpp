// Multi-threaded recalculation: cells whose functions are all thread-safe
// are calculated on the calculation threads, each after everything it reads;
// the rest on the main thread, while no calculation thread runs.
#include "host/impl.h"
#include "host/worksheet.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace xlhost {

namespace {

thread_local ThreadState* bound = nullptr; // trivially destructible on purpose

} // namespace

ThreadScope::ThreadScope() : previous_(bound)
{
    bound = &state_;
}

ThreadScope::~ThreadScope()
{
    bound = previous_;
}

ThreadState& local()
{
    if (bound)
        return *bound;
    static ThreadState outside;
    return outside;
}

void Host::Impl::add_problem(int at_line, std::string message)
{
    Problem p{at_line, std::move(message)};
    if (local().calc_thread) {
        local().problems.push_back(std::move(p));
        return;
    }
    std::lock_guard<std::mutex> lock(book_mutex);
    problems.push_back(std::move(p));
}

bool Host::Impl::thread_safe(const Node& n) const
{
    if (n.kind == Node::call && !is_worksheet_function(n.name)) {
        std::size_t index = 0;
        const Registration* reg = find(n.name, &index);
        // Asynchronous and cluster calls are started on the main thread.
        if (!reg || bound[index].is_command || !bound[index].sig.thread_safe || bound[index].sig.async_handle >= 0 ||
            goes_to_cluster(bound[index]))
            return false;
    }
    return std::all_of(n.kids.begin(), n.kids.end(), [&](const auto& k) { return thread_safe(*k); });
}

// The calculation threads of one calculation: started at its first wave of
// thread-safe cells, each wave handed to all of them, joined at its end.
class Host::Impl::Pool {
public:
    Pool(Impl& host, std::size_t threads) : h_(host)
    {
        for (std::size_t i = 0; i < threads; ++i)
            threads_.emplace_back([this] { serve(); });
    }
    ~Pool()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        work_.notify_all();
        for (auto& t : threads_)
            t.join();
    }
    // Calculates the cells of wave; the problems met, per cell.
    std::vector<std::vector<Problem>> run(const std::vector<std::size_t>& wave)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        wave_ = &wave;
        next_ = finished_ = 0;
        met_.assign(wave.size(), {});
        failure_ = nullptr;
        ++generation_;
        work_.notify_all();
        done_.wait(lock, [&] { return finished_ == wave.size(); });
        wave_ = nullptr;
        if (failure_)
            std::rethrow_exception(failure_);
        return std::move(met_);
    }

private:
    void serve()
    {
        ThreadScope scope;
        ThreadState& me = scope.state();
        me.calc_thread = true;
        std::uint64_t seen = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            work_.wait(lock, [&] { return stop_ || (wave_ && generation_ != seen && next_ < wave_->size()); });
            if (stop_)
                return;
            seen = generation_;
            while (wave_ && next_ < wave_->size()) {
                std::size_t k = next_++;
                std::size_t cell = (*wave_)[k];
                lock.unlock();
                std::exception_ptr failed;
                // No cell starts once the cancel has come.
                if (!h_.cancelled && !h_.cancel_due()) {
                    try {
                        h_.settle(h_.cells[cell], false);
                    } catch (...) {
                        failed = std::current_exception();
                    }
                }
                lock.lock();
                met_[k].swap(me.problems);
                me.problems.clear();
                if (failed && !failure_)
                    failure_ = failed;
                if (++finished_ == wave_->size())
                    done_.notify_all();
            }
        }
    }

    Impl& h_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable work_, done_;
    const std::vector<std::size_t>* wave_ = nullptr;
    std::size_t next_ = 0, finished_ = 0;
    std::uint64_t generation_ = 0;
    bool stop_ = false;
    std::vector<std::vector<Problem>> met_;
    std::exception_ptr failure_;
};

void Host::Impl::run_parallel(Pool& pool, const std::vector<std::size_t>& wave)
{
    auto met = pool.run(wave);
    // What the threads did, said in the order of the cells.
    for (std::size_t k = 0; k < wave.size(); ++k) {
        for (auto& p : met[k])
            problems.push_back(std::move(p));
        if (cells[wave[k]].state == Cell::done)
            calculated.push_back(cells[wave[k]].area);
    }
}

void Host::Impl::calculate_threaded(std::vector<std::size_t> todo)
{
    const std::size_t n = cells.size();
    std::vector<char> in_todo(n, 0);
    for (std::size_t i : todo)
        in_todo[i] = 1;
    // Each cell waits for the cells to calculate that it reads.
    std::vector<std::size_t> remaining(n, 0);
    std::vector<std::vector<std::size_t>> readers(n);
    std::vector<char> safe(n, 0);
    for (std::size_t i : todo) {
        std::vector<std::size_t> deps;
        for (auto& d : dependencies(cells[i]))
            if (in_todo[d.first])
                deps.push_back(d.first);
        std::sort(deps.begin(), deps.end());
        deps.erase(std::unique(deps.begin(), deps.end()), deps.end());
        remaining[i] = deps.size();
        for (std::size_t d : deps)
            readers[d].push_back(i);
        safe[i] = thread_safe(*cells[i].expr);
    }
    std::vector<std::size_t> ready, started;
    for (std::size_t i : todo)
        if (remaining[i] == 0)
            ready.push_back(i);
    std::vector<char> released(n, 0);
    std::unique_ptr<Pool> pool;
    // Cells that are done let their readers go.
    auto release = [&] {
        std::vector<std::size_t> still;
        for (std::size_t i : started) {
            if (cells[i].state != Cell::done) {
                still.push_back(i);
                continue;
            }
            released[i] = 1;
            for (std::size_t r : readers[i])
                if (--remaining[r] == 0)
                    ready.push_back(r);
        }
        started.swap(still);
    };
    for (;;) {
        if (cancel_due())
            cancelled = true;
        if (cancelled)
            return;
        if (!ready.empty()) {
            std::vector<std::size_t> wave;
            wave.swap(ready);
            std::sort(wave.begin(), wave.end());
            // The main thread's cells, and what reads them, are left to the
            // pass that follows, in the one thread's order: what they make
            // (a handle, say) is then the same on any number of threads.
            std::vector<std::size_t> parallel;
            for (std::size_t i : wave)
                if (safe[i])
                    parallel.push_back(i);
            if (!parallel.empty()) {
                if (!pool)
                    pool = std::make_unique<Pool>(*this, std::size_t(threads));
                run_parallel(*pool, parallel);
            }
            started.insert(started.end(), parallel.begin(), parallel.end());
            release();
            continue;
        }
        bool waiting = std::any_of(started.begin(), started.end(),
                                   [&](std::size_t i) { return cells[i].state == Cell::waiting; });
        if (!waiting)
            break;
        if (!collect(true))
            return;
        release();
    }
    // What is left stands in or behind a cycle: the calculation on the main
    // thread reports it and calculates it once, as in a single-threaded pass.
}

} // namespace xlhost
