// A small add-in for the registration tests: functions with and without
// arguments, a constant, a command, a topic, a wide function and hooks of
// every kind; built with XLL_TEST_BROKEN or XLL_TEST_OVERLONG, also a row the
// host refuses or one whose builder fails. XLL_TEST_HOOKS ("Open=0,Close=2")
// sets what the hooks return; the hooks append their kind to XLL_TEST_LOG,
// which TEST.LOG returns.
#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "platform/export.h"
#include "xll/addin.h"
#include "xll/auto.h"

#include "tests/registration/process.h"

namespace {

using namespace registration_test;

std::string hook_setting(const char* kind)
{
    const std::string all = get_env("XLL_TEST_HOOKS");
    const std::string key = std::string(kind) + "=";
    std::size_t at = 0;
    while (at < all.size()) {
        const std::size_t end = std::min(all.find(',', at), all.size());
        if (all.compare(at, key.size(), key) == 0)
            return all.substr(at + key.size(), end - at - key.size());
        at = end + 1;
    }
    return "";
}

template <const char* Kind> int hook()
{
    std::string log = get_env("XLL_TEST_LOG");
    log.append(log.empty() ? "" : " ").append(Kind);
    set_env("XLL_TEST_LOG", log);
    const std::string setting = hook_setting(Kind);
    if (setting == "throw")
        throw std::runtime_error("hook failed: " + std::string(300, 'x'));
    return setting.empty() ? 1 : std::atoi(setting.c_str());
}

constexpr char kOpen[] = "Open";
constexpr char kOpenAfter[] = "OpenAfter";
constexpr char kClose[] = "Close";
constexpr char kAdd[] = "Add";
constexpr char kRemoveBefore[] = "RemoveBefore";
constexpr char kRemove[] = "Remove";

const xll::Auto<xll::Open> xao_open(hook<kOpen>);
const xll::Auto<xll::OpenAfter> xao_open_after(hook<kOpenAfter>);
const xll::Auto<xll::Close> xao_close(hook<kClose>);
const xll::Auto<xll::Add> xao_add(hook<kAdd>);
const xll::Auto<xll::RemoveBefore> xao_remove_before(hook<kRemoveBefore>);
const xll::Auto<xll::Remove> xao_remove(hook<kRemove>);

} // namespace

static xll::AddIn xai_topic(xll::XArgs<XLOPER>::Topic("TEST").Documentation("Test functions."));

static xll::AddIn xai_pi(xll::XArgs<XLOPER>::Function("B", "?xll_test_pi", "TEST.PI")
                             .Category("TEST")
                             .FunctionHelp("Returns pi. ")
                             .Documentation("The number pi.", "No remarks."));
XLL_EXPORT_AS(double, xll_test_pi, (), "?xll_test_pi")
{
    return 3.141592653589793;
}

static xll::AddIn xai_add(xll::XArgs<XLOPER>::Function("B", "?xll_test_add", "TEST.ADD")
                              .Arg("B", "X", "is the first number. ")
                              .Arg("B", "Y", "is the second number.")
                              .Category("TEST")
                              .FunctionHelp("Adds two numbers.")
                              .Documentation());
XLL_EXPORT_AS(double, xll_test_add, (double x, double y), "?xll_test_add")
{
    return x + y;
}

#if defined(XLL_TEST_OVERLONG)
// A help text past one host string: the builder fails, only this row is left out.
static xll::AddIn xai_overlong(xll::XArgs<XLOPER>::Function("B", "?xll_test_pi", "TEST.OVERLONG")
                                   .Category("TEST")
                                   .FunctionHelp(std::string(256, 'h').c_str()));
#endif

#if defined(XLL_TEST_BROKEN)
// Described but never exported: the host cannot register it.
static xll::AddIn xai_missing(xll::XArgs<XLOPER>::Function("B", "?xll_test_missing", "TEST.MISSING")
                                  .Category("TEST"));
#endif

static xll::AddIn xai_join(xll::XArgs<XLOPER>::Function("C", "?xll_test_join", "TEST.JOIN")
                               .Arg("C", "Left", "is the first text.")
                               .Arg("C", "Right", "is the second text.")
                               .Category("TEST")
                               .FunctionHelp("Joins two texts."));
XLL_EXPORT_AS(const char*, xll_test_join, (const char* left, const char* right), "?xll_test_join")
{
    static std::string joined;
    try {
        joined = std::string(left ? left : "") + (right ? right : "");
    } catch (...) {
        joined.clear();
    }
    return joined.c_str();
}

static XLOPER test_one = [] {
    XLOPER x{};
    x.xltype = xltypeNum;
    x.val.num = 1;
    return x;
}();
static xll::AddIn xai_one("_xll_TEST_ONE@0", "R", "TEST_ONE", "", "TEST", "Returns one.");
XLL_EXPORT_AT0(XLOPER*, xll_test_one, "_xll_TEST_ONE")
{
    return &test_one;
}

static xll::AddIn xai_log(xll::XArgs<XLOPER>::Function("C", "?xll_test_log", "TEST.LOG")
                              .Category("TEST")
                              .FunctionHelp("The hooks that ran, in order."));
XLL_EXPORT_AS(const char*, xll_test_log, (), "?xll_test_log")
{
    static std::string log;
    try {
        log = get_env("XLL_TEST_LOG");
    } catch (...) {
        log.clear();
    }
    return log.c_str();
}

static xll::AddIn xai_command(xll::XArgs<XLOPER>::Command("?xll_test_command", "TEST.COMMAND")
                                  .Documentation("Does nothing."));
XLL_EXPORT_AS(int, xll_test_command, (), "?xll_test_command")
{
    return 1;
}

static xll::AddIn12 xai_wide(xll::XArgs<XLOPER12>::Function(u"B", u"?xll_test_twice", u"TEST.TWICE")
                                 .Arg(u"B", u"X", u"is a number.")
                                 .Category(u"TEST")
                                 .FunctionHelp(u"Doubles a number.")
                                 .Documentation());
XLL_EXPORT_AS(double, xll_test_twice, (double x), "?xll_test_twice")
{
    return 2 * x;
}
