// Bodies to a kernel: the entry's code first, then every function of the
// module, each with its own registers and its own bytes of local memory.
#include "simcuda/ptx/statement.h"

#include <algorithm>

namespace simcuda::ptx {
namespace {

// Builds one Kernel from the parsed entry and the module's functions. link_kernel gives each
// function an index and a region of local memory, then decodes the entry's body at instruction 0
// and the defined functions after it. Names and regions come first because a body may call a
// function that stands later. Each decode_body call appends to the same code and takes slots from
// the same counter, so the order of the calls fixes which instruction and slot ranges a function
// gets.
class Linker {
public:
    Linker(Kernel& k, const std::unordered_map<std::string, Symbol>& module_symbols, int address_size)
        : k_(k), module_symbols_(module_symbols), address_size_(address_size)
    {
    }

    std::unordered_map<std::string, std::uint32_t> names; // function name -> index
    std::vector<std::pair<std::string, std::uint64_t>> dynamic; // extern shared arrays and their offset
    std::uint32_t cc_slot = 0;

    // Decodes `b` to the end of the code, its registers after the slots in use.
    void decode_body(const Body& b, std::uint32_t local_base, std::uint32_t shared_base)
    {
        KernelScope scope(k_);
        scope.symbols = module_symbols_;
        // Body symbols go in after the module's, so a name declared in the body hides a module
        // variable of that name. Their addresses count from the body's own start: with local_base
        // 64, a local at 8 becomes 72.
        for (const auto& [name, sym] : b.symbols) {
            Symbol s = sym;
            if (s.space == Space::local)
                s.address += local_base;
            else if (s.space == Space::shared)
                s.address += shared_base;
            scope.symbols[name] = s;
        }
        // Replaces the zero address the parser recorded, since the offset depends on this kernel's
        // static shared size.
        for (const auto& [name, offset] : dynamic)
            scope.symbols[name] = {Space::shared, offset};
        scope.functions = &names;
        scope.cc_slot = cc_slot;
        for (const std::string& r : b.registers)
            scope.add_register(r);
        // Labels count statements within the body, and the loop below pushes one instruction for
        // each. A label after the last statement therefore lands on the closing ret.
        const auto base = static_cast<std::uint32_t>(k_.code.size());
        for (const auto& [name, index] : b.labels)
            scope.labels[name] = base + index;
        for (const Statement& st : b.statements) {
            Insn in;
            std::string error;
            if (!decode(st, scope, address_size_, in, error))
                throw LoadError{st.line, error};
            if (k_.slots > max_slots)
                throw LoadError{st.line, "too many registers and constants"};
            in.line = st.line;
            k_.code.push_back(in);
        }
        // Falling off the end of a body returns (or ends the thread).
        Insn last;
        last.op = Op::ret;
        last.line = b.end_line;
        k_.code.push_back(last);
    }

private:
    Kernel& k_;
    const std::unordered_map<std::string, Symbol>& module_symbols_;
    int address_size_;
};

} // namespace

Kernel link_kernel(const Entry& entry, const Body& body, const std::vector<FunctionText>& functions,
                   const std::unordered_map<std::string, Symbol>& module_symbols, std::uint32_t module_shared,
                   const std::vector<std::string>& dynamic_shared, int address_size)
{
    Kernel k;
    k.entry = entry;
    const std::uint32_t shared_base = align_up(module_shared, body.shared_align);
    k.entry.static_shared = body.shared == 0 ? module_shared : shared_base + body.shared;
    Linker linker(k, module_symbols, address_size);
    // Dynamic shared memory begins after the static, at the strictest alignment.
    for (const std::string& name : dynamic_shared)
        linker.dynamic.emplace_back(name, align_up(k.entry.static_shared, 16));
    // Taken before any register, so the flag lies outside each function's reg_begin to reg_end
    // range and is common to the bodies.
    linker.cc_slot = k.slots++;

    // Local memory: the entry's bytes, then each function's region.
    std::uint64_t local = body.local_bytes;
    std::vector<std::uint32_t> bases;
    for (std::size_t i = 0; i < functions.size(); ++i) {
        const FunctionText& f = functions[i];
        linker.names.emplace(f.name, static_cast<std::uint32_t>(i));
        // Regions start on at least 8 bytes: an entry using 20 local bytes puts the first function
        // at 24.
        local = align_up(static_cast<std::uint32_t>(local), std::max(f.body.local_align, 8u));
        bases.push_back(static_cast<std::uint32_t>(local));
        local += f.body.local_bytes;
        if (local > max_local_bytes)
            throw LoadError{f.line, "unsupported: more than " + std::to_string(max_local_bytes)
                                        + " bytes of local memory per thread"};
        Function fn;
        fn.name = f.name;
        fn.builtin = f.builtin;
        fn.defined = f.defined;
        for (const ParamSlot& p : f.params)
            fn.params.push_back({bases.back() + p.offset, p.size});
        if (!f.returns.empty())
            fn.ret = {bases.back() + f.returns[0].offset, f.returns[0].size};
        fn.local_begin = bases.back();
        fn.local_end = static_cast<std::uint32_t>(local);
        k.functions.push_back(std::move(fn));
    }
    k.local_bytes = static_cast<std::uint32_t>(local);

    linker.decode_body(body, 0, shared_base);
    for (std::size_t i = 0; i < functions.size(); ++i) {
        // A function without a body keeps its place in the list, as names and CallSite::callee go
        // by index.
        if (!functions[i].defined)
            continue;
        Function& fn = k.functions[i];
        fn.pc = static_cast<std::uint32_t>(k.code.size());
        // The slots taken during this decode are the range a call saves and restores.
        fn.reg_begin = k.slots;
        linker.decode_body(functions[i].body, bases[i], 0);
        fn.reg_end = k.slots;
    }
    return k;
}

} // namespace simcuda::ptx
