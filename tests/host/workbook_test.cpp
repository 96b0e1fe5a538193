// The text workbook: formulas, references, ranges and array constants,
// dependency order, recalculation and the calling cell.
#include "tests/host/host_fixture.h"

#include "platform/xlcall.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

using xlhost::Value;

TEST_F(HostTest, FormulasAreCalculatedInDependencyOrder)
{
    open();
    auto problems = host.load_workbook("# later cells first\n"
                                       "A1: =fx.B(A2)+1\n"
                                       "A2: =A3*2-1\n"
                                       "A3: 3\n"
                                       "B1: =fx.K(A1:A3)\n"
                                       "B2: =fx.K({1,-2;3,4.5})\n"
                                       "B3: =fx.C(\"say \"\"hi\"\"\")\n"
                                       "B4: =fx.B(fx.B(1)) / 4\n"
                                       "B5: =-fx.I(7)\n"
                                       "B6: =1/0\n"
                                       "B7: =fx.K(A1:A4)\n"
                                       "C1: TRUE\n"
                                       "C2: text\n"
                                       "C3: #N/A\n"
                                       "C4: =fx.B(C3)\n"
                                       "C5: =fx.R(C1)\n");
    EXPECT_TRUE(problems.empty());
    EXPECT_TRUE(host.calculate().empty());
    struct Case {
        const char* cell;
        Value expected;
    } cases[] = {
        {"A1", Value::number(11)},           {"A2", Value::number(5)},
        {"B1", Value::string("3x1:11,5,3")}, {"B2", Value::string("2x2:1,-2,3,4.5")},
        {"B3", Value::string("[say \"hi\"]")}, {"B4", Value::number(1)},
        {"B5", Value::number(-7)},           {"B6", Value::error(xlerrDiv0)},
        {"B7", Value::error(xlerrValue)},    {"C1", Value::logical(true)},
        {"C2", Value::string("text")},       {"C4", Value::error(xlerrNA)},
        {"C5", Value::string("sref:0,2:0,2")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cell);
        EXPECT_EQ(host.cell(c.cell), c.expected) << xlhost::display(host.cell(c.cell));
    }
    EXPECT_EQ(host.outstanding(), 0u);
}

TEST_F(HostTest, RecalculatedCellsSeeWhatTheyShowedBefore)
{
    open();
    host.load_workbook("A1: =fx.Caller()\nA2: =fx.CallerNoFlag()\nB1:B2: =fx.Caller()\n");
    host.calculate();
    for (int pass = 1; pass <= 3; ++pass) {
        SCOPED_TRACE(pass);
        EXPECT_EQ(host.cell("A1"), Value::number(pass));
        // Without the macro-sheet flag its own cell is uncalculated (64).
        EXPECT_EQ(host.cell("A2"), Value::number(-xlretUncalced + 1));
        // From a range the coerced value is an array, which reads as 0 here.
        EXPECT_EQ(host.cell("B2"), Value::number(1));
        host.recalc(1);
    }
    EXPECT_EQ(host.outstanding(), 0u);
}

