// The user's part: scripted answers for message boxes and dialogs.
#include "tests/host/host_fixture.h"

#include "host/callbacks.h"
#include "platform/xlcall.h"

#include <vector>

namespace {

using xlhost::Value;

// Each box takes the oldest queued answer: false closes the first with 2 (Cancel), true the second
// with 1 (OK). The third finds the queue empty and still gets 1, but is marked as defaulted and
// leaves a note in the echo.
TEST_F(HostTest, MessageBoxesTakeTheQueuedAnswers)
{
    open();
    host.queue_box(false);
    host.queue_box(true);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(host.run("FX.BOX"), 1);
    ASSERT_EQ(host.boxes().size(), 3u);
    int answers[] = {2, 1, 1};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(host.boxes()[std::size_t(i)].title, "Fixture");
        EXPECT_EQ(host.boxes()[std::size_t(i)].text, "Proceed?");
        EXPECT_EQ(host.boxes()[std::size_t(i)].answer, answers[i]);
        EXPECT_EQ(host.alerts()[std::size_t(i)].text, "box answered " + std::to_string(answers[i]));
    }
    EXPECT_TRUE(host.boxes()[2].defaulted);
    EXPECT_NE(echo.str().find("(no answer left: OK)"), std::string::npos);
}

TEST_F(HostTest, BoxWithoutCancelButtonClosesWithOk)
{
    // Style 0 offers OK alone, so a queued refusal still comes back as 1. The same answer to a box
    // with a Cancel button gives 2.
    host.queue_box(false);
    EXPECT_EQ(host.message_box("text", "title", 0 /* MB_OK */), 1);
    host.queue_box(false);
    EXPECT_EQ(host.message_box("text", "title", 0x11 /* MB_OKCANCEL | MB_ICONERROR */), 2);
}

TEST_F(HostTest, DialogAnswersFillColumnSevenAndTheButton)
{
    open();
    // An answer holds whether the dialog is accepted and the values for its fields in order. With
    // no values given, the fields keep TRUE and FALSE. A cancelled dialog still returns code 0,
    // with FALSE in place of the table.
    struct Case {
        xlhost::DialogAnswer answer;
        const char* alert;
    } cases[] = {
        {{true, {false, true}}, "dialog rc 0: button num:3 first bool:FALSE second bool:TRUE"},
        {{true, {}}, "dialog rc 0: button num:3 first bool:TRUE second bool:FALSE"},
        {{false, {}}, "dialog rc 0: bool:FALSE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alert);
        host.queue_dialog(c.answer);
        ASSERT_EQ(host.run("FX.DIALOG"), 1);
        EXPECT_EQ(host.alerts().back().text, c.alert);
    }
    EXPECT_EQ(host.dialogs().size(), 3u);
    EXPECT_EQ(host.outstanding(), 0u);
}

// A dialog definition the host refuses answers #VALUE!.
TEST_F(HostTest, DialogDefinitionIsValidated)
{
    struct Case {
        const char* what;
        int rows, cols;
        double code; // item code of row 1
    } cases[] = {
        {"six columns", 2, 6, 13},
        {"unknown item code", 2, 7, 99},
        {"item code beyond the flags", 2, 7, 313},
        {"fractional item code", 2, 7, 13.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<XLOPER> cells(std::size_t(c.rows * c.cols));
        for (auto& x : cells)
            x.xltype = xltypeNil;
        // Cells are stored row by row, so index cols is the first cell of row 1: index 7 in a
        // seven-column table. Row 0 stays nil.
        cells[std::size_t(c.cols)].xltype = xltypeNum;
        cells[std::size_t(c.cols)].val.num = c.code;
        XLOPER table{};
        table.xltype = xltypeMulti;
        table.val.array.lparray = cells.data();
        table.val.array.rows = xl_word(c.rows);
        table.val.array.columns = xl_word(c.cols);
        XLOPER* p = &table;
        XLOPER r{};
        // The refusal is in the result, not in the return code: the call succeeds and r holds the
        // error value.
        ASSERT_EQ(MdCallBack(xlfDialogBox, 1, &p, &r), xlretSuccess);
        EXPECT_EQ(r.xltype, unsigned(xltypeErr));
        EXPECT_EQ(r.val.err, xlerrValue);
    }
    // Refused dialogs are recorded too, one for each case.
    EXPECT_TRUE(host.dialogs().size() == 4);
}

} // namespace
