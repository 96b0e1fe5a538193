// Edits between calculations: what depends on an edited cell is calculated
// again, in dependency order, and nothing else.
#include "tests/host/host_fixture.h"

#include "platform/xlcall.h"

#include <vector>

namespace {

using xlhost::Value;
using Names = std::vector<std::string>;

// fx.Seq numbers its calls: each formula shows when it was last calculated.
// Readers are listed before what they read, so that workbook order and
// dependency order differ.
const char* const sequenced = "A1: 1\n"
                              "A2: 2\n"
                              "A3: 3\n"
                              "A4: 4\n"
                              "A5: 5\n"
                              "B2: =fx.Seq(B1)\n"
                              "B1: =fx.Seq(A1)\n"
                              "C1: =fx.Seq(A1:A5)\n"
                              "C2: =fx.Seq(A2)\n"
                              "E1: =fx.Seq(D2)\n"
                              "D1:D2: =fx.Seq(C1)\n"
                              "E2: =fx.Seq(A5)\n";
constexpr int formulas = 7;

// The cell showing an area's first value.
std::string first_cell(const std::string& area)
{
    return area.substr(0, area.find(':'));
}

TEST_F(HostTest, EditRecalculatesExactlyItsDependentsInDependencyOrder)
{
    open();
    struct Case {
        const char* cell;
        const char* content;
        Names calculated;
    } cases[] = {
        {"A1", "10", {"B1", "B2", "C1", "D1:D2", "E1"}}, // direct, transitive, range, array
        {"A3", "30", {"C1", "D1:D2", "E1"}},             // inside a range only
        {"A5", "50", {"C1", "D1:D2", "E1", "E2"}},
        {"A2", "", {"C1", "C2", "D1:D2", "E1"}},           // cleared: its readers still count
        {"A4", "=fx.Seq(A2)", {"A4", "C1", "D1:D2", "E1"}}, // a new formula is calculated itself
        {"B1", "=fx.Seq(A2)", {"B1", "B2"}},
        {"C2", "7", {}},                                // nothing reads it
        {"Z9", "1", {}},
        {"D1:D2", "=fx.Seq(A2)", {"D1:D2", "E1"}},      // an array formula is one formula
        {"C1:D2", "=fx.Seq(A1)", {"C1:D2", "E1"}},      // a wider one replaces it and C1, C2
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cell) + ": " + c.content);
        ASSERT_TRUE(host.load_workbook(sequenced).empty());
        host.auto_open(); // restarts the sequence
        ASSERT_TRUE(host.calculate().empty());
        ASSERT_EQ(host.calculated().size(), std::size_t(formulas));
        ASSERT_TRUE(host.set(c.cell, c.content).empty());
        EXPECT_TRUE(host.recalc_dependents().empty());
        EXPECT_EQ(host.calculated(), c.calculated);
        // The module saw exactly those calls, in that order.
        for (std::size_t k = 0; k < c.calculated.size(); ++k)
            EXPECT_EQ(host.cell(first_cell(c.calculated[k])), Value::number(double(formulas + k + 1)))
                << c.calculated[k];
        EXPECT_EQ(host.call("fx.Seq", {Value::number(0)}), Value::number(double(formulas + c.calculated.size() + 1)));
        // Until the next edit there is nothing left to calculate.
        EXPECT_TRUE(host.recalc_dependents().empty());
        EXPECT_TRUE(host.calculated().empty());
    }
    EXPECT_EQ(host.outstanding(), 0u);
}

