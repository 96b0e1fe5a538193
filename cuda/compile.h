// Compiling CUDA C++ source to PTX with the run-time compiler (cuda/nvrtc.h).
// Every failure is a std::runtime_error whose text a user can act on: no
// compiler (the library tried and the system's reason), or the compiler's
// own log, whole up to the length an alert shows.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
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
// --gpu-architecture) replaces the chosen one. The toolkit's own headers
// are found as the offline compiler finds them, in the include folder of
// the toolkit the compiler library was loaded from. name: the program's
// name in the compiler's messages. where: when given, the log's places
// "name(N)" read "line N (where(N))" instead.
std::string compile(std::string_view source, std::string_view options, int major, int minor,
                    const char* name = "kernel.cu", const std::function<std::string(std::size_t)>& where = {});

// The toolkit's include folder beside the loaded compiler library (its
// folder's parent's, or grandparent's for bin\x64); none when it holds no
// toolkit headers or no compiler is loaded.
std::optional<std::filesystem::path> CompilerIncludeFolder();

// The characters of a compile log shown in a failure's text: whole lines up
// to this many; the lines after them are counted.
inline constexpr std::size_t shown_log_chars = 8000;

// The pieces of compile, for their tests.
namespace compiling {

std::vector<std::string> split_options(std::string_view options);

// 10 * major + minor of the architecture to target, chosen as compile says;
// with no list of supported ones, the device's own.
int target_architecture(int major, int minor, std::span<const int> supported) noexcept;

// The log's first whole lines up to `chars` characters, and "... (N more
// lines)" for the rest; trailing empty lines do not count. A first line
// longer than the limit is cut at it.
std::string cut_log(std::string_view log, std::size_t chars = shown_log_chars);

// Each "name(N)" at the start of a log line, as "line N (where(N))"; "line N"
// when where gives nothing for it.
std::string place_lines(std::string_view log, std::string_view name,
                        const std::function<std::string(std::size_t)>& where);

// The include folder of a toolkit whose compiler library lies in `folder`.
std::optional<std::filesystem::path> include_folder_beside(const std::filesystem::path& folder);

} // namespace compiling

} // namespace cu
