// cuRun's arguments as the host passes them (wide values, "Q"), read into a
// request; and the result shaped for the cell.
#pragma once

#include "addin/run/request.h"
#include "platform/xlcall.h"

#include <memory>
#include <vector>

namespace run {

// The 22 arguments in order: Source, Kernel, Options, Signature, Grid,
// Block, Arg1 ... Arg16 (null or xltypeMissing when left out). Throws
// failure (argument) when one does not fit; an error value among them is
// thrown as passed_error, so that the cell shows it as it came.
request read_request(const XLOPER12* const* args);

// As read_request, but the request may point into the cells, which must
// outlive it: for a call that runs before it returns.
request read_request_in_call(const XLOPER12* const* args);

struct passed_error {
    int err;
};

// A wide value the add-in owns: a number, an error or an array of them.
class value {
public:
    value() { head_.xltype = xltypeNil; }
    static value error(int err);
    // The out and inout arrays of the request, in parameter order, each in
    // its argument's shape, side by side; a shorter one padded with #N/A.
    static value outputs(const request& r);

    value(value&& other) noexcept;
    value& operator=(value&& other) noexcept;
    value(const value&) = delete;
    value& operator=(const value&) = delete;

    XLOPER12* get() noexcept { return &head_; }
    const XLOPER12& operator*() const noexcept { return head_; }

private:
    void point() noexcept;
    XLOPER12 head_{};
    std::unique_ptr<XLOPER12[]> cells_; // left uninitialised until filled
};

// The element's value as a double, for results.
double element(const parameter& p, const unsigned char* at) noexcept;

} // namespace run
