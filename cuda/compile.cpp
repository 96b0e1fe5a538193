#include "cuda/compile.h"

#include "cuda/compile_options.h"
#include "cuda/nvrtc.h"

#include "cuda/library.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace cu {
namespace {

[[noreturn]] void no_compiler(std::string_view why)
{
    throw std::runtime_error("No run-time compiler: " + std::string(why));
}

// The loaded compiler's call, or the no-compiler failure.
template <class Pointer>
Pointer require(Pointer nvrtc::table::*call, const char* call_name)
{
    const nvrtc::table& t = nvrtc::entries();
    if (!t.loaded) no_compiler(nvrtc::load_failure());
    Pointer p = t.*call;
    if (!p) no_compiler(std::string(nvrtc::library_name()) + " has no " + call_name);
    return p;
}

#define XLL_NVRTC_REQUIRE(name) require(&nvrtc::table::name, #name)

std::string result_text(nvrtcResult result)
{
    const auto error_string = nvrtc::entries().nvrtcGetErrorString;
    const char* text = error_string ? error_string(result) : nullptr;
    return text ? text : "error " + std::to_string(static_cast<int>(result));
}

[[noreturn]] void failed(const char* call, nvrtcResult result)
{
    throw std::runtime_error(std::string(call) + " failed: " + result_text(result));
}

#define XLL_NVRTC_CHECK(name, ...)                                                \
    do {                                                                          \
        const nvrtcResult result_ = XLL_NVRTC_REQUIRE(name)(__VA_ARGS__);         \
        if (result_ != NVRTC_SUCCESS) failed(#name, result_);                     \
    } while (0)

struct program_deleter {
    void operator()(nvrtcProgram program) const noexcept
    {
        if (const auto destroy = nvrtc::entries().nvrtcDestroyProgram) destroy(&program);
    }
};
using program_ptr = std::unique_ptr<_nvrtcProgram, program_deleter>;

std::string program_log(nvrtcProgram program)
{
    const auto size_of = nvrtc::entries().nvrtcGetProgramLogSize;
    const auto get = nvrtc::entries().nvrtcGetProgramLog;
    std::size_t size = 0;
    if (!size_of || !get || size_of(program, &size) != NVRTC_SUCCESS || size == 0) return {};
    std::string log(size, '\0');
    if (get(program, log.data()) != NVRTC_SUCCESS) return {};
    log.resize(log.find('\0') == std::string::npos ? size : log.find('\0'));
    return log;
}

bool names_architecture(std::string_view option)
{
    return option.starts_with("-arch") || option.starts_with("--gpu-architecture");
}

} // namespace

compiler_version CompilerVersion()
{
    compiler_version v{};
    XLL_NVRTC_CHECK(nvrtcVersion, &v.major, &v.minor);
    return v;
}

std::vector<int> CompilerArchitectures()
{
    int count = 0;
    XLL_NVRTC_CHECK(nvrtcGetNumSupportedArchs, &count);
    std::vector<int> archs(static_cast<std::size_t>(std::max(count, 0)));
    if (!archs.empty()) XLL_NVRTC_CHECK(nvrtcGetSupportedArchs, archs.data());
    std::sort(archs.begin(), archs.end());
    return archs;
}

std::optional<std::filesystem::path> CompilerIncludeFolder()
{
    static const std::optional<std::filesystem::path> folder = []() -> std::optional<std::filesystem::path> {
        try {
            const nvrtc::table& t = nvrtc::entries();
            if (!t.loaded || !t.nvrtcVersion)
                return std::nullopt;
            const auto file = library::file_of(reinterpret_cast<const void*>(t.nvrtcVersion));
            if (!file)
                return std::nullopt;
            if (auto found = compiling::include_folder_beside(file->parent_path()))
                return found;
            // Through a link: where the library really lies.
            std::error_code ignored;
            const auto real = std::filesystem::canonical(*file, ignored);
            return real.empty() ? std::nullopt : compiling::include_folder_beside(real.parent_path());
        } catch (...) {
            return std::nullopt;
        }
    }();
    return folder;
}

std::string compile(std::string_view source, std::string_view options, int major, int minor, const char* name,
                    const std::function<std::string(std::size_t)>& where)
{
    std::vector<std::string> arguments = compiling::split_options(options);
    compiling::check_options(arguments);
    // After the user's own folders, which are searched first.
    if (const auto include = CompilerIncludeFolder())
        arguments.push_back("--include-path=" + include->string());
    std::string target;
    if (std::none_of(arguments.begin(), arguments.end(), names_architecture)) {
        // An older compiler without the list of architectures targets the
        // device's own.
        std::vector<int> supported;
        if (nvrtc::entries().nvrtcGetNumSupportedArchs && nvrtc::entries().nvrtcGetSupportedArchs)
            supported = CompilerArchitectures();
        target = "compute_" + std::to_string(compiling::target_architecture(major, minor, supported));
        arguments.push_back("--gpu-architecture=" + target);
    }
    std::vector<const char*> argv;
    for (const std::string& a : arguments) argv.push_back(a.c_str());

    const std::string text(source);
    nvrtcProgram raw = nullptr;
    XLL_NVRTC_CHECK(nvrtcCreateProgram, &raw, text.c_str(), name, 0, nullptr, nullptr);
    const program_ptr program(raw);

    const nvrtcResult result =
        XLL_NVRTC_REQUIRE(nvrtcCompileProgram)(raw, static_cast<int>(argv.size()), argv.data());
    if (result != NVRTC_SUCCESS) {
        std::string message = "Compiling " + std::string(name);
        if (!target.empty()) message += " for " + target;
        message += " failed (" + result_text(result) + ")";
        std::string log = program_log(raw);
        if (where)
            log = compiling::place_lines(log, name, where);
        log = compiling::cut_log(log);
        if (!log.empty()) message += ":\n" + log;
        throw std::runtime_error(message);
    }

    std::size_t size = 0;
    XLL_NVRTC_CHECK(nvrtcGetPTXSize, raw, &size);
    std::string ptx(size, '\0');
    if (size) XLL_NVRTC_CHECK(nvrtcGetPTX, raw, ptx.data());
    // The size counts the terminating NUL.
    if (const auto end = ptx.find('\0'); end != std::string::npos) ptx.resize(end);
    return ptx;
}

namespace compiling {

std::vector<std::string> split_options(std::string_view options)
{
    constexpr std::string_view space = " \t\r\n";
    std::vector<std::string> arguments;
    for (std::size_t at = options.find_first_not_of(space); at != std::string_view::npos;) {
        const std::size_t end = std::min(options.find_first_of(space, at), options.size());
        arguments.emplace_back(options.substr(at, end - at));
        at = options.find_first_not_of(space, end);
    }
    return arguments;
}

int target_architecture(int major, int minor, std::span<const int> supported) noexcept
{
    const long long wanted = static_cast<long long>(major) * 10 + minor;
    if (supported.empty()) return static_cast<int>(std::clamp<long long>(wanted, INT_MIN, INT_MAX));
    const int* best = nullptr;
    for (const int& a : supported)
        if (a <= wanted && (!best || a > *best)) best = &a;
    return best ? *best : *std::min_element(supported.begin(), supported.end());
}

std::string cut_log(std::string_view log, std::size_t chars)
{
    while (!log.empty() && (log.back() == '\n' || log.back() == '\r')) log.remove_suffix(1);
    if (log.empty()) return {};
    if (log.size() <= chars) return std::string(log);
    std::size_t next = 0; // where the first line not yet shown starts
    for (;;) {
        const std::size_t end = log.find('\n', next);
        if (end == std::string_view::npos || end + 1 > chars) break;
        next = end + 1;
    }
    std::string shown(log.substr(0, next));
    if (next == 0) {
        // The first line alone is past the limit: its start.
        const std::size_t end = std::min(log.find('\n'), log.size());
        shown = std::string(log.substr(0, chars)) + "...";
        if (end == log.size()) return shown;
        shown += '\n';
        next = end + 1;
    }
    const std::size_t rest = 1 + static_cast<std::size_t>(std::count(log.begin() + static_cast<long>(next), log.end(), '\n'));
    return shown + "... (" + std::to_string(rest) + " more line" + (rest == 1 ? "" : "s") + ")";
}

std::string place_lines(std::string_view log, std::string_view name,
                        const std::function<std::string(std::size_t)>& where)
{
    std::string out;
    out.reserve(log.size());
    for (std::size_t at = 0; at < log.size();) {
        const std::size_t end = std::min(log.find('\n', at), log.size());
        std::string_view line = log.substr(at, end - at);
        // name(N): ...
        std::size_t digits_end = name.size() + 1;
        std::size_t n = 0;
        bool placed = false;
        if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == '(') {
            while (digits_end < line.size() && line[digits_end] >= '0' && line[digits_end] <= '9' &&
                   digits_end - name.size() < 10)
                n = n * 10 + static_cast<std::size_t>(line[digits_end++] - '0');
            placed = digits_end > name.size() + 1 && digits_end < line.size() && line[digits_end] == ')';
        }
        if (placed) {
            const std::string cell = where(n);
            out += "line " + std::to_string(n);
            if (!cell.empty()) out += " (" + cell + ")";
            out += line.substr(digits_end + 1);
        } else {
            out += line;
        }
        if (end < log.size()) out += '\n';
        at = end + 1;
    }
    return out;
}

std::optional<std::filesystem::path> include_folder_beside(const std::filesystem::path& folder)
{
    // lib/ or lib64/ on Linux, bin/ or bin/x64 on Windows, beside include/.
    for (const auto& candidate : {folder.parent_path() / "include", folder.parent_path().parent_path() / "include"}) {
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate / "cuda_fp16.h", error))
            return candidate;
    }
    return std::nullopt;
}

} // namespace compiling

} // namespace cu
