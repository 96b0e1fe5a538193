// The text workbook: one cell per line, calculated in dependency order.
#include "host/impl.h"
#include "host/text.h"

#include "platform/xlcall.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <iomanip>
#include <sstream>

namespace xlhost {

namespace {

std::string trim(const std::string& s)
{
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

Value constant_of(const std::string& s)
{
    if (s.empty())
        return Value{};
    double x = 0;
    if (parse_number(s, x))
        return Value::number(x);
    if (iequal(s, "TRUE") || iequal(s, "FALSE"))
        return Value::logical(iequal(s, "TRUE"));
    int e = error_code(s);
    if (e >= 0)
        return Value::error(e);
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"')
        return Value::string(s.substr(1, s.size() - 2));
    return Value::string(s);
}

// The key before the colon: "A1" or "A1:B2"; the position after its colon.
bool split_key(const std::string& line, Area& area, std::string& rest)
{
    std::size_t colon = line.find(':');
    if (colon == std::string::npos)
        return false;
    std::string key = trim(line.substr(0, colon));
    std::size_t after = colon + 1;
    // A range key has its own colon: "A1:B2: =f()".
    std::size_t second = line.find(':', after);
    if (second != std::string::npos) {
        std::string wider = trim(line.substr(0, second));
        Area a;
        if (wider.find_first_of(" \t=") == std::string::npos && parse_area(wider, a)) {
            area = a;
            rest = line.substr(second + 1);
            return true;
        }
    }
    if (!parse_area(key, area) || key.find(':') != std::string::npos)
        return false;
    rest = line.substr(after);
    return true;
}

} // namespace

std::vector<Problem> Host::load_workbook(const std::string& text)
{
    Impl& h = *impl_;
    h.cells.clear();
    h.at.clear();
    std::vector<Problem> problems;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::string t = trim(line);
        if (t.empty() || t[0] == '#')
            continue;
        Cell c;
        c.line = number;
        std::string rest;
        if (!split_key(t, c.area, rest)) {
            problems.push_back(Problem{number, "expected \"CELL: content\" with a cell such as A1 or a range "
                                               "such as A1:B2, got \"" + t + "\""});
            continue;
        }
        c.source = trim(rest);
        if (!c.source.empty() && c.source[0] == '=') {
            std::string error;
            c.formula = true;
            c.expr = parse_formula(c.source.substr(1), error);
            if (!c.expr) {
                problems.push_back(Problem{number, "syntax error in " + area_name(c.area) + ": " + error});
                continue;
            }
        } else {
            if (c.area.rows() * c.area.cols() != 1) {
                problems.push_back(Problem{number, "a range holds an array formula only"});
                continue;
            }
            c.constant = constant_of(c.source);
            c.value = c.constant;
        }
        bool clash = false;
        for (int r = c.area.row1; r <= c.area.row2 && !clash; ++r)
            for (int col = c.area.col1; col <= c.area.col2 && !clash; ++col)
                if (auto it = h.at.find({r, col}); it != h.at.end()) {
                    problems.push_back(Problem{number, cell_name(r, col) + " is already given on line " +
                                                           std::to_string(h.cells[it->second].line)});
                    clash = true;
                }
        if (clash)
            continue;
        for (int r = c.area.row1; r <= c.area.row2; ++r)
            for (int col = c.area.col1; col <= c.area.col2; ++col)
                h.at[{r, col}] = h.cells.size();
        h.cells.push_back(std::move(c));
    }
    return problems;
}

const Cell* Host::Impl::cell_at(int row, int col) const
{
    auto it = at.find({row, col});
    return it == at.end() ? nullptr : &cells[it->second];
}

Reply Host::Impl::read_area(const Area& a, bool may_read_uncalced)
{
    // A bound on what one reference may read, so that a whole-sheet range
    // costs an error value instead of gigabytes.
    if (double(a.rows()) * a.cols() > double(1 << 20))
        return Reply{xlretSuccess, Value::error(xlerrValue)};
    std::vector<Value> items;
    items.reserve(std::size_t(a.rows()) * std::size_t(a.cols()));
    for (int r = a.row1; r <= a.row2; ++r)
        for (int col = a.col1; col <= a.col2; ++col) {
            const Cell* c = cell_at(r, col);
            if (!c) {
                items.emplace_back();
                continue;
            }
            if (calculating && c->formula && c->state != Cell::done && !may_read_uncalced)
                return Reply{xlretUncalced, {}};
            const Value& v = c->value;
            if (v.is(Type::multi)) {
                int i = (r - c->area.row1) * c->area.cols() + (col - c->area.col1);
                items.push_back(i < int(v.items.size()) ? v.items[std::size_t(i)] : Value::error(xlerrNA));
            } else {
                items.push_back(v);
            }
        }
    if (items.size() == 1)
        return Reply{xlretSuccess, items[0]};
    return Reply{xlretSuccess, Value::array(a.rows(), a.cols(), std::move(items))};
}

Value Host::Impl::deref(const Value& v)
{
    if (!v.is(Type::ref))
        return v;
    if (v.areas.size() != 1)
        return Value::error(xlerrValue);
    return read_area(v.areas[0], true).value;
}

// The cells a formula reads, each with the position through which it reads it.
std::vector<std::pair<std::size_t, std::pair<int, int>>> Host::Impl::dependencies(const Cell& c) const
{
    std::vector<Area> refs;
    references(*c.expr, refs);
    std::vector<std::pair<std::size_t, std::pair<int, int>>> deps;
    for (const auto& a : refs) {
        // A large range is walked through the cells that exist.
        if (double(a.rows()) * a.cols() > double(at.size())) {
            for (const auto& [pos, index] : at)
                if (pos.first >= a.row1 && pos.first <= a.row2 && pos.second >= a.col1 && pos.second <= a.col2)
                    deps.push_back({index, pos});
            continue;
        }
        for (int r = a.row1; r <= a.row2; ++r)
            for (int col = a.col1; col <= a.col2; ++col)
                if (auto it = at.find({r, col}); it != at.end())
                    deps.push_back({it->second, {r, col}});
    }
    return deps;
}

// Depth first without recursion, so that a long chain of cells cannot
// exhaust the stack.
void Host::Impl::calc(Cell& root)
{
    if (!root.formula || root.state != Cell::idle)
        return;
    struct Step {
        std::size_t cell;
        std::vector<std::pair<std::size_t, std::pair<int, int>>> deps;
        std::size_t next = 0;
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
        stack.pop_back();
        settle(cells[index]);
    }
}

void Host::Impl::settle(Cell& c)
{
    line = c.line;
    Value v = deref(evaluate(*c.expr, c));
    if (c.area.rows() * c.area.cols() > 1 && !v.is(Type::multi))
        v = Value::array(1, 1, {v});
    if (v.is(Type::multi) && c.area.rows() * c.area.cols() > 1) {
        // An array formula shows its result over its range; cells beyond
        // the result show #N/A, a one-element result fills the range.
        std::vector<Value> items;
        for (int r = 0; r < c.area.rows(); ++r)
            for (int col = 0; col < c.area.cols(); ++col) {
                int rr = v.rows == 1 ? 0 : r, cc = v.cols == 1 ? 0 : col;
                items.push_back(rr < v.rows && cc < v.cols ? v.items[std::size_t(rr * v.cols + cc)]
                                                           : Value::error(xlerrNA));
            }
        v = Value::array(c.area.rows(), c.area.cols(), std::move(items));
    }
    c.value = v;
    c.state = Cell::done;
    line = 0;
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
        double x[2] = {0, 0};
        for (int i = 0; i < 2; ++i) {
            Value v = deref(evaluate(*n.kids[std::size_t(i)], c));
            if (v.is(Type::err))
                return v;
            if (v.is(Type::num))
                x[i] = v.num;
            else if (v.is(Type::boolean))
                x[i] = v.boolean;
            else if (v.is(Type::str)) {
                if (!parse_number(v.str, x[i]))
                    return Value::error(xlerrValue);
            } else if (!v.is(Type::nil))
                return Value::error(xlerrValue);
        }
        switch (n.op) {
        case '+':
            return Value::number(x[0] + x[1]);
        case '-':
            return Value::number(x[0] - x[1]);
        case '*':
            return Value::number(x[0] * x[1]);
        default:
            if (x[1] == 0)
                return Value::error(xlerrDiv0);
            return Value::number(x[0] / x[1]);
        }
    }
    case Node::call: {
        std::size_t index = 0;
        const Registration* reg = find(n.name, &index);
        if (!reg || bound[index].is_command) {
            problems.push_back(Problem{c.line, "unknown function " + n.name + " in " + area_name(c.area)});
            return Value::error(xlerrName);
        }
        std::vector<Value> args;
        args.reserve(n.kids.size());
        for (const auto& k : n.kids)
            args.push_back(evaluate(*k, c));
        return call_function(index, args, c.area);
    }
    }
    return Value::error(xlerrValue);
}

