#include "cuda/compile_options.h"

#include <stdexcept>
#include <string_view>

namespace cu::compiling {
namespace {

enum class form {
    flag,   // exactly as written
    valued, // followed by "=value"
    joined, // followed directly by its value ("-DNAME", "-I/usr/include")
};

struct allowed {
    std::string_view name;
    form is;
};

// Macros, include folders and files, the language and its dialect, the
// target, floating-point and optimisation choices, debug and line
// information, and which diagnostics are shown.
constexpr allowed allowed_options[] = {
    {"-D", form::joined},
    {"--define-macro", form::valued},
    {"-U", form::joined},
    {"--undefine-macro", form::valued},
    {"-I", form::joined},
    {"--include-path", form::valued},
    {"-include", form::valued},
    {"--pre-include", form::valued},
    {"-std", form::valued},
    {"--std", form::valued},
    {"-arch", form::valued},
    {"--gpu-architecture", form::valued},
    {"-use_fast_math", form::flag},
    {"--use_fast_math", form::flag},
    {"-fmad", form::valued},
    {"--fmad", form::valued},
    {"-ftz", form::valued},
    {"--ftz", form::valued},
    {"-prec-sqrt", form::valued},
    {"--prec-sqrt", form::valued},
    {"-prec-div", form::valued},
    {"--prec-div", form::valued},
    {"-lineinfo", form::flag},
    {"--generate-line-info", form::flag},
    {"-G", form::flag},
    {"--device-debug", form::flag},
    {"-rdc", form::valued},
    {"--relocatable-device-code", form::valued},
    {"-ewp", form::flag},
    {"--extensible-whole-program", form::flag},
    {"-maxrregcount", form::valued},
    {"--maxrregcount", form::valued},
    {"-dopt", form::valued},
    {"--dopt", form::valued},
    {"-restrict", form::flag},
    {"--restrict", form::flag},
    {"-default-device", form::flag},
    {"--device-as-default-execution-space", form::flag},
    {"-extra-device-vectorization", form::flag},
    {"--extra-device-vectorization", form::flag},
    {"-builtin-move-forward", form::valued},
    {"--builtin-move-forward", form::valued},
    {"-builtin-initializer-list", form::valued},
    {"--builtin-initializer-list", form::valued},
    {"-no-source-include", form::flag},
    {"--no-source-include", form::flag},
    {"-w", form::flag},
    {"--disable-warnings", form::flag},
    {"-Wreorder", form::flag},
    {"--Wreorder", form::flag},
    {"-Wno-deprecated-declarations", form::flag},
    {"--Wno-deprecated-declarations", form::flag},
    {"-Werror", form::valued},
    {"--Werror", form::valued},
    {"-diag-error", form::valued},
    {"--diag-error", form::valued},
    {"-diag-suppress", form::valued},
    {"--diag-suppress", form::valued},
    {"-diag-warn", form::valued},
    {"--diag-warn", form::valued},
    {"-err-no", form::flag},
    {"--display-error-number", form::flag},
    {"-no-err-no", form::flag},
    {"--no-display-error-number", form::flag},
};

bool is_allowed(std::string_view option)
{
    for (const allowed& a : allowed_options) {
        if (!option.starts_with(a.name))
            continue;
        const std::string_view rest = option.substr(a.name.size());
        switch (a.is) {
        case form::flag:
            if (rest.empty())
                return true;
            break;
        case form::valued:
            if (rest.size() > 1 && rest[0] == '=')
                return true;
            break;
        case form::joined:
            if (!rest.empty())
                return true;
            break;
        }
    }
    return false;
}

} // namespace

void check_options(const std::vector<std::string>& arguments)
{
    for (const std::string& option : arguments)
        if (!is_allowed(option))
            throw std::runtime_error(
                "the compiler option \"" + option +
                "\" is not accepted. Options may only change how the code is compiled: macros (-D, -U), include "
                "folders (-I), the language standard (-std=), the architecture (-arch=), fast math, fused "
                "multiply-add (-fmad=), line information (-lineinfo) and their kin, each with its value after "
                "\"=\".");
}

} // namespace cu::compiling
