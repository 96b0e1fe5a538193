// Float operations in a rounding mode other than to-nearest: the mode is set
// around the one operation (this file is built with -frounding-math so that
// the compiler neither folds nor moves the arithmetic across the change).
#include "simcuda/ptx/round_mode.h"
#include "simcuda/ptx/values.h"

#include <cmath>

namespace simcuda::ptx {
namespace {

template <class T> T add(T a, T b, Round r) { return in_mode(r, [&] { volatile T x = a; return static_cast<T>(x + b); }); }
template <class T> T sub(T a, T b, Round r) { return in_mode(r, [&] { volatile T x = a; return static_cast<T>(x - b); }); }
template <class T> T mul(T a, T b, Round r) { return in_mode(r, [&] { volatile T x = a; return static_cast<T>(x * b); }); }
template <class T> T div(T a, T b, Round r) { return in_mode(r, [&] { volatile T x = a; return static_cast<T>(x / b); }); }
template <class T> T fma(T a, T b, T c, Round r) { return in_mode(r, [&] { volatile T x = a; return static_cast<T>(std::fma(static_cast<T>(x), b, c)); }); }
template <class T> T sqrt(T a, Round r) { return in_mode(r, [&] { volatile T x = a; return static_cast<T>(std::sqrt(static_cast<T>(x))); }); }

} // namespace

float round_add(float a, float b, Round r) { return add(a, b, r); }
double round_add(double a, double b, Round r) { return add(a, b, r); }
float round_sub(float a, float b, Round r) { return sub(a, b, r); }
double round_sub(double a, double b, Round r) { return sub(a, b, r); }
float round_mul(float a, float b, Round r) { return mul(a, b, r); }
double round_mul(double a, double b, Round r) { return mul(a, b, r); }
float round_fma(float a, float b, float c, Round r) { return fma(a, b, c, r); }
double round_fma(double a, double b, double c, Round r) { return fma(a, b, c, r); }
float round_div(float a, float b, Round r) { return div(a, b, r); }
double round_div(double a, double b, Round r) { return div(a, b, r); }
float round_sqrt(float a, Round r) { return sqrt(a, r); }
double round_sqrt(double a, Round r) { return sqrt(a, r); }

} // namespace simcuda::ptx
