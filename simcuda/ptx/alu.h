// The comparisons and the instructions of forms of their own over a warp's register
// file (slot * 32 + lane), one instruction for the active lanes at a time.
#pragma once

#include "simcuda/ptx/lanes.h"
#include "simcuda/ptx/values.h"

#include <cstddef>
#include <cstdint>

namespace simcuda::ptx {

// fma over the lanes in m, rounded once: d = a * b + c.
void fma_lanes_f32(std::uint64_t* d, const std::uint64_t* a, const std::uint64_t* b, const std::uint64_t* c, std::uint32_t m);
void fma_lanes_f64(std::uint64_t* d, const std::uint64_t* a, const std::uint64_t* b, const std::uint64_t* c, std::uint32_t m);

class Alu {
public:
    explicit Alu(std::uint64_t* regs) : r_(regs) {}

    void bit_field(const Insn& in, std::uint32_t m); // bfi, prmt, shf
    void set_predicate(const Insn& in, std::uint32_t m);
    void extra_op(const Insn& in, std::uint32_t m);   // bfind, dp4a, dp2a, slct, lop3, prmt modes (alu_extra.cpp)
    void carry_op(const Insn& in, std::uint32_t m);   // add.cc, addc, sub.cc, subc, mad.cc, madc
    void float_class(const Insn& in, std::uint32_t m); // testp
    void half_compare(const Insn& in, std::uint32_t m); // setp on halves (half_alu.cpp)
    void set_value(const Insn& in, std::uint32_t m);    // set: a comparison as a number

protected:
    void use_registers(std::uint64_t* regs) { r_ = regs; }
    std::uint64_t* reg(std::uint32_t slot) { return r_ + static_cast<std::size_t>(slot) * warp_size; }

private:
    template <class T, Cmp C> void compare_lanes(const Insn& in, std::uint32_t m)
    {
        std::uint64_t* d = reg(in.d[0]);
        const std::uint64_t* a = reg(in.a);
        const std::uint64_t* b = reg(in.b);
        const std::uint64_t* c = reg(in.c);
        const std::uint64_t flip = in.combine_negated ? 1 : 0;
        if (in.pair) {
            // Two destinations: the comparison and its complement.
            std::uint64_t* q = reg(in.d[1]);
            each_lane(m, [&](unsigned l) {
                const std::uint64_t r = compare(C, get<T>(a[l]), get<T>(b[l]));
                d[l] = combine(in.combine, r, c[l] ^ flip);
                q[l] = combine(in.combine, r ^ 1, c[l] ^ flip);
            });
            return;
        }
        switch (in.combine) {
        case 0: each_lane(m, [&](unsigned l) { d[l] = compare(C, get<T>(a[l]), get<T>(b[l])); }); break;
        case 1: each_lane(m, [&](unsigned l) { d[l] = compare(C, get<T>(a[l]), get<T>(b[l])) & (c[l] ^ flip) & 1; }); break;
        case 2: each_lane(m, [&](unsigned l) { d[l] = (compare(C, get<T>(a[l]), get<T>(b[l])) | (c[l] ^ flip)) & 1; }); break;
        default: each_lane(m, [&](unsigned l) { d[l] = (compare(C, get<T>(a[l]), get<T>(b[l])) ^ c[l] ^ flip) & 1; }); break;
        }
    }
    static std::uint64_t combine(std::uint32_t how, std::uint64_t r, std::uint64_t c)
    {
        switch (how) {
        case 0: return r;
        case 1: return r & c & 1;
        case 2: return (r | c) & 1;
        default: return (r ^ c) & 1;
        }
    }

    std::uint64_t* r_;
};

} // namespace simcuda::ptx
