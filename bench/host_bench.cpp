// How fast xlhost calculates: the host sits under every end-to-end test.
#include "host/callbacks.h"
#include "host/xlhost.h"
#include "platform/xlcall.h"

#include <benchmark/benchmark.h>

#include <climits>
#include <string>
#include <unistd.h>

namespace {

std::string fixture()
{
    char self[PATH_MAX];
    // readlink adds no terminator, so the string is built from the returned length. For
    // /opt/b/host_bench the result is /opt/b/host_fixture.xll. If readlink fails, the string is
    // empty, find_last_of returns npos, npos + 1 wraps to 0, and the bare file name remains.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string s(self, n > 0 ? std::size_t(n) : 0);
    return s.substr(0, s.find_last_of('/') + 1) + "host_fixture.xll";
}

// A chain of cells, each calling the module once: A1 = fx.B(A2)+1, ...
void BM_RecalcChain(benchmark::State& state)
{
    xlhost::Host host;
    if (!host.load(fixture()) || host.auto_open() != 1) {
        state.SkipWithError("fixture not loaded");
        return;
    }
    std::string text;
    const int cells = int(state.range(0));
    // With 3 cells this gives A1 = fx.B(A2)+1, A2 = fx.B(A3)+1 and A3 = 0. The constant ends the
    // chain, so n cells hold n - 1 formulas.
    for (int i = 1; i < cells; ++i)
        text += "A" + std::to_string(i) + ": =fx.B(A" + std::to_string(i + 1) + ")+1\n";
    text += "A" + std::to_string(cells) + ": 0\n";
    host.load_workbook(text);
    for (auto _ : state)
        benchmark::DoNotOptimize(host.recalc(1));
    state.SetItemsProcessed(state.iterations() * cells);
}
BENCHMARK(BM_RecalcChain)->Arg(100)->Arg(10000);

void BM_CallK(benchmark::State& state)
{
    xlhost::Host host;
    if (!host.load(fixture()) || host.auto_open() != 1) {
        state.SkipWithError("fixture not loaded");
        return;
    }
    // fx.Mix sums its K argument: the cost is the host's conversion.
    using xlhost::Value;
    // The arguments are built once, outside the timed loop.
    std::vector<Value> items(std::size_t(state.range(0)), Value::number(1.5));
    std::vector<Value> args = {Value::number(1), Value::number(2), Value::number(3), Value::number(4),
                               Value::array(1, int(items.size()), items), Value::string("s")};
    for (auto _ : state)
        benchmark::DoNotOptimize(host.call("fx.Mix", args));
}
BENCHMARK(BM_CallK)->Arg(4)->Arg(1000);

void BM_ConcatenateAndFree(benchmark::State& state)
{
    xlhost::Host host;
    // The first byte is the length, 5. The hex escape ends at h because that is not a hex digit;
    // text starting with a to f would be absorbed into it.
    char text[] = "\x05hello";
    XLOPER a{};
    a.xltype = xltypeStr;
    a.val.str = text;
    XLOPER* args[] = {&a, &a};
    for (auto _ : state) {
        XLOPER r{};
        MdCallBack(xlfConcatenate, 2, args, &r);
        XLOPER* p = &r;
        // Frees the result each round, so strings do not pile up over the iterations. The callback
        // takes an array of operand pointers, hence the address of p.
        MdCallBack(xlFree, 1, &p, nullptr);
    }
}
BENCHMARK(BM_ConcatenateAndFree);

} // namespace
