// cuRun and cuRunAsync: one formula compiles (or finds in the cache),
// launches and reads back a kernel, arrays in and arrays out. Registered
// through the wide interface (so only by a host that has it), thread-safe
// (cuRun cluster-safe too); failures are kept and shown when the
// calculation ends, as a calculation thread may show no dialog.
#include "addin/calculation.h"
#include "addin/run/async.h"
#include "addin/run/cache.h"
#include "addin/run/evaluate.h"
#include "addin/run/failures.h"
#include "platform/xlcall.h"
#include "xll/auto.h"
#include "xll/procedure.h"
#include "xll/traits.h"
#include "xll/utility/alert.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#define XLL_RUN_TYPES                                                                                          \
    XLOPER12*, XLOPER12*, XLOPER12*, XLOPER12*, XLOPER12*, XLOPER12*, XLOPER12*, XLOPER12*, XLOPER12*,        \
        XLOPER12*, XLOPER12*, XLOPER12*, XLOPER12*, XLOPER12*, XLOPER12*, XLOPER12*, XLOPER12*, XLOPER12*,    \
        XLOPER12*, XLOPER12*, XLOPER12*, XLOPER12*

namespace {

constexpr const char16_t* next_value = u"is the next parameter's value. ";

} // namespace

// Source to Arg15, as both functions take them; each adds Arg16 with its
// own type text.
#define XLL_RUN_ARGUMENTS                                                                                      \
    .Arg(u"Q", u"Source", u"is the kernel's source: CUDA C, or PTX text (its first line that is not blank or a comment starts with .version); a text or a range of texts, one line each. ") \
    .Arg(u"Q", u"Kernel", u"is the kernel's name (declare CUDA C kernels extern \"C\"). ")                    \
    .Arg(u"Q", u"Options", u"is an optional text of compiler options separated by spaces. ")                 \
    .Arg(u"Q", u"Signature", u"is the kernel's parameters in order, separated by commas: [in|out|inout] TYPE[[]] [name], TYPE one of i32 u32 i64 u64 f32 f64. ") \
    .Arg(u"Q", u"Grid", u"is the grid: 1 to 3 numbers (x, y, z); 0 or left out: enough blocks to cover the first array. ") \
    .Arg(u"Q", u"Block", u"is the block: 1 to 3 numbers (x, y, z) of threads. ")                              \
    .Arg(u"Q", u"Arg1", u"is the first parameter's value: a number for a scalar, a range or array for an in or inout array, a range (its shape) or a number of elements for an out array. ") \
    .Arg(u"Q", u"Arg2", next_value)                                                                          \
    .Arg(u"Q", u"Arg3", next_value)                                                                          \
    .Arg(u"Q", u"Arg4", next_value)                                                                          \
    .Arg(u"Q", u"Arg5", next_value)                                                                          \
    .Arg(u"Q", u"Arg6", next_value)                                                                          \
    .Arg(u"Q", u"Arg7", next_value)                                                                          \
    .Arg(u"Q", u"Arg8", next_value)                                                                          \
    .Arg(u"Q", u"Arg9", next_value)                                                                          \
    .Arg(u"Q", u"Arg10", next_value)                                                                         \
    .Arg(u"Q", u"Arg11", next_value)                                                                         \
    .Arg(u"Q", u"Arg12", next_value)                                                                         \
    .Arg(u"Q", u"Arg13", next_value)                                                                         \
    .Arg(u"Q", u"Arg14", next_value)                                                                         \
    .Arg(u"Q", u"Arg15", next_value)

