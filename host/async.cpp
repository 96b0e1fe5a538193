// Asynchronous functions, the user's cancel and calculation events.
#include "host/impl.h"
#include "host/text.h"

#include "platform/xlcall.h"

namespace xlhost {

bool Host::Impl::cancel_due() const
{
    // Calls from no cell, outside a calculation, wait for their values.
    if (!calculating || abort_cleared)
        return false;
    if (cancel_after_started && calls_started >= *cancel_after_started)
        return true;
    return cancel_after && std::chrono::steady_clock::now() - calc_started >= *cancel_after;
}

// Counts a call from a cell once it has started (an asynchronous one once
// it has returned its handle); the last one counted wakes a wait for
// arrivals, which the cancel now ends.
void Host::Impl::call_started()
{
    std::size_t n = ++calls_started;
    if (cancel_after_started && n == *cancel_after_started) {
        std::lock_guard<std::mutex> lock(async_mutex);
        async_arrived.notify_all();
    }
}

double Host::Impl::start_async()
{
    std::lock_guard<std::mutex> lock(async_mutex);
    double handle = next_handle += 1;
    Pending p;
    p.cell = local().current_cell ? *local().current_cell : std::size_t(-1);
    if (local().current_cell) {
        Cell& c = cells[*local().current_cell];
        p.ordinal = c.async_results.size();
        c.async_results.emplace_back();
        ++c.async_pending;
    }
    pending[handle] = p;
    return handle;
}

// xlAsyncReturn(handle, value), or arrays of handles and values of one size.
// TRUE when every handle named a call still pending.
Reply Host::Impl::do_async_return(std::vector<Value>& args)
{
    if (args.size() != 2)
        return Reply{xlretInvCount, {}};
    std::vector<std::pair<const Value*, const Value*>> pairs;
    if (args[0].is(Type::multi)) {
        if (!args[1].is(Type::multi) || args[1].items.size() != args[0].items.size())
            return Reply{xlretInvXloper, {}};
        for (std::size_t i = 0; i < args[0].items.size(); ++i)
            pairs.push_back({&args[0].items[i], &args[1].items[i]});
    } else {
        pairs.push_back({&args[0], &args[1]});
    }
    bool all = true;
    {
        std::lock_guard<std::mutex> lock(async_mutex);
        for (auto [h, v] : pairs) {
            auto it = h->is(Type::handle) ? pending.find(h->num) : pending.end();
            if (it == pending.end()) {
                all = false;
                continue;
            }
            // A reference would be read when the cell takes it, after the call.
            arrivals.push_back(Arrival{it->first, it->second, v->is(Type::ref) ? Value::error(xlerrValue) : *v, {}});
            pending.erase(it);
        }
        // Under the lock: once it is released the host may finish and go.
        async_arrived.notify_all();
    }
    return Reply{xlretSuccess, Value::logical(all)};
}

bool Host::Impl::collect(bool wait)
{
    std::deque<Arrival> got;
    {
        std::unique_lock<std::mutex> lock(async_mutex);
        if (wait && arrivals.empty()) {
            auto ready = [&] { return !arrivals.empty() || cancel_due(); };
            if (cancel_after)
                async_arrived.wait_until(lock, calc_started + *cancel_after, ready);
            else
                async_arrived.wait(lock, ready);
        }
        if (wait && cancel_due()) {
            // The cancel came first: what arrived is dropped with the rest.
            cancelled = true;
            return false;
        }
        got.swap(arrivals);
    }
    for (auto& a : got) {
        if (a.call.cell == std::size_t(-1)) {
            if (!a.problem.empty())
                add_problem(0, a.problem);
            loose[a.handle] = std::move(a.value);
            continue;
        }
        Cell& c = cells[a.call.cell];
        if (!a.problem.empty())
            add_problem(c.line, a.problem + " in " + area_name(c.area));
        c.async_results[a.call.ordinal] = std::move(a.value);
        if (--c.async_pending == 0 && c.state == Cell::waiting)
            settle(c);
    }
    return true;
}

Value Host::Impl::wait_for(double handle)
{
    for (;;) {
        if (auto it = loose.find(handle); it != loose.end()) {
            Value v = std::move(it->second);
            loose.erase(it);
            return v;
        }
        if (!collect(true)) {
            drop_pending();
            return Value::error(xlerrNA);
        }
    }
}

void Host::Impl::drop_pending()
{
    std::lock_guard<std::mutex> lock(async_mutex);
    pending.clear();
    arrivals.clear();
    loose.clear();
    sent.clear();
}

// xlEventRegister(command, event): the command runs when the event happens;
// an empty or missing command stops it.
Reply Host::Impl::do_event_register(std::vector<Value>& args)
{
    if (args.size() != 2)
        return Reply{xlretInvCount, {}};
    int event = args[1].is(Type::num) ? int(args[1].num) : 0;
    if ((event != xleventCalculationEnded && event != xleventCalculationCanceled) || double(event) != args[1].num)
        return Reply{xlretSuccess, Value::logical(false)};
    std::erase_if(event_handlers, [&](const auto& e) { return e.first == event; });
    if (args[0].is(Type::str) && !args[0].str.empty())
        event_handlers.push_back({event, args[0].str});
    else if (!args[0].is(Type::missing) && !args[0].is(Type::nil) && !args[0].is(Type::str))
        return Reply{xlretSuccess, Value::logical(false)};
    return Reply{xlretSuccess, Value::logical(true)};
}

void Host::Impl::raise_event(int event)
{
    // A handler may register or unregister while it runs: work on a copy.
    auto handlers = event_handlers;
    for (const auto& [e, name] : handlers) {
        if (e != event)
            continue;
        std::size_t index = 0;
        const Registration* reg = find(name, &index);
        if (!reg || !bound[index].is_command) {
            problems.push_back(Problem{0, "the command " + name + " registered for a calculation event "
                                                                  "is not registered"});
            continue;
        }
        invoke(bound[index].proc, Returns::int32, {});
    }
}

} // namespace xlhost
