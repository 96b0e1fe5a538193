#include "simcuda/ptx/device_printf.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace simcuda::ptx {
namespace {

constexpr std::size_t max_string = 4096;
// Widths and precisions beyond this are taken as this: the host's own
// printf would pad or expand a huge one at length (seconds, gigabytes) only
// for the text to be cut at the buffer below.
constexpr unsigned max_field = 500;

// Digits of a width or precision from f[j] on, saturated at max_field.
unsigned field(const std::string& f, std::size_t& j)
{
    unsigned v = 0;
    while (j < f.size() && f[j] >= '0' && f[j] <= '9') {
        v = std::min(max_field, v * 10 + static_cast<unsigned>(f[j] - '0'));
        ++j;
    }
    return v;
}

class Arguments {
public:
    Arguments(std::uint64_t base, const ReadBytes& read) : base_(base), read_(read) {}

    // The next argument of `size` bytes, at the next multiple of its size.
    bool next(unsigned size, std::uint64_t& value)
    {
        offset_ = (offset_ + size - 1) / size * size;
        value = 0;
        if (base_ == 0 || !read_(base_ + offset_, &value, size))
            return false;
        offset_ += size;
        ++count_;
        return true;
    }
    int count() const { return count_; }

private:
    std::uint64_t base_;
    std::uint64_t offset_ = 0;
    const ReadBytes& read_;
    int count_ = 0;
};

template <class... T> void append(std::string& out, const std::string& conversion, T... v)
{
    char buf[512];
    const int n = std::snprintf(buf, sizeof buf, conversion.c_str(), v...);
    if (n > 0)
        out.append(buf, static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf - 1);
}

std::int64_t sign_extend(std::uint64_t v, unsigned size)
{
    const unsigned shift = 64 - 8 * size;
    return static_cast<std::int64_t>(v << shift) >> shift;
}

} // namespace

bool read_string(const ReadBytes& read, std::uint64_t address, std::size_t limit, std::string& out)
{
    out.clear();
    for (std::size_t i = 0; i < limit; ++i) {
        char c;
        if (!read(address + i, &c, 1))
            return false;
        if (c == '\0')
            return true;
        out.push_back(c);
    }
    return true;
}

int device_printf(std::uint64_t format, std::uint64_t args, unsigned pointer_bytes, const ReadBytes& read, std::string& out,
                  std::size_t limit)
{
    std::string f;
    if (format == 0 || !read_string(read, format, max_string, f))
        return -1;
    Arguments arg(args, read);
    std::string past; // text past the limit, formatted only for the arguments' count and thrown away
    for (std::size_t i = 0; i < f.size(); ++i) {
        std::string& to = out.size() > limit ? (past.clear(), past) : out;
        if (f[i] != '%') {
            to.push_back(f[i]);
            continue;
        }
        if (i + 1 < f.size() && f[i + 1] == '%') {
            to.push_back('%');
            ++i;
            continue;
        }
        // %[flags][width][.precision][length]conversion
        std::size_t j = i + 1;
        while (j < f.size() && std::strchr("-+ #0", f[j]))
            ++j;
        std::string flags = f.substr(i, j - i);
        const std::size_t width_at = j;
        const unsigned width = field(f, j);
        if (j > width_at)
            flags += std::to_string(width);
        if (j < f.size() && f[j] == '.') {
            ++j;
            flags += '.' + std::to_string(field(f, j));
        }
        unsigned longs = 0;
        while (j < f.size() && std::strchr("hlLqjzt", f[j])) {
            longs += f[j] == 'l' || f[j] == 'L' || f[j] == 'q' || f[j] == 'j' || f[j] == 'z' || f[j] == 't';
            ++j;
        }
        if (j >= f.size()) {
            to.append(f, i, std::string::npos);
            break;
        }
        const char conv = f[j];
        std::uint64_t v = 0;
        const unsigned int_size = longs ? 8 : 4;
        bool ok = true;
        switch (conv) {
        case 'd': case 'i':
            ok = arg.next(int_size, v);
            append(to, flags + "lld", static_cast<long long>(sign_extend(v, int_size)));
            break;
        case 'u': case 'o': case 'x': case 'X':
            ok = arg.next(int_size, v);
            append(to, flags + "ll" + conv, static_cast<unsigned long long>(int_size == 4 ? v & 0xFFFFFFFFu : v));
            break;
        case 'c':
            ok = arg.next(4, v);
            append(to, flags + "c", static_cast<int>(static_cast<unsigned char>(v)));
            break;
        case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A': {
            ok = arg.next(8, v);
            double d;
            std::memcpy(&d, &v, sizeof d);
            append(to, flags + conv, d);
            break;
        }
        case 's': {
            ok = arg.next(pointer_bytes, v);
            std::string s;
            if (v == 0)
                s = "(null)";
            else if (!read_string(read, v, max_string, s))
                s = "(bad address)";
            append(to, flags + "s", s.c_str());
            break;
        }
        case 'p':
            ok = arg.next(pointer_bytes, v);
            append(to, "0x%llx", static_cast<unsigned long long>(v));
            break;
        default:
            to.append(f, i, j - i + 1); // not a conversion: printed as written
            break;
        }
        if (!ok)
            return -2;
        i = j;
    }
    return arg.count();
}

} // namespace simcuda::ptx
