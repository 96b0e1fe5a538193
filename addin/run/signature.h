// The Signature argument of cuRun: the kernel's parameters in order, each
// "[in|out|inout] TYPE[[]] [name]", separated by commas.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace run {

// The most arguments after Block, so the most parameters a call takes.
inline constexpr int max_arguments = 16;

enum class scalar { i32, u32, i64, u64, f32, f64 };
enum class direction { in, out, inout };

struct parameter {
    scalar type;
    bool array;
    direction dir; // `in` for every scalar
    std::string name;
};

// Bytes of one element of the type.
std::size_t size_of(scalar type) noexcept;
const char* name_of(scalar type) noexcept;

// Throws run::failure (an argument failure) naming the parameter and what
// is wrong; an empty signature is a kernel without parameters.
std::vector<parameter> parse_signature(std::string_view text);

// As parse_signature, but kept for the next call with the same text: a
// sheet's calls read their Signature every time, and few texts recur.
std::shared_ptr<const std::vector<parameter>> parsed_signature(std::string_view text);

// What a parameter is called in failures: its name, else "parameter 3".
std::string label(const parameter& p, std::size_t index);

} // namespace run
