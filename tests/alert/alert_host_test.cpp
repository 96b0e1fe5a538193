// The alert and ALERT.FILTER end to end: xlhost loads the test add-in, plays
// the user from its options, and the registry is read back afterwards (on
// Windows the real one, under Wine the prefix's).
#include "tests/alert/registry_key.h"
#include "tests/alert/run_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#endif

namespace {

using xll_test::host_run;
using xll_test::run_host;

// Name of the registry value that holds the alert mask. On Linux it is also the stem of the
// value's file name, which run() and the tests below build by adding ".REG_DWORD".
const char* const level = "xll_alert_level";
// The second argument of ALERT.TEST is force. With FALSE the box depends on the Error flag, bit 0
// of the mask; with TRUE it appears even when that flag is clear.
const char* const boom = "A1: =ALERT.TEST(\"boom\", FALSE)\n";
const char* const forced = "A1: =ALERT.TEST(\"boom\", TRUE)\n";
// Matched as a piece of the printed alert, so it has to agree character for character with the
// condition as the add-in words it.
const char* const store_failed = "ensure: \"ERROR_SUCCESS == xll::alert_level.status()\" failed";

#if !defined(_WIN32)
// Counts the writes of one value: each write renames a new file into place.
// Watching the moves out too keeps the kernel from merging the moves in,
// which would otherwise be identical events.
class write_counter {
public:
    // The directory must exist by now, or the watch cannot be placed and the test is marked as
    // failed. Events queue in the kernel from here on, so the counter has to be made before the
    // writes it should see.
    write_counter(const std::string& dir, const std::string& file) : file_(file)
    {
        // Non-blocking, so that the read loop in count() ends once the queue is empty instead of
        // waiting for another event.
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0 && ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_MOVED_FROM) < 0)
            ADD_FAILURE() << "cannot watch " << dir;
    }
    ~write_counter()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // Drains whatever is queued and adds it to a running total, so a second call would return the
    // earlier writes as well. Call it after the host has finished, or later writes are missed.
    int count()
    {
        // The buffer is read through inotify_event pointers, so it needs that type's alignment,
        // which a plain char array does not promise.
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (char* p = buffer; p < buffer + n;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                // Moves out are watched too but not counted. The name check skips other files in
                // the directory, including a temporary name that is renamed away.
                if ((e->mask & IN_MOVED_TO) && e->len && file_ == e->name)
                    ++count_;
                // Records vary in length: the name follows the fixed header, and len includes its
                // padding, so this lands exactly on the next record.
                p += sizeof(inotify_event) + e->len;
            }
        }
        return count_;
    }

private:
    int fd_ = -1;
    int count_ = 0;
    std::string file_;
};
#endif

class AlertHost : public xll_test::registry_key {
protected:
    AlertHost() : registry_key("Software\\Orvane\\xll", "Software\\Orvane") {}

    // Runs the host; on Linux also counts the writes of the mask (the key
    // must exist, and be volatile, before the run).
    host_run run(const std::vector<std::string>& options, const std::string& workbook, int* writes)
    {
#if defined(_WIN32)
        *writes = -1;
        // Nothing is counted on Windows. The -1 is never compared, because the checks on writes
        // are compiled for the other platforms alone.
        return run_host(options, workbook);
#else
        // Must be constructed before the host starts. Otherwise the write made while the add-in
        // loads, such as storing the default mask, would be lost from the count.
        write_counter counter(volatile_root() + "/Software/Orvane/xll", std::string(level) + ".REG_DWORD");
        auto r = run_host(options, workbook);
        *writes = counter.count();
        return r;
#endif
    }
};

