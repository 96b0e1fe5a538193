// Module text to decoded kernels: directives, declarations and labels here,
// each instruction's operands in decode.cpp.
#include "simcuda/ptx/copies.h"
#include "simcuda/ptx/half.h"
#include "simcuda/ptx/lexer.h"
#include "simcuda/ptx/module.h"
#include "simcuda/ptx/plan.h"
#include "simcuda/ptx/statement.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <new>
#include <stdexcept>
#include <type_traits>

namespace simcuda::ptx {
namespace {

constexpr int max_nesting = 64;
constexpr std::uint32_t max_param_bytes = 65536;

Type type_from(std::string_view t)
{
    static const std::pair<std::string_view, Type> names[] = {
        {".pred", Type::pred}, {".b8", Type::b8},   {".b16", Type::b16}, {".b32", Type::b32},
        {".b64", Type::b64},   {".u8", Type::u8},   {".u16", Type::u16}, {".u32", Type::u32},
        {".u64", Type::u64},   {".s8", Type::s8},   {".s16", Type::s16}, {".s32", Type::s32},
        {".s64", Type::s64},   {".f16", Type::f16}, {".f32", Type::f32}, {".f64", Type::f64},
        {".bf16", Type::bf16}, {".f16x2", Type::f16x2}, {".bf16x2", Type::bf16x2},
    };
    for (const auto& [name, type] : names)
        if (name == t)
            return type;
    return Type::none;
}

// Parses one PTX number token; false when it is not one.
bool parse_number(std::string_view t, Operand& op)
{
    if (!t.empty() && (t.back() == 'U' || t.back() == 'u') && t.size() > 1 && !(t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')))
        t.remove_suffix(1);
    else if (t.size() > 3 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X') && (t.back() == 'U'))
        t.remove_suffix(1);
    if (t.empty())
        return false;
    auto digits = [&](std::string_view s, unsigned base, std::uint64_t& v) {
        if (s.empty())
            return false;
        v = 0;
        for (char c : s) {
            unsigned d;
            if (c >= '0' && c <= '9')
                d = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                d = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                d = static_cast<unsigned>(c - 'A' + 10);
            else
                return false;
            if (d >= base)
                return false;
            v = v * base + d;
        }
        return true;
    };
    if (t.size() > 1 && t[0] == '0') {
        const char p = t[1];
        if (p == 'f' || p == 'F') {
            op.kind = Operand::f32_bits;
            return t.size() == 10 && digits(t.substr(2), 16, op.bits);
        }
        if (p == 'd' || p == 'D') {
            op.kind = Operand::f64_bits;
            return t.size() == 18 && digits(t.substr(2), 16, op.bits);
        }
        if (p == 'x' || p == 'X') {
            op.kind = Operand::integer;
            return digits(t.substr(2), 16, op.bits);
        }
        if (p == 'b' || p == 'B') {
            op.kind = Operand::integer;
            return digits(t.substr(2), 2, op.bits);
        }
    }
    if (t.find_first_of(".eE") != std::string_view::npos) {
        std::string s(t);
        char* end = nullptr;
        op.kind = Operand::real;
        op.real_value = std::strtod(s.c_str(), &end);
        return end == s.c_str() + s.size();
    }
    op.kind = Operand::integer;
    if (t.size() > 1 && t[0] == '0')
        return digits(t.substr(1), 8, op.bits);
    return digits(t, 10, op.bits);
}

class Parser {
public:
    Parser(std::string_view text, DeviceMemory& memory) : text_(text), memory_(memory) {}

    void run()
    {
        std::uint32_t bad_line = 0;
        if (!tokenize(text_, toks_, bad_line))
            throw LoadError{bad_line, "unexpected character"};
        module_header();
        while (peek().kind != Token::end)
            top_level();
        for (const auto& [index, line] : uses_) {
            const FunctionText& f = functions_[index];
            if (!f.defined && f.builtin == Builtin::none)
                fail_at(line, "unsupported: call to external function '" + f.name + "'");
        }
        make_heap();
        for (const EntryText& e : entries_) {
            Kernel k = link_kernel(e.entry, e.body, functions_, module_symbols_, module_shared_, dynamic_shared_,
                                   data_.address_size);
            k.heap = data_.heap.get();
            auto plain = std::make_shared<Kernel>(k);
            plain->plan = std::make_shared<const KernelPlan>(plain_plan(*plain));
            k.plain = std::move(plain);
            forward_copies(k);
            k.plan = std::make_shared<const KernelPlan>(plan_kernel(k, data_.address_size));
            data_.entries.push_back(k.entry);
            // Its plan points into its code: kernels must move, never be
            // copied, when the list grows.
            static_assert(std::is_nothrow_move_constructible_v<Kernel>);
            data_.kernels.push_back(std::move(k));
        }
    }

    ~Parser()
    {
        // A failed load gives back what it had allocated.
        for (std::uint64_t a : data_.allocations)
            memory_.release(a);
    }

    // A heap for malloc, when the module declares it.
    void make_heap()
    {
        const FunctionText* malloc = nullptr;
        for (const FunctionText& f : functions_)
            if (f.builtin == Builtin::malloc)
                malloc = &f;
        if (malloc == nullptr)
            return;
        const std::uint64_t address = memory_.allocate(DeviceHeap::default_size);
        if (address == 0)
            throw LoadError{malloc->line, "no device memory for the malloc heap", out_of_memory};
        data_.allocations.push_back(address);
        data_.heap = std::make_unique<DeviceHeap>(address, DeviceHeap::default_size);
    }

    ModuleData take()
    {
        ModuleData d = std::move(data_);
        data_ = {};
        return d;
    }

private:
    struct EntryText {
        Entry entry;
        Body body;
    };

    std::string_view text_;
    DeviceMemory& memory_;
    std::vector<Token> toks_;
    std::size_t pos_ = 0;
    ModuleData data_;
    std::unordered_map<std::string, Symbol> module_symbols_;
    std::uint32_t module_shared_ = 0;         // bytes of module-scope `.shared` variables
    std::vector<std::string> dynamic_shared_; // `.extern .shared` arrays
    std::vector<EntryText> entries_;
    std::vector<FunctionText> functions_;
    std::unordered_map<std::string, std::uint32_t> function_index_;
    std::unordered_map<std::uint32_t, std::uint32_t> uses_; // function -> line of its first use
    std::vector<std::unordered_map<std::string, std::string_view>> scopes_; // names of nested blocks' registers, viewing names_
    std::deque<std::string> names_;           // their unique names, which statements point at

    const Token& peek(std::size_t ahead = 0) const
    {
        const std::size_t i = pos_ + ahead;
        return i < toks_.size() ? toks_[i] : toks_.back();
    }
    const Token& next()
    {
        const Token& t = peek();
        if (pos_ < toks_.size() - 1)
            ++pos_;
        return t;
    }
    bool accept(std::string_view text)
    {
        if (peek().kind != Token::end && peek().kind != Token::string && peek().text == text) {
            next();
            return true;
        }
        return false;
    }
    [[noreturn]] void fail(const Token& at, std::string what) const { throw LoadError{at.line, std::move(what)}; }
    [[noreturn]] static void fail_at(std::uint32_t line, std::string what) { throw LoadError{line, std::move(what)}; }
    void expect(std::string_view text)
    {
        if (!accept(text))
            fail(peek(), "expected '" + std::string(text) + "' before '" + describe(peek()) + "'");
    }
    static std::string describe(const Token& t) { return t.kind == Token::end ? std::string("end of file") : std::string(t.text); }
    std::string_view word()
    {
        if (peek().kind != Token::word)
            fail(peek(), "expected a name before '" + describe(peek()) + "'");
        return next().text;
    }
    std::uint64_t integer()
    {
        Operand op;
        const Token& t = next();
        if (t.kind != Token::number || !parse_number(t.text, op) || op.kind != Operand::integer)
            fail(t, "expected an integer before '" + describe(t) + "'");
        return op.bits;
    }
    void skip_line(std::uint32_t line)
    {
        while (peek().kind != Token::end && peek().line == line)
            next();
    }
    // Skips a directive we take no meaning from, through its ';'.
    void skip_statement(const Token& directive)
    {
        while (!accept(";")) {
            if (peek().kind == Token::end)
                fail(directive, "'" + std::string(directive.text) + "' has no closing ';'");
            next();
        }
    }

    // sm_NN, with an optional suffix (sm_90a): the device generation NN.
    void target_name(std::string_view name)
    {
        if (name.rfind("sm_", 0) != 0)
            return; // texmode_*, map_f64_to_f32, debug
        int arch = 0;
        for (std::size_t i = 3; i < name.size() && name[i] >= '0' && name[i] <= '9' && arch < 100000; ++i)
            arch = arch * 10 + (name[i] - '0');
        data_.target_arch = std::max(data_.target_arch, arch);
    }

    void module_header()
    {
        if (peek().text != ".version" || peek().kind != Token::word)
            fail(peek(), "missing .version");
        bool version = false, target = false;
        for (;;) {
            const Token& t = peek();
            if (t.text == ".version") {
                next();
                const Token& v = next();
                if (v.kind != Token::number)
                    fail(v, "bad .version");
                version = true;
            } else if (t.text == ".target") {
                next();
                target_name(word());
                while (accept(","))
                    target_name(word());
                target = true;
            } else if (t.text == ".address_size") {
                next();
                const Token& at = peek();
                const std::uint64_t n = integer();
                if (n != 32 && n != 64)
                    fail(at, ".address_size " + std::to_string(n) + " is not 32 or 64");
                data_.address_size = static_cast<int>(n);
            } else {
                break;
            }
        }
        if (!version)
            fail(peek(), "missing .version");
        if (!target)
            fail(peek(), "missing .target");
    }

    void top_level()
    {
        const Token& t = peek();
        if (t.text == ".file") {
            skip_line(next().line);
            return;
        }
        if (t.text == ".pragma") {
            skip_statement(next());
            return;
        }
        bool is_extern = false;
        for (;;) {
            if (accept(".visible") || accept(".weak") || accept(".common"))
                continue;
            if (accept(".extern")) {
                is_extern = true;
                continue;
            }
            break;
        }
        const Token& d = peek();
        if (d.text == ".entry") {
            next();
            entry();
        } else if (d.text == ".global" || d.text == ".const" || d.text == ".shared") {
            next();
            variable(d, is_extern);
        } else if (d.text == ".func") {
            next();
            function(is_extern);
        } else {
            fail(d, "unsupported directive '" + describe(d) + "'");
        }
    }

    struct Declaration {
        std::string name;
        Type type = Type::none;
        std::uint32_t align = 0;
        std::uint32_t size = 0;
        bool unsized = false;
        std::vector<Operand> init;
    };

    // `.align N .type name[dims] (= init)?` after the state space.
    Declaration declaration(bool allow_init)
    {
        Declaration d;
        for (;;) {
            if (accept(".align")) {
                const Token& at = peek();
                const std::uint64_t a = integer();
                if (a == 0 || a > 4096 || (a & (a - 1)) != 0)
                    fail(at, ".align " + std::to_string(a) + " is not a power of two up to 4096");
                d.align = static_cast<std::uint32_t>(a);
                continue;
            }
            if (accept(".ptr") || accept(".global") || accept(".shared") || accept(".local") || accept(".const"))
                continue;
            break;
        }
        if (accept(".v2") || accept(".v4"))
            fail(peek(), "unsupported: vector variables");
        const Token& tt = peek();
        d.type = type_from(word());
        if (d.type == Type::none || d.type == Type::pred)
            fail(tt, "unsupported variable type '" + std::string(tt.text) + "'");
        d.name = std::string(word());
        std::uint64_t count = 1;
        while (accept("[")) {
            if (accept("]")) {
                d.unsized = true;
                continue;
            }
            const std::uint64_t dim = integer();
            if (dim > (1u << 30) || (count *= dim) > (1u << 30))
                fail(peek(), "array too large");
            expect("]");
        }
        const std::uint64_t bytes = count * type_bytes(d.type);
        if (bytes > (1u << 30))
            fail(peek(), "array too large");
        d.size = static_cast<std::uint32_t>(bytes);
        if (d.align == 0)
            d.align = type_bytes(d.type);
        if (allow_init && accept("=")) {
            initializer(d.init);
        }
        return d;
    }

    void initializer(std::vector<Operand>& out, int depth = 0)
    {
        if (accept("{")) {
            if (depth > max_nesting)
                fail(peek(), "initializer nested too deeply");
            if (accept("}"))
                return;
            do {
                initializer(out, depth + 1);
            } while (accept(","));
            expect("}");
            return;
        }
        if (peek().kind == Token::word) {
            // The address of a variable or function: `name`, `generic(name)`, either `+ offset`.
            Operand op;
            op.kind = Operand::address;
            const bool generic = accept("generic");
            if (generic)
                expect("(");
            op.text = word();
            if (generic)
                expect(")");
            if (accept("+"))
                op.offset = static_cast<std::int64_t>(integer());
            out.push_back(op);
            return;
        }
        out.push_back(number_operand());
    }

    Operand number_operand()
    {
        const bool negative = accept("-");
        const Token& t = next();
        Operand op;
        if (t.kind != Token::number || !parse_number(t.text, op))
            fail(t, "expected a number before '" + describe(t) + "'");
        if (negative) {
            if (op.kind == Operand::integer)
                op.bits = ~op.bits + 1;
            else if (op.kind == Operand::real)
                op.real_value = -op.real_value;
            else
                fail(t, "bad negative number");
        }
        return op;
    }

    // The value an address in an initializer stands for.
    std::uint64_t address_value(const Operand& v, std::uint32_t line)
    {
        const std::string name(v.text);
        if (auto f = function_index_.find(name); f != function_index_.end())
            return function_address(f->second) + static_cast<std::uint64_t>(v.offset);
        auto it = module_symbols_.find(name);
        if (it == module_symbols_.end() || (it->second.space != Space::global && it->second.space != Space::constant))
            fail_at(line, "'" + name + "' is not a global variable or function");
        return it->second.address + static_cast<std::uint64_t>(v.offset);
    }

    static void store_value(std::byte* p, Type type, const Operand& v, std::uint64_t address)
    {
        const unsigned n = type_bytes(type);
        std::uint64_t bits = v.kind == Operand::address ? address : v.bits;
        if (is_half(type) && v.kind != Operand::address && v.kind != Operand::integer) {
            // A number for a half: rounded to it (both halves of a pair); integers are its bits.
            const double x = v.kind == Operand::real ? v.real_value
                             : v.kind == Operand::f32_bits ? static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(v.bits)))
                                                           : std::bit_cast<double>(v.bits);
            bits = half_bits(type, x, Round::rn);
            if (n == 4)
                bits |= bits << 16;
        }
        if (type == Type::f32 && v.kind != Operand::address) {
            float f = v.kind == Operand::real ? static_cast<float>(v.real_value)
                      : v.kind == Operand::f64_bits ? static_cast<float>(std::bit_cast<double>(v.bits))
                      : v.kind == Operand::integer ? static_cast<float>(static_cast<std::int64_t>(v.bits))
                                                   : std::bit_cast<float>(static_cast<std::uint32_t>(v.bits));
            bits = std::bit_cast<std::uint32_t>(f);
        } else if (type == Type::f64 && v.kind != Operand::address) {
            double f = v.kind == Operand::real ? v.real_value
                       : v.kind == Operand::f32_bits ? static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(v.bits)))
                       : v.kind == Operand::integer ? static_cast<double>(static_cast<std::int64_t>(v.bits))
                                                    : std::bit_cast<double>(v.bits);
            bits = std::bit_cast<std::uint64_t>(f);
        }
        for (unsigned i = 0; i < n; ++i)
            p[i] = static_cast<std::byte>(bits >> (8 * i));
    }

