// xlfDialogBox: the definition table checked as the host checks it, and the
// user's scripted answer.
#include "host/impl.h"

#include "platform/xlcall.h"

namespace xlhost {

namespace {

constexpr int columns = 7;

// Item codes 1 to 24; +100 makes an item a trigger, +200 dims it.
bool known_item(double code)
{
    int c = int(code);
    if (c != code || c < 1)
        return false;
    c %= 100;
    return c >= 1 && c <= 24 && code < 300;
}

bool is_ok_button(int code)
{
    return code % 100 == 1 || code % 100 == 3;
}

} // namespace

Reply Host::Impl::do_dialog(std::vector<Value>& args)
{
    if (args.size() != 1)
        return Reply{xlretInvCount, {}};
    Value table = deref(args[0]);
    Dialog d;
    d.table = table;
    auto refuse = [&](const std::string& why) {
        d.result = Value::error(xlerrValue);
        say("dialog refused: " + why);
        dialogs.push_back(d);
        return Reply{xlretSuccess, d.result};
    };
    if (!table.is(Type::multi) || table.cols != columns)
        return refuse("a dialog definition has 7 columns");
    auto cell = [&](int row, int col) -> Value& { return table.items[std::size_t(row * columns + col)]; };
    std::string title = cell(0, 5).is(Type::str) ? cell(0, 5).str : "";
    for (int r = 1; r < table.rows; ++r) {
        const Value& code = cell(r, 0);
        if (!code.is(Type::num) || !known_item(code.num))
            return refuse("row " + std::to_string(r) + " has no known item code");
    }
    say("dialog: [" + title + "]");
    DialogAnswer answer;
    if (!dialog_answers.empty()) {
        answer = dialog_answers.front();
        dialog_answers.pop_front();
    } else {
        d.defaulted = true;
        say("  (no answer left: OK)");
    }
    int button = 0;
    for (int r = 1; r < table.rows && !button; ++r)
        if (is_ok_button(int(cell(r, 0).num)))
            button = r;
    if (!answer.ok || !button) {
        say("  answered Cancel");
        d.result = Value::logical(false);
        dialogs.push_back(d);
        return Reply{xlretSuccess, d.result};
    }
    std::size_t check = 0;
    for (int r = 1; r < table.rows; ++r) {
        int code = int(cell(r, 0).num) % 100;
        Value& result = cell(r, 6);
        if (code == 13) {
            bool on = result.is(Type::boolean) ? result.boolean : result.is(Type::num) && result.num != 0;
            if (check < answer.checks.size())
                on = answer.checks[check];
            ++check;
            result = Value::logical(on);
            std::string text = cell(r, 5).is(Type::str) ? cell(r, 5).str : "";
            say(std::string("  [") + (on ? "x" : " ") + "] " + text);
        }
    }
    cell(0, 6) = Value::number(button);
    say("  answered OK");
    d.result = table;
    dialogs.push_back(d);
    return Reply{xlretSuccess, d.result};
}

} // namespace xlhost
