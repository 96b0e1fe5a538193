// The host program's exports through which a module calls the host.
#include "host/callbacks.h"
#include "host/impl.h"
#include "host/marshal.h"

#include "platform/xlcall.h"

#include <thread>
#include <type_traits>
#include <vector>

namespace xlhost {

namespace {

// The host functions a thread-safe function may call on a calculation thread:
// memory, values, its caller, the abort and the worksheet functions.
bool calc_thread_may(int xlfn)
{
    switch (xlfn) {
    case xlFree:
    case xlCoerce:
    case xlfCaller:
    case xlAbort:
    case xlAsyncReturn:
    case xlRunningOnCluster:
    case xlfSearch:
    case xlfLeft:
    case xlfConcatenate:
        return true;
    default:
        return false;
    }
}

template <class X> int callback(int xlfn, int count, X** opers, X* result)
{
    Host::Impl* h = active_host();
    if (!h)
        return xlretFailed;
    try {
        constexpr bool wide = std::is_same_v<X, XLOPER12>;
        if (wide && h->version < 0x0C00)
            return xlretFailed;
        if (count < 0 || count > width<X>::maxargs)
            return xlretInvCount;
        if (count > 0 && !opers)
            return xlretInvXloper;
        if (local().calc_thread ? !calc_thread_may(xlfn) : std::this_thread::get_id() != h->main_thread) {
            // Off the main thread only the asynchronous return is allowed, and
            // on calculation threads what the host calls thread-safe.
            if (xlfn != xlAsyncReturn)
                return xlretNotThreadSafe;
            std::vector<Value> args(static_cast<std::size_t>(count));
            for (int i = 0; i < count; ++i)
                if (!opers[i] || !read(*opers[i], args[std::size_t(i)]))
                    return xlretInvXloper;
            Reply r = h->do_async_return(args);
            if (r.code == xlretSuccess && result) {
                *result = X{};
                result->xltype = xltypeBool;
                result->val.xbool = r.value.boolean;
            }
            return r.code;
        }
        std::optional<Reply> injected;
        {
            std::lock_guard<std::mutex> lock(h->book_mutex);
            ++h->counts[xlfn];
            injected = h->injected(xlfn);
        }
        if (auto& r = injected) {
            if (r->code == xlretSuccess && result && fits<X>(r->value))
                write(*result, r->value, h->heap);
            return r->code;
        }
        if (xlfn == xlFree) {
            std::lock_guard<std::mutex> lock(h->book_mutex);
            for (int i = 0; i < count; ++i)
                if (opers[i])
                    release(*opers[i], h->heap, h->bad_frees);
            return xlretSuccess;
        }
        std::vector<Value> args(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i)
            if (!opers[i] || !read(*opers[i], args[std::size_t(i)]))
                return xlretInvXloper;
        Reply r = h->dispatch(xlfn, args, wide);
        if (r.code == xlretSuccess && result) {
            if (!fits<X>(r.value))
                return xlretFailed;
            write(*result, r.value, h->heap);
        }
        return r.code;
    } catch (...) {
        return xlretFailed;
    }
}

} // namespace

} // namespace xlhost

extern "C" {

XLL_HOST_EXPORT int XLL_STDCALL MdCallBack(int xlfn, int count, XLOPER** opers, XLOPER* result)
{
    return xlhost::callback(xlfn, count, opers, result);
}

XLL_HOST_EXPORT int XLL_STDCALL MdCallBack12(int xlfn, int count, XLOPER12** opers, XLOPER12* result)
{
    return xlhost::callback(xlfn, count, opers, result);
}

XLL_HOST_EXPORT int XLL_STDCALL MdCallVer(void)
{
    xlhost::Host::Impl* h = xlhost::active_host();
    return h ? h->version : 0x0C00;
}

XLL_HOST_EXPORT int MdMessageBox(const char* text, const char* caption, unsigned type)
{
    xlhost::Host::Impl* h = xlhost::active_host();
    if (!h)
        return 1;
    try {
        return h->self->message_box(text ? text : "", caption ? caption : "", type);
    } catch (...) {
        return 0;
    }
}

} // extern "C"