    void variable(const Token& space, bool is_extern)
    {
        const Token& at = peek();
        Declaration d = declaration(space.text != ".shared");
        expect(";");
        if (module_symbols_.count(d.name) || function_index_.count(d.name))
            fail(at, "'" + d.name + "' declared twice");
        if (space.text == ".shared") {
            if (d.unsized || is_extern) {
                if (!d.unsized)
                    fail(at, "unsupported: sized .extern .shared");
                dynamic_shared_.push_back(d.name);
                module_symbols_[d.name] = {Space::shared, 0};
                return;
            }
            module_shared_ = align_up(module_shared_, d.align);
            module_symbols_[d.name] = {Space::shared, module_shared_, d.size};
            module_shared_ += d.size;
            if (module_shared_ > (1u << 24))
                fail(at, "too much shared memory declared");
            return;
        }
        if (is_extern)
            fail(at, "unsupported: .extern variable '" + d.name + "'");
        if (d.unsized)
            d.size = static_cast<std::uint32_t>(d.init.size() * type_bytes(d.type));
        if (d.init.size() * type_bytes(d.type) > d.size)
            fail(at, "too many initializers for '" + d.name + "'");
        for (const Operand& v : d.init)
            if (v.kind == Operand::address && type_bytes(d.type) < static_cast<unsigned>(data_.address_size / 8))
                fail(at, "an address in '" + d.name + "' does not fit its type");
        const std::size_t bytes = d.size == 0 ? 1 : d.size;
        const std::uint64_t address = memory_.allocate(bytes);
        if (address == 0)
            throw LoadError{at.line, "no device memory for '" + d.name + "'", out_of_memory};
        data_.allocations.push_back(address);
        std::byte* p = memory_.resolve(address, bytes);
        if (p == nullptr)
            throw LoadError{at.line, "no device memory for '" + d.name + "'", out_of_memory};
        std::memset(p, 0, bytes);
        for (std::size_t i = 0; i < d.init.size(); ++i) {
            const std::uint64_t a = d.init[i].kind == Operand::address ? address_value(d.init[i], at.line) : 0;
            store_value(p + i * type_bytes(d.type), d.type, d.init[i], a);
        }
        module_symbols_[d.name] = {space.text == ".const" ? Space::constant : Space::global, address, d.size};
        data_.variables.push_back({d.name, address, d.size, space.text == ".const"});
    }

