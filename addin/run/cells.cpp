#include "addin/run/cells.h"

#include "addin/run/failure.h"
#include "addin/value_text.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace run {
namespace {

constexpr unsigned type_bits = 0x0FFF; // without the memory ownership bits

unsigned type_of(const XLOPER12* x) noexcept { return x ? x->xltype & type_bits : xltypeMissing; }

bool absent(const XLOPER12* x) noexcept
{
    const unsigned t = type_of(x);
    return t == xltypeMissing || t == xltypeNil;
}

std::string kind_text(const XLOPER12& x)
{
    return addin::kind_text(x.xltype & type_bits);
}

// The value itself, or an array's elements in row order.
struct cells {
    const XLOPER12* first;
    std::int64_t rows, columns;
    std::int64_t count() const { return rows * columns; }
};

cells cells_of(const XLOPER12* x)
{
    if (type_of(x) == xltypeMulti) {
        const auto r = x->val.array.rows, c = x->val.array.columns;
        if (r < 1 || c < 1 || !x->val.array.lparray)
            return {x, 0, 0};
        return {x->val.array.lparray, r, c};
    }
    return {x, 1, 1};
}

// An error value anywhere in an argument goes to the cell as it came.
void pass_errors(const XLOPER12* x)
{
    if (!x)
        return;
    const cells c = cells_of(x);
    for (std::int64_t i = 0; i < c.count(); ++i)
        if ((c.first[i].xltype & type_bits) == xltypeErr)
            throw passed_error{c.first[i].val.err};
}

void utf8(std::string& out, const xl_xchar* s, std::size_t n)
{
    // ASCII, the usual source text, is copied four units at a time; a text
    // with any other unit is encoded again from its start.
    static_assert(sizeof(xl_xchar) == 2);
    const std::size_t at = out.size();
    out.resize(at + n);
    char* to = out.data() + at;
    std::uint64_t seen = 0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        std::uint64_t w;
        std::memcpy(&w, s + i, 8);
        seen |= w;
        const auto four = static_cast<std::uint32_t>((w & 0xFF) | (w >> 8 & 0xFF00) | (w >> 16 & 0xFF0000) |
                                                     (w >> 24 & 0xFF000000));
        std::memcpy(to + i, &four, 4);
    }
    for (; i < n; ++i) {
        seen |= s[i];
        to[i] = static_cast<char>(s[i]);
    }
    if ((seen & 0xFF80FF80FF80FF80) == 0)
        return;
    out.resize(at);
    addin::append_utf8(out, s, n);
}

// A text, or a range of texts joined by newlines (an empty cell is an empty
// line); left out, the empty text. `append` adds one cell's units.
template <class Text, class Append> Text joined(const XLOPER12* x, const char* argument, Append append)
{
    Text out;
    if (absent(x))
        return out;
    const cells c = cells_of(x);
    if (c.count() > 1) {
        std::size_t units = static_cast<std::size_t>(c.count());
        for (std::int64_t i = 0; i < c.count(); ++i)
            if ((c.first[i].xltype & type_bits) == xltypeStr && c.first[i].val.str)
                units += static_cast<std::uint16_t>(c.first[i].val.str[0]);
        out.reserve(units);
    }
    for (std::int64_t i = 0; i < c.count(); ++i) {
        const XLOPER12& e = c.first[i];
        if (i > 0)
            out += '\n';
        const unsigned t = e.xltype & type_bits;
        if (t == xltypeStr && e.val.str)
            append(out, e.val.str + 1, static_cast<std::uint16_t>(e.val.str[0]));
        else if (t != xltypeNil && t != xltypeMissing)
            refuse(std::string(argument) + (c.count() > 1 ? " value " + std::to_string(i + 1) : std::string()) + " is " +
                   kind_text(e) + ", not a text.");
    }
    return out;
}

std::string text(const XLOPER12* x, const char* argument)
{
    return joined<std::string>(x, argument, utf8);
}

// As `text`, but the units as they came.
std::u16string units(const XLOPER12* x, const char* argument)
{
    return joined<std::u16string>(x, argument,
                                  [](std::u16string& out, const xl_xchar* s, std::size_t n) { out.append(s, n); });
}

// As the cell shows it: 15 significant digits.
std::string shown(double d)
{
    char s[32];
    std::snprintf(s, sizeof s, "%.15g", d);
    return s;
}

// `where` names the value in a refusal; it is only called to refuse, so
// that an array's elements cost no text each.
template <class Where> double number(const XLOPER12& e, const Where& where)
{
    switch (e.xltype & type_bits) {
    case xltypeNum:
        return e.val.num;
    case xltypeInt:
        return e.val.w;
    default:
        refuse(where() + " is " + kind_text(e) + ", not a number.");
    }
}

