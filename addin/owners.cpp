#include "addin/owners.h"

#include "addin/buffer.h"
#include "addin/handles.h"

#include <map>
#include <utility>

namespace addin {
namespace {

enum class kind { stream, event, module, buffer };

// Each object's context, by kind and address. A new object at an address
// replaces what was recorded for an earlier one there.
std::map<std::pair<kind, const void*>, const cu::Ctx*>& owners()
{
    static std::map<std::pair<kind, const void*>, const cu::Ctx*> map;
    return map;
}

template <class T>
constexpr kind kind_of();
template <>
constexpr kind kind_of<cu::Stream>() { return kind::stream; }
template <>
constexpr kind kind_of<cu::Event>() { return kind::event; }
template <>
constexpr kind kind_of<cu::Module>() { return kind::module; }
template <>
constexpr kind kind_of<Buffer>() { return kind::buffer; }

template <class T>
void abandon(const void* object)
{
    auto i = xll::handle<T>::find(reinterpret_cast<std::uintptr_t>(object));
    if (i == xll::handle<T>::table().end())
        return;
    (*i)->Abandon();
    xll::handle<T>::erase(i);
}

void release_dependents(cu::Ctx* context)
{
    auto& map = owners();
    for (auto i = map.begin(); i != map.end();) {
        if (i->second != context) {
            ++i;
            continue;
        }
        const auto [k, object] = i->first;
        i = map.erase(i);
        switch (k) {
        case kind::stream: abandon<cu::Stream>(object); break;
        case kind::event: abandon<cu::Event>(object); break;
        case kind::module: abandon<cu::Module>(object); break;
        case kind::buffer: abandon<Buffer>(object); break;
        }
    }
}

} // namespace

template <class T>
void owned_by_current(T* object)
{
    owners()[{kind_of<T>(), object}] = last_context();
}

template void owned_by_current(cu::Stream*);
template void owned_by_current(cu::Event*);
template void owned_by_current(cu::Module*);
template void owned_by_current(Buffer*);

void track_contexts()
{
    // The context table comes first, so that at unload it goes last, after
    // the objects that live in its contexts.
    xll::handle<cu::Ctx>::table();
    xll::handle<cu::Ctx>::on_release = release_dependents;
}

} // namespace addin