    // `( .param decl, ... )`: each declaration in order, or none.
    std::vector<Declaration> parameter_list()
    {
        std::vector<Declaration> out;
        expect("(");
        if (accept(")"))
            return out;
        do {
            const Token& pt = peek();
            if (!accept(".param") && !accept(".reg"))
                fail(pt, "expected '.param' before '" + describe(pt) + "'");
            Declaration d = declaration(false);
            if (d.unsized)
                fail(pt, "unsized parameter '" + d.name + "'");
            out.push_back(std::move(d));
        } while (accept(","));
        expect(")");
        return out;
    }

    // Performance hints change nothing here.
    void hints()
    {
        for (;;) {
            const Token& t = peek();
            if (t.text == ".pragma") {
                skip_statement(next());
                continue;
            }
            if (t.text != ".maxntid" && t.text != ".reqntid" && t.text != ".minnctapersm" && t.text != ".maxnreg"
                && t.text != ".maxnctapersm" && t.text != ".noreturn" && t.text != ".explicitcluster"
                && t.text != ".reqnctapercluster" && t.text != ".maxclusterrank")
                return;
            next();
            while (peek().kind == Token::number || peek().text == ",")
                next();
        }
    }

    void entry()
    {
        EntryText e;
        const Token& name_token = peek();
        e.entry.name = std::string(word());
        for (const EntryText& other : entries_)
            if (other.entry.name == e.entry.name)
                fail(name_token, "entry '" + e.entry.name + "' defined twice");
        if (peek().text == "(") {
            const Token& pt = peek();
            for (Declaration& d : parameter_list()) {
                Param p;
                p.name = d.name;
                p.align = d.align == 0 ? 1 : d.align;
                p.offset = align_up(e.entry.param_bytes, p.align);
                p.size = d.size;
                if (static_cast<std::uint64_t>(p.offset) + p.size > max_param_bytes)
                    fail(pt, "parameters larger than " + std::to_string(max_param_bytes) + " bytes");
                e.entry.param_bytes = p.offset + p.size;
                e.body.symbols[p.name] = {Space::param, p.offset, p.size};
                e.entry.params.push_back(std::move(p));
            }
        }
        hints();
        body(e.body, "entry '" + e.entry.name + "'", false);
        entries_.push_back(std::move(e));
    }

