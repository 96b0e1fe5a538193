// A dialog box of the host: its definition table (7 columns, one row per
// item, row 0 the box itself) and the host's answer to the last Show.
#pragma once

#include "xll/oper.h"

#include <cstdint>

namespace xll {

class Dialog {
public:
    // Column 7 as the host numbers it: an item's initial value, and in the
    // answer its result.
    static constexpr int value_column = 6;

    Dialog(const char* title, double x, double y, double width, double height);

    // Appends an item; a position or size of 0 is left to the host. Returns
    // the item's row. A text the host cannot take leaves the table as it was.
    std::uint16_t Add(double code, const char* text, double x = 0, double y = 0, double width = 0,
                      double height = 0);

    // A cell of the definition, for initial values (row, 0-based column).
    OPER& operator()(int row, int col) { return index(table_, row, col); }

    const OPER& table() const noexcept { return table_; }
    // Nil until shown; then what the host answered.
    const OPER& result() const noexcept { return result_; }

    // Shows the dialog and yields the chosen item's value: the answer's
    // element 0, or when that is nil its element 6 (row 0, column 7).
    const OPER& Show();

private:
    OPER table_;
    OPER result_;
};

} // namespace xll