namespace {

XLL_FUNCTION12(XLOPER12*(XLL_RUN_TYPES), xll_cuRun, "?xll_cuRun",
    Function(u"Q", u"cuRun")
        XLL_RUN_ARGUMENTS
        .Arg(u"Q$&", u"Arg16", next_value)
        .Category(u"CUDA")
        .FunctionHelp(u"Runs a kernel on arrays and returns its out and inout arrays.")
        .Documentation());

// The host takes no function that is both asynchronous and cluster-safe:
// cuRunAsync is thread-safe only.
XLL_FUNCTION12(void(XLL_RUN_TYPES, XLOPER12*), xll_cuRunAsync, "?xll_cuRunAsync",
    Function(u">", u"cuRunAsync")
        XLL_RUN_ARGUMENTS
        .Arg(u"Q", u"Arg16", next_value)
        .Arg(u"X$", u"", u"")
        .Category(u"CUDA")
        .FunctionHelp(u"As cuRun, but the kernel runs while the host calculates other cells.")
        .Documentation());

run::async_calls& async()
{
    static run::async_calls calls(std::max(16u, std::thread::hardware_concurrency()), [](const XLOPER12& handle,
                                                                                     run::value& result) noexcept {
        XLOPER12 x{};
        x.xltype = xltypeNil;
        XLOPER12 h = handle;
        // A handle of a cancelled calculation is refused: the value is
        // freed here either way.
        xll::traits<XLOPER12>::Excel(xlAsyncReturn, &x, 2, &h, result.get());
    });
    return calls;
}

// Each calculation thread's last result, which the host reads after the
// call returns and before that thread calls again. Kept per thread id, not
// in thread-local storage: the host's threads outlive the module.
class results {
public:
    run::value& mine()
    {
        std::lock_guard lock(mutex_);
        std::unique_ptr<run::value>& slot = slots_[std::this_thread::get_id()];
        if (!slot)
            slot = std::make_unique<run::value>();
        return *slot;
    }
    void clear() noexcept
    {
        std::lock_guard lock(mutex_);
        slots_.clear();
    }
    static results& shared()
    {
        static results r;
        return r;
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::thread::id, std::unique_ptr<run::value>> slots_;
};

// Nothing of cuRun outlives the add-in: calls in flight end, modules unload.
int close_hook()
{
    async().stop();
    run::module_cache::shared().clear();
    results::shared().clear();
    return 1;
}

xll::Auto<xll::Close> run_close(close_hook);

// "Sheet1!B2", or "B2" when the host gives no sheet; empty from no cell.
// Only the calling thread's own host call, which the host allows on every
// calculation thread.
std::string caller() noexcept
{
    try {
        XLOPER12 x{};
        x.xltype = xltypeNil;
        if (xll::traits<XLOPER12>::Excel(xlfCaller, &x, 0) != xlretSuccess)
            return {};
        std::string name;
        if (x.xltype == xltypeSRef) {
            const XLREF12& r = x.val.sref.ref;
            name = run::a1(r.rwFirst, r.rwLast, r.colFirst, r.colLast);
        } else if (x.xltype == xltypeRef && x.val.mref.lpmref && x.val.mref.lpmref->count > 0) {
            const XLREF12& r = x.val.mref.lpmref->reftbl[0];
            name = run::a1(r.rwFirst, r.rwLast, r.colFirst, r.colLast);
        }
        xll::traits<XLOPER12>::Excel(xlFree, nullptr, 1, &x);
        return name;
    }
    catch (...) {
        return {};
    }
}

} // namespace

#define XLL_RUN_PARAMS                                                                                         \
    XLOPER12 *a0, XLOPER12 *a1, XLOPER12 *a2, XLOPER12 *a3, XLOPER12 *a4, XLOPER12 *a5, XLOPER12 *a6,        \
        XLOPER12 *a7, XLOPER12 *a8, XLOPER12 *a9, XLOPER12 *a10, XLOPER12 *a11, XLOPER12 *a12, XLOPER12 *a13, \
        XLOPER12 *a14, XLOPER12 *a15, XLOPER12 *a16, XLOPER12 *a17, XLOPER12 *a18, XLOPER12 *a19,             \
        XLOPER12 *a20, XLOPER12 *a21
#define XLL_RUN_ARGS                                                                                           \
    {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a16, a17, a18, a19, a20, a21}

XLL_PROCEDURE(XLOPER12*, xll_cuRun, (XLL_RUN_PARAMS))
{
    static XLOPER12 no_memory = [] {
        XLOPER12 x{};
        x.xltype = xltypeErr;
        x.val.err = xlerrNum;
        return x;
    }();
    const XLOPER12* const args[] = XLL_RUN_ARGS;
    try {
        run::value& result = results::shared().mine();
        result = run::evaluate("cuRun", args, caller());
        return result.get();
    }
    catch (...) {
        return &no_memory;
    }
}

XLL_PROCEDURE(void, xll_cuRunAsync, (XLL_RUN_PARAMS, XLOPER12* handle))
{
    const XLOPER12* const args[] = XLL_RUN_ARGS;
    if (handle)
        async().submit(*handle, args, caller());
}

namespace {

// One alert per distinct failure of the calculation, with its cells,
// through the error alert and its mask; a cancelled calculation stops its
// calls instead.
void calculation_over(bool cancelled) noexcept
{
    try {
        if (cancelled) {
            async().cancel();
            return;
        }
        // With error alerts off (or turned off by Cancel on one) the rest
        // show nothing.
        for (const std::string& text : run::failure_queue::shared().take())
            xll::alert_error(text.c_str());
    }
    catch (...) {
    }
}

const addin::calculation::at_end run_at_end(calculation_over);

} // namespace