std::vector<Problem> Host::Impl::calculate_all()
{
    problems.clear();
    for (auto& c : cells)
        if (c.formula)
            c.state = Cell::idle;
    calculating = true;
    try {
        for (auto& c : cells)
            calc(c);
    } catch (...) {
        calculating = false;
        throw;
    }
    calculating = false;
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

Value Host::cell(const std::string& name) const
{
    Area a;
    if (!parse_area(name, a))
        return Value{};
    return impl_->read_area(a, true).value;
}

void Host::print_table(std::ostream& out) const
{
    std::vector<std::array<std::string, 3>> rows;
    rows.push_back({"cell", "formula", "value"});
    for (const auto& c : impl_->cells)
        rows.push_back({area_name(c.area), c.source, display(c.value)});
    std::size_t w0 = 0, w1 = 0;
    for (const auto& r : rows) {
        w0 = std::max(w0, r[0].size());
        w1 = std::max(w1, r[1].size());
    }
    for (const auto& r : rows)
        out << std::left << std::setw(int(w0)) << r[0] << "  " << std::setw(int(w1)) << r[1] << "  " << r[2]
            << '\n';
}

namespace {

// <codeInline>x</codeInline> as Markdown code.
std::string markdown_code(std::string text)
{
    for (const char* tag : {"<codeInline>", "</codeInline>"}) {
        const std::string t = tag;
        for (std::size_t at; (at = text.find(t)) != std::string::npos;)
            text.replace(at, t.size(), "`");
    }
    return text;
}

} // namespace

void Host::print_catalogue(std::ostream& out, bool markdown) const
{
    // Documentation is not part of a registration; a module may offer it to
    // tools through an optional export.
    using documentation_fn = const char* (*)(const char*);
    auto documentation = reinterpret_cast<documentation_fn>(impl_->module.symbol("xll_documentation"));
    if (markdown)
        out << "# Function reference\n\nEvery function and command the add-in registers, in the order it "
               "registers them (made by `xlhost --list --markdown`).\n\n";
    for (std::size_t i = 0; i < impl_->registrations.size(); ++i) {
        const Registration& r = impl_->registrations[i];
        if (!r.active || r.function_text().empty())
            continue;
        bool command = impl_->bound[i].is_command;
        std::string name = r.function_text() + (command ? "" : "(" + r.argument_text() + ")");
        std::vector<std::string> names;
        std::stringstream args(r.argument_text());
        for (std::string a; std::getline(args, a, ',');)
            names.push_back(trim(a));
        auto helps = r.argument_helps();
        if (markdown) {
            out << "## " << name << "\n\n";
            out << "Category: " << (command ? std::string("(command)") : r.category()) << "\n\n";
            if (!r.function_help().empty())
                out << r.function_help() << "\n\n";
            if (!helps.empty()) {
                out << "| Argument | Help |\n|---|---|\n";
                for (std::size_t k = 0; k < helps.size(); ++k)
                    out << "| " << (k < names.size() ? names[k] : "") << " | " << helps[k] << " |\n";
                out << '\n';
            }
            if (documentation) {
                const char* text = documentation(r.function_text().c_str());
                if (text && *text)
                    out << markdown_code(text) << "\n\n";
            }
        } else {
            out << (command ? std::string("(command)") : r.category()) << "  " << name;
            if (!r.function_help().empty())
                out << "  " << r.function_help();
            out << '\n';
            for (std::size_t k = 0; k < helps.size(); ++k)
                out << "    " << (k < names.size() ? names[k] : "") << ": " << helps[k] << '\n';
        }
    }
}

} // namespace xlhost