TEST_F(HostTest, EditedValuesAndFormulasReachTheirDependents)
{
    open();
    ASSERT_TRUE(host.load_workbook("A1: 2\n"
                                   "B1: =fx.B(A1)\n"
                                   "C1: =B1+1\n"
                                   "C2: =fx.K(A1:B1)\n"
                                   "D1: =fx.B(Z1)\n")
                    .empty());
    ASSERT_TRUE(host.calculate().empty());
    // Each edit builds on the ones before it.
    struct Step {
        const char* line;
        std::vector<std::pair<const char*, Value>> shows;
    } steps[] = {
        {"A1: 3", {{"C1", Value::number(7)}, {"C2", Value::string("1x2:3,6")}}},
        {"B1: =fx.B(A1)*10", {{"C1", Value::number(61)}, {"C2", Value::string("1x2:3,60")}}},
        {"A1:", {{"C1", Value::number(1)}, {"C2", Value::error(xlerrValue)}}}, // cleared: read as empty
        {"Z1: 4", {{"D1", Value::number(8)}}},                                  // a cell that did not exist
        {"C1: =C2", {{"C1", Value::error(xlerrValue)}}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.line);
        ASSERT_TRUE(host.set(s.line).empty());
        EXPECT_TRUE(host.recalc_dependents().empty());
        for (const auto& [cell, expected] : s.shows)
            EXPECT_EQ(host.cell(cell), expected) << cell << ": " << xlhost::display(host.cell(cell));
    }
    // An edited cell stays where it stood, a new one comes last, a cleared one goes.
    std::ostringstream table;
    host.print_table(table);
    EXPECT_EQ(table.str(), "cell  formula       value\n"
                           "B1    =fx.B(A1)*10  0\n"
                           "C1    =C2           #VALUE!\n"
                           "C2    =fx.K(A1:B1)  #VALUE!\n"
                           "D1    =fx.B(Z1)     8\n"
                           "Z1    4             4\n");
    EXPECT_EQ(host.outstanding(), 0u);
}

TEST_F(HostTest, RefusedEditsChangeNothing)
{
    open();
    struct Case {
        const char* cell;
        const char* content;
        const char* says;
    } cases[] = {
        {"D2", "5", "cannot change part of the array formula D1:D2 with D2"},
        {"D2:D3", "=fx.Seq(1)", "cannot change part of the array formula D1:D2 with D2:D3"},
        {"D1", "", "cannot change part of the array formula D1:D2 with D1"},
        {"A1:A2", "5", "a range holds an array formula only"},
        {"A1", "=fx.Seq(", "syntax error in A1"},
        {"A0", "1", "expected a cell such as A1"},
    };
    ASSERT_TRUE(host.load_workbook(sequenced).empty());
    ASSERT_TRUE(host.calculate().empty());
    std::ostringstream before;
    host.print_table(before);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cell) + ": " + c.content);
        auto problems = host.set(c.cell, c.content);
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_NE(problems[0].message.find(c.says), std::string::npos) << problems[0].message;
        EXPECT_TRUE(host.recalc_dependents().empty());
        EXPECT_TRUE(host.calculated().empty());
        std::ostringstream after;
        host.print_table(after);
        EXPECT_EQ(after.str(), before.str());
    }
    auto line = host.set("no cell here");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_NE(line[0].message.find("expected \"CELL: content\""), std::string::npos);
}

TEST_F(HostTest, EditMakingACycleIsReportedAndEnds)
{
    open();
    struct Case {
        const char* line;
        Names calculated;
        const char* says;
    } cases[] = {
        {"A2: =A1+1", {"A2", "A1", "B1"}, "circular reference: A2 depends on A1"},
        {"B1: =fx.Seq(B1)", {"B1"}, "circular reference: B1 depends on B1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(host.load_workbook("A1: =fx.Seq(A2)\nA2: 1\nB1: =fx.Seq(A1)\n").empty());
        ASSERT_TRUE(host.calculate().empty());
        ASSERT_TRUE(host.set(c.line).empty());
        auto problems = host.recalc_dependents();
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_EQ(problems[0].message, c.says);
        EXPECT_EQ(host.calculated(), c.calculated);
        // Undone, the sheet calculates cleanly again.
        ASSERT_TRUE(host.set(std::string(c.line).substr(0, 2) + ": 5").empty());
        EXPECT_TRUE(host.recalc_dependents().empty());
    }
}

} // namespace
