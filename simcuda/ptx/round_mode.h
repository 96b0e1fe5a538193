// The C library's rounding mode for a PTX one, and one operation run in it:
// the mode is set around that operation alone. Files that use it are built
// with -frounding-math, so that the compiler neither folds nor moves the
// arithmetic across the change.
#pragma once

#include "simcuda/ptx/module.h"

#include <cfenv>

namespace simcuda::ptx {

inline int fe_mode(Round r)
{
    switch (r) {
    case Round::rz: case Round::rzi: return FE_TOWARDZERO;
    case Round::rm: case Round::rmi: return FE_DOWNWARD;
    case Round::rp: case Round::rpi: return FE_UPWARD;
    default: return FE_TONEAREST;
    }
}

template <class F> auto in_mode(Round r, F&& f)
{
    const int m = fe_mode(r);
    if (m == FE_TONEAREST)
        return f();
    const int saved = std::fegetround();
    std::fesetround(m);
    auto v = f();
    std::fesetround(saved);
    return v;
}

} // namespace simcuda::ptx
