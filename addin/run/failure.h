// A failed cuRun call: the error value its cell shows and the text kept for
// the alert shown when the calculation ends.
#pragma once

#include <stdexcept>
#include <string>

namespace run {

enum class failure_kind {
    argument, // #VALUE!: the arguments do not fit the signature or the kernel
    device,   // #NUM!: the device or the compiler failed
    missing,  // #N/A: no driver or no compiler
};

class failure : public std::runtime_error {
public:
    failure(failure_kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    failure_kind kind() const noexcept { return kind_; }

private:
    failure_kind kind_;
};

// The texts leave out the function's name: the procedure that shows them
// puts it first.
[[noreturn]] inline void refuse(const std::string& text)
{
    throw failure(failure_kind::argument, text);
}

} // namespace run
