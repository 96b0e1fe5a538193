// Calling a registered procedure: each argument converted as its type code
// says, the result converted back.
#include "host/impl.h"
#include "host/marshal.h"
#include "host/text.h"

#include "platform/xlcall.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>

namespace xlhost {

namespace {

Value to_string(const Value& v)
{
    switch (v.type) {
    case Type::err:
    case Type::str:
        return v;
    case Type::nil:
    case Type::missing:
        return Value::string("");
    case Type::multi:
        return v.items.empty() ? Value::error(xlerrValue) : to_string(v.items[0]);
    default:
        return Value::string(as_text(v));
    }
}

// Storage for what the host passes by pointer during one call.
struct Scratch {
    Heap heap;
    std::deque<double> doubles;
    std::deque<std::int16_t> shorts;
    std::deque<std::int32_t> ints;
};

// Converts one argument; an error value means the procedure is not called.
Value convert(Host::Impl& h, const std::string& code, const Value& raw, Slot& slot, Scratch& s)
{
    auto word = [&](std::intptr_t w) { slot.is_double = false; slot.w = w; };
    auto pointer = [&](const void* p) { word(reinterpret_cast<std::intptr_t>(p)); };
    char c = code[0];
    if (c == 'R' || c == 'U' || c == 'P' || c == 'Q') {
        Value v = raw;
        if (c == 'P' || c == 'Q')
            v = h.deref(raw);
        if (c == 'R' || c == 'U')
            if (v.is(Type::ref) && v.areas.size() == 1) {
                // A reference on the sheet comes as the single-area record.
                if (c == 'R') {
                    auto* x = static_cast<XLOPER*>(s.heap.allocate(sizeof(XLOPER)));
                    x->xltype = xltypeSRef;
                    x->val.sref.count = 1;
                    x->val.sref.ref.rwFirst = xl_word(v.areas[0].row1);
                    x->val.sref.ref.rwLast = xl_word(v.areas[0].row2);
                    x->val.sref.ref.colFirst = xl_byte(v.areas[0].col1);
                    x->val.sref.ref.colLast = xl_byte(v.areas[0].col2);
                    pointer(x);
                } else {
                    auto* x = static_cast<XLOPER12*>(s.heap.allocate(sizeof(XLOPER12)));
                    x->xltype = xltypeSRef;
                    x->val.sref.count = 1;
                    x->val.sref.ref.rwFirst = v.areas[0].row1;
                    x->val.sref.ref.rwLast = v.areas[0].row2;
                    x->val.sref.ref.colFirst = v.areas[0].col1;
                    x->val.sref.ref.colLast = v.areas[0].col2;
                    pointer(x);
                }
                return Value{};
            }
        if ((c == 'R' || c == 'P') ? !fits<XLOPER>(v) : !fits<XLOPER12>(v))
            return Value::error(xlerrValue);
        if (c == 'R' || c == 'P') {
            auto* x = static_cast<XLOPER*>(s.heap.allocate(sizeof(XLOPER)));
            write(*x, v, s.heap);
            pointer(x);
        } else {
            auto* x = static_cast<XLOPER12*>(s.heap.allocate(sizeof(XLOPER12)));
            write(*x, v, s.heap);
            pointer(x);
        }
        return Value{};
    }
    Value held;
    if (raw.is(Type::ref))
        held = h.deref(raw);
    const Value& v = raw.is(Type::ref) ? held : raw;
    if (c == 'K') {
        std::vector<double> numbers;
        numbers.reserve(v.is(Type::multi) ? v.items.size() : 1);
        int rows = 1, cols = 1;
        if (v.is(Type::missing)) {
            numbers.push_back(0);
        } else if (v.is(Type::num)) {
            numbers.push_back(v.num);
        } else if (v.is(Type::multi)) {
            rows = v.rows;
            cols = v.cols;
            for (const auto& e : v.items) {
                if (e.is(Type::err))
                    return e;
                // Every element must be a number, or the host does not call.
                if (!e.is(Type::num))
                    return Value::error(xlerrValue);
                numbers.push_back(e.num);
            }
        } else if (v.is(Type::err)) {
            return v;
        } else {
            return Value::error(xlerrValue);
        }
        if (rows > 65535 || cols > 65535)
            return Value::error(xlerrValue);
        auto* fp = static_cast<FP*>(s.heap.allocate(offsetof(FP, array) + numbers.size() * sizeof(double)));
        fp->rows = std::uint16_t(rows);
        fp->columns = std::uint16_t(cols);
        for (std::size_t i = 0; i < numbers.size(); ++i)
            fp->array[i] = numbers[i];
        pointer(fp);
        return Value{};
    }
    if (code == "C%" || code == "D%") {
        Value t = to_string(v);
        if (t.is(Type::err))
            return t;
        std::size_t n = std::min<std::size_t>(t.str.size(), 32767);
        auto* p = static_cast<xl_xchar*>(s.heap.allocate((n + 2) * sizeof(xl_xchar)));
        std::size_t at = 0;
        if (c == 'D')
            p[at++] = xl_xchar(n);
        for (std::size_t i = 0; i < n; ++i)
            p[at++] = xl_xchar(static_cast<unsigned char>(t.str[i]));
        p[at] = 0;
        pointer(p);
        return Value{};
    }
    if (c == 'C' || c == 'D') {
        Value t = to_string(v);
        if (t.is(Type::err))
            return t;
        // The narrow interface carries at most 255 characters: the host cuts.
        if (t.str.size() > 255)
            t.str.resize(255);
        char* p = static_cast<char*>(s.heap.allocate(t.str.size() + 2));
        if (c == 'C') {
            t.str.copy(p, t.str.size());
        } else {
            p[0] = char(t.str.size());
            t.str.copy(p + 1, t.str.size());
        }
        pointer(p);
        return Value{};
    }
    Value n = to_number(v);
    if (n.is(Type::err))
        return n;
    double x = n.num;
    switch (c) {
    case 'B':
        slot.is_double = true;
        slot.d = x;
        return Value{};
    case 'E':
        s.doubles.push_back(x);
        pointer(&s.doubles.back());
        return Value{};
    case 'A':
        word(x != 0);
        return Value{};
    case 'L':
        s.shorts.push_back(x != 0);
        pointer(&s.shorts.back());
        return Value{};
    default:
        break;
    }
    double t = std::trunc(x);
    double lo = c == 'H' ? 0 : (c == 'J' || c == 'N') ? -2147483648.0 : -32768.0;
    double hi = c == 'H' ? 65535 : (c == 'J' || c == 'N') ? 2147483647.0 : 32767.0;
    // Integers outside the type's range fail as the host does.
    if (!(t >= lo && t <= hi))
        return Value::error(xlerrNum);
    switch (c) {
    case 'H':
        word(std::intptr_t(std::uint16_t(t)));
        return Value{};
    case 'I':
        word(std::intptr_t(std::int16_t(t)));
        return Value{};
    case 'J':
        word(std::intptr_t(std::int32_t(t)));
        return Value{};
    case 'M':
        s.shorts.push_back(std::int16_t(t));
        pointer(&s.shorts.back());
        return Value{};
    case 'N':
        s.ints.push_back(std::int32_t(t));
        pointer(&s.ints.back());
        return Value{};
    default:
        return Value::error(xlerrValue);
    }
}

Returns returns_of(const std::string& code)
{
    switch (code[0]) {
    case 'B':
        return Returns::real;
    case 'A':
    case 'I':
        return Returns::int16;
    case 'H':
        return Returns::uint16;
    case 'J':
        return Returns::int32;
    default:
        return Returns::pointer;
    }
}

template <class X> Value returned_record(Host::Impl& h, X* x)
{
    if (!x)
        return Value::error(xlerrNum);
    Value v;
    if (!read(*x, v))
        return Value::error(xlerrValue);
    if (x->xltype & xlbitXLFree) {
        // Memory the host gave the module, handed back for the host to free.
        std::lock_guard<std::mutex> lock(h.book_mutex);
        release(*x, h.heap, h.bad_frees);
    } else if (x->xltype & xlbitDLLFree) {
        const char* name = std::is_same_v<X, XLOPER12> ? "xlAutoFree12" : "xlAutoFree";
        if (void* f = h.module.symbol(name)) {
            Slot arg;
            arg.w = reinterpret_cast<std::intptr_t>(x);
            invoke(reinterpret_cast<Procedure>(f), Returns::int32, {arg});
        }
    }
    return v;
}

Value result_of(Host::Impl& h, const std::string& code, const Returned& r)
{
    void* p = reinterpret_cast<void*>(r.word);
    switch (code[0]) {
    case 'B':
        // What the host shows for a number that is none.
        if (std::isnan(r.real) || std::isinf(r.real))
            return Value::error(xlerrNum);
        return Value::number(r.real);
    case 'A':
        return Value::logical(r.word != 0);
    case 'H':
    case 'I':
    case 'J':
        return Value::number(double(r.word));
    case '>':
        return Value::error(xlerrGettingData);
    case 'C': {
        if (!p)
            return Value::error(xlerrNum);
        if (code == "C%") {
            const auto* w = static_cast<const xl_xchar*>(p);
            std::string s;
            for (std::size_t i = 0; w[i] && i < 32767; ++i)
                s.push_back(w[i] > 0xFF ? '?' : char(w[i]));
            return Value::string(s);
        }
        std::string s(static_cast<const char*>(p));
        return Value::string(s.size() > 255 ? s.substr(0, 255) : s);
    }
    case 'D':
        if (!p)
            return Value::error(xlerrNum);
        if (code == "D%")
            return Value::string(read_string<XLOPER12>(static_cast<const xl_xchar*>(p)));
        return Value::string(std::string(static_cast<const char*>(p) + 1,
                                         static_cast<const unsigned char*>(p)[0]));
    case 'E':
        return p ? result_of(h, "B", Returned{*static_cast<double*>(p), 0}) : Value::error(xlerrNum);
    case 'L':
        return p ? Value::logical(*static_cast<std::int16_t*>(p) != 0) : Value::error(xlerrNum);
    case 'M':
        return p ? Value::number(*static_cast<std::int16_t*>(p)) : Value::error(xlerrNum);
    case 'N':
        return p ? Value::number(*static_cast<std::int32_t*>(p)) : Value::error(xlerrNum);
    case 'K': {
        if (!p)
            return Value::error(xlerrNum);
        const FP* fp = static_cast<const FP*>(p);
        if (fp->rows == 0 || fp->columns == 0)
            return Value::error(xlerrNum);
        std::vector<Value> items;
        for (std::size_t i = 0; i < std::size_t(fp->rows) * fp->columns; ++i)
            items.push_back(Value::number(fp->array[i]));
        if (items.size() == 1)
            return items[0];
        return Value::array(fp->rows, fp->columns, std::move(items));
    }
    case 'P':
    case 'R':
        return h.deref(returned_record(h, static_cast<XLOPER*>(p)));
    case 'Q':
    case 'U':
        return h.deref(returned_record(h, static_cast<XLOPER12*>(p)));
    default:
        return Value::error(xlerrValue);
    }
}

} // namespace

Value Host::Impl::call_function(std::size_t index, const std::vector<Value>& args, std::optional<Area> caller)
{
    // The module may register more during the call, which moves the tables:
    // what is needed afterwards is taken now.
    const Bound& b = bound[index];
    const std::string result = b.sig.result;
    const Procedure proc = b.proc;
    const bool macro_equivalent = b.sig.macro_equivalent;
    auto name = [&] { return registrations[index].function_text(); };
    if (b.sig.args.size() > max_args) {
        add_problem(local().line, name() + ": this host calls procedures of at most " +
                                             std::to_string(max_args) + " arguments");
        return Value::error(xlerrValue);
    }
    const std::size_t takes = b.sig.args.size() - (b.sig.async_handle >= 0 ? 1 : 0);
    if (args.size() > takes) {
        add_problem(local().line, "too many arguments for " + name() + ", which takes " +
                                             std::to_string(takes));
        return Value::error(xlerrValue);
    }
    static const Value omitted = Value::missing_arg();
    if (goes_to_cluster(b))
        return call_on_cluster(index, args);
    const int async_at = b.sig.async_handle;
    if (async_at >= 0 && local().current_cell) {
        // Calculated again once its results are in: those come from the
        // results, in the order of the calls.
        Cell& c = cells[*local().current_cell];
        std::size_t k = local().async_ordinal++;
        if (k < c.async_results.size() && c.async_results[k])
            return *c.async_results[k];
    }
    Scratch scratch;
    std::vector<Slot> slots(b.sig.args.size());
    std::vector<Value> given(args);
    if (async_at >= 0)
        given.insert(given.begin() + std::min<std::ptrdiff_t>(async_at, std::ptrdiff_t(given.size())),
                     Value{}); // the handle's place
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (int(i) == async_at)
            continue;
        Value e = convert(*this, b.sig.args[i], i < given.size() ? given[i] : omitted, slots[i], scratch);
        if (e.is(Type::err))
            return e;
    }
    if (!invocable(slots)) {
        add_problem(local().line, name() + ": this host calls procedures of at most " +
                                             std::to_string(max_mixed_args) + " arguments when any is a number (B)");
        return Value::error(xlerrValue);
    }
    double handle = 0;
    if (async_at >= 0) {
        handle = start_async();
        auto* x = static_cast<XLOPER12*>(scratch.heap.allocate(sizeof(XLOPER12)));
        write(*x, Value::async_handle(handle), scratch.heap);
        slots[std::size_t(async_at)].w = reinterpret_cast<std::intptr_t>(x);
    }
    // A call from a cell counts as started when its procedure is entered,
    // an asynchronous one when its handle is back, so that the N-th call is
    // the first to see a cancel at N.
    if (caller && async_at < 0)
        call_started();
    local().frames.push_back(Frame{caller, macro_equivalent});
    Returned r;
    try {
        r = invoke(proc, returns_of(result), slots);
    } catch (...) {
        local().frames.pop_back();
        throw;
    }
    local().frames.pop_back();
    if (caller && async_at >= 0)
        call_started();
    if (!r.cleaned) {
        // The host would now run on a corrupted stack; ours was rebuilt.
        add_problem(local().line, registrations[index].procedure() +
                                             " is not __stdcall: it left its arguments on the stack");
        return Value::error(xlerrValue);
    }
    if (async_at >= 0 && !local().current_cell)
        return wait_for(handle);
    return result_of(*this, result, r);
}

} // namespace xlhost
