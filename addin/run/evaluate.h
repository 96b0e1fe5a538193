// One cuRun call from its arguments to the cell's value, failures included:
// nothing escapes, and every failure's text goes to the failure queue.
#pragma once

#include "addin/run/cells.h"
#include "addin/run/failure.h"

#include <atomic>
#include <string>

namespace run {

// `function` starts the kept text ("cuRun", "cuRunAsync"); `cell` names
// the calling cell in the alert (may be empty).
value evaluate(const char* function, const XLOPER12* const* args, const std::string& cell,
               const std::atomic<bool>* cancelled = nullptr) noexcept;

// As evaluate, for a request already read.
value evaluate(const char* function, request& r, const std::string& cell,
               const std::atomic<bool>* cancelled = nullptr) noexcept;

// The error value a failure shows.
int error_of(failure_kind kind) noexcept;

} // namespace run
