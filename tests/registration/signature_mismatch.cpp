// Descriptions that must not compile: each CASE is one way a description can
// part from its procedure; 0 is the control that compiles.
#include "xll/procedure.h"

namespace {

#if CASE == 1 // an argument's code that does not fit its type
XLL_FUNCTION(double(short), xll_mismatch, "?xll_mismatch",
    Function("B", "MISMATCH").Arg("B", "Ordinal", ""));
#elif CASE == 2 // a result code that does not fit the result
XLL_FUNCTION(double(short), xll_mismatch, "?xll_mismatch",
    Function("J", "MISMATCH").Arg("I", "Ordinal", ""));
#elif CASE == 3 // fewer arguments described than the procedure takes
XLL_FUNCTION(double(short), xll_mismatch, "?xll_mismatch", Function("B", "MISMATCH"));
#elif CASE == 4 // more arguments described than the procedure takes
XLL_FUNCTION(double(short), xll_mismatch, "?xll_mismatch",
    Function("B", "MISMATCH").Arg("I", "Ordinal", "").Arg("B", "More", ""));
#elif CASE == 5 // a wide-only code in a narrow description
XLL_FUNCTION(double(XLOPER12*), xll_mismatch, "?xll_mismatch",
    Function("B", "MISMATCH").Arg("Q", "Value", ""));
#elif CASE == 6 // a wide description whose code does not fit
XLL_FUNCTION12(double(const char*), xll_mismatch, "?xll_mismatch",
    Function(u"B", u"MISMATCH").Arg(u"C%", u"Text", u""));
#else
XLL_FUNCTION(double(short), xll_mismatch, "?xll_mismatch",
    Function("B", "MISMATCH").Arg("I", "Ordinal", ""));
#endif

} // namespace

#if CASE == 7 // a definition whose signature is not its description's
XLL_PROCEDURE(double, xll_mismatch, (int ordinal))
#elif CASE == 5
XLL_PROCEDURE(double, xll_mismatch, (XLOPER12*))
#elif CASE == 6
XLL_PROCEDURE(double, xll_mismatch, (const char*))
#else
XLL_PROCEDURE(double, xll_mismatch, (short ordinal))
#endif
{
    return 0;
}
