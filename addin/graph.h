// The add-in's objects in the framework's graph: the kinds, and the three
// things a worksheet function does with them (create one for its cell, use
// one named by an argument, find the context objects are made in).
#pragma once

#include "addin/buffer.h"
#include "addin/calculation.h"
#include "addin/module.h"
#include "cuda/cu.h"
#include "cuda/failure.h"
#include "xll/handle.h"

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

namespace addin {

// A kernel of a loaded module; the driver frees it with the module.
struct Kernel {
    CUfunction function;
    std::string name;
    void Abandon() noexcept {}
};

template <class T>
const xll::kind& kind_of();
template <>
const xll::kind& kind_of<cu::Ctx>();
template <>
const xll::kind& kind_of<cu::Stream>();
template <>
const xll::kind& kind_of<cu::Event>();
template <>
const xll::kind& kind_of<Module>();
template <>
const xll::kind& kind_of<Kernel>();
template <>
const xll::kind& kind_of<Buffer>();

// A cell's number as the user sees it.
std::string shown(double value);

// Why `value` does not name a live object of kind `k`, as the alert says it.
std::string refusal(double value, const xll::kind& k, const char* function, const char* argument);

// The object an argument names. Anything else (0, a released object, one of
// another kind, any other number) never reaches the driver.
template <class T>
T& use(double value, const char* function, const char* argument)
{
    void* p = xll::handles::instance().find(xll::number_of(value), kind_of<T>());
    if (!p)
        throw std::runtime_error(refusal(value, kind_of<T>(), function, argument));
    return *static_cast<T*>(p);
}

// Only the driver handle of the object an argument names, for calls that
// need nothing else.
template <class T, class Handle>
Handle use_handle(double value, const char* function, const char* argument)
{
    const void* h = xll::handles::instance().find_handle(xll::number_of(value), kind_of<T>());
    if (!h)
        throw std::runtime_error(refusal(value, kind_of<T>(), function, argument));
    return static_cast<Handle>(const_cast<void*>(h));
}

// The graph entry of the driver's current context; 0 when it has none or
// the context is not one a cell made.
xll::number current_context();

// The device of the current context; device 0 when no cell made the
// current context.
CUdevice current_device();

// Whether the calling cell's last creation failed, kept so that a 0 it
// passes on is told as the result of that failure.
void note_creation(const xll::owner& by, bool failed) noexcept;

// Tells the user of release failures that happen beside a success.
void report_release_failures(const std::string& failures) noexcept;

namespace detail {
// Deletes an object whose destructor may throw without letting it out.
template <class T>
struct quiet_delete {
    void operator()(T* p) const noexcept
    {
        try {
            delete p;
        }
        catch (...) {
            // Never entered: its release failure has nobody to reach.
        }
    }
};
} // namespace detail

// Makes an object for the calling cell with `make` and enters it under
// `parent`. Whatever make returns, everything the cell made before goes,
// except the new object's ancestors (a formula that loads a module and
// looks a kernel up in it keeps the module) and, where the host tells where
// calculations end, what the cell made in this calculation (a formula with
// two creating calls keeps both, so the number it shows names what it
// keeps). When the driver is out of memory, what the cell made before goes
// first and make runs once more. Returns the new number.
template <class T, class Make>
double create(xll::number parent, Make&& make)
{
    xll::handles& graph = xll::handles::instance();
    const std::optional<xll::owner> by = xll::calling_owner();
    const bool spare = calculation::events();
    std::unique_ptr<T, detail::quiet_delete<T>> object;
    std::string released;
    try {
        try {
            object.reset(make());
        }
        catch (const cu::driver_error& e) {
            // The cell's old objects may hold the room the new one needs:
            // they go first, and the driver is asked once more.
            if (!by || e.result() != CUDA_ERROR_OUT_OF_MEMORY)
                throw;
            const std::size_t live = graph.live();
            released = graph.release_owned(*by, parent, spare);
            if (graph.live() == live)
                throw; // nothing let go: the same answer again
            object.reset(make());
        }
    }
    catch (const std::exception& e) {
        if (!by)
            throw;
        note_creation(*by, true);
        std::string more = graph.release_owned(*by, parent, spare);
        if (!released.empty() && !more.empty())
            released += "\n\n";
        released += more;
        if (released.empty())
            throw;
        throw std::runtime_error(std::string(e.what()) + "\n\n" + released);
    }
    const xll::number n = graph.insert(kind_of<T>(), object.get(), parent, by);
    object.release();
    if (by) {
        note_creation(*by, false);
        std::string more = graph.release_owned(*by, n, spare);
        if (!released.empty() && !more.empty())
            released += "\n\n";
        report_release_failures(released + more);
    }
    return xll::value_of(n);
}

} // namespace addin
