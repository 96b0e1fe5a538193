#include "simcuda/ptx/matrix.h"

#include "simcuda/ptx/half.h"
#include "simcuda/ptx/lanes.h"

#include <cstring>

namespace simcuda::ptx {
namespace {

constexpr unsigned side = 16;

std::uint64_t* slot(std::uint64_t* regs, std::uint32_t s) { return regs + static_cast<std::size_t>(s) * warp_size; }

// Row and column of element e of lane l's fragment of `op`'s matrix.
void place(MatrixOp::Kind kind, unsigned elements, unsigned l, unsigned e, unsigned& row, unsigned& col)
{
    const unsigned index = elements == 16 ? (l % side) * side + e : l * elements + e;
    if (kind == MatrixOp::load_b) {
        col = index / side; // b is held column by column
        row = index % side;
    } else {
        row = index / side;
        col = index % side;
    }
}

// The elements a lane's fragment of this kind and type holds.
unsigned elements_of(MatrixOp::Kind kind, Type type)
{
    if (kind == MatrixOp::load_c || kind == MatrixOp::store_d || type == Type::f32)
        return 8;
    return type == Type::f16 ? 16 : 8;
}

// Element e of a lane's fragment in its registers: halves two to a register.
std::uint32_t element_bits(const std::uint64_t* regs, const std::uint32_t* list, Type type, unsigned l, unsigned e)
{
    const std::uint64_t v = regs[static_cast<std::size_t>(list[type == Type::f32 ? e : e / 2]) * warp_size + l];
    return type == Type::f32 ? static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v >> (16 * (e % 2))) & 0xFFFFu;
}

double element_value(std::uint32_t bits, Type type)
{
    if (type == Type::f32) {
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    return half_value(type, static_cast<std::uint16_t>(bits));
}

// A whole matrix from the fragments of every lane.
void gather(const std::uint64_t* regs, const std::uint32_t* list, MatrixOp::Kind kind, Type type, double (&out)[side][side])
{
    const unsigned n = elements_of(kind, type);
    for (unsigned l = 0; l < warp_size; ++l)
        for (unsigned e = 0; e < n; ++e) {
            unsigned row, col;
            place(kind, n, l, e, row, col);
            out[row][col] = element_value(element_bits(regs, list, type, l, e), type);
        }
}

} // namespace

bool run_matrix(const MatrixOp& op, const Insn& in, std::uint64_t* regs, std::uint32_t m, MatrixMemory& memory, unsigned& bad_lane,
                std::uint64_t& bad_address)
{
    if (op.kind == MatrixOp::mma) {
        // D = A B + C, each element's sum exact (in double, where products of
        // halves are exact) and rounded once to f32. Every lane's fragments
        // first: D may be C's registers, or A's.
        static thread_local double a[side][side], b[side][side], c[side][side];
        gather(regs, op.regs[1], MatrixOp::load_a, op.type, a);
        gather(regs, op.regs[2], MatrixOp::load_b, op.type, b);
        gather(regs, op.regs[3], MatrixOp::load_c, Type::f32, c);
        std::uint32_t d[warp_size][8];
        for (unsigned l = 0; l < warp_size; ++l)
            for (unsigned e = 0; e < 8; ++e) {
                unsigned row, col;
                place(MatrixOp::store_d, 8, l, e, row, col);
                double sum = c[row][col];
                for (unsigned k = 0; k < side; ++k)
                    sum += a[row][k] * b[k][col];
                const float f = static_cast<float>(sum);
                std::memcpy(&d[l][e], &f, sizeof f);
            }
        each_lane(m, [&](unsigned l) {
            for (unsigned e = 0; e < 8; ++e)
                slot(regs, op.regs[0][e])[l] = d[l][e];
        });
        return true;
    }
    const unsigned n = elements_of(op.kind, op.type);
    const std::uint32_t bytes = op.type == Type::f32 ? 4 : 2;
    const bool store = op.kind == MatrixOp::store_d;
    const std::uint64_t* base = slot(regs, in.a);
    const std::uint64_t* stride = slot(regs, in.b);
    bool ok = true;
    each_lane(m, [&](unsigned l) {
        std::uint64_t fragment[8] = {};
        if (store)
            for (unsigned r = 0; r < op.count[0]; ++r)
                fragment[r] = slot(regs, op.regs[0][r])[l];
        for (unsigned e = 0; ok && e < n; ++e) {
            unsigned row, col;
            place(op.kind, n, l, e, row, col);
            const std::uint64_t s = stride[l] & 0xFFFFFFFFu;
            const std::uint64_t index = op.column ? std::uint64_t{col} * s + row : std::uint64_t{row} * s + col;
            const std::uint64_t address = base[l] + static_cast<std::uint64_t>(in.offset) + index * bytes;
            std::byte* p = memory.at(address, bytes, l, store);
            if (p == nullptr) {
                ok = false;
                bad_lane = l;
                bad_address = address;
                return;
            }
            const unsigned r = bytes == 4 ? e : e / 2, shift = bytes == 4 ? 0 : 16 * (e % 2);
            std::uint32_t v = 0;
            if (store) {
                v = static_cast<std::uint32_t>(fragment[r] >> shift);
                std::memcpy(p, &v, bytes);
            } else {
                std::memcpy(&v, p, bytes);
                fragment[r] |= std::uint64_t{v} << shift;
            }
        }
        if (ok && !store)
            for (unsigned r = 0; r < op.count[0]; ++r)
                slot(regs, op.regs[0][r])[l] = fragment[r];
    });
    return ok;
}

} // namespace simcuda::ptx
