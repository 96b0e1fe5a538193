// Failure texts kept from calculation threads, shown on the main thread when
// the calculation ends: one alert per distinct failure, naming its cells.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace run {

class failure_queue {
public:
    // The most distinct failures and the most cells named per failure that
    // one calculation keeps; the rest are counted.
    static constexpr std::size_t max_failures = 16, max_cells = 8;

    // Thread-safe. `cell` may be empty (a call from no cell).
    void add(const std::string& text, const std::string& cell);

    // The alert texts, oldest failure first, and the queue emptied.
    std::vector<std::string> take();

    static failure_queue& shared();

private:
    struct entry {
        std::size_t order;
        std::vector<std::string> cells;
        std::size_t more = 0;
    };
    std::mutex mutex_;
    std::map<std::string, entry> failures_;
    std::size_t added_ = 0, dropped_ = 0;
};

// "A1", "B2:C4": a reference's cells as the user reads them.
std::string a1(long row_first, long row_last, long column_first, long column_last);

} // namespace run
