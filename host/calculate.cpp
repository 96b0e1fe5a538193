// Calculating the workbook: dependency order, formulas, calls of registered
// functions and commands.
#include "host/impl.h"
#include "host/text.h"
#include "host/worksheet.h"

#include "platform/xlcall.h"

#include <algorithm>

namespace xlhost {

// The cells a formula reads, each with the position through which it reads it.
std::vector<std::pair<std::size_t, std::pair<int, int>>> Host::Impl::dependencies(const Cell& c) const
{
    std::vector<Area> refs;
    references(*c.expr, refs);
    std::vector<std::pair<std::size_t, std::pair<int, int>>> deps;
    for (const auto& a : refs)
        for (auto& d : occupants(a))
            deps.push_back(d);
    return deps;
}

// Depth first without recursion, so that a long chain of cells cannot
// exhaust the stack. A cell that reads one still waiting for an asynchronous
// result is blocked, and calculated again once that has arrived.
void Host::Impl::calc(Cell& root)
{
    if (!root.formula || root.state != Cell::idle || cancelled)
        return;
    struct Step {
        std::size_t cell;
        std::vector<std::pair<std::size_t, std::pair<int, int>>> deps;
        std::size_t next = 0;
        bool blocked = false;
    };
    std::vector<Step> stack;
    auto enter = [&](std::size_t index) {
        cells[index].state = Cell::calculating;
        stack.push_back(Step{index, dependencies(cells[index])});
    };
    enter(std::size_t(&root - cells.data()));
    while (!stack.empty()) {
        Step& s = stack.back();
        if (s.next < s.deps.size()) {
            auto [index, pos] = s.deps[s.next++];
            Cell& d = cells[index];
            if (!d.formula || d.state == Cell::done)
                continue;
            if (d.state == Cell::waiting || d.state == Cell::blocked) {
                s.blocked = true;
                continue;
            }
            if (d.state == Cell::calculating) {
                const Cell& c = cells[s.cell];
                problems.push_back(Problem{c.line, "circular reference: " + area_name(c.area) + " depends on " +
                                                       cell_name(pos.first, pos.second)});
                continue;
            }
            enter(index);
            continue;
        }
        std::size_t index = s.cell;
        bool blocked = s.blocked;
        stack.pop_back();
        if (!blocked && cancel_due())
            cancelled = true;
        if (blocked || cancelled)
            cells[index].state = Cell::blocked;
        else
            settle(cells[index]);
        if (cells[index].state != Cell::done && !stack.empty())
            stack.back().blocked = true;
    }
}

void Host::Impl::settle(Cell& c, bool record)
{
    local().line = c.line;
    local().current_cell = std::size_t(&c - cells.data());
    local().async_ordinal = 0;
    Value v;
    try {
        v = deref(evaluate(*c.expr, c));
    } catch (...) {
        local().current_cell.reset();
        throw;
    }
    local().current_cell.reset();
    local().line = 0;
    if (c.async_pending > 0) {
        // Shows what it showed until its results are in.
        c.state = Cell::waiting;
        return;
    }
    c.spread = c.area.rows() * c.area.cols() > 1;
    c.value = std::move(v);
    c.state = Cell::done;
    if (record)
        calculated.push_back(c.area);
}

Value Host::Impl::evaluate(const Node& n, const Cell& c)
{
    switch (n.kind) {
    case Node::constant:
        return n.value;
    case Node::omitted:
        return Value::missing_arg();
    case Node::ref:
        return Value::reference(n.area);
    case Node::negate: {
        Value v = deref(evaluate(*n.kids[0], c));
        if (v.is(Type::err))
            return v;
        if (v.is(Type::multi))
            return Value::error(xlerrValue);
        double x = 0;
        if (v.is(Type::num))
            x = v.num;
        else if (v.is(Type::boolean))
            x = v.boolean;
        else if (v.is(Type::str) && !parse_number(v.str, x))
            return Value::error(xlerrValue);
        return Value::number(-x);
    }
    case Node::binary: {
        double acc = 0;
        for (std::size_t i = 0; i < n.kids.size(); ++i) {
            Value v = deref(evaluate(*n.kids[i], c));
            double x = 0;
            if (v.is(Type::err))
                return v;
            if (v.is(Type::num))
                x = v.num;
            else if (v.is(Type::boolean))
                x = v.boolean;
            else if (v.is(Type::str)) {
                if (!parse_number(v.str, x))
                    return Value::error(xlerrValue);
            } else if (!v.is(Type::nil))
                return Value::error(xlerrValue);
            if (i == 0) {
                acc = x;
                continue;
            }
            switch (n.ops[i - 1]) {
            case '+':
                acc += x;
                break;
            case '-':
                acc -= x;
                break;
            case '*':
                acc *= x;
                break;
            default:
                if (x == 0)
                    return Value::error(xlerrDiv0);
                acc /= x;
            }
        }
        return Value::number(acc);
    }
    case Node::call: {
        std::vector<Value> args;
        args.reserve(n.kids.size());
        if (is_worksheet_function(n.name)) {
            // The host's own functions come first, as in the host.
            for (const auto& k : n.kids)
                args.push_back(deref(evaluate(*k, c)));
            std::string problem;
            Value v = *worksheet_function(n.name, args, problem);
            if (!problem.empty())
                add_problem(c.line, problem + " in " + area_name(c.area));
            return v;
        }
        std::size_t index = 0;
        const Registration* reg = find(n.name, &index);
        if (!reg || bound[index].is_command) {
            add_problem(c.line, "unknown function " + n.name + " in " + area_name(c.area));
            return Value::error(xlerrName);
        }
        for (const auto& k : n.kids)
            args.push_back(evaluate(*k, c));
        return call_function(index, args, c.area);
    }
    }
    return Value::error(xlerrValue);
}

std::vector<Problem> Host::Impl::calculate_cells(const std::vector<char>& dirty)
{
    problems.clear();
    calculated.clear();
    for (std::size_t i = 0; i < cells.size(); ++i)
        if (cells[i].formula) {
            cells[i].state = dirty[i] ? Cell::idle : Cell::done;
            if (dirty[i]) {
                cells[i].async_results.clear();
                cells[i].async_pending = 0;
            }
        }
    calculating = true;
    cancelled = false;
    abort_cleared = false;
    calls_started = 0;
    calc_started = std::chrono::steady_clock::now();
    auto unfinished = [&] {
        return std::any_of(cells.begin(), cells.end(), [](const Cell& c) {
            return c.state == Cell::waiting || c.state == Cell::blocked;
        });
    };
    try {
        if (threads > 1) {
            std::vector<std::size_t> todo;
            for (std::size_t i = 0; i < cells.size(); ++i)
                if (cells[i].formula && dirty[i])
                    todo.push_back(i);
            calculate_threaded(std::move(todo));
        }
        for (auto& c : cells)
            calc(c);
        // The calculation ends when every asynchronous call has returned
        // and what reads them is calculated.
        while (!cancelled && unfinished() && collect(true)) {
            for (auto& c : cells)
                if (c.state == Cell::blocked)
                    c.state = Cell::idle;
            for (auto& c : cells)
                calc(c);
        }
    } catch (...) {
        calculating = false;
        drop_pending();
        throw;
    }
    // A cancel that came during the last cell's call cancels too.
    if (cancel_due())
        cancelled = true;
    // A cancelled calculation leaves what it did not finish showing its
    // old value.
    drop_pending();
    for (auto& c : cells)
        if (c.formula && c.state != Cell::done)
            c.state = Cell::done;
    calculating = false;
    raise_event(cancelled ? xleventCalculationCanceled : xleventCalculationEnded);
    auto out = problems;
    problems.clear();
    // The same problem is met once per pass, and said once.
    std::vector<Problem> unique;
    for (auto& p : out)
        if (std::none_of(unique.begin(), unique.end(),
                         [&](const Problem& q) { return q.line == p.line && q.message == p.message; }))
            unique.push_back(p);
    return unique;
}

std::vector<Problem> Host::Impl::calculate_all()
{
    // The whole sheet covers every edit made before it.
    edited.clear();
    return calculate_cells(std::vector<char>(cells.size(), 1));
}

std::vector<Problem> Host::calculate()
{
    return impl_->calculate_all();
}

std::vector<Problem> Host::recalc(int times)
{
    std::vector<Problem> all;
    for (int i = 0; i < times; ++i)
        for (auto& p : impl_->calculate_all())
            if (std::none_of(all.begin(), all.end(),
                             [&](const Problem& q) { return q.line == p.line && q.message == p.message; }))
                all.push_back(p);
    return all;
}

std::optional<int> Host::run(const std::string& command, std::vector<Problem>* problems)
{
    Impl& h = *impl_;
    std::size_t index = 0;
    const Registration* reg = h.find(command, &index);
    if (!reg || !h.bound[index].is_command) {
        if (problems)
            problems->push_back(Problem{0, "no command " + command + " is registered"});
        return std::nullopt;
    }
    Returned r = invoke(h.bound[index].proc, Returns::int32, {});
    return int(r.word);
}

Value Host::call(const std::string& function_text, const std::vector<Value>& args)
{
    Impl& h = *impl_;
    h.problems.clear();
    std::size_t index = 0;
    const Registration* reg = h.find(function_text, &index);
    if (!reg || h.bound[index].is_command)
        return Value::error(xlerrName);
    return h.call_function(index, args, std::nullopt);
}

} // namespace xlhost
