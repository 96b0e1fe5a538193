// cuRun and cuRunAsync: one formula compiles (or finds in the cache),
// launches and reads back a kernel, arrays in and arrays out. Registered
// through the wide interface, thread-safe (cuRun cluster-safe too); failures
// are kept and shown when the calculation ends, as a calculation thread may
// show no dialog.
//
// The rows are registered by the hook below, not from the registration
// list, and only by a host that answers xlRunningOnCluster: the hosts that
// know it also take asynchronous, thread-safe and cluster-safe functions and
// calculation events. An older host never sees the rows, and the catalogue
// loads as before.
#include "addin/calculation.h"
#include "addin/run/async.h"
#include "addin/run/cache.h"
#include "addin/run/evaluate.h"
#include "addin/run/failures.h"
#include "platform/export.h"
#include "platform/win32.h"
#include "xll/args.h"
#include "xll/auto.h"
#include "xll/host_call.h"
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

namespace {

using Args12 = xll::XArgs<XLOPER12>;

// The registration rows, in one place.
const char16_t* const argument_helps[] = {
    u"is the kernel's source: CUDA C, or PTX text (its first line that is not blank or a comment starts with .version); a text or a range of texts, one line each. ",
    u"is the kernel's name (declare CUDA C kernels extern \"C\"). ",
    u"is an optional text of compiler options separated by spaces. ",
    u"is the kernel's parameters in order, separated by commas: [in|out|inout] TYPE[[]] [name], TYPE one of i32 u32 i64 u64 f32 f64. ",
    u"is the grid: 1 to 3 numbers (x, y, z); 0 or left out: enough blocks to cover the first array. ",
    u"is the block: 1 to 3 numbers (x, y, z) of threads. ",
    u"is the first parameter's value: a number for a scalar, a range or array for an in or inout array, a range (its shape) or a number of elements for an out array. ",
};
constexpr const char16_t* further_help = u"is the next parameter's value. ";
constexpr const char16_t* argument_names =
    u"Source, Kernel, Options, Signature, Grid, Block, Arg1, Arg2, Arg3, Arg4, Arg5, Arg6, Arg7, Arg8, Arg9, Arg10, "
    u"Arg11, Arg12, Arg13, Arg14, Arg15, Arg16";

Args12 function_row(const char16_t* procedure, const char16_t* type, const char16_t* name, const char16_t* help)
{
    Args12 a(procedure, type, name, argument_names, u"CUDA", help);
    for (const char16_t* h : argument_helps)
        a.ArgHelp(h);
    for (int i = 1; i < 16; ++i)
        a.ArgHelp(further_help);
    return a;
}

std::vector<Args12>& rows()
{
    static std::vector<Args12> list = [] {
        std::vector<Args12> v;
        v.push_back(function_row(u"?xll_cuRun", u"QQQQQQQQQQQQQQQQQQQQQQQ$&", u"cuRun",
                                 u"Runs a kernel on arrays and returns its out and inout arrays."));
        // The host takes no function that is both asynchronous and
        // cluster-safe: cuRunAsync is thread-safe only.
        v.push_back(function_row(u"?xll_cuRunAsync", u">QQQQQQQQQQQQQQQQQQQQQQX$", u"cuRunAsync",
                                 u"As cuRun, but the kernel runs while the host calculates other cells."));
        return v;
    }();
    return list;
}

std::vector<double>& registered_ids()
{
    static std::vector<double> ids;
    return ids;
}

// The host's wide entry, as the registration list finds it.
MdCallBack12_t wide_entry()
{
    return reinterpret_cast<MdCallBack12_t>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA(nullptr), "MdCallBack12")));
}

// The host's answer to one registration: its id, or 0 when refused.
double register_row(const Args12& row)
{
    const MdCallBack12_t entry = wide_entry();
    if (!entry || !row.error().empty())
        return 0;
    OPER12 copy = row.args();
    XLOPER12** p = Args12::pointers(copy, row.help_context());
    XLOPER12 x{};
    x.xltype = xltypeNil;
    const int rc = entry(xlfRegister, row.size(), p, &x);
    const bool number = rc == xlretSuccess && x.xltype == xltypeNum;
    if (rc == xlretSuccess && (x.xltype == xltypeStr || x.xltype == xltypeMulti))
        xll::traits<XLOPER12>::Excel(xlFree, nullptr, 1, &x);
    return number ? x.val.num : 0;
}

// Registers cuRun and cuRunAsync when the host takes them: both, or none (a
// host that refuses one leaves the catalogue as it was).
int open_hook()
{
    try {
        XLOPER12 cluster{};
        cluster.xltype = xltypeNil;
        if (xll::traits<XLOPER12>::Excel(xlRunningOnCluster, &cluster, 0) != xlretSuccess)
            return 1;
        std::vector<double>& ids = registered_ids();
        for (const Args12& row : rows()) {
            const double id = register_row(row);
            if (id == 0)
                break;
            ids.push_back(id);
        }
        if (ids.size() != rows().size()) {
            for (double id : ids) {
                XLOPER12 x{}, i{};
                i.xltype = xltypeNum;
                i.val.num = id;
                xll::traits<XLOPER12>::Excel(xlfUnregister, &x, 1, &i);
            }
            ids.clear();
            return 1;
        }
    }
    catch (...) {
        // Without its rows the add-in still loads; cuRun is then not offered.
    }
    return 1;
}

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

int remove_hook()
{
    try {
        for (double id : registered_ids()) {
            XLOPER12 x{}, i{};
            i.xltype = xltypeNum;
            i.val.num = id;
            xll::traits<XLOPER12>::Excel(xlfUnregister, &x, 1, &i);
        }
        registered_ids().clear();
    }
    catch (...) {
    }
    return 1;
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

xll::Auto<xll::OpenAfter> run_open(open_hook);
xll::Auto<xll::RemoveBefore> run_remove(remove_hook);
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

XLL_EXPORT_AS(XLOPER12*, xll_cuRun, (XLL_RUN_PARAMS), "?xll_cuRun")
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

XLL_EXPORT_AS(void, xll_cuRunAsync, (XLL_RUN_PARAMS, XLOPER12* handle), "?xll_cuRunAsync")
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
            if (!registered_ids().empty())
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
