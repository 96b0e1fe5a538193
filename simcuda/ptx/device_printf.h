// printf from a kernel: the format string and the argument buffer the
// compiler packs (each argument at the next multiple of its own size).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace simcuda::ptx {

// Reads device bytes at a generic address; false when they are not there.
using ReadBytes = std::function<bool(std::uint64_t address, void* out, std::size_t size)>;

// A NUL-terminated string at `address`, at most `limit` bytes; false when unreadable.
bool read_string(const ReadBytes& read, std::uint64_t address, std::size_t limit, std::string& out);

// Appends the formatted text to `out`; returns the number of arguments used,
// or -1 when the format is null or unreadable. Once `out` holds more than
// `limit` bytes it formats no further (the text is then past any use).
// Widths and precisions are taken as at most 500.
int device_printf(std::uint64_t format, std::uint64_t args, unsigned pointer_bytes, const ReadBytes& read, std::string& out,
                  std::size_t limit = ~std::size_t{0});

} // namespace simcuda::ptx
