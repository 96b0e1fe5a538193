// The one boundary of every worksheet procedure: nothing escapes into the
// host. A failure is shown through the error alert and the procedure returns
// its failure value.
#pragma once

#include "addin/calculation.h"
#include "cuda/failure.h"
#include "xll/handle.h"
#include "xll/host_call.h"
#include "xll/utility/alert.h"

#include <atomic>
#include <exception>

namespace addin {

// A cell's failure whose text was shown before in the same calculation
// shows nothing: one root failure, one box. Without calculation events, and
// from no cell (a command, a direct call), every alert shows.
inline void report(const char* text) noexcept
{
    bool from_cell = false;
    try {
        from_cell = calculation::events() && xll::calling_owner();
    }
    catch (...) {
        // A host that cannot name the caller: the alert shows.
    }
    try {
        if (from_cell)
            xll::alert_error_once(text);
        else
            xll::alert_error(text);
    }
    catch (...) {
        // The alert itself failed: there is no other way to tell the user.
    }
}

// Without a driver the user is told once, at the first call that needs it;
// later calls fail quietly.
inline void report_no_driver(const char* text) noexcept
{
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
        report(text);
}

// Whether the user asked the host to stop (Esc): long loops ask between
// steps. A host that cannot tell never cancels.
inline bool cancelled() noexcept
{
    try {
        xll::XResult<XLOPER> answer = xll::host_call<XLOPER>(xlAbort);
        const XLOPER& x = answer.value();
        return (x.xltype & ~(xlbitXLFree | xlbitDLLFree)) == xltypeBool && x.val.xbool != 0;
    }
    catch (...) {
        return false;
    }
}

template <class R, class Body>
R boundary(R failure, Body&& body) noexcept
{
    try {
        return body();
    }
    catch (const cu::no_driver& e) {
        report_no_driver(e.what());
    }
    catch (const cu::context_unusable& e) {
        // One alert per context says it is unusable and what to do.
        if (!e.told_before())
            report(e.what());
    }
    catch (const std::exception& e) {
        report(e.what());
    }
    catch (...) {
        report("unknown failure");
    }
    return failure;
}

} // namespace addin