// A number's bits in the parameter's type; refused when it does not fit
// (integers: whole and in range; f32: within its finite range).
template <class Where> [[gnu::always_inline]] inline std::uint64_t bits(scalar t, double d, const Where& where)
{
    const auto whole = [&](double lo, double hi) {
        if (d != std::trunc(d))
            refuse(where() + ", " + shown(d) + ", is not a whole number, as " + name_of(t) + " needs.");
        if (d < lo || d >= hi)
            refuse(where() + ", " + shown(d) + ", is out of the range of " + name_of(t) + ".");
    };
    switch (t) {
    case scalar::i32:
        whole(-2147483648.0, 2147483648.0);
        return static_cast<std::uint32_t>(static_cast<std::int32_t>(d));
    case scalar::u32:
        whole(0, 4294967296.0);
        return static_cast<std::uint32_t>(d);
    case scalar::i64:
        whole(-9223372036854775808.0, 9223372036854775808.0);
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(d));
    case scalar::u64:
        whole(0, 18446744073709551616.0);
        return static_cast<std::uint64_t>(d);
    case scalar::f32: {
        if (std::fabs(d) > std::numeric_limits<float>::max())
            refuse(where() + ", " + shown(d) + ", is out of the range of f32.");
        const float f = static_cast<float>(d);
        std::uint32_t b;
        std::memcpy(&b, &f, 4);
        return b;
    }
    case scalar::f64: {
        std::uint64_t b;
        std::memcpy(&b, &d, 8);
        return b;
    }
    }
    return 0;
}

static_assert(std::endian::native == std::endian::little); // the device reads bits as they lie

// The usual array of floating-point numbers that fit, converted with no
// check that could refuse on the way; false when some element is not such a
// number (the checked loop then reads the array and refuses the first one
// that does not fit, or takes it as it is). The checks only gather bits, so
// that the loop has no branch and no chain longer than an or. Apart and
// aligned, so that where the loop lies does not change with other code.
template <class T>
[[gnu::noinline, gnu::aligned(64)]] bool floats(const XLOPER12* from, std::int64_t n, unsigned char* to) noexcept
{
    std::uint32_t kinds = 0; // nonzero: some element is no plain number
    std::uint64_t range = 0; // top bit set: some magnitude is past f32's (or NaN)
    std::int64_t i = 0;
#if defined(__SSE2__)
    if constexpr (std::is_same_v<T, float>) {
        // NaN and magnitudes past f32's compare not-below-or-equal.
        const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFF));
        const __m128d largest = _mm_set1_pd(std::numeric_limits<float>::max());
        __m128d past = _mm_setzero_pd();
        // Four a step: one 16-byte store, half the loop's own work.
        for (; i + 4 <= n; i += 4) {
            const XLOPER12* e = from + i;
            kinds |= (e[0].xltype ^ xltypeNum) | (e[1].xltype ^ xltypeNum) | (e[2].xltype ^ xltypeNum) |
                     (e[3].xltype ^ xltypeNum);
            const __m128d d = _mm_loadh_pd(_mm_load_sd(&e[0].val.num), &e[1].val.num);
            const __m128d h = _mm_loadh_pd(_mm_load_sd(&e[2].val.num), &e[3].val.num);
            past = _mm_or_pd(past, _mm_or_pd(_mm_cmpnle_pd(_mm_and_pd(d, magnitude), largest),
                                             _mm_cmpnle_pd(_mm_and_pd(h, magnitude), largest)));
            _mm_storeu_ps(reinterpret_cast<float*>(to + static_cast<std::size_t>(i) * 4),
                          _mm_movelh_ps(_mm_cvtpd_ps(d), _mm_cvtpd_ps(h)));
        }
        if (_mm_movemask_pd(past) != 0)
            range = std::uint64_t{1} << 63;
    }
#endif
    for (; i < n; ++i) {
        const XLOPER12& e = from[i];
        std::uint64_t b;
        std::memcpy(&b, &e.val, sizeof b);
        kinds |= e.xltype ^ xltypeNum;
        if constexpr (std::is_same_v<T, float>) {
            // Both below 2^63: the difference is negative exactly when the
            // magnitude is the larger.
            constexpr std::uint64_t largest = 0x47EFFFFFE0000000; // FLT_MAX as a double
            static_assert(std::bit_cast<std::uint64_t>(double{std::numeric_limits<float>::max()}) == largest);
            range |= largest - (b & 0x7FFFFFFFFFFFFFFF);
            // Out of range or not a number, the element is read again by
            // the checked loop: what this writes then does not count.
            const float f = static_cast<float>(std::bit_cast<double>(b));
            std::memcpy(to + static_cast<std::size_t>(i) * 4, &f, 4);
        } else {
            std::memcpy(to + static_cast<std::size_t>(i) * 8, &b, 8);
        }
    }
    return kinds == 0 && (range >> 63) == 0;
}

