// A small add-in for the end-to-end tests: the error alert, its mask and
// ALERT.FILTER, plus ALERT.TEST(text, force), which raises the alert and
// returns its answer.
#include "platform/export.h"
#include "xll/addin.h"
#include "xll/utility/alert.h"

namespace {

xll::AddIn alert_test_function(xll::XArgs<XLOPER>::Function("B", "xll_alert_test", "ALERT.TEST")
                                   .Arg("C", "text", "the alert's message")
                                   .Arg("A", "force", "show it even when error alerts are off"));

} // namespace

XLL_EXPORT_AS(double, alert_test_procedure, (const char* text, short force), "xll_alert_test")
{
    return xll::alert_error(text, force != 0);
}
