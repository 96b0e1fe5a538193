// Compiling CUDA C++ source to PTX with the run-time compiler (cuda/nvrtc.h).
// Every failure is a std::runtime_error whose text a user can act on: no
// compiler (the library tried and the system's reason), or the compiler's
// own log, cut to its first lines.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cu {

struct compiler_version {
    int major;
    int minor;
};

// The loaded compiler's version.
compiler_version CompilerVersion();

// The virtual architectures the compiler can target, as 10 * major + minor
// (75 for compute_75), oldest first.
std::vector<int> CompilerArchitectures();

// The PTX for a device of compute capability major.minor: the newest
// architecture the compiler supports that the device can run (the device's
// own when supported), or the compiler's oldest one for a device older than
// that. Options: compiler options separated by white space (no quoting),
// given to the compiler as they stand; one naming an architecture (-arch,
// --gpu-architecture) replaces the chosen one. name: the program's name in
// the compiler's messages.
std::string compile(std::string_view source, std::string_view options, int major, int minor,
                    const char* name = "kernel.cu");

// The lines of a compile log shown in a failure's text; the rest are
// counted.
inline constexpr std::size_t shown_log_lines = 10;

// The pieces of compile, for their tests.
namespace compiling {

std::vector<std::string> split_options(std::string_view options);

// 10 * major + minor of the architecture to target, chosen as compile says;
// with no list of supported ones, the device's own.
int target_architecture(int major, int minor, std::span<const int> supported) noexcept;

// The log's first lines, and "... (N more lines)" for the rest; trailing
// empty lines do not count.
std::string cut_log(std::string_view log, std::size_t lines = shown_log_lines);

} // namespace compiling

} // namespace cu
