// The one boundary of every worksheet procedure: nothing escapes into the
// host. A failure is shown through the error alert and the procedure returns
// its failure value.
#pragma once

#include "xll/utility/alert.h"

#include <exception>

namespace addin {

inline void report(const char* text) noexcept
{
    try {
        xll::alert_error(text);
    }
    catch (...) {
        // The alert itself failed: there is no other way to tell the user.
    }
}

template <class R, class Body>
R boundary(R failure, Body&& body) noexcept
{
    try {
        return body();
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
