// Registering descriptions with the host and taking them back.
#pragma once

#include <map>

#include "xll/addin.h"
#include "xll/args.h"

namespace xll {

// The register id (a number), TRUE for a description that is neither a
// function nor a command, or what the host answered. alias k >= 1 registers
// the k-th alias in place of the function text; alias 0 registers the
// function text and then every alias.
template <class X> XOPER<X> Register(const XArgs<X>& args, int alias = 0);

// What the host answered; TRUE for a description that is neither a function
// nor a command; Nil when a failure was shown before the host answered.
template <class X> XOPER<X> Unregister(const XArgs<X>& args);

// Register id -> the stored description registered under it. Ids already
// present keep their first entry.
template <class X> std::map<double, const XArgs<X>*>& register_ids();

extern template XOPER<XLOPER> Register(const XArgs<XLOPER>&, int);
extern template XOPER<XLOPER12> Register(const XArgs<XLOPER12>&, int);
extern template XOPER<XLOPER> Unregister(const XArgs<XLOPER>&);
extern template XOPER<XLOPER12> Unregister(const XArgs<XLOPER12>&);
extern template std::map<double, const XArgs<XLOPER>*>& register_ids();
extern template std::map<double, const XArgs<XLOPER12>*>& register_ids();

} // namespace xll