// rows x columns elements of type T as numbers, row order, into rows
// `stride` cells apart.
template <class T>
void fill(const unsigned char* from, XLOPER12* to, std::size_t rows, std::size_t columns, std::size_t stride) noexcept
{
    for (std::size_t y = 0; y < rows; ++y, to += stride, from += columns * sizeof(T))
        for (std::size_t i = 0; i < columns; ++i) {
            T v;
            std::memcpy(&v, from + i * sizeof(T), sizeof(T));
            to[i].xltype = xltypeNum;
            to[i].val.num = static_cast<double>(v);
        }
}

#if defined(__SSE2__)
// The usual result, floats: two at a time.
template <>
void fill<float>(const unsigned char* from, XLOPER12* to, std::size_t rows, std::size_t columns,
                 std::size_t stride) noexcept
{
    for (std::size_t y = 0; y < rows; ++y, to += stride, from += columns * sizeof(float)) {
        std::size_t i = 0;
        for (; i + 2 <= columns; i += 2) {
            const __m128d d = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(from + i * 4))));
            to[i].xltype = xltypeNum;
            to[i + 1].xltype = xltypeNum;
            _mm_storel_pd(&to[i].val.num, d);
            _mm_storeh_pd(&to[i + 1].val.num, d);
        }
        for (; i < columns; ++i) {
            float v;
            std::memcpy(&v, from + i * sizeof(float), sizeof v);
            to[i].xltype = xltypeNum;
            to[i].val.num = static_cast<double>(v);
        }
    }
}
#endif

void fill(scalar t, const unsigned char* from, XLOPER12* to, std::size_t rows, std::size_t columns,
          std::size_t stride) noexcept
{
    if (columns == stride) {
        // Rows that follow each other: one run (a column's rows are one
        // element each).
        columns *= rows;
        rows = 1;
    }
    switch (t) {
    case scalar::i32:
        return fill<std::int32_t>(from, to, rows, columns, stride);
    case scalar::u32:
        return fill<std::uint32_t>(from, to, rows, columns, stride);
    case scalar::i64:
        return fill<std::int64_t>(from, to, rows, columns, stride);
    case scalar::u64:
        return fill<std::uint64_t>(from, to, rows, columns, stride);
    case scalar::f32:
        return fill<float>(from, to, rows, columns, stride);
    case scalar::f64:
        return fill<double>(from, to, rows, columns, stride);
    }
}

// Grid or Block: 1 to 3 whole numbers, each at least `low`.
void dims(const XLOPER12* x, const char* argument, unsigned (&out)[3], unsigned low)
{
    const cells c = cells_of(x);
    if (c.count() > 3)
        refuse(std::string(argument) + " has " + std::to_string(c.count()) + " numbers; give 1 to 3 (x, y, z).");
    for (std::int64_t i = 0; i < c.count(); ++i) {
        const std::string where = std::string(argument) + (c.count() > 1 ? " value " + std::to_string(i + 1) : "");
        const double d = number(c.first[i], [&] { return where; });
        if (d != std::trunc(d) || d < (i == 0 ? low : 1) || d >= 4294967296.0)
            refuse(where + ", " + shown(d) + ", is not a whole number of " +
                   (argument[0] == 'G' ? "blocks" : "threads") + " from " + std::to_string(i == 0 ? low : 1) +
                   " to 4294967295.");
        out[i] = static_cast<unsigned>(d);
    }
}

