// cuRun's pieces that need no device: the Signature grammar, a kernel's
// parameters from PTX text, arguments read against the Signature, results
// shaped for the cell, and the queue of failure texts.
#include "addin/run/cells.h"
#include "addin/run/failure.h"
#include "addin/run/failures.h"
#include "addin/run/ptx_entry.h"
#include "addin/run/signature.h"
#include "cuda/ptx_text.h"
#include "tests/run/values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using run::direction;
using run::scalar;

std::string refusal(const std::string& signature)
{
    try {
        run::parse_signature(signature);
    }
    catch (const run::failure& f) {
        EXPECT_EQ(f.kind(), run::failure_kind::argument);
        return f.what();
    }
    return "";
}

TEST(Signature, ReadsEachFormOfParameter)
{
    const auto p = run::parse_signature(" i32 n, f32 a,f32[] x , inout f32[] y, out u64[], in i64 k, f64");
    ASSERT_EQ(p.size(), 7u);
    const struct {
        scalar type;
        bool array;
        direction dir;
        const char* name;
    } want[] = {{scalar::i32, false, direction::in, "n"},    {scalar::f32, false, direction::in, "a"},
                {scalar::f32, true, direction::in, "x"},     {scalar::f32, true, direction::inout, "y"},
                {scalar::u64, true, direction::out, ""},     {scalar::i64, false, direction::in, "k"},
                {scalar::f64, false, direction::in, ""}};
    for (std::size_t i = 0; i < p.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(p[i].type, want[i].type);
        EXPECT_EQ(p[i].array, want[i].array);
        EXPECT_EQ(p[i].dir, want[i].dir);
        EXPECT_EQ(p[i].name, want[i].name);
    }
    EXPECT_TRUE(run::parse_signature("  ").empty());
}

TEST(Signature, RefusesWhatIsNotTheGrammar)
{
    const struct {
        const char* signature;
        const char* text;
    } cases[] = {
        {"i32 n,", "Signature parameter 2 is empty."},
        {"f16 x", "Signature parameter 1 (\"f16 x\"): \"f16\" is not one of i32 u32 i64 u64 f32 f64."},
        {"out", "Signature parameter 1 (\"out\") has no type; give one of i32 u32 i64 u64 f32 f64."},
        {"out f32 x", "Signature parameter 1 (\"out f32 x\") is a scalar: only arrays (TYPE[]) can be out or inout."},
        {"f32 [] x", "Signature parameter 1 (\"f32 [] x\"): \"[]\" is not a name."},
        {"f32 x y", "Signature parameter 1 (\"f32 x y\") has more than a direction, a type and a name."},
        {"i32 1n", "Signature parameter 1 (\"i32 1n\"): \"1n\" is not a name."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal(c.signature), c.text) << c.signature;
}

TEST(PtxEntry, ReadsParameterSizesOfTheNamedEntry)
{
    const std::string ptx = R"(.version 7.5
.target sm_75
.address_size 64
// .entry fake(.param .u32 a)
.visible .entry first(.param .u32 a) { ret; }
.visible .entry k(
	.param .u32 k_0, /* .param .u64 no */
	.param .f64 k_1,
	.param .align 8 .b8 k_2[24],
	.param .u64 .ptr .global .align 4 k_3
)
{ ret; }
.entry none { ret; }
.entry empty() { ret; }
)";
    EXPECT_EQ(run::entry_parameters(ptx, "k"), (std::vector<std::size_t>{4, 8, 24, 8}));
    EXPECT_EQ(run::entry_parameters(ptx, "first"), (std::vector<std::size_t>{4}));
    EXPECT_EQ(run::entry_parameters(ptx, "none"), std::vector<std::size_t>{});
    EXPECT_EQ(run::entry_parameters(ptx, "empty"), std::vector<std::size_t>{});
    EXPECT_EQ(run::entry_parameters(ptx, "fake"), std::nullopt);
    EXPECT_EQ(run::entry_parameters(ptx, "fir"), std::nullopt);
    EXPECT_EQ(cu::ptx_entry_names(ptx), (std::vector<std::string>{"first", "k", "none", "empty"}));
}

