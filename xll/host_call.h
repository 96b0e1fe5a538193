// Checked host calls and the holder of their results.
#pragma once

#include "platform/xlcall.h"
#include "xll/traits.h"

#include <type_traits>

namespace xll {

// One value the host returned, exactly as it wrote it. Its strings, arrays
// and references belong to the host: they are given back to the host with
// xlFree when the holder goes, as the host's rules ask, so nothing it
// allocated for a result leaks. Copy into an OPER what must outlive it.
template <class X>
class XResult {
public:
    XResult(const X& value, bool give_back) noexcept : value_(value), give_back_(give_back) {}

    XResult(XResult&& other) noexcept : value_(other.value_), give_back_(other.give_back_)
    {
        other.forget();
    }
    XResult& operator=(XResult&& other) noexcept
    {
        if (&other != this) {
            give_back();
            value_ = other.value_;
            give_back_ = other.give_back_;
            other.forget();
        }
        return *this;
    }
    XResult(const XResult&) = delete;
    XResult& operator=(const XResult&) = delete;

    ~XResult()
    {
        give_back();
    }

    const X& value() const noexcept
    {
        return value_;
    }
    // A held result is passed on as an argument of another call.
    operator const X&() const noexcept
    {
        return value_;
    }

private:
    // A moved-from holder reads as Nil and gives back nothing.
    void forget() noexcept
    {
        give_back_ = false;
        value_ = X{};
        value_.xltype = xltypeNil;
    }

    void give_back() noexcept
    {
        if (!give_back_)
            return;
        give_back_ = false;
        // Only strings, references and arrays carry memory of the host's.
        const auto type = value_.xltype & ~(xlbitXLFree | xlbitDLLFree);
        if (type != xltypeStr && type != xltypeRef && type != xltypeMulti && type != xltypeBigData)
            return;
        try {
            traits<X>::Excel(xlFree, nullptr, 1, &value_);
        }
        catch (...) {
            // A count of 1 is always accepted; nothing can reach here.
        }
    }

    X value_;
    bool give_back_;
};

// Calls host function xlfn with 0 to 3 records (OPERs and held results
// qualify), checks the return code and holds the result. A failed call
// throws check_xlret's text; whatever the host wrote is then not read.
template <class X>
XResult<X> host_call(int xlfn)
{
    X result{};
    result.xltype = xltypeNil;
    check_xlret(traits<X>::Excel(xlfn, &result, 0));
    return XResult<X>(result, true);
}

template <class X>
XResult<X> host_call(int xlfn, const std::type_identity_t<X>& x)
{
    X result{};
    result.xltype = xltypeNil;
    check_xlret(traits<X>::Excel(xlfn, &result, 1, const_cast<X*>(&x)));
    return XResult<X>(result, true);
}

template <class X>
XResult<X> host_call(int xlfn, const std::type_identity_t<X>& x, const std::type_identity_t<X>& y)
{
    X result{};
    result.xltype = xltypeNil;
    check_xlret(traits<X>::Excel(xlfn, &result, 2, const_cast<X*>(&x), const_cast<X*>(&y)));
    return XResult<X>(result, true);
}

template <class X>
XResult<X> host_call(int xlfn, const std::type_identity_t<X>& x, const std::type_identity_t<X>& y,
                     const std::type_identity_t<X>& z)
{
    X result{};
    result.xltype = xltypeNil;
    check_xlret(traits<X>::Excel(xlfn, &result, 3, const_cast<X*>(&x), const_cast<X*>(&y),
                                 const_cast<X*>(&z)));
    return XResult<X>(result, true);
}

} // namespace xll
