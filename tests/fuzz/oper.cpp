// OPER operations driven from bytes against a plain model of the value:
// construction, copy, move, assignment (from itself and from its own
// elements), append, both reallocs, resize, push_back and index, on a few
// slots. After every operation each OPER must read back as its model. An
// operation the model says must fail must throw; one documented to leave
// the value as it was must do so. ASan and the leak check watch the buffers.
#include "xll/oper.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string.h> // strnlen
#include <exception>
#include <string>
#include <vector>

namespace {

// What an OPER holds, as plain data.
struct Model {
    enum Kind { nil, num, boolean, str, multi, other } kind = nil;
    std::uint64_t bits = 0; // a number's bits (NaN compares as itself), or the Boolean
    std::string text;
    int rows = 0, columns = 0;
    std::vector<Model> elements;

    bool operator==(const Model&) const = default;

    static Model number(double d)
    {
        Model m;
        m.kind = num;
        std::memcpy(&m.bits, &d, sizeof d);
        return m;
    }
    static Model logical(bool b)
    {
        Model m;
        m.kind = boolean;
        m.bits = b;
        return m;
    }
    static Model string(std::string s)
    {
        Model m;
        m.kind = str;
        m.text = std::move(s);
        return m;
    }
    static Model array(int r, int c)
    {
        Model m;
        m.kind = multi;
        m.rows = r;
        m.columns = c;
        m.elements.resize(std::size_t(r) * std::size_t(c));
        return m;
    }
    int size() const { return kind == multi ? rows * columns : 1; }
    int row_count() const { return kind == multi ? rows : 1; }
    int column_count() const { return kind == multi ? columns : 1; }
    // Elements in order: a value that is not an array is its own element 0.
    std::vector<Model> items() const { return kind == multi ? elements : std::vector<Model>{*this}; }
    std::size_t nodes() const
    {
        std::size_t n = 1;
        for (const Model& e : elements)
            n += e.nodes();
        return n;
    }
};

Model read(const XLOPER& x)
{
    switch (x.xltype) {
    case xltypeNil:
        return {};
    case xltypeNum:
        return Model::number(x.val.num);
    case xltypeBool:
        return Model::logical(x.val.xbool != 0);
    case xltypeStr:
        if (!x.val.str)
            return Model::string("<null>");
        return Model::string(std::string(x.val.str + 1, static_cast<unsigned char>(x.val.str[0])));
    case xltypeMulti: {
        Model m = Model::array(x.val.array.rows, x.val.array.columns);
        for (int k = 0; k < m.size(); ++k)
            m.elements[std::size_t(k)] = read(x.val.array.lparray[k]);
        return m;
    }
    default: {
        Model m;
        m.kind = Model::other;
        m.bits = x.xltype;
        return m;
    }
    }
}

std::string describe(const Model& m)
{
    switch (m.kind) {
    case Model::nil:
        return "nil";
    case Model::num: {
        double d;
        std::memcpy(&d, &m.bits, sizeof d);
        return std::to_string(d);
    }
    case Model::boolean:
        return m.bits ? "TRUE" : "FALSE";
    case Model::str: {
        std::string s = "\"";
        for (char c : m.text) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
            s += c >= ' ' && c < 127 ? std::string(1, c) : std::string(hex);
        }
        return s + "\"";
    }
    case Model::multi: {
        std::string s = std::to_string(m.rows) + "x" + std::to_string(m.columns) + "{";
        for (std::size_t k = 0; k < m.elements.size(); ++k)
            s += (k ? "," : "") + describe(m.elements[k]);
        return s + "}";
    }
    default:
        return "type " + std::to_string(m.bits);
    }
}

[[noreturn]] void fault(const char* what, int op)
{
    std::fprintf(stderr, "oper fuzzer: %s (operation %d)\n", what, op);
    std::abort();
}