    // `.func (returns)? name (params)? hints ( ; | { body } )`
    void function(bool is_extern)
    {
        std::vector<Declaration> returns;
        if (peek().text == "(")
            returns = parameter_list();
        const Token& name_token = peek();
        const std::string name(word());
        std::vector<Declaration> params;
        if (peek().text == "(")
            params = parameter_list();
        hints();
        if (module_symbols_.count(name))
            fail(name_token, "'" + name + "' declared twice");
        auto [it, fresh] = function_index_.emplace(name, static_cast<std::uint32_t>(functions_.size()));
        if (fresh) {
            functions_.emplace_back();
            functions_.back().name = name;
            functions_.back().line = name_token.line;
        }
        FunctionText& f = functions_[it->second];
        if (is_extern) {
            f.builtin = name == "vprintf"        ? Builtin::vprintf
                        : name == "__assertfail" ? Builtin::assertfail
                        : name == "malloc"       ? Builtin::malloc
                        : name == "free"         ? Builtin::free
                                                 : Builtin::none;
            expect(";");
            return;
        }
        if (returns.size() > 1)
            fail(name_token, "unsupported: more than one return value of '" + name + "'");
        if (accept(";"))
            return; // declared here, defined later
        if (f.defined)
            fail(name_token, "function '" + name + "' defined twice");
        f.defined = true;
        f.params.clear();
        f.returns.clear();
        // Returns and parameters come first in the function's local bytes.
        auto place = [&](const Declaration& d, std::vector<ParamSlot>& into) {
            f.body.local_bytes = align_up(f.body.local_bytes, d.align);
            f.body.local_align = std::max(f.body.local_align, d.align);
            into.push_back({f.body.local_bytes, d.size});
            f.body.symbols[d.name] = {Space::local, f.body.local_bytes, d.size, true};
            f.body.local_bytes += d.size;
            if (f.body.local_bytes > max_local_bytes)
                fail(name_token, "parameters of '" + name + "' too large");
        };
        for (const Declaration& d : returns)
            place(d, f.returns);
        for (const Declaration& d : params)
            place(d, f.params);
        body(f.body, "function '" + name + "'", true);
    }

