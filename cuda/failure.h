// The text of a failed driver call: the check that failed, then what the
// driver said (its result's name, number and description), then what was
// involved (the file, the kernel, the size, the shape). Every driver failure
// the add-in shows is built here.
#pragma once

#include "platform/cuda_driver.h"

#include <initializer_list>
#include <stdexcept>
#include <string>

namespace cu {

// "CUDA_ERROR_FILE_NOT_FOUND (301): file not found": the driver's own name
// and description when it has them, else ours.
std::string result_text(CUresult result);

// Our own name of a result code; null when we know none.
const char* result_name(CUresult result) noexcept;

// One thing a failed call involved, shown as "what: value".
struct involved {
    const char* what;
    std::string value;
};

// The lines after a failed check: "driver: <result_text>", then one line per
// thing involved.
std::string failure_details(CUresult result, std::initializer_list<involved> things);

// A failed driver call, with the driver's result.
class driver_error : public std::runtime_error {
public:
    driver_error(const std::string& text, CUresult result) : std::runtime_error(text), result_(result) {}
    CUresult result() const noexcept { return result_; }

private:
    CUresult result_;
};

// A failure after which the context is unusable (a kernel faulted or timed
// out): every later call in it fails the same way until it is destroyed.
// The user is told once per context; the later ones are told_before.
class context_unusable : public driver_error {
public:
    context_unusable(const std::string& text, CUresult result, bool told_before)
        : driver_error(text, result), told_before_(told_before)
    {
    }
    bool told_before() const noexcept { return told_before_; }

private:
    bool told_before_;
};

// Whether the driver leaves a context unusable after this result.
bool leaves_context_unusable(CUresult result) noexcept;

// The context is gone: a new one at the same handle starts untold.
void context_destroyed(CUcontext context) noexcept;

// Raised in place of a driver failure when there is no driver at all: the
// add-in tells the user once, not at every call.
class no_driver : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The text of that one alert: the library tried, the system's reason, and
// what follows from it.
std::string no_driver_text();

// Throws the failure of a driver call as a driver_error (or no_driver, when
// the library was never loaded).
[[noreturn]] void driver_failed(const char* file, int line, const char* function, const char* expression,
                                CUresult result, std::initializer_list<involved> things = {});

} // namespace cu

// CU_ENSURE_RESULT(function, result, expression, {{"what", value}, ...}): the
// check of one driver call's result; the list is evaluated only on failure.
#define CU_ENSURE_RESULT(function, result, expression, ...)                                  \
    do {                                                                                     \
        const CUresult cu_result_ = (result);                                                \
        if (cu_result_ != CUDA_SUCCESS) [[unlikely]]                                         \
            ::cu::driver_failed(__FILE__, __LINE__, function, expression, cu_result_, ##__VA_ARGS__); \
    } while (0)