[[noreturn]] void differs(const Model& got, const Model& expected, int op)
{
    std::fprintf(stderr, "oper fuzzer: got %s\n  expected %s\n", describe(got).c_str(), describe(expected).c_str());
    fault("an OPER differs from its model", op);
}

// n characters of s as strncpy copies them: up to a zero, then zero-filled.
std::string strncpy_of(const char* s, std::size_t n)
{
    std::string r(n, '\0');
    for (std::size_t k = 0; k < n && s[k]; ++k)
        r[k] = s[k];
    return r;
}

constexpr int slots = 4;
// OPER_FUZZ_TRACE=1 lists the operations, to read a finding.
const bool trace = std::getenv("OPER_FUZZ_TRACE") != nullptr;
constexpr std::size_t max_nodes = 4000; // self-nesting doubles a value: keep inputs quick

bool shape_ok(long long r, long long c)
{
    return 0 <= r && r <= 0xFFFF && 0 <= c && c <= 0xFF && r * c <= 0xFFFF;
}

// Mostly small counts, sometimes one at or past a limit.
int count(FuzzedDataProvider& in)
{
    static constexpr int edges[] = {0, 1, 255, 256, 0xFFFF, 0x10000, -1};
    if (in.ConsumeIntegralInRange(0, 15) == 0)
        return edges[in.ConsumeIntegralInRange<std::size_t>(0, std::size(edges) - 1)];
    return in.ConsumeIntegralInRange(0, 4);
}

struct Run {
    OPER value[slots];
    Model model[slots];
    FuzzedDataProvider& in;
    int op = 0;

    int slot() { return in.ConsumeIntegralInRange(0, slots - 1); }

    // Runs f; `expected` says whether the model expects a failure. After a
    // failure that may leave the value changed, the model takes what is
    // there, for later operations.
    template <class F> void step(int i, bool expected_failure, bool unchanged_on_failure, F&& f)
    {
        const Model before = model[i];
        bool failed = false;
        try {
            f();
        } catch (const std::exception&) {
            failed = true;
        }
        if (failed != expected_failure)
            fault(failed ? "an operation failed that should not" : "an operation succeeded that should fail", op);
        if (failed) {
            if (unchanged_on_failure && read(value[i]) != before)
                fault("a failed operation changed the value", op);
            model[i] = read(value[i]);
        }
    }

    void check_all()
    {
        for (int i = 0; i < slots; ++i)
            if (read(value[i]) != model[i])
                differs(read(value[i]), model[i], op);
    }

    bool too_big() const
    {
        std::size_t n = 0;
        for (const Model& m : model)
            n += m.nodes();
        return n > max_nodes;
    }

    // A text for the string operations: from the input (zero-terminated),
    // or, when the slot holds a string, a pointer into its own buffer (its
    // end included), which has no terminator of its own: `room` characters
    // may be read there.
    struct Text {
        const char* s;
        std::size_t room;
        bool own;
        // Up to a zero or as far as may be read.
        std::size_t length() const { return strnlen(s, room); }
        bool terminated() const { return !own || length() < room; }
        // n characters taken as strncpy takes them, reading no further.
        std::string taken(std::size_t n) const { return strncpy_of(std::string(s, length()).c_str(), n); }
    };
    Text text(int i, std::string& held)
    {
        if (value[i].xltype == xltypeStr && value[i].val.str && in.ConsumeBool()) {
            const std::size_t n = static_cast<unsigned char>(value[i].val.str[0]);
            const std::size_t offset = in.ConsumeIntegralInRange<std::size_t>(0, n);
            return {value[i].val.str + 1 + offset, n - offset, true};
        }
        held = in.ConsumeRandomLengthString(300);
        return {held.c_str(), held.size(), false};
    }