TEST_F(AlertHost, MaskAtLoadAndTheErrorAlert)
{
    // One run of the host: what the registry holds beforehand, the answer given to a box, and what
    // the cell, the stored mask and the write count must be afterwards.
    struct row {
        const char* what;
        DWORD type; // REG_NONE: nothing stored
        std::vector<BYTE> bytes;
        const char* workbook;
        const char* answer;
        bool shown;
        const char* result; // the cell: what alert_error returned
        DWORD after;
        int writes;
    };
    // Writes come from two places: loading stores the default 3 when no proper DWORD is found, and
    // Cancel stores the mask with bit 0 cleared. "Binary is replaced" has both, 3 and then 3 & ~1
    // = 2, hence two writes. A forced box that is cancelled on mask 0 still writes once, though
    // the value stays 0. OK writes nothing.
    const row rows[] = {
        {"no value stored", REG_NONE, {}, boom, "ok", true, "1", 3, 1},
        {"stored 0", REG_DWORD, {0, 0, 0, 0}, boom, "cancel", false, "0", 0, 0},
        {"every bit, then Cancel", REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}, boom, "cancel", true, "2", 0xFFFFFFFE, 1},
        {"a string is replaced", REG_SZ, {'7', 0}, boom, "ok", true, "1", 3, 1},
        {"binary is replaced", REG_BINARY, {0, 0, 0, 0}, boom, "cancel", true, "2", 2, 2},
        {"force with the flag clear", REG_DWORD, {0, 0, 0, 0}, forced, "cancel", true, "2", 0, 1},
        {"force, then OK", REG_DWORD, {2, 0, 0, 0}, forced, "ok", true, "1", 2, 0},
        // No DWORD either: the default, written back.
        {"empty DWORD", REG_DWORD, {}, boom, "ok", true, "1", 3, 1},
        {"2-byte DWORD", REG_DWORD, {0, 0}, boom, "ok", true, "1", 3, 1},
        {"8-byte DWORD", REG_DWORD, {0, 0, 0, 0, 0, 0, 0, 0}, boom, "ok", true, "1", 3, 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // The rows share one test, so the fixture is cycled by hand for each. Tearing down first
        // keeps the calls paired with the SetUp and TearDown that the framework makes around the
        // whole test.
        TearDown();
        SetUp();
        // Needed even when the row stores nothing, since the write counter can watch only a
        // directory that exists.
        create(true);
        if (r.type != REG_NONE)
            store(level, r.type, r.bytes.data(), static_cast<DWORD>(r.bytes.size()));

        int writes = 0;
        auto out = run({"--box", r.answer}, r.workbook, &writes);
        ASSERT_EQ(out.status, 0) << out.output;
        // Compares with the expected flag rather than requiring the box, so the row with mask 0
        // also proves that the alert stayed silent.
        EXPECT_EQ(out.shows("box: [Error] boom"), r.shown) << out.output;
        EXPECT_EQ(out.cell("A1"), r.result) << out.output;
        EXPECT_EQ(read_dword(level), r.after);
#if !defined(_WIN32)
        EXPECT_EQ(writes, r.writes);
#endif
    }
}

TEST_F(AlertHost, KeyTheAddInCreatesIsVolatile)
{
    auto out = run_host({"--box", "cancel"}, boom);
    ASSERT_EQ(out.status, 0) << out.output;
    // Nothing was stored, so the mask began at the default 3, and Cancel cleared bit 0: 3 & ~1 =
    // 2.
    EXPECT_EQ(read_dword(level), 2u);
    EXPECT_TRUE(is_volatile());

#if !defined(_WIN32)
    namespace fs = std::filesystem;
    EXPECT_FALSE(fs::exists(persistent_root() + "/Software"));
    // A new log-on: the volatile root is empty, the Error flag back on.
    fs::remove_all(volatile_root());
    // Showing the box proves the mask came from the default again: had the 2 from the first run
    // survived, the alert would have been silent. OK then leaves the default 3 in place.
    out = run_host({"--box", "ok"}, boom);
    EXPECT_TRUE(out.shows("box: [Error] boom")) << out.output;
    EXPECT_EQ(read_dword(level), 3u);
#endif
}

TEST_F(AlertHost, ExistingNonVolatileKeyStaysSo)
{
    // The key exists before the add-in loads. Asking for a volatile key does not convert one that
    // is already there, so the mask must land in the persistent store.
    create(false);
    auto out = run_host({"--box", "cancel"}, boom);
    ASSERT_EQ(out.status, 0) << out.output;
    EXPECT_EQ(read_dword(level), 2u);
    EXPECT_FALSE(is_volatile());
#if !defined(_WIN32)
    EXPECT_TRUE(std::filesystem::exists(persistent_root() + "/Software/Orvane/xll/xll_alert_level.REG_DWORD"));
#endif
}

#if !defined(_WIN32)
TEST_F(AlertHost, UnusableRegistryLeavesTheMaskInMemory)
{
    ::setenv("XLL_REGISTRY_DIR", "/dev/null/persistent", 1);
    ::setenv("XLL_REGISTRY_VOLATILE_DIR", "/dev/null/volatile", 1);
    // /dev/null is not a directory, so no path below it can be created. The Cancel given to A1
    // must therefore take effect through the mask in memory alone.
    auto out = run_host({"--box", "cancel", "--dialog", "ok:1", "--run", "ALERT.FILTER"},
                        "A1: =ALERT.TEST(\"boom\", FALSE)\n"
                        "A2: =A1 + ALERT.TEST(\"again\", FALSE)\n");
    ASSERT_EQ(out.status, 0) << out.output;
    EXPECT_TRUE(out.shows("box: [Error] boom")) << out.output;
    EXPECT_FALSE(out.shows("box: [Error] again")) << out.output;
    // A1 holds 2, the Cancel answer, and the silent second alert returns 0, so the sum is 2 + 0.
    EXPECT_EQ(out.cell("A2"), "2"); // Cancel, then silence
    // The filter's choice cannot be stored: said, though Error alerts are off.
    EXPECT_TRUE(out.shows("box: [Error] file: xll/utility/alert_filter.cpp")) << out.output;
    EXPECT_TRUE(out.shows(store_failed)) << out.output;
    EXPECT_TRUE(out.shows("ALERT.FILTER returned 1")) << out.output;
}