    void body(Body& b, const std::string& what, bool in_function)
    {
        const Token& open = peek();
        b.line = open.line;
        expect("{");
        scopes_.assign(1, {});
        std::unordered_map<std::string, bool> declared; // registers of the body's outer block
        int depth = 1;
        while (depth > 0) {
            const Token& t = peek();
            if (t.kind == Token::end)
                fail(open, what + " has no closing '}'");
            if (accept("{")) {
                if (++depth > max_nesting)
                    fail(t, "blocks nested too deeply");
                scopes_.emplace_back();
                continue;
            }
            if (accept("}")) {
                b.end_line = t.line;
                --depth;
                if (scopes_.size() > 1)
                    scopes_.pop_back();
                continue;
            }
            if (t.text == ".loc" || t.text == ".file") {
                skip_line(next().line);
                continue;
            }
            if (t.text == ".pragma" || t.text == ".callprototype") {
                skip_statement(next());
                continue;
            }
            if (t.text == ".reg" || t.text.starts_with(".reg.")) {
                // `.reg.b32 f;` in inline assembly: the type joined to the directive
                next();
                registers(b, declared, t.text.substr(4));
                continue;
            }
            if (t.text == ".local" || t.text == ".shared" || t.text == ".param") {
                next();
                local_variable(b, t, in_function);
                continue;
            }
            if (t.kind == Token::word && t.text[0] == '.')
                fail(t, "unsupported directive '" + std::string(t.text) + "'");
            if (t.kind == Token::word && peek(1).text == ":" && peek(1).kind == Token::punct) {
                next();
                next();
                if (!b.labels.emplace(std::string(t.text), static_cast<std::uint32_t>(b.statements.size())).second)
                    fail(t, "label '" + std::string(t.text) + "' defined twice");
                continue;
            }
            b.statements.push_back(statement());
            rename(b.statements.back());
            note_uses(b.statements.back());
        }
    }

