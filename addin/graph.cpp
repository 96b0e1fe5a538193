#include "addin/graph.h"

#include "addin/boundary.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <unordered_set>

namespace addin {
namespace {

enum : std::uint8_t { context_id = 1, stream_id, event_id, module_id, kernel_id, buffer_id };

template <class T>
void destroy(void* p)
{
    delete static_cast<T*>(p);
}

// The memory template frees without a check (its destructor never raises):
// the graph frees it here so that a refusal is told like any other.
template <>
void destroy<Buffer>(void* p)
{
    auto* b = static_cast<Buffer*>(p);
    const CUdeviceptr address = b->Address();
    const unsigned bytes = b->Size();
    b->Abandon();
    delete b;
    if (address)
        CU_ENSURE_RESULT("addin::Buffer (cuMem)", cuMemFree_v2(address), "CUDA_SUCCESS == cuMemFree_v2(memory)",
                         {{"device bytes", std::to_string(bytes)}});
}

// The parent took the driver object along: forgotten, then freed without a
// driver call.
template <class T>
void abandon(void* p) noexcept
{
    auto* object = static_cast<T*>(p);
    object->Abandon();
    try {
        delete object;
    }
    catch (...) {
        // An abandoned wrapper makes no driver call, so it cannot fail.
    }
}

const void* driver_handle(const cu::Ctx& c) noexcept { return static_cast<CUcontext>(c); }
const void* driver_handle(const cu::Stream& s) noexcept { return static_cast<CUstream>(s); }
const void* driver_handle(const cu::Event& e) noexcept { return static_cast<CUevent>(e); }
const void* driver_handle(const Module& m) noexcept { return static_cast<CUmodule>(m); }
const void* driver_handle(const Kernel& k) noexcept { return k.function; }
const void* driver_handle(const Buffer&) noexcept { return nullptr; }

template <class T>
const void* handle_of(const void* p) noexcept
{
    return driver_handle(*static_cast<const T*>(p));
}

const xll::kind contexts{context_id, "context", "a", "cuCtx", destroy<cu::Ctx>, abandon<cu::Ctx>, handle_of<cu::Ctx>, true};
const xll::kind streams{stream_id, "stream", "a", "cuStream", destroy<cu::Stream>, abandon<cu::Stream>, handle_of<cu::Stream>};
const xll::kind events{event_id, "event", "an", "cuEvent", destroy<cu::Event>, abandon<cu::Event>, handle_of<cu::Event>};
const xll::kind modules{module_id, "module", "a", "cuModuleLoad, cuModuleLoadData or cuModuleCompile", destroy<Module>, abandon<Module>, handle_of<Module>};
const xll::kind kernels{kernel_id, "kernel function", "a", "cuModuleGetFunction", destroy<Kernel>, abandon<Kernel>, handle_of<Kernel>};
const xll::kind buffers{buffer_id, "device memory", "", "cuMem", destroy<Buffer>, abandon<Buffer>, handle_of<Buffer>};

// Cells whose last creation failed.
std::unordered_set<xll::owner, xll::owner_hash>& failed_cells()
{
    static std::unordered_set<xll::owner, xll::owner_hash> cells;
    return cells;
}

std::string a(const xll::kind& k)
{
    return *k.article ? std::string(k.article) + " " + k.name : std::string(k.name);
}

} // namespace

std::string shown(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

template <>
const xll::kind& kind_of<cu::Ctx>() { return contexts; }
template <>
const xll::kind& kind_of<cu::Stream>() { return streams; }
template <>
const xll::kind& kind_of<cu::Event>() { return events; }
template <>
const xll::kind& kind_of<Module>() { return modules; }
template <>
const xll::kind& kind_of<Kernel>() { return kernels; }
template <>
const xll::kind& kind_of<Buffer>() { return buffers; }

void note_creation(const xll::owner& by, bool failed) noexcept
{
    try {
        if (failed)
            failed_cells().insert(by);
        else
            failed_cells().erase(by);
    }
    catch (...) {
        // Without room to remember it, a 0 is told as any other number.
    }
}

namespace {

std::string why_refused(double value, const xll::kind& k, const char* function, const char* argument)
{
    const std::string head = std::string(function) + ": " + argument + " " + shown(value) + " ";
    const xll::handles::found f = xll::handles::instance().lookup(xll::number_of(value));
    using state = xll::handles::state;
    if (f.is == state::dead && f.what == &k) {
        std::string text = head + "names " + a(k) + " that was released";
        if (f.parent_kind)
            text += std::string(" with its ") + f.parent_kind->name + " " + shown(xll::value_of(f.parent));
        return text + "; calculate the cell that made it again.";
    }
    if (f.is != state::none)
        return head + "is not " + a(k) + ": it names " + a(*f.what) +
               (f.is == state::dead ? " that was released." : ".");
    // A stale number: whatever its slot holds now, the object it named is gone.
    if (f.released && f.what && f.what != &k)
        return head + "is not " + a(k) + ": it named " + a(*f.what) + " that was released.";
    if (f.released)
        return head + "names " + (f.what ? a(k) : std::string("an object")) +
               " that was released; use the number its cell shows now.";
    return head + "is not " + a(k) + " (a number that " + k.made_by + " returned, while " +
           (*k.article ? "the " : "") + k.name + " lives).";
}

} // namespace

std::string refusal(double value, const xll::kind& k, const char* function, const char* argument)
{
    std::string text = why_refused(value, k, function, argument);
    // A 0 is what a failed creating cell shows: its own alert told why.
    if (value == 0 && !failed_cells().empty())
        text += " (the cell that should have made it failed: see the alert before)";
    return text;
}

xll::number current_context()
{
    CUcontext context = nullptr;
    const CUresult result = cuCtxGetCurrent(&context);
    // An object entered without its context would outlive it in the graph
    // and be destroyed again after the context took it along.
    CU_ENSURE_RESULT("addin::current_context", result, "CUDA_SUCCESS == cuCtxGetCurrent(&context)");
    if (!context)
        return 0;
    return xll::handles::instance().find_key(contexts, context);
}

CUdevice current_device()
{
    if (auto* ctx = static_cast<cu::Ctx*>(xll::handles::instance().find(current_context(), kind_of<cu::Ctx>())))
        return ctx->Device();
    return 0;
}

void report_release_failures(const std::string& failures) noexcept
{
    if (!failures.empty())
        report(failures.c_str());
}

} // namespace addin
