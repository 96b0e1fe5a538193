// The text workbook: one cell per line, calculated in dependency order.
#include "host/impl.h"
#include "host/text.h"

#include "platform/xlcall.h"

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

Value Host::cell(const std::string& name) const
{
    Area a;
    if (!parse_area(name, a))
        return Value{};
    return impl_->read_area(a, true).value;
}

} // namespace xlhost
