// ALERT.FILTER in this process, through the emulated host: its description
// and the dialog table exactly as the host receives it.
#include "host/xlhost.h"
#include "tests/alert/registry_key.h"
#include "tests/alert/run_host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using xlhost::Value;

// The definition for a mask; a check box's initial value is the flag's own
// value when it is set.
Value expected_table(DWORD mask)
{
    const Value e;
    auto n = [](double x) { return Value::number(x); };
    auto s = [](const char* t) { return Value::string(t); };
    return Value::array(7, 7, {
        e,     n(10),  n(10), n(230), n(90), s("Alert Filter"), e,
        n(14), n(10),  n(10), n(95),  n(70), s("Show alerts:"), e,
        n(13), e,      e,     e,      e,     s("Error"),        n(mask & 1),
        n(13), e,      e,     e,      e,     s("Warning"),      n(mask & 2),
        n(13), e,      e,     e,      e,     s("Info"),         n(mask & 4),
        n(3),  n(135), n(20), e,      e,     s("OK"),           e,
        n(2),  n(135), n(55), e,      e,     s("Cancel"),       e,
    });
}

class AlertFilter : public xll_test::registry_key {
protected:
    AlertFilter() : registry_key("Software\\Orvane\\xll", "Software\\Orvane") {}
};

TEST_F(AlertFilter, DescriptionAndDialogTable)
{
    xlhost::Host host;
    ASSERT_TRUE(host.load(xll_test::beside_program("alert_test_addin.xll"))) << host.error();
    ASSERT_EQ(host.auto_open(), 1);

    const auto* command = host.find("ALERT.FILTER");
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->procedure(), "_xll_alert_filter@0");
    EXPECT_EQ(command->macro_type(), 2);
    EXPECT_EQ(command->type_text(), "");
    EXPECT_EQ(command->argument_text(), "");
    EXPECT_EQ(command->category(), "");

    // First load: the default mask.
    host.queue_dialog({false, {}});
    EXPECT_EQ(host.run("ALERT.FILTER"), 1);
    ASSERT_EQ(host.dialogs().size(), 1u);
    EXPECT_EQ(host.dialogs()[0].table, expected_table(3));

    // A cancelled error alert shows as an unchecked Error box; checking it
    // turns error alerts back on.
    host.queue_box(false);
    EXPECT_EQ(host.call("ALERT.TEST", {Value::string("boom"), Value::logical(false)}), Value::number(2));
    host.queue_dialog({true, {true}});
    EXPECT_EQ(host.run("ALERT.FILTER"), 1);
    ASSERT_EQ(host.dialogs().size(), 2u);
    EXPECT_EQ(host.dialogs()[1].table, expected_table(2));
    EXPECT_EQ(read_dword("xll_alert_level"), 3u);

    host.queue_box(true);
    EXPECT_EQ(host.call("ALERT.TEST", {Value::string("again"), Value::logical(false)}), Value::number(1));
    EXPECT_EQ(host.boxes().size(), 2u);
    EXPECT_EQ(host.outstanding(), 0u); // the dialog's answer went back to the host
}

} // namespace
