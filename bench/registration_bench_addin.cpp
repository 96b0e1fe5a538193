// A module of 100 worksheet functions described like the catalogue's: one
// argument, a category, help texts and documentation (so a help topic).
#include "platform/export.h"
#include "xll/addin.h"

#define XLL_BENCH_FUNCTION(N)                                                              \
    static xll::AddIn xai_bench_##N(xll::XArgs<XLOPER>::Function("BB", "?xll_bench_" #N,   \
                                                                 "BENCH.F" #N)             \
                                        .Arg("B", "X", "is a number. ")                   \
                                        .Category("BENCH")                                 \
                                        .FunctionHelp("Returns its argument.")             \
                                        .Documentation());                                 \
    XLL_EXPORT_AS(double, xll_bench_##N, (double x), "?xll_bench_" #N) { return x; }

#define XLL_BENCH_TEN(D)                                                                   \
    XLL_BENCH_FUNCTION(D##0) XLL_BENCH_FUNCTION(D##1) XLL_BENCH_FUNCTION(D##2)             \
    XLL_BENCH_FUNCTION(D##3) XLL_BENCH_FUNCTION(D##4) XLL_BENCH_FUNCTION(D##5)             \
    XLL_BENCH_FUNCTION(D##6) XLL_BENCH_FUNCTION(D##7) XLL_BENCH_FUNCTION(D##8)             \
    XLL_BENCH_FUNCTION(D##9)

XLL_BENCH_TEN(1)
XLL_BENCH_TEN(2)
XLL_BENCH_TEN(3)
XLL_BENCH_TEN(4)
XLL_BENCH_TEN(5)
XLL_BENCH_TEN(6)
XLL_BENCH_TEN(7)
XLL_BENCH_TEN(8)
XLL_BENCH_TEN(9)
XLL_BENCH_TEN(10)