TEST_F(HostTest, WorkbookErrorsNameTheirLine)
{
    open();
    struct Case {
        const char* text;
        int line;
        const char* says;
    } cases[] = {
        {"A1: =fx.B(\n", 1, "syntax error in A1"},
        {"A1: 1\n\nA2: =nosuch(1)\n", 3, "unknown function nosuch"},
        {"A1: =fx.B(ZZZZ1)\n", 1, "bad reference"},
        {"A1: =fx.B(A1048577)\n", 1, "bad reference"},
        {"what is this\n", 1, "expected \"CELL: content\""},
        {"A1: 1\nA1: 2\n", 2, "already given on line 1"},
        {"A1: =A2\nA2: =A1\n", 2, "circular reference"},
        {"A1: ={1,2;3}\n", 1, "differ in length"},
        {"A1: =fx.B(1 2)\n", 1, "expected"},
        {"A1: =\"open\n", 1, "unterminated string"},
        {"A1: =FX.BOX()\n", 1, "unknown function FX.BOX"},
        {"A1: 1\nA2: =fx.B(1, 2)\n", 2, "too many arguments for fx.B"},
        {"A1: =A1:B2\n", 1, "circular reference"},
        {"A1: =(\"only\n", 1, "unterminated string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto problems = host.load_workbook(c.text);
        for (auto& p : host.calculate())
            problems.push_back(p);
        ASSERT_FALSE(problems.empty());
        EXPECT_EQ(problems[0].line, c.line);
        EXPECT_NE(problems[0].message.find(c.says), std::string::npos) << problems[0].message;
    }
}

// Pathological workbooks are refused or calculated, never a crash.
TEST_F(HostTest, DeepFormulasAndLongChainsAreSafe)
{
    open();
    std::string nested = "A1: =" + std::string(100000, '(') + "1" + std::string(100000, ')') + "\n";
    auto problems = host.load_workbook(nested);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].message.find("nested too deeply"), std::string::npos);
    EXPECT_FALSE(host.load_workbook("A1: =" + std::string(100000, '-') + "1\n").empty());

    // Long chains of operators cost no depth; the host's formula length
    // limit holds.
    std::string sum = "1";
    for (int i = 1; i < 3500; ++i)
        sum += i % 100 ? "+1" : "+2*1/2";
    ASSERT_TRUE(host.load_workbook("A1: =" + sum + "\n").empty());
    EXPECT_TRUE(host.calculate().empty());
    EXPECT_EQ(host.cell("A1"), Value::number(3500));
    problems = host.load_workbook("A1: =" + std::string(8189, ' ') + "1+1\nA2: =" + std::string(8190, ' ') + "1+1\n");
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].line, 2);
    EXPECT_NE(problems[0].message.find("longer than 8192 characters"), std::string::npos);

    // An array formula over the whole sheet keeps its result, not a copy per cell.
    ASSERT_TRUE(host.load_workbook("A1:IV65536: =fx.B(1)\n").empty());
    EXPECT_TRUE(host.calculate().empty());
    EXPECT_EQ(host.cell("A1"), Value::number(2));
    EXPECT_EQ(host.cell("IV65536"), Value::number(2));

    std::string chain;
    const int n = 20000;
    for (int i = 1; i < n; ++i)
        chain += "A" + std::to_string(i) + ": =A" + std::to_string(i + 1) + "+1\n";
    chain += "A" + std::to_string(n) + ": 0\n";
    EXPECT_TRUE(host.load_workbook(chain).empty());
    EXPECT_TRUE(host.calculate().empty());
    EXPECT_EQ(host.cell("A1"), Value::number(n - 1));
    // An edit at the chain's end reaches its head.
    ASSERT_TRUE(host.set("A" + std::to_string(n), "5").empty());
    EXPECT_TRUE(host.recalc_dependents().empty());
    EXPECT_EQ(host.calculated().size(), std::size_t(n - 1));
    EXPECT_EQ(host.cell("A1"), Value::number(n - 1 + 5));
}

TEST_F(HostTest, CatalogueListsEachFunctionAsTheWizardShowsIt)
{
    open();
    std::ostringstream plain, markdown;
    host.print_catalogue(plain, false);
    host.print_catalogue(markdown, true);
    EXPECT_NE(plain.str().find("Fixture  fx.B(X)  Twice X.\n    X: a number\n"), std::string::npos) << plain.str();
    EXPECT_EQ(plain.str().find("fx.Missing"), std::string::npos);
    EXPECT_NE(markdown.str().find("## fx.B(X)\n\nCategory: Fixture\n\nTwice X.\n\n| Argument | Help |\n|---|---|\n| X | a number |\n"),
              std::string::npos)
        << markdown.str();
}

