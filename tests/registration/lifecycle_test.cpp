// The test add-in in the emulated host: what the host saw when the add-in
// opened, closed and was removed, and what the user was shown.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/xlhost.h"
#include "platform/xlcall.h"

#include "tests/registration/process.h"

namespace {

using namespace registration_test;

using xlhost::Value;

// The hooks run inside the loaded module, so they report through an environment variable that both
// sides can read. The names are in calling order, separated by blanks, and start() clears them.
std::string hook_log() { return get_env("XLL_TEST_LOG"); }

// An ensure text of the given source, function and expression, any line.
::testing::AssertionResult is_ensure(const std::string& text, const std::string& file,
                                     const std::string& function, const std::string& expression)
{
    // The line number is the one part that changes when the source is edited, so the text is
    // matched from both ends and the middle needs only to be digits.
    const std::string head = "file: " + file + "\nline: ";
    const std::string tail = "\nfunction: " + function + "\nensure: \"" + expression + "\" failed";
    // The strict comparison demands at least one character between head and tail. It also keeps
    // the unsigned subtractions below from wrapping when the text is short.
    if (text.size() > head.size() + tail.size() && text.compare(0, head.size(), head) == 0 &&
        text.compare(text.size() - tail.size(), tail.size(), tail) == 0) {
        const std::string line = text.substr(head.size(), text.size() - head.size() - tail.size());
        if (line.find_first_not_of("0123456789") == std::string::npos)
            return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "not " << head << "<n>" << tail << ":\n" << text;
}

// Both suffixes follow the procedure name, as in "?xll_test_pi: failed to register."
const char* const kRegisterFailed = ": failed to register.\nDid you forget #pragma XLLEXPORT?";
const char* const kUnregisterFailed = ": failed to unregister.\n";

std::vector<std::string> alert_texts(const xlhost::Host& host)
{
    std::vector<std::string> texts;
    for (const auto& a : host.alerts())
        texts.push_back(a.text);
    return texts;
}

// Function texts of the host's registrations, active ones only.
std::vector<std::string> active(const xlhost::Host& host)
{
    // The host keeps inactive registrations in its list, so they are filtered out here. The names
    // stay in registration order, which the tests compare too.
    std::vector<std::string> names;
    for (const auto& r : host.registrations())
        if (r.active)
            names.push_back(r.function_text());
    return names;
}

// The functions described with narrow strings, in the order they are registered. kAll adds the
// wide TEST.TWICE at the end, because the wide list is opened after the narrow one.
const std::vector<std::string> kNarrow = {"TEST.PI",  "TEST.ADD", "TEST.JOIN",
                                          "TEST_ONE", "TEST.LOG", "TEST.COMMAND"};
const std::vector<std::string> kAll = {"TEST.PI",  "TEST.ADD", "TEST.JOIN",   "TEST_ONE",
                                       "TEST.LOG", "TEST.COMMAND", "TEST.TWICE"};

// Each test gets a host with the default module already loaded and drives it through the auto_
// entry points, then reads back registrations, alerts, call counts and the hook log. A test that
// needs another module or a fresh state calls start() again. Each finish() of a live host also
// checks its memory accounts, so leaks are caught without a check in the test itself.
class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override { start(); }
    void TearDown() override
    {
        // The setting belongs to the process, not to the fixture, and would otherwise reach the
        // next test.
        set_env("XLL_TEST_HOOKS", "");
        finish();
    }

    // A new host (only one may exist) with a module loaded and the hooks'
    // settings and log cleared.
    xlhost::Host& start(const std::string& module = "registration_addin.xll")
    {
        // The old host is checked and destroyed before the new one is built. References obtained
        // earlier from host() or start() are dangling after this.
        finish();
        set_env("XLL_TEST_HOOKS", "");
        set_env("XLL_TEST_LOG", "");
        host_.emplace();
        // A failed load is recorded but does not stop the caller, since a function returning a
        // reference cannot use ASSERT_TRUE.
        EXPECT_TRUE(host_->load(program_dir() + module)) << host_->error();
        return *host_;
    }
    void finish()
    {
        // Nothing to do on the very first start(), or in TearDown after a test has already called
        // finish().
        if (!host_)
            return;
        // The counters belong to the host, so they must be read before reset() destroys it.
        EXPECT_EQ(host_->outstanding(), 0u) << "host memory not given back";
        EXPECT_EQ(host_->bad_frees(), 0u);
        host_.reset();
    }
    xlhost::Host& host() { return *host_; }

private:
    std::optional<xlhost::Host> host_;
};

Value str(const std::string& s) { return Value::string(s); }
Value num(double x) { return Value::number(x); }
const Value nil{};

TEST_F(Lifecycle, OpenRegistersEveryRowAsDescribed)
{
    xlhost::Host& h = host();
    const std::string path = h.path();
    // Help topics cut the path at its first ".?ll": the module's own suffix here.
    ASSERT_EQ(path.find(".xll"), path.size() - 4) << "the build path itself matches .?ll";
    // Dropping three characters keeps the dot, so "registration_addin.xll" becomes
    // "registration_addin.chm!". The decimal help context follows the exclamation mark.
    const std::string chm = path.substr(0, path.size() - 3) + "chm!";

    ASSERT_EQ(h.auto_open(), 1);
    EXPECT_EQ(alert_texts(h), std::vector<std::string>{});
    EXPECT_EQ(hook_log(), "Open OpenAfter");

    // Rows as the host received them: the path now fills the first element, and the help topic is
    // in ninth place for the rows that have a help context. TEST.JOIN, TEST_ONE and TEST.LOG have
    // none and keep nil there.
    const struct {
        bool wide;
        std::vector<Value> row;
    } expected[] = {
        {false,
         {str(path), str("?xll_test_pi"), str("B"), str("TEST.PI"), str(""), num(1), str("TEST"),
          nil, str(chm + "3973861388"), str("Returns pi. ")}},
        {false,
         {str(path), str("?xll_test_add"), str("BBB"), str("TEST.ADD"), str("X, Y"), num(1),
          str("TEST"), nil, str(chm + "2288390492"), str("Adds two numbers."),
          str("is the first number. "), str("is the second number.")}},
        {false,
         {str(path), str("?xll_test_join"), str("CCC"), str("TEST.JOIN"), str("Left, Right"),
          num(1), str("TEST"), nil, nil, str("Joins two texts."), str("is the first text."),
          str("is the second text.")}},
        {false,
         {str(path), str("_xll_TEST_ONE@0"), str("R"), str("TEST_ONE"), str(""), num(1),
          str("TEST"), nil, nil, str("Returns one.")}},
        {false,
         {str(path), str("?xll_test_log"), str("C"), str("TEST.LOG"), str(""), num(1), str("TEST"),
          nil, nil, str("The hooks that ran, in order.")}},
        {false,
         {str(path), str("?xll_test_command"), nil, str("TEST.COMMAND"), nil, num(2), nil, nil,
          str(chm + "972213330"), nil}},
        {true,
         {str(path), str("?xll_test_twice"), str("BB"), str("TEST.TWICE"), str("X"), num(1),
          str("TEST"), nil, str(chm + "999437135"), str("Doubles a number."),
          str("is a number.")}},
    };
    const auto& seen = h.registrations();
    // The sizes are checked fatally because the loops index both lists in step.
    ASSERT_EQ(seen.size(), std::size(expected));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(seen[i].function_text());
        EXPECT_EQ(seen[i].wide, expected[i].wide);
        ASSERT_EQ(seen[i].row.size(), expected[i].row.size());
        for (std::size_t k = 0; k < seen[i].row.size(); ++k) {
            SCOPED_TRACE("element " + std::to_string(k));
            // Comparing the type as well keeps a number from matching a text that displays the
            // same way.
            EXPECT_EQ(seen[i].row[k].type, expected[i].row[k].type);
            EXPECT_EQ(xlhost::display(seen[i].row[k]), xlhost::display(expected[i].row[k]));
        }
    }