TEST(PtxEntry, TellsPtxFromCudaC)
{
    const struct {
        const char* source;
        bool ptx;
    } cases[] = {{".version 7.5\n.target sm_75", true},
                 {"\n  // made by hand\n/* a\n   b */ .version 8.0", true},
                 {"extern \"C\" __global__ void k() {}", false},
                 {"// .version 7.5\n__global__ void k() {}", false},
                 {"", false}};
    for (const auto& c : cases)
        EXPECT_EQ(run::is_ptx(c.source), c.ptx) << c.source;
}

// The 22 arguments, Source to Arg16, the rest left out.
struct Call {
    Cells cells;
    std::vector<const XLOPER12*> args = std::vector<const XLOPER12*>(22, nullptr);
    Call(const std::string& signature, std::vector<const XLOPER12*> values, XLOPER12* grid = nullptr,
         XLOPER12* block = nullptr)
    {
        args[0] = cells.text(".version 7.5");
        args[1] = cells.text("k");
        args[3] = cells.text(signature);
        args[4] = grid;
        args[5] = block ? block : cells.num(4);
        for (std::size_t i = 0; i < values.size(); ++i)
            args[6 + i] = values[i];
    }
    run::request read() { return run::read_request(args.data()); }
    std::string refusal()
    {
        try {
            read();
        }
        catch (const run::failure& f) {
            return f.what();
        }
        catch (const run::passed_error& e) {
            return "passed " + std::to_string(e.err);
        }
        return "";
    }
};

TEST(Arguments, ScalarsKeepTheirTypesBitsAtTheEdges)
{
    const struct {
        const char* type;
        double value;
        std::uint64_t bits;
    } cases[] = {
        {"i32", -2147483648.0, 0x80000000u},
        {"i32", 2147483647.0, 0x7FFFFFFFu},
        {"u32", 4294967295.0, 0xFFFFFFFFu},
        {"i64", -9223372036854775808.0, 0x8000000000000000ull},
        {"i64", -1, 0xFFFFFFFFFFFFFFFFull},
        {"u64", 18446744073709549568.0, 0xFFFFFFFFFFFFF800ull},
        {"f32", 3.4028234663852886e38, 0x7F7FFFFFu},
        {"f32", -1.5, 0xBFC00000u},
        {"f64", 2.2250738585072014e-308, 0x0010000000000000ull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.value));
        Call call(std::string(c.type) + " v, out f32[] r", {nullptr, nullptr});
        call.args[6] = call.cells.num(c.value);
        call.args[7] = call.cells.num(1);
        EXPECT_EQ(call.read().args[0].scalar, c.bits);
    }
}