    // `.local`, `.shared` or `.param` inside a body; a `.param` there is a
    // call's argument or result.
    void local_variable(Body& b, const Token& t, bool in_function)
    {
        Declaration d = declaration(false);
        expect(";");
        if (d.unsized)
            fail(t, "unsized " + std::string(t.text) + " '" + d.name + "'");
        std::string name = d.name;
        if (scopes_.size() > 1) {
            // Each call's block declares its own param0: a name of its own.
            const std::string& unique = names_.emplace_back(name + "#" + std::to_string(names_.size()));
            scopes_.back()[name] = unique;
            name = unique;
        }
        if (t.text == ".shared") {
            if (in_function)
                fail(t, "unsupported: .shared inside a function");
            b.shared = align_up(b.shared, d.align);
            b.symbols[name] = {Space::shared, b.shared, d.size};
            b.shared += d.size;
            b.shared_align = std::max(b.shared_align, d.align);
            if (b.shared > (1u << 24))
                fail(t, "too much shared memory declared");
            return;
        }
        b.local_bytes = align_up(b.local_bytes, d.align);
        b.local_align = std::max(b.local_align, d.align);
        b.symbols[name] = {Space::local, b.local_bytes, d.size, t.text == ".param"};
        b.local_bytes += d.size;
        if (b.local_bytes > max_local_bytes)
            fail(t, "unsupported: more than " + std::to_string(max_local_bytes) + " bytes of local memory per thread");
    }

