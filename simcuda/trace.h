// The call trace: one line per entry point call, appended to a file, so that
// tests outside the process see what the driver was asked and answered:
//
//   name(arg=value, ...) = code NAME[ # note]
//
// Integers are decimal, handles, device and host addresses hex ("0x..."),
// strings quoted, out-values the value written or "-" when none was.
#pragma once

#include "platform/cuda_driver.h"

#include <cstdio>
#include <string>
#include <string_view>

namespace simcuda {

class TraceLine {
public:
    explicit TraceLine(std::string_view entry);
    TraceLine& arg(std::string_view name, long long value);
    TraceLine& arg_unsigned(std::string_view name, unsigned long long value);
    TraceLine& arg_hex(std::string_view name, unsigned long long value);
    TraceLine& arg_pointer(std::string_view name, const void* value);
    TraceLine& arg_float(std::string_view name, double value);
    TraceLine& arg_string(std::string_view name, const char* value);
    TraceLine& arg_bytes(std::string_view name, const void* data, std::size_t size);
    TraceLine& arg_none(std::string_view name); // an out-value not written
    TraceLine& arg_text(std::string_view name, std::string_view text); // as it stands
    std::string finish(CUresult code, std::string_view note) const;

private:
    void begin(std::string_view name);
    std::string text_;
    bool first_ = true;
};

class TraceFile {
public:
    TraceFile() = default;
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;
    ~TraceFile() { close(); }

    bool open(const std::string& path); // appends; false when it cannot be opened
    void close();
    bool is_open() const { return file_ != nullptr; }
    void write(const std::string& line);

private:
    std::FILE* file_ = nullptr;
};

} // namespace simcuda