TEST(Arguments, RefusesValuesThatDoNotFitWithTheirPlace)
{
    Cells c;
    const struct {
        const char* signature;
        std::vector<const XLOPER12*> values;
        const char* text;
    } cases[] = {
        {"i32 v, out f32[] r", {c.num(2147483648.0), c.num(1)},
         "Arg1 (parameter 1 (v)), 2147483648, is out of the range of i32."},
        {"u32 v, out f32[] r", {c.num(-1), c.num(1)}, "Arg1 (parameter 1 (v)), -1, is out of the range of u32."},
        {"u64 v, out f32[] r", {c.num(18446744073709551616.0), c.num(1)},
         "Arg1 (parameter 1 (v)), 1.84467440737096e+19, is out of the range of u64."},
        {"i64 v, out f32[] r", {c.num(0.5), c.num(1)},
         "Arg1 (parameter 1 (v)), 0.5, is not a whole number, as i64 needs."},
        {"f32 v, out f32[] r", {c.num(1e39), c.num(1)},
         "Arg1 (parameter 1 (v)), 1e+39, is out of the range of f32."},
        {"f32 v, out f32[] r", {c.text("2"), c.num(1)}, "Arg1 (parameter 1 (v)) is a text, not a number."},
        {"f32 v, out f32[] r", {c.column({1, 2}), c.num(1)},
         "Arg1 (parameter 1 (v)) is a scalar (f32), but 2 values were given."},
        {"i32[] x, out f32[] r", {c.range(1, 2, {1, 0.25}), c.num(1)},
         "Arg1 (parameter 1 (x)) value 2, 0.25, is not a whole number, as i32 needs."},
        {"out f32[] r", {c.num(0)}, "Arg1 (parameter 1 (r)), 0, is no number of elements from 1 to 1048576 (or give "
                                    "a range of the result's shape)."},
        {"out f32[] r", {c.num(1048577)}, "Arg1 (parameter 1 (r)), 1048577, is no number of elements from 1 to "
                                          "1048576 (or give a range of the result's shape)."},
        {"out f32[] r", {}, "Arg1 (parameter 1 (r)) is empty."},
        {"out f32[] r", {c.num(1), c.num(2)}, "Arg2 is given, but Signature has 1 parameters."},
        {"f32 a", {c.num(1)}, "Signature has no out or inout array: the call would have no result."},
        {"out f32[] r", {c.error(xlerrDiv0)}, "passed 7"},
        // Arrays: the first element that does not fit, wherever it lies.
        {"f32[] x, out f32[] r", {c.column({1, 2, 3, 4, 5, -1e39, 7}), c.num(1)},
         "Arg1 (parameter 1 (x)) value 6, -1e+39, is out of the range of f32."},
        {"f32[] x, out f32[] r", {c.column({1, 2, -1e39, 4, 5}), c.num(1)},
         "Arg1 (parameter 1 (x)) value 3, -1e+39, is out of the range of f32."},
        {"f32[] x, out f32[] r", {c.column({1, 2, 3, 4, 5, 6, 7, 8, 1e300}), c.num(1)},
         "Arg1 (parameter 1 (x)) value 9, 1e+300, is out of the range of f32."},
        {"f32[] x, out f32[] r", {c.values(1, 3, {c.num(1), c.text("2"), c.num(3)}), c.num(1)},
         "Arg1 (parameter 1 (x)) value 2 is a text, not a number."},
        {"f32[] x, out f32[] r", {c.values(1, 5, {c.num(1), c.num(2), c.num(3), c.missing(), c.num(5)}), c.num(1)},
         "Arg1 (parameter 1 (x)) value 4 is empty, not a number."},
        {"f64[] x, out f32[] r", {c.values(3, 1, {c.num(1), c.num(2), c.missing()}), c.num(1)},
         "Arg1 (parameter 1 (x)) value 3 is empty, not a number."},
        // An error value anywhere goes before any refusal, the first one first.
        {"f32[] x, out f32[] r", {c.values(1, 2, {c.num(1), c.error(xlerrNA)}), c.num(1)}, "passed 42"},
        {"out f32[] r", {c.values(2, 1, {c.num(0), c.error(xlerrRef)})}, "passed 23"},
        {"f32[] x, out f32[] r", {c.column({1e39}), c.values(1, 2, {c.num(0), c.error(xlerrNull)})}, "passed 0"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.signature);
        Call call(k.signature, k.values);
        EXPECT_EQ(call.refusal(), k.text);
    }
    // An error even among the arguments the Signature does not take.
    Call extra("f32 v, out f32[] r", {c.num(1), c.num(1)});
    extra.args[14] = c.error(xlerrDiv0);
    EXPECT_EQ(extra.refusal(), "passed 7");
    // A text that is not ASCII is read as UTF-8, past its first units too.
    Call named("out f32[] r", {c.num(1)});
    named.args[3] = c.text16(u"out f32[] r\u00e9sultat");
    EXPECT_EQ(named.refusal(), "Signature parameter 1 (\"out f32[] r\u00e9sultat\"): \"r\u00e9sultat\" is not a name.");
}

// Arrays are read several elements at a time: every one, in the steps and
// in what is left after them, converts as one element alone does.
TEST(Arguments, ArrayElementsConvertAsScalarsDo)
{
    Cells c;
    const std::vector<double> values = {3.4028234663852886e38, -3.4028234663852886e38, 1.401298464324817e-45, -0.0,
                                        0.1, 16777217.0, -1.5, 1e-300, 2.5};
    Call call("f32[] x, out f32[] r", {c.column(values), c.num(1)});
    const run::request r = call.read();
    ASSERT_EQ(r.args[0].bytes.size(), values.size() * 4);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const float f = static_cast<float>(values[i]);
        EXPECT_EQ(std::memcmp(r.args[0].bytes.data() + i * 4, &f, 4), 0) << "element " << i;
    }
}

