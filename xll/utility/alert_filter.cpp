// ALERT.FILTER: the user picks which alert levels are shown. Its description
// is kept in this file alone so that it can be the module's last static
// object, after the alert mask it edits.
#include "platform/export.h"
#include "xll/procedure.h"
#include "xll/ensure.h"
#include "xll/utility/alert.h"
#include "xll/utility/dialog.h"
#include "xll/xloper.h"

#include <exception>

namespace {

XLL_FUNCTION_AT0(int(), xll_alert_filter, "_xll_alert_filter", Command("ALERT.FILTER"));

struct check_box {
    xll::alert_bit bit;
    const char* text;
};

constexpr check_box check_boxes[] = {
    {xll::alert_bit::error, "Error"},
    {xll::alert_bit::warning, "Warning"},
    {xll::alert_bit::info, "Info"},
};

void alert_filter()
{
    using xll::Dialog;
    Dialog dialog("Alert Filter", 10, 10, 230, 90);
    dialog.Add(14, "Show alerts:", 10, 10, 95, 70);
    std::uint16_t rows[3];
    for (int i = 0; i < 3; ++i) {
        rows[i] = dialog.Add(13, check_boxes[i].text);
        const auto bit = static_cast<DWORD>(check_boxes[i].bit);
        // A number, not a Boolean: the flag's own value when it is set.
        dialog(rows[i], Dialog::value_column) = static_cast<double>(xll::alert_level & bit);
    }
    const std::uint16_t ok = dialog.Add(3, "OK", 135, 20);
    dialog.Add(2, "Cancel", 135, 55);

    if (xll::to_double(dialog.Show()) != ok)
        return; // Cancel, or closed without OK: nothing changes

    // Every state is read before any flag changes, so that an answer the
    // host got wrong changes nothing.
    const OPER& answer = dialog.result();
    bool on[3];
    for (int i = 0; i < 3; ++i) {
        const XLOPER& state =
            answer.xltype == xltypeMulti ? xll::index(answer, rows[i], Dialog::value_column) : answer;
        on[i] = xll::to_double(state) != 0;
    }
    // One write per flag, changed or not.
    for (int i = 0; i < 3; ++i) {
        const auto bit = static_cast<DWORD>(check_boxes[i].bit);
        if (on[i])
            xll::alert_level |= bit;
        else
            xll::alert_level &= ~bit;
    }
    // The choice holds in memory all the same; the user learns it will not
    // outlive the session.
    XLL_ENSURE("alert_filter", ERROR_SUCCESS == xll::alert_level.status());
}

} // namespace

// The command's own failure is shown whatever the mask: the user asked for
// this dialog, and a mask that silences errors would hide why it failed.
XLL_PROCEDURE(int, xll_alert_filter, ())
{
    try {
        alert_filter();
    }
    catch (const std::exception& e) {
        xll::alert_error(e.what(), true);
    }
    catch (...) {
        xll::alert_error("ALERT.FILTER failed", true);
    }
    return 1;
}