    // Registered under the exact export names: the host can call them.
    EXPECT_EQ(h.call("TEST.ADD", {num(1), num(2)}), num(3));
    EXPECT_EQ(h.call("TEST_ONE", {}), num(1));
    EXPECT_EQ(h.call("TEST.TWICE", {num(4)}), num(8));
    EXPECT_EQ(h.call("TEST.LOG", {}), str("Open OpenAfter"));
}

TEST_F(Lifecycle, HelpTopicEndsAtTheFirstMatchInThePath)
{
    xlhost::Host& h = start("my.allfiles/registration_addin.xll");
    ASSERT_EQ(h.auto_open(), 1);
    const std::string path = h.path();
    const std::size_t dir = path.find("my.allfiles");
    ASSERT_NE(dir, std::string::npos);
    const xlhost::Registration* pi = h.find("TEST.PI");
    ASSERT_NE(pi, nullptr);
    // The question mark stands for one character, so ".all" in the folder name matches before
    // ".xll" does. The topic therefore ends at "my." and loses the rest of the path.
    EXPECT_EQ(pi->help_topic(), path.substr(0, dir) + "my.chm!3973861388");
}

// A deep install folder: a topic past the host's 255 characters is left off
// its row, and every row still registers.
TEST_F(Lifecycle, HelpTopicPastTheHostLimitIsLeftOff)
{
    const std::string file = "registration_addin.xll";
    const std::string top = program_dir() + "help-topic-limit";
    // program_dir() ends in a separator, so its last character is the one this platform uses.
    const char separator = program_dir().back();
    // A module path of 245 characters: a 10-digit context makes a topic of
    // 256, a 9-digit one of 255.
    std::string module = top + separator + 'd';
    // The shortest possible path has one folder letter, a separator and the file name. If that is
    // already over 245, no padding can help.
    if (module.size() + 1 + file.size() > 245)
        GTEST_SKIP() << "the build folder alone is too deep";
    // Folder names stay below the file system's 255 bytes.
    std::size_t in_folder = 1;
    // Each pass adds exactly one character, so the full path arrives at 245 without overshooting.
    while (module.size() + 1 + file.size() < 245) {
        // A new folder is opened only if a separator and at least one letter still fit; otherwise
        // its name would be empty. With one character left the current name grows by one more, to
        // 201 at the most.
        if (in_folder >= 200 && module.size() + 2 + file.size() < 245) {
            module += separator;
            in_folder = 0;
        } else {
            module += 'd';
            ++in_folder;
        }
    }
    module += separator + file;
    ASSERT_EQ(module.size(), 245u);
    // Leftovers from an interrupted run would make copy_file throw, because by default it does not
    // overwrite.
    std::filesystem::remove_all(top);
    std::filesystem::create_directories(std::filesystem::path(module).parent_path());
    std::filesystem::copy_file(program_dir() + file, module);

    // start() puts program_dir() in front, so that part is cut off here.
    xlhost::Host& h = start(module.substr(program_dir().size()));
    ASSERT_EQ(h.path().size(), 245u) << h.path();
    EXPECT_EQ(h.auto_open(), 1);
    EXPECT_EQ(alert_texts(h), std::vector<std::string>{});
    EXPECT_EQ(active(h), kAll);
    // 242 characters plus "chm!" make 246. A 9-digit context brings the topic to 255, which is
    // kept, and a 10-digit one to 256, which is dropped.
    const std::string chm = h.path().substr(0, 242) + "chm!";
    const struct {
        const char* function;
        std::string topic; // empty: none
    } rows[] = {
        {"TEST.PI", ""},                           // context 3973861388
        {"TEST.ADD", ""},                          // 2288390492
        {"TEST.COMMAND", chm + "972213330"},       // exactly 255
        {"TEST.TWICE", chm + "999437135"},         // wide, the same limit
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.function);
        const xlhost::Registration* seen = h.find(r.function);
        ASSERT_NE(seen, nullptr);
        EXPECT_EQ(seen->help_topic(), r.topic);
    }
    // The host goes first, so that the folder is not deleted while a host still has the module in
    // it loaded. TearDown then finds no host and returns at once.
    finish();
    std::filesystem::remove_all(top);
}

