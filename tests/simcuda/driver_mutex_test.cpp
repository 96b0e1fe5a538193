// The driver's reader-writer lock: readers never see a writer's work half
// done, writers are alone, and writers get in while readers keep coming.
// ThreadSanitizer checks the rest. No case depends on time.
#include "simcuda/driver_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace {

TEST(DriverMutex, WritersAreAloneAndNeverStarve)
{
    simcuda::DriverMutex mutex;
    long a = 0, b = 0; // equal whenever no writer holds the lock
    std::atomic<int> readers_inside{0};
    std::atomic<int> writers_left{2};
    std::atomic<long> torn{0}, overlapped{0}, reads{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < 4; ++r)
        threads.emplace_back([&] {
            // Readers keep coming until every writer is done: a writer that
            // starved would hang the case.
            while (writers_left.load() != 0) {
                std::shared_lock lock(mutex);
                ++readers_inside;
                if (a != b) ++torn;
                ++reads;
                --readers_inside;
            }
        });
    for (int w = 0; w < 2; ++w)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                std::lock_guard lock(mutex);
                if (readers_inside.load() != 0) ++overlapped;
                ++a;
                ++b;
            }
            --writers_left;
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(a, 40000);
    EXPECT_EQ(b, 40000);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(overlapped.load(), 0);
    EXPECT_GT(reads.load(), 0);
}

} // namespace
