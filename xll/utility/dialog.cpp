/*
 * Builds a dialog definition row by row and runs it through the host. The constructor fills row 0,
 * Add appends items, and Show passes the whole table on and copies the answer into result_. Show
 * returns a reference into that copy, which the next Show overwrites.
 */
#include "xll/utility/dialog.h"

#include "xll/host_call.h"
#include "xll/xloper.h"

#include <utility>

namespace xll {

namespace {

constexpr int table_columns = 7;
constexpr int code_column = 0;
constexpr int place_column = 1; // then y, width and height
constexpr int text_column = 5;

} // namespace

Dialog::Dialog(const char* title, double x, double y, double width, double height)
    : table_(1, table_columns)
{
    const double place[] = {x, y, width, height};
    for (int i = 0; i < 4; ++i)
        (*this)(0, place_column + i) = place[i];
    (*this)(0, text_column) = title;
}

std::uint16_t Dialog::Add(double code, const char* text, double x, double y, double width,
                          double height)
{
    OPER label(text); // measured before the table grows
    // The old row count is the new row's index: the first item gets 1.
    const auto row = static_cast<std::uint16_t>(table_.rows());
    table_.resize(row + 1, table_columns);
    (*this)(row, code_column) = code;
    const double place[] = {x, y, width, height};
    // A zero leaves its cell as resize made it; the constructor stores zeros too.
    for (int i = 0; i < 4; ++i)
        if (place[i] != 0)
            (*this)(row, place_column + i) = place[i];
    (*this)(row, text_column) = std::move(label);
    return row;
}

const OPER& Dialog::Show()
{
    {
        auto answer = host_call<XLOPER>(xlfDialogBox, table_);
        result_ = answer.value();
    } // the host's memory goes back to it here, after the copy
    const OPER& first = index(result_, 0);
    return first == OPER() ? index(result_, 6) : first;
}

} // namespace xll
