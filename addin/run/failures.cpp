#include "addin/run/failures.h"

#include <algorithm>

namespace run {

void failure_queue::add(const std::string& text, const std::string& cell)
{
    std::lock_guard lock(mutex_);
    auto found = failures_.find(text);
    if (found == failures_.end()) {
        if (failures_.size() >= max_failures) {
            ++dropped_;
            return;
        }
        found = failures_.emplace(text, entry{added_++, {}, 0}).first;
    }
    entry& e = found->second;
    if (cell.empty() || std::find(e.cells.begin(), e.cells.end(), cell) != e.cells.end())
        return;
    if (e.cells.size() < max_cells)
        e.cells.push_back(cell);
    else
        ++e.more;
}

std::vector<std::string> failure_queue::take()
{
    std::map<std::string, entry> taken;
    std::size_t dropped = 0;
    {
        std::lock_guard lock(mutex_);
        taken.swap(failures_);
        std::swap(dropped, dropped_);
        added_ = 0;
    }
    std::vector<std::pair<std::size_t, std::string>> texts;
    for (const auto& [text, e] : taken) {
        std::string shown = text;
        if (!e.cells.empty()) {
            shown += e.cells.size() + e.more == 1 ? "\nCell: " : "\nCells: ";
            for (std::size_t i = 0; i < e.cells.size(); ++i)
                shown += (i ? ", " : "") + e.cells[i];
            if (e.more)
                shown += " and " + std::to_string(e.more) + " more";
            shown += ".";
        }
        texts.emplace_back(e.order, std::move(shown));
    }
    std::sort(texts.begin(), texts.end());
    std::vector<std::string> out;
    for (auto& t : texts)
        out.push_back(std::move(t.second));
    if (dropped)
        out.push_back("cuRun: " + std::to_string(dropped) + " further failures of this calculation are not shown.");
    return out;
}

failure_queue& failure_queue::shared()
{
    static failure_queue queue;
    return queue;
}

namespace {

std::string column_name(long c)
{
    std::string s;
    for (++c; c > 0; c = (c - 1) / 26)
        s.insert(s.begin(), static_cast<char>('A' + (c - 1) % 26));
    return s;
}

} // namespace

std::string a1(long row_first, long row_last, long column_first, long column_last)
{
    std::string s = column_name(column_first) + std::to_string(row_first + 1);
    if (row_last != row_first || column_last != column_first)
        s += ":" + column_name(column_last) + std::to_string(row_last + 1);
    return s;
}

} // namespace run
