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
    enum Kind : std::uint8_t { name, integer, real, f32_bits, f64_bits, address, vector, sink } kind = name;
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
};

// Names an instruction may use, and the slots they live in.
class KernelScope {
public:
    explicit KernelScope(Kernel& kernel) : kernel_(kernel) {}

    std::unordered_map<std::string, std::uint32_t> registers; // name -> slot
    std::unordered_map<std::string, Symbol> symbols;          // module and kernel variables, parameters
    std::unordered_map<std::string, std::uint32_t> labels;    // name -> instruction index

    std::uint32_t add_register(const std::string& name);
    std::uint32_t constant(std::uint64_t value);
    std::uint32_t special(Special which);

private:
    Kernel& kernel_;
    std::unordered_map<std::uint64_t, std::uint32_t> constant_slots_;
    bool special_used_[static_cast<int>(Special::count)] = {};
};

// Fills `out` from `st`; on failure returns false and sets `error` (no line).
bool decode(const Statement& st, KernelScope& scope, int address_size, Insn& out, std::string& error);

} // namespace simcuda::ptx
