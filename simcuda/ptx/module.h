// A loaded module as the interpreter sees it: every instruction decoded into a
// fixed record whose operands are register-file slots, so that running a
// kernel does no parsing, lookup or allocation per instruction.
#pragma once

#include "simcuda/ptx/heap.h"
#include "simcuda/ptx/ptx.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <string>
#include <vector>

namespace simcuda::ptx {

enum class Type : std::uint8_t { none, pred, b8, b16, b32, b64, u8, u16, u32, u64, s8, s16, s32, s64, f16, f32, f64, bf16, f16x2, bf16x2 };

inline unsigned type_bytes(Type t)
{
    switch (t) {
    case Type::b8: case Type::u8: case Type::s8: return 1;
    case Type::b16: case Type::u16: case Type::s16: case Type::f16: case Type::bf16: return 2;
    case Type::f16x2: case Type::bf16x2: return 4;
    case Type::b32: case Type::u32: case Type::s32: case Type::f32: case Type::pred: return 4;
    case Type::b64: case Type::u64: case Type::s64: case Type::f64: return 8;
    case Type::none: return 0;
    }
    return 0;
}

// Half precision: .f16 and .bf16 alone in 16 bits or in pairs in 32.
inline bool is_half(Type t) { return t == Type::f16 || t == Type::bf16 || t == Type::f16x2 || t == Type::bf16x2; }
inline bool is_float(Type t) { return t == Type::f32 || t == Type::f64 || is_half(t); }
bool is_signed(Type t);

enum class Space : std::uint8_t { generic, global, shared, local, param, constant };

// What a decoded instruction does: each has its row in the table of instructions (instructions.h).
enum class Op : std::uint8_t {
    mov, ld, st, cvta, cvta_to, cvt,
    add, sub, mul_lo, mul_hi, mul_wide, mad_lo, mad_hi, mad_wide, mul24_lo, mad24_lo,
    div, rem, abs, neg, min, max,
    and_, or_, xor_, not_, cnot, shl, shr, popc, clz, brev,
    fma, sqrt, rsqrt, rcp, sin, cos, ex2, lg2,
    setp, selp,
    bra, ret, bar, bar_red, // bar_red: mode 0 popc, 1 and, 2 or; the predicate in c
    bfe, bfi, prmt, shf_l, shf_r, // bfi's fourth source is e
    pack, unpack, // mov between one register and the pieces in {}: a is the whole, d[] the pieces
    atom,         // atom and red; red has no destination
    nop,
    set,          // set.cmp.dtype.stype: all ones (1.0 for .f32) or zero
    call, exit, trap, // call: record is the call site; ret returns from a call or ends the thread
    shfl, vote, match, redux, activemask, warp_sync, // among a warp's lanes: the member mask in e
    sreg,         // a special register read when it runs (Clock in `mode`)
    bfind, dp4a, dp2a, slct, testp, copysign, lop3, mul24_hi, mad24_hi, tanh,
    addc, subc, madc, // carry arithmetic (carry_in, carry_out); the flag's slot in d[1]
    relu_min, relu_max, sad,
    isspacep,     // a generic address in the instruction's space
    // cp.async of `copy_bytes` (4, 8, 16) from global [b + offset] to shared
    // [a + shared_offset], reading as many as c says (the rest zeros); it is done
    // when it runs, so that its groups' commits and waits are nops
    cp_async,
    wmma,         // a warp's matrix load, store or multiply-add at m16n16k16: its registers in Kernel::matrices[record]
    video,        // SIMD video over `pieces` (2, 4): Video in mode; a's type stype, b's signedness b_signed, .add accumulate
    count,        // not an instruction: how many there are, each with its row in instructions.h
};

enum class Video : std::uint8_t { add, sub, avrg, absdiff, min, max, set };

enum class Atomic : std::uint8_t { add, min, max, inc, dec, and_, or_, xor_, exch, cas };

// Modes of shfl and vote, kept in Insn::mode.
enum class Shuffle : std::uint8_t { up, down, bfly, idx };
enum class VoteMode : std::uint8_t { all, any, uni, ballot };

// testp's classes, kept in Insn::mode.
enum class TestClass : std::uint8_t { finite, infinite, number, notanumber, normal, subnormal };

enum class Cmp : std::uint8_t { eq, ne, lt, le, gt, ge, lo, ls, hi, hs, equ, neu, ltu, leu, gtu, geu, num, nan };

// IEEE rounding of float results, or the integer rounding of float-to-int conversions.
enum class Round : std::uint8_t { none, rn, rz, rm, rp, rni, rzi, rmi, rpi };

struct Insn {
    Op op = Op::nop;
    Type type = Type::none;  // the instruction's type
    Type stype = Type::none; // the second type the opcode names: cvt's and set's sources', slct's c, dp4a's b, SIMD video's a
    Space space = Space::generic;
    Cmp cmp = Cmp::eq;
    Round round = Round::none;
    // A bit each, so that the record keeps to 72 bytes with its operands
    // where the loops read them.
    bool ftz : 1 = false;
    bool sat : 1 = false;
    bool relu : 1 = false;            // cvt and half min/max: negative results become 0
    bool guard_negated : 1 = false;
    bool uniform_address : 1 = false; // ld/st base is a variable's address, not a register
    bool has_result : 1 = true;       // atom writes the old value to d[0]; red does not
    bool pair : 1 = false;            // setp, shfl, match: a second destination (`p|q`, `d|p`) in d[1]
    bool accumulate : 1 = false;      // SIMD video .add: the pieces' results summed into c
    bool high : 1 = false;            // madc, dp2a: .hi
    bool clamp : 1 = false;           // shf: .clamp (else .wrap)
    bool shift_amount : 1 = false;    // bfind: .shiftamt
    bool b_signed : 1 = false;        // SIMD video: b is signed (a's signedness is stype's)
    bool carry_out : 1 = false;       // add.cc, addc.cc ...: writes the carry flag
    bool carry_in : 1 = false;        // addc, subc, madc: reads it
    bool ordered : 1 = false;         // ld .volatile, .relaxed, .acquire: reads what other threads store as they run
    bool combine_negated : 1 = false; // setp, set, bar.red: the predicate in c (vote's in a) is read negated (`!p`)
    std::uint8_t vec : 3 = 1;         // registers in d[] of ld/st (.v2, .v4) and of pack's and unpack's {}
    std::uint8_t pieces : 3 = 0;      // SIMD video: pieces of each 32-bit register (2, 4)
    std::uint8_t combine : 2 = 0;     // setp.and/.or/.xor, set: 0 none, 1 and, 2 or, 3 xor; c holds the predicate
    // What kind of its opcode the instruction is: shfl's Shuffle, vote's
    // VoteMode, match 1 for .all, bar.red 0 popc 1 and 2 or, prmt's mode (0
    // plain, 1 f4e ... 6 rc16), testp's TestClass, the special register
    // (Clock) an sreg reads, the Video of a SIMD video instruction.
    std::uint8_t mode = 0;
    Atomic atomic = Atomic::add;
    std::uint8_t copy_bytes = 0;    // cp.async: 4, 8 or 16
    std::int32_t guard = -1;        // predicate slot, -1 when unguarded
    // Destination slots (d[0] for scalars); also st's values, pack's pieces,
    // and the carry flag in d[1], which the carry instructions read and
    // write. The planners take every one as written.
    std::uint32_t d[4] = {0, 0, 0, 0};
    std::uint32_t a = 0, b = 0, c = 0; // source slots; ld/st address base in a
    std::uint32_t e = 0;               // a fourth source: bfi's length, lop3's table, the warp-wide instructions' member mask
    std::int64_t offset = 0;        // ld/st address offset
    std::uint32_t jump = 0;         // bra: the instruction it goes to
    std::uint32_t line = 0;         // source line, for messages
    std::uint32_t record = 0;       // call: its CallSite in Kernel::calls; wmma: its MatrixOp in Kernel::matrices
    std::uint32_t shared_offset = 0; // cp.async: the shared destination's offset (offset is the global source's)
};

// Where the loops read them: within 72 bytes, with the operands at the front.
static_assert(sizeof(Insn) <= 72, "a decoded instruction keeps to 72 bytes");

struct KernelPlan; // plan.h

// Slots that the launch fills per warp before any instruction runs.
enum class Special : std::uint8_t { tid_x, tid_y, tid_z, ntid_x, ntid_y, ntid_z, ctaid_x, ctaid_y, ctaid_z, nctaid_x, nctaid_y, nctaid_z, laneid, warpid,
                                    lanemask_eq, lanemask_lt, lanemask_le, lanemask_gt, lanemask_ge, count };

// Special registers read when the instruction runs (Op::sreg).
enum class Clock : std::uint8_t { clock, clock_hi, clock64, globaltimer, smid, nsmid, gridid, nwarpid, dynamic_smem, total_smem };

// A function's parameter, return value or a call's argument: bytes of the
// thread's local memory.
struct ParamSlot {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
};

// The system calls a kernel may make; any other external function is refused.
enum class Builtin : std::uint8_t { none, vprintf, assertfail, malloc, free };

struct Function {
    std::string name;
    std::uint32_t pc = 0; // first instruction
    Builtin builtin = Builtin::none;
    bool defined = false;
    std::vector<ParamSlot> params;
    ParamSlot ret;
    // A call saves the callee's registers and local bytes and restores them at
    // its return, so that recursion finds its own values again.
    std::uint32_t reg_begin = 0, reg_end = 0;
    std::uint32_t local_begin = 0, local_end = 0;
};

// The registers of a wmma instruction (Op::wmma), which are more than an
// Insn holds. Loads and stores take the address in the Insn's a, offset and
// space, the stride (in elements) in its b.
struct MatrixOp {
    enum Kind : std::uint8_t { load_a, load_b, load_c, store_d, mma } kind = load_a;
    bool column = false;    // load and store: the matrix lies in memory column by column
    Type type = Type::f16;  // load and store: the elements'; mma: the inputs' (f16, bf16)
    std::uint8_t count[4] = {};   // registers in each list
    std::uint32_t regs[4][8] = {}; // load: the fragment; store: the fragment; mma: d, a, b, c
};

struct CallSite {
    std::int32_t callee = -1; // index in Kernel::functions; -1: the address in Insn::a
    std::vector<ParamSlot> args;
    ParamSlot ret;
};

// The value a function's name has as an operand: no data lies there.
inline constexpr std::uint64_t function_base = 0xFD000000u;
inline constexpr std::uint64_t function_address(std::size_t index) { return function_base + 16 * index; }

struct Kernel {
    Entry entry;
    std::vector<Insn> code;
    std::uint32_t slots = 0;                     // register-file slots per lane
    std::vector<std::pair<std::uint32_t, std::uint64_t>> constants; // slot, value
    static constexpr std::uint32_t unused = 0xFFFFFFFFu;
    std::uint32_t special_slot[static_cast<int>(Special::count)] = {unused, unused, unused, unused, unused, unused, unused,
                                                                   unused, unused, unused, unused, unused, unused, unused,
                                                                   unused, unused, unused, unused, unused};
    std::uint32_t local_bytes = 0;               // per thread
    std::vector<Function> functions;             // every function of the module, in its order
    std::vector<CallSite> calls;                 // Insn::record of a call
    std::vector<MatrixOp> matrices;              // Insn::record of a wmma
    DeviceHeap* heap = nullptr;                  // the module's, when it calls malloc
    std::shared_ptr<const KernelPlan> plan;      // its loops and straight runs, planned at load
    // The kernel as linked, before copies were forwarded, with a plan of no
    // loops, fills or runs: the reference path (Launch::Paths::reference).
    std::shared_ptr<const Kernel> plain;
};

struct ModuleData {
    int address_size = 64;
    int target_arch = 0; // from .target sm_NN
    std::vector<Kernel> kernels;
    std::vector<Entry> entries; // mirrors kernels[i].entry for the public accessor
    std::vector<std::uint64_t> allocations; // module variables' device memory
    struct Variable {
        std::string name;
        std::uint64_t address = 0;
        std::uint64_t size = 0;
        bool constant = false;
    };
    std::vector<Variable> variables; // `.global`/`.const`, by name for the driver
    std::unique_ptr<DeviceHeap> heap;        // in one of the allocations
};

} // namespace simcuda::ptx

namespace simcuda::ptx {

class Module {
public:
    explicit Module(DeviceMemory& memory) : memory_(&memory) {}
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    const ModuleData& data() const { return data_; }
    void adopt(ModuleData data) { data_ = std::move(data); } // the module owns its allocations from here

private:
    ModuleData data_;
    DeviceMemory* memory_;
};

} // namespace simcuda::ptx
