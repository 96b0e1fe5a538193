// Values as bytes, for the cluster connector's calls and results: a frame is
// its length (4 bytes, little-endian) and its bytes.
#pragma once

#include "host/value.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace xlhost {

// A frame may not be larger: what a worker sends is not trusted either.
constexpr std::uint32_t max_frame = 256u << 20;

void put_number(std::string& out, double x);
void put_text(std::string& out, const std::string& s);
// References go as #VALUE!: a worker has no sheet to read them from.
void put_value(std::string& out, const Value& v);

class Reader {
public:
    explicit Reader(const std::string& bytes) : s_(bytes) {}
    bool number(double& x);
    bool text(std::string& s);
    bool value(Value& v, int depth = 0);
    bool at_end() const { return i_ == s_.size(); }

private:
    bool take(void* p, std::size_t n);
    const std::string& s_;
    std::size_t i_ = 0;
};

} // namespace xlhost
