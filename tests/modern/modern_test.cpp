// The modern host against the test add-in: wide codes and the registration
// checks, asynchronous calls (single, batched, from no cell), the user's
// cancel and the calculation events.
#include "host/signature.h"
#include "host/xlhost.h"

#include "platform/xlcall.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <climits>
#include <unistd.h>
#endif

namespace {

using xlhost::Value;

std::string addin_path()
{
#if defined(_WIN32)
    char self[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
    std::string s(self, n);
    return s.substr(0, s.find_last_of("\\/") + 1) + "modern_addin.xll";
#else
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string s(self, n > 0 ? std::size_t(n) : 0);
    return s.substr(0, s.find_last_of('/') + 1) + "modern_addin.xll";
#endif
}

class ModernHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host.load(addin_path())) << host.error();
        ASSERT_EQ(host.auto_open(), 1) << echo.str();
        log = reinterpret_cast<const char* (*)()>(host.symbol("mt_log"));
        count = reinterpret_cast<int (*)(int)>(host.symbol("mt_count"));
        ASSERT_TRUE(log && count);
    }
    // As the host closes the add-in: it joins the threads it started.
    void TearDown() override { host.auto_close(); }
    void sheet(const std::string& text)
    {
        ASSERT_TRUE(host.load_workbook(text).empty());
        host.run("MT.RESET");
        auto problems = host.calculate();
        for (const auto& p : problems)
            ADD_FAILURE() << p.line << ": " << p.message;
    }
    std::ostringstream echo;
    xlhost::Host host{&echo};
    const char* (*log)() = nullptr;
    int (*count)(int) = nullptr; // 0 refused, 1 ended, 2 cancelled, 3 most at once
};

