#include "addin/calculation.h"

#include "platform/xlcall.h"
#include "xll/auto.h"
#include "xll/handle.h"
#include "xll/host_call.h"
#include "xll/procedure.h"
#include "xll/utility/alert.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <vector>

namespace {

XLL_FUNCTION(int(), xll_calculation_ended, "?xll_calculation_ended", Command("gpu.CalculationEnded"));
XLL_FUNCTION(int(), xll_calculation_canceled, "?xll_calculation_canceled", Command("gpu.CalculationCanceled"));

constexpr const char* ended_command = "gpu.CalculationEnded";
constexpr const char* canceled_command = "gpu.CalculationCanceled";

std::atomic<bool> registered{false};

std::vector<addin::calculation::at_end::hook>& hooks()
{
    static std::vector<addin::calculation::at_end::hook> list;
    return list;
}

// The host's answer: TRUE when it will run `command` at `event`. An empty
// command stops the event.
bool event_register(const char* command, int event) noexcept
{
    try {
        xll::XResult<XLOPER> answer =
            xll::host_call<XLOPER>(xlEventRegister, OPER(command), OPER(static_cast<double>(event)));
        const XLOPER& x = answer.value();
        return (x.xltype & ~(xlbitXLFree | xlbitDLLFree)) == xltypeBool && x.val.xbool != 0;
    }
    catch (...) {
        return false;
    }
}

// Both events or none: a host that takes one but not the other is told to
// stop the one it took.
int open_hook()
{
    const bool ended = event_register(ended_command, xleventCalculationEnded);
    const bool canceled = ended && event_register(canceled_command, xleventCalculationCanceled);
    if (ended && !canceled)
        event_register("", xleventCalculationEnded);
    registered = ended && canceled;
    return 1;
}

// The commands go with the registrations: the host must not run them after.
int remove_hook()
{
    if (registered.exchange(false)) {
        event_register("", xleventCalculationEnded);
        event_register("", xleventCalculationCanceled);
    }
    return 1;
}

xll::Auto<xll::OpenAfter> calculation_open(open_hook);
xll::Auto<xll::RemoveBefore> calculation_remove(remove_hook);

void calculation_over(bool cancelled) noexcept
{
    for (addin::calculation::at_end::hook h : hooks())
        h(cancelled);
    // The next calculation shows its own first alerts and keeps what its
    // cells make apart from this one's.
    xll::forget_shown_alerts();
    xll::handles::instance().next_calculation();
}

} // namespace

namespace addin::calculation {

bool events() noexcept
{
    return registered;
}

at_end::at_end(hook h) noexcept : hook_(h)
{
    // Runs during static construction: nothing may leave it.
    try {
        hooks().push_back(h);
    }
    catch (...) {
        std::terminate();
    }
}

at_end::~at_end()
{
    std::vector<hook>& list = hooks();
    if (auto i = std::find(list.begin(), list.end(), hook_); i != list.end())
        list.erase(i);
}

} // namespace addin::calculation

XLL_PROCEDURE(int, xll_calculation_ended, ())
{
    calculation_over(false);
    return 1;
}

XLL_PROCEDURE(int, xll_calculation_canceled, ())
{
    calculation_over(true);
    return 1;
}