TEST_F(HostTest, TableShowsCellFormulaAndValue)
{
    open();
    host.load_workbook("A1: 2\nA2: =fx.B(A1)\n");
    host.calculate();
    std::ostringstream out;
    host.print_table(out);
    EXPECT_EQ(out.str(), "cell  formula    value\n"
                         "A1    2          2\n"
                         "A2    =fx.B(A1)  4\n");
}

} // namespace

namespace {

TEST_F(HostTest, TheHostsOwnMathematicalFunctions)
{
    open();
    auto problems = host.load_workbook("A1: 4\n"
                                       "A2: -2.5\n"
                                       "A3: text\n"
                                       "A4: #N/A\n"
                                       "B1: =SQRT(A1)\n"
                                       "B2: =sqrt(A2)\n"
                                       "B3: =EXP(1)\n"
                                       "B4: =LN(A1)\n"
                                       "B5: =LN(0)\n"
                                       "B6: =ABS(A2)\n"
                                       "B7: =NORMSDIST(0)\n"
                                       "B8: =NORMSDIST(-1.5)\n"
                                       "B9: =MAX(A1:A3, 7, -1)\n"
                                       "B10: =MAX(A2:A3)\n"
                                       "B11: =MAX(A1:A4)\n"
                                       "B12: =EXP(A3)\n"
                                       "B13: =EXP(1000)\n"
                                       "B14: =ABS(A1:A2)\n"
                                       "B15: =ABS(1, 2)\n"
                                       "B16: =LN(fx.B(A1))\n");
    EXPECT_TRUE(problems.empty());
    problems = host.calculate();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].message, "ABS takes 1 argument, not 2 in B15");
    struct Case {
        const char* cell;
        Value expected;
    } cases[] = {
        {"B1", Value::number(2)},
        {"B2", Value::error(xlerrNum)},
        {"B3", Value::number(std::exp(1.0))},
        {"B4", Value::number(std::log(4.0))},
        {"B5", Value::error(xlerrNum)},
        {"B6", Value::number(2.5)},
        {"B7", Value::number(0.5)},
        {"B8", Value::number(0.5 * std::erfc(1.5 / std::sqrt(2.0)))},
        {"B9", Value::number(7)},     // a range's text is skipped
        {"B10", Value::number(-2.5)},
        {"B11", Value::error(xlerrNA)}, // an error anywhere is the result
        {"B12", Value::error(xlerrValue)},
        {"B13", Value::error(xlerrNum)},
        {"B14", Value::error(xlerrValue)},
        {"B15", Value::error(xlerrValue)},
        {"B16", Value::number(std::log(8.0))}, // beside the module's own
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cell);
        EXPECT_EQ(host.cell(c.cell), c.expected) << xlhost::display(host.cell(c.cell));
    }
}

// A workbook file is read within a bound, whatever the path names.
TEST(ReadWorkbook, RefusesWhatIsNoBoundedFile)
{
    const auto dir = std::filesystem::temp_directory_path() / "xlhost_read_workbook";
    std::filesystem::create_directories(dir);
    const std::string file = (dir / "book.sheet").string();
    std::ofstream(file, std::ios::binary) << "A1: 1\n";
    struct Case {
        std::string path;
        std::size_t limit;
        const char* says; // "" when read
    } cases[] = {
        {file, 64, ""},
        {file, 5, "larger than 5 bytes"},
        {dir.string(), 64, "folder"},
        {(dir / "missing").string(), 64, "cannot be opened"},
#if !defined(_WIN32)
        {"/dev/zero", 1 << 20, "larger than"},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string text;
        std::string why = xlhost::read_workbook(c.path, text, c.limit);
        if (!*c.says) {
            EXPECT_EQ(why, "");
            EXPECT_EQ(text, "A1: 1\n");
        } else {
            EXPECT_NE(why.find(c.says), std::string::npos) << why;
            EXPECT_EQ(text, "");
        }
    }
    std::filesystem::remove_all(dir);
}

} // namespace
