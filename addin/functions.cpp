#include "addin/functions.h"

#include "addin/handles.h"

#include <map>
#include <stdexcept>
#include <string>

namespace addin {
namespace {

std::map<CUfunction, const cu::Module*>& known()
{
    static std::map<CUfunction, const cu::Module*> functions;
    return functions;
}

} // namespace

void remember_function(const cu::Module* module, CUfunction function)
{
    known()[function] = module;
}

void forget_functions(const cu::Module* module)
{
    auto& functions = known();
    for (auto i = functions.begin(); i != functions.end();)
        i = i->second == module ? functions.erase(i) : std::next(i);
}

CUfunction known_function(double handle, const char* function, const char* argument)
{
    auto f = reinterpret_cast<CUfunction>(xll::handle_decode(handle));
    auto& functions = known();
    auto i = functions.find(f);
    if (i != functions.end()) {
        auto& modules = xll::handle<cu::Module>::table();
        if (xll::handle<cu::Module>::find(reinterpret_cast<std::uintptr_t>(i->second)) != modules.end())
            return f;
        functions.erase(i); // its module is gone
    }
    throw std::runtime_error(std::string(function) + ": " + argument +
                             " is not a handle returned by cuModuleGetFunction for a loaded module.");
}

} // namespace addin