TEST(Arguments, RefusesGridsAndBlocksThatAreNoShape)
{
    Cells c;
    const struct {
        XLOPER12* grid;
        XLOPER12* block;
        const char* text;
    } cases[] = {
        {nullptr, c.missing(), "Block is empty: give the threads per block, 1 to 3 numbers (x, y, z)."},
        {nullptr, c.num(0), "Block, 0, is not a whole number of threads from 1 to 4294967295."},
        {nullptr, c.column({1, 1, 1, 1}), "Block has 4 numbers; give 1 to 3 (x, y, z)."},
        {c.num(-1), nullptr, "Grid, -1, is not a whole number of blocks from 0 to 4294967295."},
        {c.range(1, 2, {0, 2}), nullptr, "Grid x is 0 (enough blocks) but Grid also gives y or z."},
        {c.range(1, 2, {2, 0}), nullptr, "Grid value 2, 0, is not a whole number of blocks from 1 to 4294967295."},
    };
    for (const auto& k : cases) {
        Call call("out f32[] r", {c.num(1)}, k.grid, k.block);
        EXPECT_EQ(call.refusal(), k.text);
    }
}

TEST(Arguments, GridLeftOutCoversTheFirstArray)
{
    Cells c;
    Call call("i32 n, f32[] x, out f32[] y", {c.num(10), c.range(2, 5, std::vector<double>(10, 1)), c.num(3)}, nullptr,
              c.num(4));
    run::request r = call.read();
    run::resolve_grid(r);
    EXPECT_EQ(r.grid[0], 3u); // 10 elements in blocks of 4
    EXPECT_EQ(r.grid[1], 1u);

    Call given("out f32[] y", {c.num(3)}, c.range(1, 2, {5, 6}));
    run::request g = given.read();
    run::resolve_grid(g);
    EXPECT_EQ(g.grid[0], 5u);
    EXPECT_EQ(g.grid[1], 6u);
}

TEST(Results, OutputsSideBySideInTheirShapesPaddedWithNA)
{
    Cells c;
    Call call("out f32[] a, f64[] skip, inout i32[] b, out u32[] d",
              {c.range(2, 2, {0, 0, 0, 0}), c.column({9}), c.range(3, 1, {-1, -2, -3}), c.num(1)});
    run::request r = call.read();
    // What a kernel would have written.
    const float a[] = {1.5f, 2.5f, 3.5f, 4.5f};
    std::memcpy(r.args[0].bytes.data(), a, sizeof a);
    const std::uint32_t d = 4000000000u;
    std::memcpy(r.args[3].bytes.data(), &d, 4);
    run::value v = run::value::outputs(r);
    ASSERT_EQ((*v).xltype, xltypeMulti);
    EXPECT_EQ((*v).val.array.rows, 3);
    EXPECT_EQ((*v).val.array.columns, 4);
    const double na = err(xlerrNA);
    EXPECT_EQ(elements(*v), (std::vector<double>{1.5, 2.5, -1, 4e9, 3.5, 4.5, -2, na, na, na, -3, na}));
    run::value moved = std::move(v);
    EXPECT_EQ((*moved).val.array.lparray[0].val.num, 1.5);
}

TEST(FailureQueue, OneTextPerDistinctFailureNamingItsCells)
{
    run::failure_queue q;
    q.add("cuRun: b", "A1");
    q.add("cuRun: a", "B1");
    q.add("cuRun: b", "A2");
    q.add("cuRun: b", "A1");
    q.add("cuRun: c", "");
    for (int i = 0; i < 10; ++i)
        q.add("cuRun: a", "C" + std::to_string(i + 1));
    const std::vector<std::string> texts = q.take();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], "cuRun: b\nCells: A1, A2.");
    EXPECT_EQ(texts[1], "cuRun: a\nCells: B1, C1, C2, C3, C4, C5, C6, C7 and 3 more.");
    EXPECT_EQ(texts[2], "cuRun: c");
    EXPECT_TRUE(q.take().empty());

    for (std::size_t i = 0; i < run::failure_queue::max_failures + 2; ++i)
        q.add("cuRun: " + std::to_string(i), "A1");
    const std::vector<std::string> many = q.take();
    ASSERT_EQ(many.size(), run::failure_queue::max_failures + 1);
    EXPECT_EQ(many.back(), "cuRun: 2 further failures of this calculation are not shown.");
    EXPECT_EQ(many[0], "cuRun: 0\nCell: A1.");
}

TEST(FailureQueue, NamesCellsAndRangesInA1)
{
    EXPECT_EQ(run::a1(0, 0, 0, 0), "A1");
    EXPECT_EQ(run::a1(9, 9, 25, 25), "Z10");
    EXPECT_EQ(run::a1(0, 2, 26, 27), "AA1:AB3");
    EXPECT_EQ(run::a1(1048575, 1048575, 16383, 16383), "XFD1048576");
}

} // namespace
