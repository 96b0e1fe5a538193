#include "addin/run/evaluate.h"

#include "addin/run/engine.h"
#include "addin/run/failure.h"
#include "addin/run/failures.h"

#include <new>

namespace run {
namespace {

value failed(const char* function, failure_kind kind, const char* text, const std::string& cell) noexcept
{
    try {
        failure_queue::shared().add(std::string(function) + ": " + text, cell);
    }
    catch (...) {
        // Out of memory for the text: the cell's error value still tells.
    }
    return value::error(error_of(kind));
}

template <class Body>
value guarded(const char* function, const std::string& cell, const std::atomic<bool>* cancelled, Body&& body) noexcept
{
    try {
        return body();
    }
    catch (const passed_error& e) {
        return value::error(e.err);
    }
    catch (const failure& f) {
        // The user cancelled: nothing to tell them.
        if (cancelled && cancelled->load())
            return value::error(error_of(f.kind()));
        return failed(function, f.kind(), f.what(), cell);
    }
    catch (const std::bad_alloc&) {
        return failed(function, failure_kind::device, "the add-in ran out of memory.", cell);
    }
    catch (const std::exception& e) {
        return failed(function, failure_kind::device, e.what(), cell);
    }
    catch (...) {
        return failed(function, failure_kind::device, "unknown failure", cell);
    }
}

} // namespace

int error_of(failure_kind kind) noexcept
{
    switch (kind) {
    case failure_kind::argument:
        return xlerrValue;
    case failure_kind::missing:
        return xlerrNA;
    default:
        return xlerrNum;
    }
}

value evaluate(const char* function, request& r, const std::string& cell, const std::atomic<bool>* cancelled) noexcept
{
    return guarded(function, cell, cancelled, [&] {
        execute(r, cancelled);
        return value::outputs(r);
    });
}

value evaluate(const char* function, const XLOPER12* const* args, const std::string& cell,
               const std::atomic<bool>* cancelled) noexcept
{
    return guarded(function, cell, cancelled, [&] {
        request r = read_request_in_call(args);
        execute(r, cancelled);
        return value::outputs(r);
    });
}

} // namespace run