    void one()
    {
        const int i = slot();
        const int j = slot();
        const int what = in.ConsumeIntegralInRange(0, 15);
        if (trace)
            std::fprintf(stderr, "op %d: case %d on %d with %d\n", op, what, i, j);
        switch (what) {
        case 0: {
            const double d = in.ConsumeFloatingPoint<double>();
            value[i] = d;
            model[i] = Model::number(d);
            break;
        }
        case 1: {
            const bool b = in.ConsumeBool();
            value[i] = b;
            model[i] = Model::logical(b);
            break;
        }
        case 2: { // assignment of a text: documented to leave the target as it was on failure
            std::string held;
            const Text t = text(i, held);
            if (!t.terminated())
                break; // a text without its end: the caller's fault
            const std::size_t n = t.length();
            const Model next = Model::string(std::string(t.s, n));
            step(i, n > 255, true, [&] { value[i] = t.s; });
            if (n <= 255)
                model[i] = next;
            break;
        }
        case 3: {
            const int r = count(in), c = count(in);
            const bool ok = shape_ok(r, c);
            try {
                OPER a(r, c);
                if (!ok)
                    fault("an array past the limits was made", op);
                value[i] = std::move(a);
                model[i] = Model::array(r, c);
            } catch (const std::exception&) {
                if (ok)
                    fault("an array within the limits was refused", op);
            }
            break;
        }
        case 4: {
            OPER copy(value[j]);
            value[i] = std::move(copy);
            model[i] = model[j];
            break;
        }
        case 5:
            value[i] = value[j];
            if (i != j) // assignment to itself copies nothing
                model[i] = model[j];
            break;
        case 6: { // an element of j, which may be i itself
            if (model[j].size() == 0)
                break;
            const int k = in.ConsumeIntegralInRange(0, model[j].size() - 1);
            const Model element = model[j].items()[std::size_t(k)];
            const XLOPER& source = xll::index(value[j], k);
            const bool itself = &source == &value[i];
            value[i] = source;
            if (!itself)
                model[i] = element;
            break;
        }
        case 7:
            value[i] = std::move(value[j]);
            if (i != j) {
                model[i] = model[j];
                model[j] = Model{};
            }
            break;
        case 8: { // append; of its own text, up to its end at most
            std::string held;
            const Text t = text(i, held);
            std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 255);
            const bool whole = n == 0;
            if (whole)
                n = t.length();
            Model next = model[i];
            bool fails = false;
            if (whole && n > 255)
                fails = true;
            else if (n == 0)
                ; // nothing to add, whatever the value
            else if (next.kind != Model::str || next.text.size() + n > 255)
                fails = true;
            else
                next.text += t.taken(n);
            step(i, fails, true, [&] { value[i].append(t.s, static_cast<std::uint8_t>(whole ? 0 : n)); });
            if (!fails)
                model[i] = next;
            break;
        }
        case 9: { // realloc of a string: reads no further than its own buffer
            std::string held;
            const Text t = text(i, held);
            const auto n = in.ConsumeIntegral<std::uint8_t>();
            const Model next = Model::string(t.taken(n));
            const bool fails = model[i].kind != Model::str;
            step(i, fails, true, [&] { value[i].realloc(t.s, n); });
            if (!fails)
                model[i] = next;
            break;
        }
        case 10: { // realloc of an array, from nothing, from j's elements or from its own
            const int r = count(in), c = count(in);
            const XLOPER* source = nullptr;
            int available = 0;
            std::vector<Model> items;
            if (in.ConsumeBool() && value[j].xltype == xltypeMulti && model[j].size() > 0) {
                const int offset = in.ConsumeIntegralInRange(0, model[j].size() - 1);
                source = value[j].val.array.lparray + offset;
                available = model[j].size() - offset;
                items.assign(model[j].elements.begin() + offset, model[j].elements.end());
            }
            int na = source ? in.ConsumeIntegralInRange(0, available) : 0;
            Model next = model[i];
            bool fails = !shape_ok(r, c) || next.kind != Model::multi;
            bool unchanged = true;
            if (!fails) {
                next.elements.resize(std::size_t(r) * std::size_t(c));
                next.rows = r;
                next.columns = c;
                if (source) {
                    if (na == 0 && r * c > available)
                        break; // it would read past the source: the caller's fault
                    const int copied = na == 0 ? r * c : na;
                    if (copied > r * c) {
                        fails = true;
                        unchanged = false;
                    }
                    for (int h = 0; h < copied && !fails; ++h)
                        next.elements[std::size_t(h)] = items[std::size_t(h)];
                }
            }
            step(i, fails, unchanged, [&] { value[i].realloc(r, c, source, na); });
            if (!fails)
                model[i] = next;
            break;
        }
        case 11: { // resize
            const int r = count(in), c = count(in);
            Model next = model[i];
            const bool fails = !shape_ok(r, c);
            if (!fails) {
                if (next.kind == Model::multi) {
                    next.elements.resize(std::size_t(r) * std::size_t(c));
                } else {
                    Model old = next;
                    next = Model::array(r, c);
                    if (r * c == 0)
                        next = Model{}; // no place for the old value
                    else
                        next.elements[0] = old;
                }
                if (next.kind == Model::multi) {
                    next.rows = r;
                    next.columns = c;
                }
            }
            step(i, fails, true, [&] { value[i].resize(r, c); });
            if (!fails)
                model[i] = next;
            break;
        }
        case 12: { // push_back of j, or of one of i's own elements
            const XLOPER* x = &value[j];
            Model added = model[j];
            if (in.ConsumeBool() && value[i].xltype == xltypeMulti && model[i].size() > 0) {
                const int k = in.ConsumeIntegralInRange(0, model[i].size() - 1);
                x = value[i].val.array.lparray + k;
                added = model[i].elements[std::size_t(k)];
            }
            const Model& m = model[i];
            Model next;
            bool fails = false;
            if (m.kind == Model::nil) {
                next = added;
            } else {
                int r = 0, c = 0;
                if (m.column_count() == added.column_count()) {
                    r = m.row_count() + added.row_count();
                    c = m.column_count();
                } else if (m.row_count() == 1) {
                    r = 1;
                    c = m.size() + added.size();
                } else {
                    fails = true;
                }
                fails = fails || !shape_ok(r, c);
                if (!fails) {
                    next = Model::array(r, c);
                    std::vector<Model> all = m.items();
                    for (const Model& e : added.items())
                        all.push_back(e);
                    for (std::size_t k = 0; k < all.size(); ++k)
                        next.elements[k] = all[k];
                }
            }
            step(i, fails, true, [&] { value[i].push_back(*x); });
            if (!fails)
                model[i] = next;
            break;
        }
        case 13: { // index by position, in range or not
            const int k = in.ConsumeIntegralInRange(-1, model[i].size());
            const bool fails = k < 0 || k >= model[i].size();
            Model got;
            step(i, fails, true, [&] { got = read(xll::index(value[i], k)); });
            if (!fails && got != model[i].items()[std::size_t(k)])
                fault("index(i) read a wrong element", op);
            break;
        }
        case 14: { // index by row and column
            const int r = in.ConsumeIntegralInRange(-1, model[i].row_count());
            const int c = in.ConsumeIntegralInRange(-1, model[i].column_count());
            const bool fails = r < 0 || r >= model[i].row_count() || c < 0 || c >= model[i].column_count();
            Model got;
            step(i, fails, true, [&] { got = read(xll::index(value[i], r, c)); });
            if (!fails && got != model[i].items()[std::size_t(r * model[i].column_count() + c)])
                fault("index(i, j) read a wrong element", op);
            break;
        }
        case 15: { // an element of i given j, which may be i itself: nesting
            if (model[i].kind != Model::multi || model[i].size() == 0)
                break;
            const int k = in.ConsumeIntegralInRange(0, model[i].size() - 1);
            const Model whole = model[j];
            xll::index(value[i], k) = value[j];
            model[i].elements[std::size_t(k)] = whole;
            break;
        }
        }
        ++op;
        check_all();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    Run run{{}, {}, in};
    while (in.remaining_bytes() > 0 && !run.too_big())
        run.one();
    return 0;
}