TEST(TypeText, WideCodesAndTheHostsChecks)
{
    struct Case {
        const char* text;
        bool wide;
        const char* refusal; // "" when accepted
    } cases[] = {
        {"QQ$", false, "unknown type code 'Q'"},
        {"BC%", false, "misplaced '%'"},
        {"BB&", false, "wide interface only"},
        {">BX", false, "unknown type code '>'"},
        {"QQ$&", true, ""},
        {"C%C%D%", true, ""},
        {">BX$", true, ""},
        {"QU&", true, "cluster-safe function cannot take an XLOPER or reference argument (U)"},
        {"QP&", true, "(P)"},
        {"BB#&", true, "macro-sheet equivalent"},
        {"BB#$", true, "macro-sheet equivalent"},
        {">BX#", true, "macro-sheet equivalent"},
        {"BBX", true, "its result must be '>'"},
        {">B", true, "must be asynchronous"},
        {">XX", true, "one handle"},
        {"B>", true, "only for the result"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        xlhost::Signature sig;
        std::string reason;
        bool ok = xlhost::parse_type_text(c.text, c.wide, sig, reason);
        EXPECT_EQ(ok, !*c.refusal) << reason;
        if (*c.refusal) {
            EXPECT_NE(reason.find(c.refusal), std::string::npos) << reason;
        }
    }
}

TEST_F(ModernHost, RefusedCombinationsAndWideStrings)
{
    EXPECT_EQ(count(0), 3);
    EXPECT_EQ(host.refusals().size(), 3u);
    const std::string long_text(300, 'a');
    sheet("A1: =mt.Len(\"" + long_text + "\")\n"
          "A2: =mt.NLen(\"" + long_text + "\")\n"
          "A3: =mt.Len(mt.Repeat(32767))\n"
          "A4: =mt.NLen(mt.Repeat(300))\n");
    EXPECT_EQ(host.cell("A1"), Value::number(300));
    EXPECT_EQ(host.cell("A2"), Value::number(255)); // the narrow interface cuts
    EXPECT_EQ(host.cell("A3"), Value::number(32767));
    EXPECT_EQ(host.cell("A4"), Value::number(255));
}

TEST_F(ModernHost, AsynchronousCellsTakeTheirValuesAndDependentsWait)
{
    sheet("A1: =mt.Later(3, 20)\n"
          "A2: =mt.Twice(A1)+1\n"
          "B1: =mt.Batch(1, 3)\n"
          "B2: =mt.Batch(2, 3)\n"
          "B3: =mt.Batch(3, 3)\n"
          "B4: =mt.Twice(B1)+B2+B3\n"
          "C1: =1+2*mt.Later(5, 0)+mt.Later(A2, 5)\n");
    EXPECT_EQ(host.cell("A1"), Value::number(6));
    EXPECT_EQ(host.cell("A2"), Value::number(13));
    EXPECT_EQ(host.cell("B1:B3"), Value::array(3, 1, {Value::number(10), Value::number(20), Value::number(30)}));
    EXPECT_EQ(host.cell("B4"), Value::number(70));
    EXPECT_EQ(host.cell("C1"), Value::number(1 + 20 + 26));
    EXPECT_EQ(count(1), 1); // one calculation ended
    EXPECT_EQ(count(2), 0);
    // Again, from an edit: only what depends on it, and the event again.
    ASSERT_TRUE(host.set("A1", "=mt.Later(4, 0)").empty());
    EXPECT_TRUE(host.recalc_dependents().empty());
    EXPECT_EQ(host.cell("C1"), Value::number(1 + 20 + 34));
    EXPECT_EQ(count(1), 2);
    // From no cell the call waits for its value.
    EXPECT_EQ(host.call("mt.Later", {Value::number(7), Value::number(1)}), Value::number(14));
}

TEST_F(ModernHost, CancelDropsPendingCallsAndAbortAnswersTrue)
{
    // The cancel comes as A3's call starts, the second after A1's handle is
    // back: A3's first poll sees it.
    host.set_cancel_after_started(2);
    sheet("A1: =mt.Held(1)\n"
          "A2: =mt.Twice(A1)\n"
          "A3: =mt.Poll()\n");
    EXPECT_EQ(host.cell("A3"), Value::number(1)); // saw the abort
    EXPECT_EQ(host.cell("A1"), Value{});          // never calculated
    EXPECT_EQ(host.cell("A2"), Value{});
    EXPECT_EQ(count(1), 0);
    EXPECT_EQ(count(2), 1);
    // The cancel event's late return of the dropped call answered FALSE.
    EXPECT_NE(std::string(log()).find("FALSE"), std::string::npos) << log();
    host.set_cancel_after_started(std::nullopt);
    sheet("A2: =mt.Later(1, 0)\n");
    EXPECT_EQ(host.cell("A2"), Value::number(2));
}

// Thread-safe cells on the calculation threads, each after what it reads;
// the rest on the main thread; the table as with one thread.
TEST_F(ModernHost, ThreadedRecalculation)
{
    std::string book;
    for (int i = 1; i <= 8; ++i)
        book += "A" + std::to_string(i) + ": =mt.Meet(4)\n";
    book += "B1: =mt.Twice(1)\n";
    for (int i = 2; i <= 30; ++i)
        book += "B" + std::to_string(i) + ": =mt.Twice(B" + std::to_string(i - 1) + ")/2+1\n";
    book += "C1: =mt.Plain(B30)+mt.Twice(B29)\n"
            "C2: =mt.Twice(C1)+mt.Later(C1, 1)\n"
            "C3: =mt.Unsafe(0)\n"
            "C4: =mt.Twice(C2)+SQRT(4)\n"
            "C5: =C6+1\n"
            "C6: =mt.Twice(C5)\n"
            "D1: =mt.Threads(A1:C4)\n";
    struct Case {
        int threads;
        double threads_seen; // at least
        double unsafe;
    } cases[] = {{4, 4, xlretNotThreadSafe}, {1, 1, 0}};
    std::string tables[2];
    for (std::size_t k = 0; k < 2; ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.threads);
        host.set_threads(c.threads);
        if (c.threads == 1)
            book.erase(0, book.find("B1:")); // mt.Meet would wait for threads that are not there
        ASSERT_TRUE(host.load_workbook(book).empty());
        host.run("MT.RESET");
        auto problems = host.calculate();
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_NE(problems[0].message.find("circular reference"), std::string::npos);
        for (int i = 1; c.threads > 1 && i <= 8; ++i)
            EXPECT_EQ(host.cell("A" + std::to_string(i)), Value::number(1));
        EXPECT_EQ(host.cell("B30"), Value::number(31));
        EXPECT_EQ(host.cell("C2"), Value::number(4 * 122));
        EXPECT_EQ(host.cell("C3"), Value::number(c.unsafe));
        EXPECT_EQ(host.cell("C4"), Value::number(8 * 122 + 2));
        // mt.Meet(4) had four threads at once, besides the main thread's
        // calls (mt.Plain, mt.Later); one thread calculates all alone.
        if (c.threads > 1)
            EXPECT_GE(host.cell("D1").num, c.threads_seen + 1);
        else
            EXPECT_EQ(host.cell("D1"), Value::number(1));
        std::ostringstream table;
        host.print_table(table);
        // The same table, but for where the calls ran.
        std::istringstream lines(table.str());
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("A", 0) != 0 && line.find("mt.Unsafe") == std::string::npos &&
                line.find("mt.Threads") == std::string::npos)
                tables[k] += line + "\n";
        EXPECT_EQ(count(1), 1);
    }
    EXPECT_EQ(tables[0], tables[1]);
}