template <class Where> argument array(const parameter& p, const XLOPER12* x, const Where& where)
{
    argument a;
    const std::size_t size = size_of(p.type);
    if (p.dir == direction::out && type_of(x) != xltypeMulti) {
        // A number of elements: the result is a column.
        const double d = number(*x, where);
        if (d != std::trunc(d) || d < 1 || d > static_cast<double>(max_rows))
            refuse(where() + ", " + shown(d) + ", is no number of elements from 1 to " + std::to_string(max_rows) +
                   " (or give a range of the result's shape).");
        a.rows = static_cast<std::int64_t>(d);
        a.columns = 1;
    } else {
        const cells c = cells_of(x);
        if (c.count() == 0)
            refuse(where() + " is an empty array.");
        a.rows = c.rows;
        a.columns = c.columns;
    }
    if (static_cast<std::uint64_t>(a.count()) > max_call_bytes / size)
        refuse(where() + " has " + std::to_string(a.count()) + " elements, more than one call may copy.");
    if (p.dir == direction::out) {
        if (type_of(x) == xltypeMulti)
            pass_errors(x); // its values are not read, but an error among them is the cell's
        a.bytes.assign(static_cast<std::size_t>(a.count()) * size, 0);
        return a;
    }
    a.bytes.resize(static_cast<std::size_t>(a.count()) * size); // every byte written below
    const cells c = cells_of(x);
    if ((p.type == scalar::f32 && floats<float>(c.first, c.count(), a.bytes.data())) ||
        (p.type == scalar::f64 && floats<double>(c.first, c.count(), a.bytes.data())))
        return a;
    // One loop per type and element size, so that neither is chosen per
    // element.
    const auto each = [&](auto type, auto bytes) {
        unsigned char* to = a.bytes.data();
        const std::int64_t n = c.count();
        for (std::int64_t i = 0; i < n; ++i) {
            const auto element = [&] { return n > 1 ? where() + " value " + std::to_string(i + 1) : where(); };
            const XLOPER12& e = c.first[i];
            const double d = e.xltype == xltypeNum ? e.val.num : number(e, element);
            const std::uint64_t b = bits(type(), d, element);
            std::memcpy(to + static_cast<std::size_t>(i) * bytes(), &b, bytes());
        }
    };
    using four = std::integral_constant<std::size_t, 4>;
    using eight = std::integral_constant<std::size_t, 8>;
    switch (p.type) {
    case scalar::i32:
        each([] { return scalar::i32; }, four{});
        break;
    case scalar::u32:
        each([] { return scalar::u32; }, four{});
        break;
    case scalar::i64:
        each([] { return scalar::i64; }, eight{});
        break;
    case scalar::u64:
        each([] { return scalar::u64; }, eight{});
        break;
    case scalar::f32:
        each([] { return scalar::f32; }, four{});
        break;
    case scalar::f64:
        each([] { return scalar::f64; }, eight{});
        break;
    }
    return a;
}

} // namespace

namespace {

// Every value read refuses an error among it, apart from an out array's
// range (its values are not read), which is looked through for one.
request read(const XLOPER12* const* args, bool in_call)
{
    request r;
    if (in_call && type_of(args[0]) == xltypeStr && args[0]->val.str)
        r.borrowed_source = std::u16string_view(args[0]->val.str + 1, static_cast<std::uint16_t>(args[0]->val.str[0]));
    else
        r.owned_source = units(args[0], "Source");
    if (r.source().find_first_not_of(u" \t\r\n") == std::u16string_view::npos)
        refuse("Source is empty.");
    r.kernel = text(args[1], "Kernel");
    if (r.kernel.empty() || r.kernel.find_first_of(" \t\r\n") != std::string::npos)
        refuse("Kernel \"" + r.kernel + "\" is no kernel name.");
    r.options = text(args[2], "Options");
    r.signature = parsed_signature(text(args[3], "Signature"));
    const std::vector<parameter>& params = r.params();
    bool result = false;
    for (const parameter& p : params)
        result = result || (p.array && p.dir != direction::in);
    if (!result)
        refuse("Signature has no out or inout array: the call would have no result.");
    if (!absent(args[4]))
        dims(args[4], "Grid", r.grid, 0);
    if (absent(args[5]))
        refuse("Block is empty: give the threads per block, 1 to 3 numbers (x, y, z).");
    dims(args[5], "Block", r.block, 1);
    if (r.grid[0] == 0 && (r.grid[1] != 1 || r.grid[2] != 1))
        refuse("Grid x is 0 (enough blocks) but Grid also gives y or z.");

    const std::size_t n = params.size();
    if (n > static_cast<std::size_t>(max_arguments))
        refuse("Signature has " + std::to_string(n) + " parameters; cuRun takes at most " +
               std::to_string(max_arguments) + ".");
    for (std::size_t i = n; i < static_cast<std::size_t>(max_arguments); ++i)
        if (!absent(args[6 + i]))
            refuse("Arg" + std::to_string(i + 1) + " is given, but Signature has " + std::to_string(n) +
                   " parameters.");
    r.args.reserve(n);
    std::size_t total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const parameter& p = params[i];
        const XLOPER12* x = args[6 + i];
        // Made only to refuse.
        const auto where = [&] { return "Arg" + std::to_string(i + 1) + " (" + label(p, i) + ")"; };
        if (absent(x))
            refuse(where() + " is empty.");
        if (p.array) {
            r.args.push_back(array(p, x, where));
            total += r.args.back().bytes.size();
            if (total > max_call_bytes)
                refuse("the arrays of this call have more than " + std::to_string(max_call_bytes) + " bytes.");
        } else {
            const cells c = cells_of(x);
            if (c.count() != 1)
                refuse(where() + " is a scalar (" + name_of(p.type) + "), but " + std::to_string(c.count()) +
                       " values were given.");
            argument a;
            a.scalar = bits(p.type, number(*c.first, where), where);
            r.args.push_back(std::move(a));
        }
    }
    std::int64_t columns = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (params[i].array && params[i].dir != direction::in)
            columns += r.args[i].columns;
    if (columns > max_columns)
        refuse("the results have " + std::to_string(columns) + " columns side by side, more than a sheet's " +
               std::to_string(max_columns) + ".");
    return r;
}