    // Remembers where a function without a body is first used, for the error.
    void note_uses(const Statement& st)
    {
        for (const Operand& op : st.operands) {
            if (op.kind != Operand::name)
                continue;
            auto it = function_index_.find(std::string(op.text));
            if (it != function_index_.end() && uses_[it->second] == 0)
                uses_[it->second] = st.line;
        }
    }

    // Points names declared in enclosing nested blocks at their own registers.
    void rename(std::string_view& name) const
    {
        for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
            auto found = it->find(std::string(name));
            if (found != it->end()) {
                name = found->second;
                return;
            }
        }
    }
    void rename(Operand& op) const
    {
        if (op.kind == Operand::name || (op.kind == Operand::address && !op.text.empty()))
            rename(op.text);
        if (!op.pair.empty())
            rename(op.pair);
        for (Operand& e : op.elements)
            rename(e);
    }
    void rename(Statement& st) const
    {
        if (scopes_.size() <= 1)
            return;
        if (!st.guard.empty())
            rename(st.guard);
        for (Operand& op : st.operands)
            rename(op);
    }

    void registers(Body& b, std::unordered_map<std::string, bool>& declared, std::string_view joined_type)
    {
        if (joined_type.empty() && (accept(".v2") || accept(".v4")))
            fail(peek(), "unsupported: vector registers");
        const Token& tt = peek();
        if (type_from(joined_type.empty() ? word() : joined_type) == Type::none)
            fail(tt, "bad register type '" + std::string(joined_type.empty() ? tt.text : joined_type) + "'");
        do {
            const Token& nt = peek();
            const std::string name(word());
            if (accept("<")) {
                const std::uint64_t n = integer();
                expect(">");
                if (n > max_registers || b.registers.size() + n > max_registers)
                    fail(nt, "too many registers");
                for (std::uint64_t i = 0; i < n; ++i)
                    if (declared.emplace(name + std::to_string(i), true).second)
                        b.registers.push_back(name + std::to_string(i));
            } else if (scopes_.size() > 1) {
                // A register of a nested { } block: a name of its own, valid until the block ends.
                if (scopes_.back().count(name))
                    fail(nt, "register '" + name + "' declared twice");
                if (b.registers.size() + 1 > max_registers)
                    fail(nt, "too many registers");
                const std::string& unique = names_.emplace_back(name + "#" + std::to_string(names_.size()));
                scopes_.back()[name] = unique;
                b.registers.push_back(unique);
            } else {
                if (!declared.emplace(name, true).second)
                    fail(nt, "register '" + name + "' declared twice");
                if (b.registers.size() + 1 > max_registers)
                    fail(nt, "too many registers");
                b.registers.push_back(name);
            }
        } while (accept(","));
        expect(";");
    }

    Statement statement()
    {
        Statement st;
        st.line = peek().line;
        if (accept("@")) {
            st.guard_negated = accept("!");
            st.guard = word();
        }
        const Token& op = peek();
        if (op.kind != Token::word)
            fail(op, "expected an instruction before '" + describe(op) + "'");
        st.opcode = next().text;
        // Before the operands, which for these take forms of their own ([tex, {x, y}]).
        const std::string_view root = st.opcode.substr(0, st.opcode.find('.'));
        if (root == "tex" || root == "tld4" || root == "txq")
            fail(op, "texture instructions are not supported");
        if (root == "suld" || root == "sust" || root == "sured" || root == "suq")
            fail(op, "surface instructions are not supported");
        if (!accept(";")) {
            do {
                st.operands.push_back(operand());
            } while (accept(","));
            if (!accept(";"))
                fail(peek(), "expected ';' after '" + std::string(st.opcode) + "' operands, found '" + describe(peek()) + "'");
        }
        return st;
    }

