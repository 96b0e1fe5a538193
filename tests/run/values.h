// Wide values as the host passes them to cuRun, built in tests: numbers,
// texts, errors and arrays, owned by the test.
#pragma once

#include "platform/xlcall.h"

#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

class Cells {
public:
    XLOPER12* num(double d)
    {
        XLOPER12& x = next();
        x.xltype = xltypeNum;
        x.val.num = d;
        return &x;
    }
    XLOPER12* text(const std::string& s)
    {
        std::u16string& w = texts_.emplace_back();
        w.push_back(static_cast<char16_t>(s.size()));
        for (unsigned char c : s)
            w.push_back(c);
        XLOPER12& x = next();
        x.xltype = xltypeStr;
        x.val.str = w.data();
        return &x;
    }
    XLOPER12* text16(const std::u16string& s)
    {
        std::u16string& w = texts_.emplace_back();
        w.push_back(static_cast<char16_t>(s.size()));
        w += s;
        XLOPER12& x = next();
        x.xltype = xltypeStr;
        x.val.str = w.data();
        return &x;
    }
    XLOPER12* error(int e)
    {
        XLOPER12& x = next();
        x.xltype = xltypeErr;
        x.val.err = e;
        return &x;
    }
    XLOPER12* missing()
    {
        XLOPER12& x = next();
        x.xltype = xltypeMissing;
        return &x;
    }
    // rows x columns numbers, row order.
    XLOPER12* range(int rows, int columns, const std::vector<double>& values)
    {
        std::vector<XLOPER12>& e = arrays_.emplace_back(values.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            e[i].xltype = xltypeNum;
            e[i].val.num = values[i];
        }
        return array(rows, columns, e);
    }
    // One text per cell of a column: a source of several lines.
    XLOPER12* lines(const std::vector<std::string>& texts)
    {
        std::vector<XLOPER12>& e = arrays_.emplace_back();
        for (const std::string& t : texts)
            e.push_back(*text(t));
        return array(static_cast<int>(texts.size()), 1, e);
    }
    // rows x columns of the given values, row order.
    XLOPER12* values(int rows, int columns, const std::vector<const XLOPER12*>& values)
    {
        std::vector<XLOPER12>& e = arrays_.emplace_back();
        for (const XLOPER12* v : values)
            e.push_back(*v);
        return array(rows, columns, e);
    }
    XLOPER12* column(const std::vector<double>& values)
    {
        return range(static_cast<int>(values.size()), 1, values);
    }

private:
    XLOPER12* array(int rows, int columns, std::vector<XLOPER12>& e)
    {
        XLOPER12& x = next();
        x.xltype = xltypeMulti;
        x.val.array.lparray = e.data();
        x.val.array.rows = rows;
        x.val.array.columns = columns;
        return &x;
    }
    XLOPER12& next() { return values_.emplace_back(); }
    std::deque<XLOPER12> values_;
    std::deque<std::u16string> texts_;
    std::deque<std::vector<XLOPER12>> arrays_;
};

// A result's elements in row order: numbers, or -1000 - err for an error.
inline std::vector<double> elements(const XLOPER12& x)
{
    std::vector<double> out;
    const XLOPER12* first = &x;
    long n = 1;
    if ((x.xltype & 0xFFF) == xltypeMulti) {
        first = x.val.array.lparray;
        n = static_cast<long>(x.val.array.rows) * x.val.array.columns;
    }
    for (long i = 0; i < n; ++i)
        out.push_back((first[i].xltype & 0xFFF) == xltypeNum ? first[i].val.num
                      : (first[i].xltype & 0xFFF) == xltypeErr ? -1000.0 - first[i].val.err
                                                                : -1.0e300);
    return out;
}
inline double err(int e) { return -1000.0 - e; }