request checked(const XLOPER12* const* args, bool in_call)
{
    try {
        return read(args, in_call);
    }
    catch (...) {
        // An error value anywhere among the arguments goes before any
        // refusal: the first one, in argument order, is the cell's.
        for (int i = 0; i < 6 + max_arguments; ++i)
            pass_errors(args[i]);
        throw;
    }
}

} // namespace

request read_request(const XLOPER12* const* args)
{
    return checked(args, false);
}

request read_request_in_call(const XLOPER12* const* args)
{
    return checked(args, true);
}

std::string request::source_text() const
{
    const std::u16string_view s = source();
    std::string out;
    utf8(out, s.data(), s.size());
    return out;
}

void resolve_grid(request& r)
{
    if (r.grid[0] != 0)
        return;
    for (const argument& a : r.args) {
        if (!a.bytes.empty()) {
            const std::uint64_t blocks = (static_cast<std::uint64_t>(a.count()) + r.block[0] - 1) / r.block[0];
            r.grid[0] = static_cast<unsigned>(blocks);
            return;
        }
    }
    refuse("Grid is left out, but no array argument tells how many threads to run; give Grid.");
}

double element(const parameter& p, const unsigned char* at) noexcept
{
    XLOPER12 x{};
    fill(p.type, at, &x, 1, 1, 1);
    return x.val.num;
}

value value::error(int err)
{
    value v;
    v.head_.xltype = xltypeErr;
    v.head_.val.err = err;
    return v;
}

value value::outputs(const request& r)
{
    const std::vector<parameter>& params = r.params();
    std::int64_t rows = 0, columns = 0;
    for (std::size_t i = 0; i < params.size(); ++i)
        if (params[i].array && params[i].dir != direction::in) {
            rows = std::max(rows, r.args[i].rows);
            columns += r.args[i].columns;
        }
    if (columns > max_columns)
        refuse("the results have " + std::to_string(columns) + " columns side by side, more than a sheet's " +
               std::to_string(max_columns) + ".");
    value v;
    v.cells_.reset(new XLOPER12[static_cast<std::size_t>(rows * columns)]);
    XLOPER12* cells = v.cells_.get();
    std::int64_t left = 0;
    for (std::size_t i = 0; i < params.size(); ++i) {
        const parameter& p = params[i];
        if (!p.array || p.dir == direction::in)
            continue;
        const argument& a = r.args[i];
        const auto stride = static_cast<std::size_t>(columns);
        fill(p.type, a.bytes.data(), cells + left, static_cast<std::size_t>(a.rows),
             static_cast<std::size_t>(a.columns), stride);
        for (std::int64_t y = a.rows; y < rows; ++y) {
            XLOPER12* row = cells + y * columns + left;
            for (std::int64_t x = 0; x < a.columns; ++x) {
                row[x].xltype = xltypeErr;
                row[x].val.err = xlerrNA;
            }
        }
        left += a.columns;
    }
    v.head_.xltype = xltypeMulti;
    v.head_.val.array.rows = static_cast<xl_rw>(rows);
    v.head_.val.array.columns = static_cast<xl_col>(columns);
    v.point();
    return v;
}

void value::point() noexcept
{
    if ((head_.xltype & type_bits) == xltypeMulti)
        head_.val.array.lparray = cells_.get();
}

value::value(value&& other) noexcept : head_(other.head_), cells_(std::move(other.cells_))
{
    point();
    other.head_.xltype = xltypeNil;
}

value& value::operator=(value&& other) noexcept
{
    head_ = other.head_;
    cells_ = std::move(other.cells_);
    point();
    other.head_.xltype = xltypeNil;
    return *this;
}

} // namespace run