    Operand operand(int depth = 0)
    {
        const Token& t = peek();
        if (depth > 1)
            fail(t, "vector operands do not nest");
        if (accept("[")) {
            Operand op;
            op.kind = Operand::address;
            if (peek().kind == Token::word) {
                op.text = next().text;
                if (accept("+")) {
                    Operand n = number_operand();
                    if (n.kind != Operand::integer)
                        fail(t, "bad address offset");
                    op.offset = static_cast<std::int64_t>(n.bits);
                } else if (accept("-")) {
                    Operand n = number_operand();
                    if (n.kind != Operand::integer)
                        fail(t, "bad address offset");
                    op.offset = -static_cast<std::int64_t>(n.bits);
                }
            } else {
                Operand n = number_operand();
                if (n.kind != Operand::integer)
                    fail(t, "bad address");
                op.offset = static_cast<std::int64_t>(n.bits);
            }
            expect("]");
            return op;
        }
        if (accept("{") || accept("(")) {
            // { } pieces of a vector; ( ) a call's results or arguments
            Operand op;
            op.kind = t.text == "{" ? Operand::vector : Operand::list;
            const std::string_view close = t.text == "{" ? "}" : ")";
            if (op.kind == Operand::list && accept(close))
                return op;
            do {
                op.elements.push_back(operand(depth + 1));
            } while (accept(","));
            expect(close);
            return op;
        }
        if (t.kind == Token::word) {
            next();
            Operand op;
            op.kind = t.text == "_" ? Operand::sink : Operand::name;
            op.text = t.text;
            if (peek().text == "|" && peek().kind == Token::punct) {
                next();
                op.pair = word();
            }
            if (peek().text == "+" && peek().kind == Token::punct)
                fail(t, "unsupported: address arithmetic outside []");
            return op;
        }
        if (t.kind == Token::number || t.text == "-")
            return number_operand();
        if (accept("!")) {
            Operand op;
            op.kind = Operand::name;
            op.text = word();
            op.negated = true;
            return op;
        }
        fail(t, "unexpected '" + describe(t) + "'");
    }
};

} // namespace

bool is_signed(Type t)
{
    return t == Type::s8 || t == Type::s16 || t == Type::s32 || t == Type::s64;
}

bool looks_like_ptx(std::string_view text)
{
    std::vector<Token> toks;
    std::uint32_t bad = 0;
    // Only the beginning matters; a cubin's binary bytes stop the lexer early.
    const std::size_t head = text.find(".version");
    if (head == std::string_view::npos)
        return false;
    if (!tokenize(text.substr(0, head + 8), toks, bad))
        return false;
    return toks.size() >= 2 && toks[0].text == ".version";
}

LoadResult load(std::string_view text, DeviceMemory& memory)
{
    LoadResult result;
    try {
        Parser parser(text, memory);
        parser.run();
        auto module = std::make_shared<Module>(memory);
        module->adopt(parser.take());
        result.module = std::move(module);
    } catch (const LoadError& e) {
        result.code = e.code;
        result.message = "line " + std::to_string(e.line) + ": " + e.what;
    } catch (const std::bad_alloc&) {
        result.code = out_of_memory;
        result.message = "out of host memory while loading the module";
    } catch (const std::exception& e) {
        result.code = invalid_ptx;
        result.message = e.what();
    }
    return result;
}

Module::~Module()
{
    for (std::uint64_t a : data_.allocations)
        memory_->release(a);
}

const std::vector<Entry>& entries(const Module& module)
{
    return module.data().entries;
}

bool find_variable(const Module& module, std::string_view name, std::uint64_t& address, std::uint64_t& size)
{
    for (const ModuleData::Variable& v : module.data().variables)
        if (v.name == name) {
            address = v.address;
            size = v.size;
            return true;
        }
    return false;
}

Resources resources(const Module& module, std::size_t entry)
{
    Resources r;
    const ModuleData& data = module.data();
    if (entry < data.kernels.size()) {
        r.local_bytes = data.kernels[entry].local_bytes;
        r.registers = data.kernels[entry].slots;
    }
    for (const ModuleData::Variable& v : data.variables)
        if (v.constant) r.const_bytes += v.size;
    return r;
}

int address_size(const Module& module)
{
    return module.data().address_size;
}

int target_arch(const Module& module)
{
    return module.data().target_arch;
}

} // namespace simcuda::ptx
