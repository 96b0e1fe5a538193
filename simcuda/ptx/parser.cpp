// Module text to decoded kernels: directives, declarations and labels here,
// each instruction's operands in decode.cpp.
#include "simcuda/ptx/lexer.h"
#include "simcuda/ptx/module.h"
#include "simcuda/ptx/statement.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <new>
#include <stdexcept>

namespace simcuda::ptx {
namespace {

constexpr int invalid_ptx = 218;  // CUDA_ERROR_INVALID_PTX
constexpr int out_of_memory = 2;  // CUDA_ERROR_OUT_OF_MEMORY

// Limits that keep a hostile module from exhausting the stack or host memory.
constexpr int max_nesting = 64;
constexpr std::uint32_t max_param_bytes = 65536;
constexpr std::uint32_t max_local_bytes = 65536;  // per thread: a launch holds it for every thread of a block
constexpr std::uint32_t max_registers = 8192;     // per kernel; each costs 256 bytes per warp
constexpr std::uint32_t max_slots = 12288;        // registers, constants and special registers

// Thrown inside the parser only; load() turns it into its result.
struct ParseError {
    std::uint32_t line;
    std::string what;
    int code = invalid_ptx;
};

std::uint32_t align_up(std::uint32_t v, std::uint32_t a)
{
    return a <= 1 ? v : (v + a - 1) / a * a;
}

Type type_from(std::string_view t)
{
    static const std::pair<std::string_view, Type> names[] = {
        {".pred", Type::pred}, {".b8", Type::b8},   {".b16", Type::b16}, {".b32", Type::b32},
        {".b64", Type::b64},   {".u8", Type::u8},   {".u16", Type::u16}, {".u32", Type::u32},
        {".u64", Type::u64},   {".s8", Type::s8},   {".s16", Type::s16}, {".s32", Type::s32},
        {".s64", Type::s64},   {".f16", Type::f16}, {".f32", Type::f32}, {".f64", Type::f64},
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
            throw ParseError{bad_line, "unexpected character"};
        module_header();
        while (peek().kind != Token::end)
            top_level();
    }

    ~Parser()
    {
        // A failed load gives back what it had allocated.
        for (std::uint64_t a : data_.allocations)
            memory_.release(a);
    }

    ModuleData take()
    {
        ModuleData d = std::move(data_);
        data_ = {};
        return d;
    }

private:
    std::string_view text_;
    DeviceMemory& memory_;
    std::vector<Token> toks_;
    std::size_t pos_ = 0;
    ModuleData data_;
    std::unordered_map<std::string, Symbol> module_symbols_;
    std::uint32_t module_shared_ = 0;       // bytes of module-scope `.shared` variables
    std::vector<std::string> dynamic_shared_; // `.extern .shared` arrays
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
    [[noreturn]] void fail(const Token& at, std::string what) const { throw ParseError{at.line, std::move(what)}; }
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
                word();
                while (accept(","))
                    word();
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
            while (!accept(";"))
                next();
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
            fail(d, "unsupported: device functions (.func)");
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

    static void store_value(std::byte* p, Type type, const Operand& v)
    {
        const unsigned n = type_bytes(type);
        std::uint64_t bits = v.bits;
        if (type == Type::f32) {
            float f = v.kind == Operand::real ? static_cast<float>(v.real_value)
                      : v.kind == Operand::f64_bits ? static_cast<float>(std::bit_cast<double>(v.bits))
                      : v.kind == Operand::integer ? static_cast<float>(static_cast<std::int64_t>(v.bits))
                                                   : std::bit_cast<float>(static_cast<std::uint32_t>(v.bits));
            bits = std::bit_cast<std::uint32_t>(f);
        } else if (type == Type::f64) {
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
        if (module_symbols_.count(d.name))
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
            module_symbols_[d.name] = {Space::shared, module_shared_};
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
        const std::size_t bytes = d.size == 0 ? 1 : d.size;
        const std::uint64_t address = memory_.allocate(bytes);
        if (address == 0)
            throw ParseError{at.line, "no device memory for '" + d.name + "'", out_of_memory};
        data_.allocations.push_back(address);
        std::byte* p = memory_.resolve(address, bytes);
        if (p == nullptr)
            throw ParseError{at.line, "no device memory for '" + d.name + "'", out_of_memory};
        std::memset(p, 0, bytes);
        for (std::size_t i = 0; i < d.init.size(); ++i)
            store_value(p + i * type_bytes(d.type), d.type, d.init[i]);
        module_symbols_[d.name] = {space.text == ".const" ? Space::constant : Space::global, address};
        data_.variables.push_back({d.name, address, d.size});
    }

    void entry()
    {
        Kernel k;
        const Token& name_token = peek();
        k.entry.name = std::string(word());
        for (const Kernel& other : data_.kernels)
            if (other.entry.name == k.entry.name)
                fail(name_token, "entry '" + k.entry.name + "' defined twice");
        KernelScope scope(k);
        scope.symbols = module_symbols_;
        if (accept("(")) {
            if (!accept(")")) {
                do {
                    const Token& pt = peek();
                    expect(".param");
                    Declaration d = declaration(false);
                    if (d.unsized)
                        fail(pt, "unsized parameter '" + d.name + "'");
                    Param p;
                    p.name = d.name;
                    p.align = d.align == 0 ? 1 : d.align;
                    p.offset = align_up(k.entry.param_bytes, p.align);
                    p.size = d.size;
                    if (static_cast<std::uint64_t>(p.offset) + p.size > max_param_bytes)
                        fail(pt, "parameters larger than " + std::to_string(max_param_bytes) + " bytes");
                    k.entry.param_bytes = p.offset + p.size;
                    scope.symbols[p.name] = {Space::param, p.offset};
                    k.entry.params.push_back(std::move(p));
                } while (accept(","));
                expect(")");
            }
        }
        // Performance hints change nothing here.
        while (peek().text == ".maxntid" || peek().text == ".reqntid" || peek().text == ".minnctapersm"
               || peek().text == ".maxnreg" || peek().text == ".maxnctapersm" || peek().text == ".noreturn"
               || peek().text == ".pragma") {
            const bool pragma = peek().text == ".pragma";
            next();
            if (pragma) {
                while (!accept(";"))
                    next();
                continue;
            }
            while (peek().kind == Token::number || peek().text == ",")
                next();
        }
        const Token& open = peek();
        expect("{");
        std::vector<Statement> body;
        scopes_.assign(1, {});
        std::uint32_t shared = module_shared_;
        int depth = 1;
        while (depth > 0) {
            const Token& t = peek();
            if (t.kind == Token::end)
                fail(open, "entry '" + k.entry.name + "' has no closing '}'");
            if (accept("{")) {
                ++depth;
                scopes_.emplace_back();
                continue;
            }
            if (accept("}")) {
                --depth;
                if (scopes_.size() > 1)
                    scopes_.pop_back();
                continue;
            }
            if (t.text == ".loc" || t.text == ".file") {
                skip_line(next().line);
                continue;
            }
            if (t.text == ".pragma") {
                while (!accept(";"))
                    next();
                continue;
            }
            if (t.text == ".reg") {
                next();
                registers(scope);
                continue;
            }
            if (t.text == ".local" || t.text == ".shared") {
                next();
                Declaration d = declaration(false);
                expect(";");
                if (d.unsized)
                    fail(t, "unsized " + std::string(t.text) + " '" + d.name + "'");
                if (t.text == ".local") {
                    k.local_bytes = align_up(k.local_bytes, d.align);
                    scope.symbols[d.name] = {Space::local, k.local_bytes};
                    k.local_bytes += d.size;
                } else {
                    shared = align_up(shared, d.align);
                    scope.symbols[d.name] = {Space::shared, shared};
                    shared += d.size;
                }
                if (k.local_bytes > max_local_bytes)
                    fail(t, "unsupported: more than " + std::to_string(max_local_bytes) + " bytes of local memory per thread");
                if (shared > (1u << 24))
                    fail(t, "too much shared memory declared");
                continue;
            }
            if (t.kind == Token::word && t.text[0] == '.')
                fail(t, "unsupported directive '" + std::string(t.text) + "'");
            if (t.kind == Token::word && peek(1).text == ":" && peek(1).kind == Token::punct) {
                next();
                next();
                if (!scope.labels.emplace(std::string(t.text), static_cast<std::uint32_t>(body.size())).second)
                    fail(t, "label '" + std::string(t.text) + "' defined twice");
                continue;
            }
            body.push_back(statement());
            rename(body.back());
        }
        // Dynamic shared memory begins after the static, at the strictest alignment.
        k.entry.static_shared = shared;
        for (const std::string& name : dynamic_shared_)
            scope.symbols[name] = {Space::shared, align_up(shared, 16)};

        k.code.reserve(body.size() + 1);
        for (const Statement& st : body) {
            Insn in;
            std::string error;
            if (!decode(st, scope, data_.address_size, in, error))
                fail(Token{Token::word, {}, st.line}, error);
            if (k.slots > max_slots)
                fail(Token{Token::word, {}, st.line}, "too many registers and constants");
            in.line = st.line;
            k.code.push_back(in);
        }
        // Falling off the end of the body ends the thread.
        Insn last;
        last.op = Op::ret;
        last.line = toks_[pos_ == 0 ? 0 : pos_ - 1].line;
        k.code.push_back(last);
        data_.entries.push_back(k.entry);
        data_.kernels.push_back(std::move(k));
    }

    static std::uint64_t k_slots(const KernelScope& scope) { return scope.registers.size(); }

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

    void registers(KernelScope& scope)
    {
        if (accept(".v2") || accept(".v4"))
            fail(peek(), "unsupported: vector registers");
        const Token& tt = peek();
        if (type_from(word()) == Type::none)
            fail(tt, "bad register type '" + std::string(tt.text) + "'");
        do {
            const Token& nt = peek();
            const std::string name(word());
            if (accept("<")) {
                const std::uint64_t n = integer();
                expect(">");
                if (n > max_registers || k_slots(scope) + n > max_registers)
                    fail(nt, "too many registers");
                for (std::uint64_t i = 0; i < n; ++i)
                    if (scope.registers.count(name + std::to_string(i)) == 0)
                        scope.add_register(name + std::to_string(i));
            } else if (scopes_.size() > 1) {
                // A register of a nested { } block: a name of its own, valid until the block ends.
                if (scopes_.back().count(name))
                    fail(nt, "register '" + name + "' declared twice");
                if (k_slots(scope) + 1 > max_registers)
                    fail(nt, "too many registers");
                const std::string& unique = names_.emplace_back(name + "#" + std::to_string(names_.size()));
                scopes_.back()[name] = unique;
                scope.add_register(unique);
            } else {
                if (scope.registers.count(name))
                    fail(nt, "register '" + name + "' declared twice");
                if (k_slots(scope) + 1 > max_registers)
                    fail(nt, "too many registers");
                scope.add_register(name);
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
        if (accept("{")) {
            Operand op;
            op.kind = Operand::vector;
            do {
                op.elements.push_back(operand(depth + 1));
            } while (accept(","));
            expect("}");
            return op;
        }
        if (t.kind == Token::word) {
            next();
            Operand op;
            op.kind = t.text == "_" ? Operand::sink : Operand::name;
            op.text = t.text;
            if (peek().text == "|" && peek().kind == Token::punct)
                fail(t, "unsupported: two predicate destinations");
            if (peek().text == "+" && peek().kind == Token::punct)
                fail(t, "unsupported: address arithmetic outside []");
            return op;
        }
        if (t.kind == Token::number || t.text == "-")
            return number_operand();
        if (accept("!"))
            fail(t, "unsupported: negated predicate operand");
        fail(t, "unexpected '" + describe(t) + "'");
    }
};

} // namespace

bool is_float(Type t)
{
    return t == Type::f16 || t == Type::f32 || t == Type::f64;
}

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
    } catch (const ParseError& e) {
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

int address_size(const Module& module)
{
    return module.data().address_size;
}

} // namespace simcuda::ptx
