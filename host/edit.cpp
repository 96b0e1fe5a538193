// Edits between calculations and the partial recalculation that follows
// them: only what depends on an edited cell is calculated again.
#include "host/impl.h"
#include "host/text.h"

#include <algorithm>

namespace xlhost {

bool overlap(const Area& a, const Area& b)
{
    return a.row1 <= b.row2 && b.row1 <= a.row2 && a.col1 <= b.col2 && b.col1 <= a.col2;
}

namespace {

bool contains(const Area& outer, const Area& inner)
{
    return outer.row1 <= inner.row1 && inner.row2 <= outer.row2 && outer.col1 <= inner.col1 &&
           inner.col2 <= outer.col2;
}

} // namespace

void Host::Impl::index_cells()
{
    at.clear();
    arrays.clear();
    for (std::size_t i = 0; i < cells.size(); ++i)
        index_cell(i);
}

std::vector<Problem> Host::Impl::edit(const Area& area, const std::string& content)
{
    Cell c;
    c.area = area;
    bool clear = trim(content).empty();
    if (!clear)
        if (std::string error = read_content(c, content); !error.empty())
            return {Problem{0, error}};
    // As the host, an edit takes whole array formulas or none of one.
    std::size_t same = cells.size();
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const Area& old = cells[i].area;
        if (!overlap(old, area))
            continue;
        if (!contains(area, old))
            return {Problem{0, "cannot change part of the array formula " + area_name(old) + " with " +
                                   area_name(area)}};
        if (old == area)
            same = i;
    }
    if (same < cells.size() && c.formula) {
        c.value = cells[same].value; // shown until it is calculated, as before the edit
        c.spread = cells[same].spread;
    }
    std::vector<Cell> kept;
    kept.reserve(cells.size() + 1);
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i == same && !clear)
            kept.push_back(std::move(c));
        else if (!overlap(cells[i].area, area))
            kept.push_back(std::move(cells[i]));
    }
    if (same == cells.size() && !clear)
        kept.push_back(std::move(c));
    cells = std::move(kept);
    index_cells();
    edited.push_back(area);
    return {};
}

// The formula cells to calculate after the given areas changed: formulas
// standing in them, formulas reading them, and, transitively, formulas
// reading those.
std::vector<char> Host::Impl::dependents(const std::vector<Area>& changed) const
{
    std::vector<char> dirty(cells.size(), 0);
    std::vector<std::vector<std::size_t>> readers(cells.size());
    std::vector<std::size_t> todo;
    auto mark = [&](std::size_t i) {
        if (cells[i].formula && !dirty[i]) {
            dirty[i] = 1;
            todo.push_back(i);
        }
    };
    auto touches = [&](const Area& a) {
        return std::any_of(changed.begin(), changed.end(), [&](const Area& e) { return overlap(a, e); });
    };
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (!cells[i].formula)
            continue;
        for (const auto& dep : dependencies(cells[i]))
            readers[dep.first].push_back(i);
        // Read through areas, not cells, so that a cleared cell's readers count.
        std::vector<Area> refs;
        references(*cells[i].expr, refs);
        if (touches(cells[i].area) || std::any_of(refs.begin(), refs.end(), touches))
            mark(i);
    }
    while (!todo.empty()) {
        std::size_t i = todo.back();
        todo.pop_back();
        for (std::size_t r : readers[i])
            mark(r);
    }
    return dirty;
}

std::vector<Problem> Host::set(const std::string& cell, const std::string& content)
{
    Area a;
    if (!parse_area(trim(cell), a))
        return {Problem{0, "expected a cell such as A1 or a range such as A1:B2, got \"" + cell + "\""}};
    return impl_->edit(a, content);
}

std::vector<Problem> Host::set(const std::string& line)
{
    Area a;
    std::string content;
    if (!split_cell_line(trim(line), a, content))
        return {Problem{0, "expected \"CELL: content\" with a cell such as A1 or a range such as A1:B2, got \"" +
                               trim(line) + "\""}};
    return impl_->edit(a, content);
}

std::vector<Problem> Host::recalc_dependents()
{
    Impl& h = *impl_;
    std::vector<char> dirty = h.dependents(h.edited);
    h.edited.clear();
    return h.calculate_cells(dirty);
}

std::vector<std::string> Host::calculated() const
{
    std::vector<std::string> names;
    names.reserve(impl_->calculated.size());
    for (const auto& a : impl_->calculated)
        names.push_back(area_name(a));
    return names;
}

} // namespace xlhost
