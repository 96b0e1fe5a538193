// One instruction as written in the text, before its operands become slots,
// and what decoding it needs to know about the kernel around it.
#pragma once

#include "simcuda/ptx/module.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace simcuda::ptx {

struct Operand {
    // list: a call's ( ) of return or argument names
    enum Kind : std::uint8_t { name, integer, real, f32_bits, f64_bits, address, vector, sink, list } kind = name;
    bool negated = false;          // a predicate operand written !p
    std::string_view pair;         // second destination of `d|p`, empty when none
    std::string_view text;         // name, or address base (empty for a plain number)
    std::uint64_t bits = 0;        // integer value, or the float's bits
    double real_value = 0;
    std::int64_t offset = 0;       // address offset
    std::vector<Operand> elements; // vector elements
};

struct Statement {
    std::uint32_t line = 0;
    std::string_view guard;  // predicate register name, empty when unguarded
    bool guard_negated = false;
    std::string_view opcode; // with its modifiers, e.g. "ld.global.f32"
    std::vector<Operand> operands;
};

struct Symbol {
    Space space = Space::global;
    std::uint64_t address = 0; // in its state space
    std::uint32_t size = 0;
    // A function's parameter or a call's argument: `.param` to the text, a
    // thread's own bytes in local memory to the interpreter.
    bool param_alias = false;
};

// The text of an entry's or a function's body, before it is decoded into a
// kernel: names are still names, local symbols relative to the body's region.
struct Body {
    std::uint32_t line = 0;     // where the body opens
    std::uint32_t end_line = 0; // where it closes
    std::vector<Statement> statements;
    std::vector<std::string> registers; // in declaration order
    std::unordered_map<std::string, std::uint32_t> labels; // name -> statement index
    std::unordered_map<std::string, Symbol> symbols;       // local: offsets in the body's region
    std::uint32_t local_bytes = 0;
    std::uint32_t local_align = 1;
    std::uint32_t shared = 0; // end of the static shared memory it declares, from 0
    std::uint32_t shared_align = 1;
};

// A `.func`, declared or defined; the system calls are declared `.extern`.
struct FunctionText {
    std::string name;
    std::uint32_t line = 0;
    Builtin builtin = Builtin::none;
    bool defined = false;
    std::vector<ParamSlot> params; // relative to the body's region
    std::vector<ParamSlot> returns;
    Body body;
};

// Names an instruction may use, and the slots they live in.
class KernelScope {
public:
    explicit KernelScope(Kernel& kernel) : kernel_(kernel) {}

    std::unordered_map<std::string, std::uint32_t> registers; // name -> slot
    std::unordered_map<std::string, Symbol> symbols;          // module and kernel variables, parameters
    std::unordered_map<std::string, std::uint32_t> labels;    // name -> instruction index
    const std::unordered_map<std::string, std::uint32_t>* functions = nullptr; // name -> index in Kernel::functions
    std::uint32_t cc_slot = 0; // the carry flag of add.cc and the like

    std::uint32_t add_register(const std::string& name);
    std::uint32_t constant(std::uint64_t value);
    std::uint32_t special(Special which);
    Kernel& kernel() { return kernel_; }

private:
    Kernel& kernel_;
    std::unordered_map<std::uint64_t, std::uint32_t> constant_slots_;
    bool special_used_[static_cast<int>(Special::count)] = {};
};

inline constexpr int invalid_ptx = 218; // CUDA_ERROR_INVALID_PTX
inline constexpr int out_of_memory = 2;  // CUDA_ERROR_OUT_OF_MEMORY

// Limits that keep a hostile module from exhausting the stack or host memory.
inline constexpr std::uint32_t max_local_bytes = 65536; // per thread: a launch holds it for every thread of a block
inline constexpr std::uint32_t max_registers = 8192;    // per kernel; each costs 256 bytes per warp
inline constexpr std::uint32_t max_slots = 12288;       // registers, constants and special registers

// Thrown while loading; load() turns it into its result.
struct LoadError {
    std::uint32_t line;
    std::string what;
    int code = invalid_ptx;
};

inline std::uint32_t align_up(std::uint32_t v, std::uint32_t a)
{
    return a <= 1 ? v : (v + a - 1) / a * a;
}

// An entry's kernel: its body decoded, followed by every function of the
// module (so that a function's address means the same in every kernel).
// Throws LoadError.
Kernel link_kernel(const Entry& entry, const Body& body, const std::vector<FunctionText>& functions,
                   const std::unordered_map<std::string, Symbol>& module_symbols, std::uint32_t module_shared,
                   const std::vector<std::string>& dynamic_shared, int address_size);

// Fills `out` from `st`; on failure returns false and sets `error` (no line).
bool decode(const Statement& st, KernelScope& scope, int address_size, Insn& out, std::string& error);

} // namespace simcuda::ptx
