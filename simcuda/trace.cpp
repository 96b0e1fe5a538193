/*
 * Builds one text line per call in memory and appends it to a file only once it is complete. The
 * constructor writes the name and the opening bracket; each argument method passes through begin,
 * which adds the separator and the name, then puts its value after them and returns the same
 * object, so calls can be chained. The finishing method works on a copy and adds the result and an
 * optional note. The file part writes whatever line it is given and drops it while no file is
 * open.
 */
#include "simcuda/trace.h"

#include "simcuda/entry.h"

#include <cstdint>

namespace simcuda {

TraceLine::TraceLine(std::string_view entry) : text_(entry)
{
    text_ += '(';
}

void TraceLine::begin(std::string_view name)
{
    if (!first_) text_ += ", ";
    first_ = false;
    text_ += name;
    text_ += '=';
}

TraceLine& TraceLine::arg(std::string_view name, long long value)
{
    begin(name);
    text_ += std::to_string(value);
    return *this;
}

TraceLine& TraceLine::arg_unsigned(std::string_view name, unsigned long long value)
{
    begin(name);
    text_ += std::to_string(value);
    return *this;
}

TraceLine& TraceLine::arg_hex(std::string_view name, unsigned long long value)
{
    begin(name);
    char buffer[24];
    // The prefix, sixteen digits of a 64-bit value and the terminator take 19 bytes.
    std::snprintf(buffer, sizeof buffer, "0x%llx", value);
    text_ += buffer;
    return *this;
}

TraceLine& TraceLine::arg_pointer(std::string_view name, const void* value)
{
    return arg_hex(name, reinterpret_cast<std::uintptr_t>(value));
}

TraceLine& TraceLine::arg_float(std::string_view name, double value)
{
    begin(name);
    char buffer[32];
    // Nine significant digits tell any two 32-bit floats apart: 0.1f comes out as 0.100000001.
    std::snprintf(buffer, sizeof buffer, "%.9g", value);
    text_ += buffer;
    return *this;
}

TraceLine& TraceLine::arg_string(std::string_view name, const char* value)
{
    begin(name);
    if (!value) {
        text_ += "null";
        return *this;
    }
    text_ += '"';
    for (const char* p = value; *p; ++p) {
        // Where char is signed, a UTF-8 byte such as 0xc3 would be negative and pass for a control
        // character; unsigned, it is copied as it stands.
        auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            text_ += '\\';
            text_ += *p;
        } else if (c < 0x20 || c == 0x7f) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
            text_ += buffer;
        } else {
            text_ += *p;
        }
    }
    text_ += '"';
    return *this;
}

TraceLine& TraceLine::arg_bytes(std::string_view name, const void* data, std::size_t size)
{
    begin(name);
    if (!data) {
        text_ += "null";
        return *this;
    }
    static constexpr char digits[] = "0123456789abcdef";
    auto bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        text_ += digits[bytes[i] >> 4];
        text_ += digits[bytes[i] & 15];
    }
    return *this;
}

TraceLine& TraceLine::arg_none(std::string_view name)
{
    begin(name);
    text_ += '-';
    return *this;
}

TraceLine& TraceLine::arg_text(std::string_view name, std::string_view text)
{
    begin(name);
    text_ += text;
    return *this;
}

std::string TraceLine::finish(CUresult code, std::string_view note) const
{
    std::string line = text_;
    line += ") = ";
    line += std::to_string(code);
    line += ' ';
    std::string_view name = result_name(code);
    line += name.empty() ? std::string_view("?") : name;
    if (!note.empty()) {
        line += " # ";
        // A line break in the note would split one call over two lines of the file.
        for (char c : note) line += (c == '\n' || c == '\r') ? ' ' : c;
    }
    line += '\n';
    return line;
}

bool TraceFile::open(const std::string& path)
{
    // Closing comes first, so a failed open also ends the earlier trace.
    close();
    file_ = std::fopen(path.c_str(), "ab");
    return file_ != nullptr;
}

void TraceFile::close()
{
    if (file_) std::fclose(file_);
    file_ = nullptr;
}

void TraceFile::write(const std::string& line)
{
    if (!file_) return;
    // One write per line and a flush: readers in other processes see whole
    // lines even if this one dies next.
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
}

} // namespace simcuda