std::string worker_program()
{
    std::string p = addin_path();
    p.erase(p.find_last_of("\\/") + 1);
#if defined(_WIN32)
    return p + "xlhost.exe";
#else
    return p + "xlhost";
#endif
}

long own_pid()
{
#if defined(_WIN32)
    return long(GetCurrentProcessId());
#else
    return long(getpid());
#endif
}

// Cluster-safe calls in worker processes give the table they give here.
TEST_F(ModernHost, ClusterConnectorRunsCallsInWorkers)
{
    const std::string book = "A1: =mt.Add(1, 2)\n"
                             "A2: =mt.Add(A1, 10)\n"
                             "A3: =mt.Twice(A2)\n"
                             "A4: =mt.Add(A3, {1,2})\n"
                             "A5: =mt.Add(\"3\", TRUE)\n"
                             "B1: =mt.Pid(1)\nB2: =mt.Pid(2)\nB3: =mt.Pid(3)\nB4: =mt.Pid(4)\n";
    std::string tables[2];
    for (int workers : {0, 2}) {
        SCOPED_TRACE(workers);
        host.set_cluster(workers, worker_program());
        sheet(book);
        EXPECT_EQ(host.cell("A3"), Value::number(26));
        std::set<double> pids;
        for (const char* b : {"B1", "B2", "B3", "B4"})
            pids.insert(host.cell(b).num);
        if (workers) {
            EXPECT_EQ(pids.size(), 2u);
            EXPECT_EQ(pids.count(double(own_pid())), 0u);
        } else {
            EXPECT_EQ(pids, std::set<double>{double(own_pid())});
        }
        std::ostringstream table;
        host.print_table(table);
        tables[workers != 0] = table.str().substr(0, table.str().find("\nB1 "));
    }
    EXPECT_EQ(tables[0], tables[1]);
}

TEST_F(ModernHost, WorkerThatDiesGivesNAAndIsStartedAgain)
{
    host.set_cluster(1, worker_program());
    ASSERT_TRUE(host.load_workbook("A1: =mt.Die(5)\nA2: =mt.Add(A1, 1)\n").empty());
    auto problems = host.calculate();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].line, 1);
    EXPECT_EQ(problems[0].message, "cluster worker 1 ended during a call of mt.Die in A1");
    EXPECT_EQ(host.cell("A1"), Value::error(xlerrNA));
    EXPECT_EQ(host.cell("A2"), Value::number(1)); // the add-in reads #N/A as 0
    ASSERT_TRUE(host.set("A1", "=mt.Add(2, 3)").empty());
    EXPECT_TRUE(host.recalc_dependents().empty());
    EXPECT_EQ(host.cell("A2"), Value::number(6));
}

} // namespace