TEST_F(AlertHost, FilterThatCannotStoreTheMaskSaysSo)
{
    // A folder where the value's file would go: the value reads as missing
    // and every write fails, whoever runs the test.
    create(true);
    std::filesystem::create_directories(volatile_root() + "/Software/Orvane/xll/" + level + ".REG_DWORD");
    // With no readable value the mask starts at the default 3. The dialog then unchecks all three
    // boxes, and the failed store has to raise an alert although Error was just switched off.
    auto out = run_host({"--dialog", "ok:0,0,0", "--box", "ok", "--run", "ALERT.FILTER"});
    ASSERT_EQ(out.status, 0) << out.output;
    EXPECT_TRUE(out.shows("  [ ] Error")) << out.output;
    EXPECT_TRUE(out.shows("box: [Error] file: xll/utility/alert_filter.cpp")) << out.output;
    EXPECT_TRUE(out.shows("function: alert_filter")) << out.output;
    EXPECT_TRUE(out.shows(store_failed)) << out.output;
    EXPECT_TRUE(out.shows("ALERT.FILTER returned 1")) << out.output;
}
#endif

TEST_F(AlertHost, AlertFilterCommand)
{
    struct row {
        const char* what;
        DWORD stored;
        const char* dialog;
        std::vector<std::string> lines; // printed by the host
        DWORD after;
        int writes;
    };
    // The lines show the boxes as the user left them. OK costs three writes even when nothing
    // changes, and Cancel none. Only the three low bits may move: 0x80000007 with every box
    // unchecked becomes 0x80000000. "Info alone" turns 3 into 4 by clearing bits 0 and 1 and
    // setting bit 2.
    const row rows[] = {
        {"default mask, OK unchanged", 3, "ok", {"  [x] Error", "  [x] Warning", "  [ ] Info", "  answered OK"}, 3, 3},
        {"all unchecked keeps the other bits", 0x80000007, "ok:0,0,0", {"  [ ] Error", "  [ ] Warning", "  [ ] Info"}, 0x80000000, 3},
        {"Info alone", 3, "ok:0,0,1", {"  [x] Info"}, 4, 3},
        {"Cancel", 3, "cancel", {"  answered Cancel"}, 3, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        TearDown();
        SetUp();
        // A valid DWORD is stored before the run, so loading adds no write of its own and the
        // count belongs to the command.
        store(level, r.stored);

        int writes = 0;
        auto out = run({"--dialog", r.dialog, "--run", "ALERT.FILTER"}, {}, &writes);
        ASSERT_EQ(out.status, 0) << out.output;
        EXPECT_TRUE(out.shows("dialog: [Alert Filter]")) << out.output;
        for (const auto& l : r.lines)
            EXPECT_TRUE(out.shows(l)) << l << '\n' << out.output;
        EXPECT_TRUE(out.shows("ALERT.FILTER returned 1")) << out.output;
        EXPECT_EQ(read_dword(level), r.after);
#if !defined(_WIN32)
        EXPECT_EQ(writes, r.writes);
#endif
    }
}

TEST_F(AlertHost, FilterTurnsCancelledAlertsBackOn)
{
    store(level, 3);
    // The workbook's alert comes first: Cancel takes the mask from 3 to 2. The dialog then checks
    // Error and brings it back to 3, so the final value alone would not show the change; the
    // cell's 2 does.
    auto out = run_host({"--box", "cancel", "--dialog", "ok:1", "--run", "ALERT.FILTER"}, boom);
    ASSERT_EQ(out.status, 0) << out.output;
    EXPECT_EQ(out.cell("A1"), "2");
    EXPECT_TRUE(out.shows("  [x] Error")) << out.output;
    EXPECT_EQ(read_dword(level), 3u);
}

// Shown whatever the mask: the command's own failure is never silenced.
TEST_F(AlertHost, RefusedDialogGoesToTheErrorAlert)
{
    // Two of these masks have bit 0 clear, so an alert that was not forced would stay silent for
    // them.
    for (DWORD mask : {DWORD(3), DWORD(0), DWORD(0x80000000)}) {
        SCOPED_TRACE(mask);
        TearDown();
        SetUp();
        store(level, mask);
        int writes = 0;
        // The box is answered OK because Cancel would write the mask. With OK, an unchanged value
        // and no writes show that the refused dialog left the mask alone.
        auto out = run({"--fail", "161:1:32", "--box", "ok", "--run", "ALERT.FILTER"}, {}, &writes);
        ASSERT_EQ(out.status, 0) << out.output;
        EXPECT_TRUE(out.shows("box: [Error] Excel returned command failed.")) << out.output;
        EXPECT_TRUE(out.shows("ALERT.FILTER returned 1")) << out.output;
        EXPECT_EQ(read_dword(level), mask);
#if !defined(_WIN32)
        EXPECT_EQ(writes, 0);
#endif
    }
}

} // namespace
