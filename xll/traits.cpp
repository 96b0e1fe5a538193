// The raw host calls, narrow and wide, and the host's return-code texts.
#include "xll/traits.h"

#include "platform/win32.h"
#include "xll/ensure.h"

#include <atomic>
#include <cstdarg>
#include <stdexcept>

namespace xll {

int traits<XLOPER>::Excel(int xlfn, XLOPER* result, int count, ...)
{
    XLL_ENSURE("xll::traits<struct xloper>::Excel", 0 <= count);
    XLL_ENSURE("xll::traits<struct xloper>::Excel", count <= limits<XLOPER>::maxargs);
    XLOPER* args[limits<XLOPER>::maxargs];
    va_list ap;
    va_start(ap, count);
    for (int i = 0; i < count; ++i)
        args[i] = va_arg(ap, XLOPER*);
    va_end(ap);
    return Excel4v(xlfn, result, count, args);
}

MdCallBack12_t wide_entry() noexcept
{
    // Calculation threads ask at once, before anything is kept: the one
    // pointer is published whole. A host that lacks it may still gain it, so
    // a miss is not remembered.
    static std::atomic<MdCallBack12_t> found{nullptr};
    MdCallBack12_t entry = found.load(std::memory_order_acquire);
    if (!entry) {
        FARPROC proc = GetProcAddress(GetModuleHandleA(nullptr), "MdCallBack12");
        entry = reinterpret_cast<MdCallBack12_t>(reinterpret_cast<void (*)(void)>(proc));
        if (entry)
            found.store(entry, std::memory_order_release);
    }
    return entry;
}

int traits<XLOPER12>::Excel(int xlfn, XLOPER12* result, int count, ...)
{
    XLL_ENSURE("xll::traits<struct xloper12>::Excel", 0 <= count);
    XLL_ENSURE("xll::traits<struct xloper12>::Excel", count <= limits<XLOPER12>::maxargs);
    XLOPER12* args[limits<XLOPER12>::maxargs];
    va_list ap;
    va_start(ap, count);
    for (int i = 0; i < count; ++i)
        args[i] = va_arg(ap, XLOPER12*);
    va_end(ap);
    MdCallBack12_t entry = wide_entry();
    if (!entry)
        return xlretFailed;
    return entry(xlfn, count, args, result);
}

traits<XLOPER>::count_type traits<XLOPER>::strlen(const char* s)
{
    std::size_t n = 0;
    if (s)
        while (n <= static_cast<std::size_t>(limits<XLOPER>::maxchars) && s[n] != 0)
            ++n;
    XLL_ENSURE("xll::traits<struct xloper>::strlen", n <= limits<XLOPER>::maxchars);
    return static_cast<count_type>(n);
}

const char* xlret_text(int code)
{
    switch (code) {
    case xlretSuccess:
        return "Excel returned success.";
    case xlretAbort:
        return "Excel returned macro halted.";
    case xlretInvXlfn:
        return "Excel returned invalid function number.";
    case xlretInvCount:
        return "Excel returned invalid number of arguments.";
    case xlretInvXloper:
        return "Excel returned invalid OPER structure.";
    case xlretStackOvfl:
        return "Excel returned stack overflow.";
    case xlretFailed:
        return "Excel returned command failed.";
    case xlretUncalced:
        return "Excel returned uncalced cell.";
    case xlretNotThreadSafe:
        return "Excel returned not allowed during multi-threaded calc.";
    case xlretInvAsynchronousContext:
        return "Excel returned invalid asynchronous function handle.";
    case xlretNotClusterSafe:
        return "Excel returned not supported on cluster.";
    default:
        return "Excel returned an unknown error! This should never happen.";
    }
}

void check_xlret(int code)
{
    if (code != xlretSuccess)
        throw std::runtime_error(xlret_text(code));
}

} // namespace xll
