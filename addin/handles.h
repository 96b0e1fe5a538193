// The driver objects that cells create, kept in the framework's handle tables.
#pragma once

#include "cuda/cu.h"
#include "xll/handle.h"

#include <stdexcept>
#include <string>

template <>
inline const char* xll::handle_type_text<cu::Ctx>()
{
    return "class cu::Ctx";
}
template <>
inline const char* xll::handle_type_text<cu::Stream>()
{
    return "class cu::Stream";
}
template <>
inline const char* xll::handle_type_text<cu::Event>()
{
    return "class cu::Event";
}
template <>
inline const char* xll::handle_type_text<cu::Module>()
{
    return "class cu::Module";
}

namespace addin {

// The context made current by the last cuCtx: the driver makes a new context
// current and, when the current one is destroyed, the one before it again.
const cu::Ctx* last_context();

// The object a handle argument names. A number the table does not hold (0, a
// stale handle, one of another type, any other number) never reaches the
// driver: the failure names the argument and what it should have been.
template <class T>
T& lookup(double h, const char* function, const char* argument, const char* kind)
{
    xll::handle<T> found(h);
    if (!found.ptr())
        throw std::runtime_error(std::string(function) + ": " + argument + " is not a handle to " +
                                 kind + " (a number returned by the function that creates it).");
    return *found;
}

} // namespace addin
