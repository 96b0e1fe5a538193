// Splits PTX text into tokens that keep their source line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace simcuda::ptx {

struct Token {
    enum Kind : std::uint8_t { word, number, string, punct, end } kind = end;
    std::string_view text; // points into the module text
    std::uint32_t line = 0;
};

// Words take in dots and `::` so that `ld.global.nc.L1::no_allocate.f32` and
// `%tid.x` are one token each. Comments are dropped. Returns false (with the
// line in `bad_line`) on a character no PTX token starts with.
bool tokenize(std::string_view text, std::vector<Token>& out, std::uint32_t& bad_line);

} // namespace simcuda::ptx
