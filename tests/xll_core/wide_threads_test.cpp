// Calculation threads call the host at once, before the framework has found
// its wide entry: every call reaches the entry, and ThreadSanitizer (the
// threads label) sees no race in finding it.
#include "xll/traits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace {

std::atomic<int> calls{0};

} // namespace

extern "C" XLL_HOST_EXPORT int XLL_STDCALL MdCallBack12(int xlfn, int, XLOPER12**, XLOPER12* result)
{
    calls.fetch_add(1, std::memory_order_relaxed);
    if (result && xlfn != xlFree) {
        result->xltype = xltypeNum;
        result->val.num = xlfn;
    }
    return xlretSuccess;
}

TEST(WideEntry, FirstCallsFromManyThreadsAtOnce)
{
    constexpr int threads = 8;
    constexpr int each = 50;
    std::latch start(threads);
    std::atomic<int> failed{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < each; ++i) {
                XLOPER12 r{};
                r.xltype = xltypeNil;
                if (xll::traits<XLOPER12>::Excel(xlfCaller, &r, 0) != xlretSuccess || r.xltype != xltypeNum ||
                    r.val.num != static_cast<double>(xlfCaller))
                    ++failed;
            }
        });
    for (std::thread& t : pool)
        t.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(calls, threads * each);
}
