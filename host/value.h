// The emulated host's own cell value: what a cell shows, an argument before
// conversion, or a host function's result. Independent of the record width.
#pragma once

#include <string>
#include <vector>

namespace xlhost {

enum class Type { nil, missing, num, str, boolean, err, multi, ref, handle };

// A rectangle of cells, 0-based and inclusive.
struct Area {
    int row1 = 0, col1 = 0, row2 = 0, col2 = 0;
    int rows() const { return row2 - row1 + 1; }
    int cols() const { return col2 - col1 + 1; }
    bool operator==(const Area&) const = default;
};

struct Value {
    Type type = Type::nil;
    double num = 0;
    std::string str; // narrow bytes; wide records carry them one unit per byte
    bool boolean = false;
    int err = 0;
    int rows = 0, cols = 0;   // multi
    std::vector<Value> items; // multi, row by row
    std::vector<Area> areas;  // ref

    static Value number(double x);
    static Value string(std::string s);
    static Value logical(bool b);
    static Value error(int code);
    static Value missing_arg();
    static Value array(int rows, int cols, std::vector<Value> items);
    static Value reference(Area a);
    // An asynchronous call's handle (xltypeBigData), its number in num.
    static Value async_handle(double id);

    bool is(Type t) const { return type == t; }
    // Element i of an array, the value itself for a scalar.
    const Value& at(int i) const { return type == Type::multi ? items[i] : *this; }
    bool operator==(const Value&) const = default;
};

// "#VALUE!" and the like; "#ERR<n>" for a code the host does not know.
std::string error_text(int code);
// The error code of an error literal such as "#N/A", or -1.
int error_code(const std::string& text);
// The host's general number format, as CONCATENATE writes numbers.
std::string general_format(double x);
// A value as the host shows it as text (TRUE, #N/A, 3219899224).
std::string as_text(const Value& v);
// What the output table prints: texts as such, arrays as {1,2;3,4}.
std::string display(const Value& v);
// "A1", "B3:C4" (0-based rows and columns).
std::string cell_name(int row, int col);
std::string area_name(const Area& a);

// The numeric reading of a worksheet argument (a range reads as its first
// value); an error value when there is none.
Value to_number(const Value& v);

} // namespace xlhost
