// Multi-threaded recalculation: cells whose functions are all thread-safe
// are calculated on the calculation threads, each after everything it reads;
// the rest on the main thread, while no calculation thread runs.
#include "host/impl.h"
#include "host/worksheet.h"

#include <algorithm>
#include <exception>
#include <thread>

namespace xlhost {

ThreadState& local()
{
    thread_local ThreadState state;
    return state;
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

void Host::Impl::run_parallel(const std::vector<std::size_t>& wave)
{
    std::atomic<std::size_t> next{0};
    std::vector<std::vector<Problem>> met(wave.size());
    std::exception_ptr failure;
    std::mutex failure_mutex;
    auto work = [&] {
        ThreadState& me = local();
        me.calc_thread = true;
        for (std::size_t k; (k = next++) < wave.size();) {
            if (cancelled)
                break;
            try {
                settle(cells[wave[k]], false);
            } catch (...) {
                std::lock_guard<std::mutex> lock(failure_mutex);
                if (!failure)
                    failure = std::current_exception();
            }
            met[k].swap(me.problems);
        }
        me.calc_thread = false;
    };
    std::size_t n = std::min<std::size_t>(std::size_t(threads), wave.size());
    std::vector<std::thread> pool;
    pool.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        pool.emplace_back(work);
    for (auto& t : pool)
        t.join();
    if (failure)
        std::rethrow_exception(failure);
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
        if (past_deadline())
            cancelled = true;
        if (cancelled)
            return;
        if (!ready.empty()) {
            std::vector<std::size_t> wave;
            wave.swap(ready);
            std::sort(wave.begin(), wave.end());
            std::vector<std::size_t> parallel, main;
            for (std::size_t i : wave)
                (safe[i] ? parallel : main).push_back(i);
            if (!parallel.empty())
                run_parallel(parallel);
            for (std::size_t i : main)
                if (!cancelled)
                    settle(cells[i]);
            started.insert(started.end(), wave.begin(), wave.end());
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