TEST_F(Lifecycle, HelpTopicNeedsAMatchInThePath)
{
    xlhost::Host& h = start("registration_addin.mod");
    ASSERT_EQ(h.path().find(".mod"), h.path().size() - 4);
    // The first row, TEST.PI, has a help context and so needs a topic. With no ".?ll" in the path
    // its registration throws, which ends the opening before anything is registered.
    EXPECT_EQ(h.auto_open(), 0);
    const auto alerts = alert_texts(h);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_TRUE(is_ensure(alerts[0], "xll/args.h", "xll::XArgs<struct xloper>::pointers",
                          "search.xltype == xltypeNum"));
    EXPECT_EQ(active(h), std::vector<std::string>{});
}

TEST_F(Lifecycle, WideDescriptionsFromVersion0C00)
{
    // The values lie just below, at and just above the limit.
    const struct {
        int version;
        bool wide;
    } cases[] = {{0x0BFF, false}, {0x0C00, true}, {0x0C01, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        // A fresh host for each version, with the version set before opening, since that is when
        // the wide steps are run or left out.
        xlhost::Host& h = start();
        h.set_version(c.version);
        // Below 0x0C00 a wide call would fail: the wide steps must not run.
        ASSERT_EQ(h.auto_open(), 1);
        EXPECT_EQ(h.find("TEST.TWICE") != nullptr, c.wide);
        EXPECT_NE(h.find("TEST.PI"), nullptr);
        // Removal has to respect the version as well: an attempt to unregister the wide function
        // on the old host would show up as an alert below.
        ASSERT_EQ(h.auto_remove(), 1);
        EXPECT_EQ(active(h), std::vector<std::string>{});
        EXPECT_EQ(alert_texts(h), std::vector<std::string>{});
    }
}

TEST_F(Lifecycle, Hooks)
{
    enum Entry { open, close, add, remove };
    // A setting such as "Open=2" makes that hook return 2. Zero counts as failure and shows one
    // alert; other results are reported to the host as 1. The registered column shows where each
    // hook stands: Open runs before registration, OpenAfter after it, RemoveBefore before
    // unregistering and Remove after it. A failing hook stops what follows but undoes nothing.
    const struct {
        const char* hooks;
        Entry entry;
        int result;
        const char* function; // of the one alert; null for none
        const char* expression;
        const char* log;
        std::vector<std::string> registered;
    } cases[] = {
        {"Open=2", open, 1, nullptr, nullptr, "Open OpenAfter", kAll},
        {"OpenAfter=2", open, 1, nullptr, nullptr, "Open OpenAfter", kAll},
        {"Open=0", open, 0, "xlAutoOpen", "Auto<Open>::Call()", "Open", {}},
        {"OpenAfter=0", open, 0, "xlAutoOpen", "Auto<OpenAfter>::Call()", "Open OpenAfter", kAll},
        {"Close=0", close, 0, "xlAutoClose", "Auto<Close>::Call()", "Close", kAll},
        {"Close=2", close, 1, nullptr, nullptr, "Close", kAll},
        {"Add=0", add, 0, "xlAutoAdd", "Auto<Add>::Call()", "Add", kAll},
        {"Add=2", add, 1, nullptr, nullptr, "Add", kAll},
        {"RemoveBefore=0", remove, 0, "xlAutoRemove", "Auto<RemoveBefore>::Call()",
         "RemoveBefore", kAll},
        {"Remove=0", remove, 0, "xlAutoRemove", "Auto<Remove>::Call()", "RemoveBefore Remove", {}},
        {"Remove=2", remove, 1, nullptr, nullptr, "RemoveBefore Remove", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hooks);
        xlhost::Host& h = start();
        // The other entry points need registered functions first. Opening runs with default hooks,
        // and its log is erased so that the expected text covers just the tested call.
        if (c.entry != open) {
            ASSERT_EQ(h.auto_open(), 1);
            set_env("XLL_TEST_LOG", "");
        }
        set_env("XLL_TEST_HOOKS", c.hooks);
        const std::optional<int> result = c.entry == open    ? h.auto_open()
                                          : c.entry == close ? h.auto_close()
                                          : c.entry == add   ? h.auto_add()
                                                             : h.auto_remove();
        set_env("XLL_TEST_HOOKS", "");
        // An empty optional is unequal to any int, so a missing answer from the entry point fails
        // here.
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(hook_log(), c.log);
        EXPECT_EQ(active(h), c.registered);
        const auto alerts = alert_texts(h);
        if (c.function) {
            ASSERT_EQ(alerts.size(), 1u);
            EXPECT_TRUE(is_ensure(alerts[0], "xll/auto.cpp", c.function, c.expression));
        } else {
            EXPECT_EQ(alerts, std::vector<std::string>{});
        }
    }
}

TEST_F(Lifecycle, CloseThenOpenRegistersAgain)
{
    xlhost::Host& h = host();
    ASSERT_EQ(h.auto_open(), 1);
    const int names = h.calls(xlGetName);
    // Once per width, or not at all when an earlier load is still mapped.
    EXPECT_TRUE(names == 2 || names == 0) << names;
    ASSERT_EQ(h.auto_close(), 1);
    // Closing unregisters nothing.
    EXPECT_EQ(active(h), kAll);
    EXPECT_EQ(h.calls(xlfUnregister), 0);
    ASSERT_EQ(h.auto_open(), 1);
    // The host's list keeps the first round, giving 14 entries, while the seven names are active
    // once each.
    EXPECT_EQ(h.registrations().size(), 2 * kAll.size());
    EXPECT_EQ(active(h), kAll);
    EXPECT_EQ(hook_log(), "Open OpenAfter Close Open OpenAfter");
    // The module's path is kept from the first registration.
    EXPECT_EQ(h.calls(xlGetName), names);
}

TEST_F(Lifecycle, RemoveUnregistersEverything)
{
    xlhost::Host& h = host();
    ASSERT_EQ(h.auto_open(), 1);
    // Taken after opening, because opening may ask for the path itself.
    const int before = h.calls(xlGetName);
    ASSERT_EQ(h.auto_remove(), 1);
    EXPECT_EQ(active(h), std::vector<std::string>{});
    EXPECT_EQ(hook_log(), "Open OpenAfter RemoveBefore Remove");
    EXPECT_EQ(alert_texts(h), std::vector<std::string>{});
    // Unregistering asks for the module's path every time.
    EXPECT_EQ(h.calls(xlGetName) - before, static_cast<int>(kAll.size()));
    EXPECT_EQ(h.calls(xlfUnregister), static_cast<int>(kAll.size()));
}

TEST_F(Lifecycle, FailedUnregistrationStopsTheWalk)
{
    // Removal looks up each function's id before unregistering it, so failing the nth lookup picks
    // the function at which the walk stops. At the third, TEST.TWICE and TEST.PI are already gone
    // and the remaining five stay active.
    const struct {
        int nth; // the failing xlfRegisterId
        const char* procedure;
        const char* step;
        std::vector<std::string> left;
    } cases[] = {
        // The wide list goes first.
        {1, "?xll_test_twice", "AddIn12::Unregister()", kAll},
        {2, "?xll_test_pi", "AddIn::Unregister()", kNarrow},
        {3, "?xll_test_add", "AddIn::Unregister()",
         {"TEST.ADD", "TEST.JOIN", "TEST_ONE", "TEST.LOG", "TEST.COMMAND"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.procedure);
        xlhost::Host& h = start();
        ASSERT_EQ(h.auto_open(), 1);
        set_env("XLL_TEST_LOG", "");
        h.fail(xlfRegisterId, c.nth, xlretFailed);
        EXPECT_EQ(h.auto_remove(), 0);
        EXPECT_EQ(active(h), c.left);
        const auto alerts = alert_texts(h);
        // One failure gives two alerts: the first names the procedure, the second names the step
        // that xlAutoRemove gave up on.
        ASSERT_EQ(alerts.size(), 2u);
        EXPECT_EQ(alerts[0], std::string(c.procedure) + kUnregisterFailed);
        EXPECT_TRUE(is_ensure(alerts[1], "xll/auto.cpp", "xlAutoRemove", c.step));
        // The Remove hook is missing because the walk ended before it.
        EXPECT_EQ(hook_log(), "RemoveBefore");
    }
}

TEST_F(Lifecycle, RegistrationFailureStopsTheWalk)
{
    // In this module TEST.ADD is followed by a description of a procedure that the host cannot
    // find.
    xlhost::Host& h = start("registration_broken.xll");
    EXPECT_EQ(h.auto_open(), 0);
    const auto alerts = alert_texts(h);
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[0], std::string("?xll_test_missing") + kRegisterFailed);
    EXPECT_TRUE(is_ensure(alerts[1], "xll/auto.cpp", "xlAutoOpen", "AddIn::Register()"));
    // What came before stays registered; nothing after it, wide or hook, runs.
    EXPECT_EQ(active(h), (std::vector<std::string>{"TEST.PI", "TEST.ADD"}));
    EXPECT_EQ(hook_log(), "Open");
}

TEST_F(Lifecycle, FailedBuilderLeavesOutOnlyItsRow)
{
    xlhost::Host& h = start("registration_overlong.xll");
    EXPECT_EQ(h.auto_open(), 1);
    const auto alerts = alert_texts(h);
    ASSERT_EQ(alerts.size(), 1u);
    const std::string head = "TEST.OVERLONG: failed to register.\n";
    // rfind with position 0 tests for a prefix. It is fatal because substr below would throw on a
    // text shorter than the head.
    ASSERT_EQ(alerts[0].rfind(head, 0), 0u) << alerts[0];
    EXPECT_TRUE(is_ensure(alerts[0].substr(head.size()), "xll/traits.cpp",
                          "xll::traits<struct xloper>::strlen", "n <= limits<XLOPER>::maxchars"));
    EXPECT_EQ(active(h), kAll);
    EXPECT_EQ(hook_log(), "Open OpenAfter");
    // Never registered, so never unregistered.
    ASSERT_EQ(h.auto_remove(), 1);
    // The host keeps its alerts, so an unchanged count means that removal raised no new one.
    EXPECT_EQ(alert_texts(h).size(), 1u);
}

TEST_F(Lifecycle, WhatTheHostAnswersToARegistration)
{
    const std::string pi_failed = std::string("?xll_test_pi") + kRegisterFailed;
    const std::string scalar = "ensure:x.xltype != xltypeStr && x.xltype != xltypeMulti";
    // The first xlfRegister call belongs to TEST.PI, so each case changes the answer for that row.
    // An error value is reported for the procedure and then for the step, giving two alerts. A
    // string, an array or FALSE breaks a condition inside Register, which gives one alert and
    // stops the opening.
    const struct {
        const char* name;
        bool fails; // with the code, leaving the result alone; else answers value
        Value value;
        int result;
        std::vector<std::string> alerts; // "ensure:<expression>" for an ensure text
        std::vector<std::string> registered;
    } cases[] = {
        // The result stays TRUE: shown, but the walk goes on.
        {"failed code", true, {}, 1, {pi_failed},
         {"TEST.ADD", "TEST.JOIN", "TEST_ONE", "TEST.LOG", "TEST.COMMAND", "TEST.TWICE"}},
        {"error value", false, Value::error(xlerrValue), 0, {pi_failed, "open"}, {}},
        {"string", false, Value::string("id"), 0, {scalar}, {}},
        {"array", false, Value::array(1, 1, {Value::number(1)}), 0, {scalar}, {}},
        {"FALSE", false, Value::logical(false), 0, {"ensure:x.xltype == xltypeNum"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        xlhost::Host& h = start();
        // The first way returns a failure code, the second returns success with an odd value in
        // the result.
        if (c.fails)
            h.fail(xlfRegister, 1, xlretFailed);
        else
            h.answer(xlfRegister, 1, c.value);
        EXPECT_EQ(h.auto_open(), c.result);
        EXPECT_EQ(active(h), c.registered);
        const auto alerts = alert_texts(h);
        ASSERT_EQ(alerts.size(), c.alerts.size());
        for (std::size_t i = 0; i < alerts.size(); ++i) {
            const std::string& want = c.alerts[i];
            // "open" is shorthand for the step's ensure text, whose line number is not fixed and
            // so cannot be written out in the table.
            if (want == "open") {
                EXPECT_TRUE(is_ensure(alerts[i], "xll/auto.cpp", "xlAutoOpen", "AddIn::Register()"));
            } else if (want.rfind("ensure:", 0) == 0) {
                // Seven is the length of the "ensure:" prefix, so the bare expression remains.
                EXPECT_TRUE(is_ensure(alerts[i], "xll/register.cpp", "xll::Register", want.substr(7)));
            } else {
                EXPECT_EQ(alerts[i], want);
            }
        }
        // A string or array answer is the host's memory; finish() checks it
        // was given back.
    }
}

TEST_F(Lifecycle, LongFailureTextIsCutToOneHostString)
{
    xlhost::Host& h = host();
    set_env("XLL_TEST_HOOKS", "Open=throw");
    EXPECT_EQ(h.auto_open(), 0);
    const auto alerts = alert_texts(h);
    ASSERT_EQ(alerts.size(), 1u);
    // "hook failed: " takes 13 characters, so 242 of the 300 x's remain. Opening returns 0, which
    // shows that the exception does not reach the host.
    EXPECT_EQ(alerts[0], ("hook failed: " + std::string(300, 'x')).substr(0, 255));
}

TEST_F(Lifecycle, FailingAlertStaysInside)
{
    xlhost::Host& h = host();
    set_env("XLL_TEST_HOOKS", "Open=0");
    // The failing hook makes the add-in show an alert, and the alert call itself is made to fail.
    h.fail(xlcAlert, 0, xlretFailed);
    // The second failure must not escape from the entry point either; the host still gets a plain
    // 0, and no alert is recorded.
    EXPECT_EQ(h.auto_open(), 0);
    EXPECT_EQ(alert_texts(h), std::vector<std::string>{});
}

} // namespace
