#include "cuda/nvrtc.h"

#include "cuda/library.h"

#include <string_view>
#include <system_error>
#include <utility>

namespace cu::nvrtc {
namespace {

using path_char = std::filesystem::path::value_type;
using path_view = std::basic_string_view<path_char>;

// Reads a run of decimal digits; false when there is none.
bool digits(path_view& text, unsigned long& value)
{
    std::size_t n = 0;
    value = 0;
    while (n < text.size() && text[n] >= path_char('0') && text[n] <= path_char('9') && n < 9)
        value = value * 10 + static_cast<unsigned long>(text[n++] - path_char('0'));
    text.remove_prefix(n);
    return n > 0;
}

bool take(path_view& text, std::string_view expected)
{
    if (text.size() < expected.size()) return false;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        path_char c = text[i];
        if (c >= path_char('A') && c <= path_char('Z')) c = c - path_char('A') + path_char('a');
        if (c != path_char(expected[i])) return false;
    }
    text.remove_prefix(expected.size());
    return true;
}

// nvrtc64_130_0.dll -> (130, 0); names of other forms (the builtins, the
// .alt variants) are not the compiler.
std::optional<std::pair<unsigned long, unsigned long>> version_of(path_view name)
{
    std::pair<unsigned long, unsigned long> v;
    if (take(name, "nvrtc64_") && digits(name, v.first) && take(name, "_") && digits(name, v.second) &&
        take(name, ".dll") && name.empty())
        return v;
    return std::nullopt;
}

#if defined(_WIN32)
constexpr const char* default_library = "nvrtc64_*.dll";
#else
constexpr const char* default_library = "libnvrtc.so.13";
#endif

library::opened open_compiler()
{
    if (auto from_environment = library::open_from_environment("XLL_NVRTC")) return *from_environment;
    // Said plainly: the system's own reason would be a wrong file format.
    if constexpr (sizeof(void*) == 4)
        return library::refused(default_library, "the toolkit's compiler is 64-bit only, and this build is 32-bit");
#if defined(_WIN32)
    const auto toolkit = library::environment_path("CUDA_PATH");
    if (!toolkit) return library::refused(default_library, "CUDA_PATH is not set, so the toolkit's folder is unknown");
    const auto found = find_in_toolkit(*toolkit);
    if (!found)
        return library::refused((*toolkit / "bin" / "nvrtc64_*.dll").make_preferred().string(),
                                "no such library there or in bin\\x64");
    return library::open_path(*found);
#else
    return library::open_system(default_library);
#endif
}

struct loaded {
    library::opened library;
    table entries{};
};

loaded load() noexcept
{
    loaded l;
    try {
        l.library = open_compiler();
    } catch (...) {
        // Out of memory, or a toolkit path the system cannot convert: no
        // compiler, and compiling says so.
        l.library = {};
        try {
            l.library.failure = "cannot load the run-time compiler";
        } catch (...) {
        }
        return l;
    }
    void* handle = l.library.handle;
    if (!handle) return l;
    table& t = l.entries;
    t.loaded = true;
#define XLL_NVRTC_LOAD_ENTRY(result, name, params) \
    t.name = reinterpret_cast<name##_pfn>(library::symbol(handle, #name));
    XLL_NVRTC_ENTRY_POINTS(XLL_NVRTC_LOAD_ENTRY)
#undef XLL_NVRTC_LOAD_ENTRY
    return l;
}

const loaded& compiler() noexcept
{
    static const loaded l = load();
    return l;
}

} // namespace

const table& entries() noexcept
{
    return compiler().entries;
}

const char* library_name() noexcept
{
    return compiler().library.name.c_str();
}

const char* load_failure() noexcept
{
    return compiler().library.failure.c_str();
}

std::optional<std::filesystem::path> find_in_toolkit(const std::filesystem::path& toolkit)
{
    std::optional<std::filesystem::path> best;
    std::pair<unsigned long, unsigned long> best_version{};
    for (const auto& folder : {toolkit / "bin", toolkit / "bin" / "x64"}) {
        std::error_code error;
        for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            const auto version = version_of(it->path().filename().native());
            if (!version || (best && *version <= best_version)) continue;
            best = it->path();
            best_version = *version;
        }
    }
    return best;
}

} // namespace cu::nvrtc
