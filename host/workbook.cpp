// The text workbook: one cell per line, calculated in dependency order.
#include "host/impl.h"
#include "host/text.h"

#include "platform/xlcall.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace xlhost {

namespace {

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

} // namespace

// The key before the colon: "A1" or "A1:B2"; the content after its colon.
bool split_cell_line(const std::string& line, Area& area, std::string& content)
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
            content = line.substr(second + 1);
            return true;
        }
    }
    if (!parse_area(key, area) || key.find(':') != std::string::npos)
        return false;
    content = line.substr(after);
    return true;
}

std::string read_content(Cell& c, const std::string& content)
{
    c.source = trim(content);
    if (!c.source.empty() && c.source[0] == '=') {
        std::string error;
        c.formula = true;
        c.expr = parse_formula(c.source.substr(1), error);
        if (!c.expr)
            return "syntax error in " + area_name(c.area) + ": " + error;
        // The host's own limit on what a formula may hold.
        if (c.source.size() - 1 > 8192) {
            c.expr.reset();
            return "formula in " + area_name(c.area) + " is longer than 8192 characters";
        }
        return {};
    }
    if (c.area.rows() * c.area.cols() != 1)
        return "a range holds an array formula only";
    c.constant = constant_of(c.source);
    c.value = c.constant;
    return {};
}

std::vector<Problem> Host::load_workbook(const std::string& text)
{
    Impl& h = *impl_;
    h.cells.clear();
    h.at.clear();
    h.arrays.clear();
    h.edited.clear();
    h.calculated.clear();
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
        if (!split_cell_line(t, c.area, rest)) {
            problems.push_back(Problem{number, "expected \"CELL: content\" with a cell such as A1 or a range "
                                               "such as A1:B2, got \"" + t + "\""});
            continue;
        }
        if (std::string error = read_content(c, rest); !error.empty()) {
            problems.push_back(Problem{number, error});
            continue;
        }
        auto clash = h.occupants(c.area);
        if (!clash.empty()) {
            auto [r, col] = clash[0].second;
            problems.push_back(Problem{number, cell_name(r, col) + " is already given on line " +
                                                   std::to_string(h.cells[clash[0].first].line)});
            continue;
        }
        h.cells.push_back(std::move(c));
        h.index_cell(h.cells.size() - 1);
    }
    return problems;
}

Value Cell::element(int row, int col) const
{
    int r = row - area.row1, c = col - area.col1;
    if (spread) {
        // Cells beyond the result show #N/A; a result of one row or column
        // repeats along the other.
        if (!value.is(Type::multi))
            return value;
        int rr = value.rows == 1 ? 0 : r, cc = value.cols == 1 ? 0 : c;
        if (rr >= value.rows || cc >= value.cols)
            return Value::error(xlerrNA);
        return value.items[std::size_t(rr) * std::size_t(value.cols) + std::size_t(cc)];
    }
    if (!value.is(Type::multi))
        return value;
    std::size_t i = std::size_t(r) * std::size_t(area.cols()) + std::size_t(c);
    return i < value.items.size() ? value.items[i] : Value::error(xlerrNA);
}

std::string Cell::shown() const
{
    if (!spread)
        return display(value);
    std::string s = "{";
    for (int r = area.row1; r <= area.row2; ++r) {
        if (r > area.row1)
            s += ';';
        for (int col = area.col1; col <= area.col2; ++col) {
            if (col > area.col1)
                s += ',';
            Value e = element(r, col);
            s += e.type == Type::str ? "\"" + e.str + "\"" : as_text(e);
        }
    }
    return s + "}";
}

void Host::Impl::index_cell(std::size_t i)
{
    const Area& a = cells[i].area;
    if (a.rows() == 1 && a.cols() == 1)
        at[{a.row1, a.col1}] = i;
    else
        arrays.push_back(i);
}

std::optional<std::size_t> Host::Impl::index_at(int row, int col) const
{
    if (auto it = at.find({row, col}); it != at.end())
        return it->second;
    for (std::size_t i : arrays) {
        const Area& a = cells[i].area;
        if (row >= a.row1 && row <= a.row2 && col >= a.col1 && col <= a.col2)
            return i;
    }
    return std::nullopt;
}

std::vector<std::pair<std::size_t, std::pair<int, int>>> Host::Impl::occupants(const Area& a) const
{
    std::vector<std::pair<std::size_t, std::pair<int, int>>> out;
    for (int r = a.row1; r <= a.row2; ++r) {
        // Rows past the last cell hold nothing.
        auto it = at.lower_bound({r, a.col1});
        if (it == at.end())
            break;
        if (it->first.first > r) {
            r = it->first.first - 1;
            continue;
        }
        for (; it != at.end() && it->first.first == r && it->first.second <= a.col2; ++it)
            out.push_back({it->second, it->first});
    }
    for (std::size_t i : arrays) {
        const Area& b = cells[i].area;
        if (overlap(a, b))
            out.push_back({i, {std::max(a.row1, b.row1), std::max(a.col1, b.col1)}});
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.second < y.second; });
    return out;
}

const Cell* Host::Impl::cell_at(int row, int col) const
{
    auto i = index_at(row, col);
    return i ? &cells[*i] : nullptr;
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
            // A calculation thread sees only what is done: another may be
            // writing the rest.
            if (calculating && c->formula && c->state != Cell::done &&
                (!may_read_uncalced || local().calc_thread))
                return Reply{xlretUncalced, {}};
            items.push_back(c->element(r, col));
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

Value Host::cell(const std::string& name) const
{
    Area a;
    if (!parse_area(name, a))
        return Value{};
    return impl_->read_area(a, true).value;
}

} // namespace xlhost
