// Descriptions as the builders leave them, before any host sees them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xll/addin.h"
#include "xll/args.h"
#include "xll/register.h"

namespace {

using Args = xll::XArgs<XLOPER>;
using Args12 = xll::XArgs<XLOPER12>;

// The characters of a narrow or wide host string, or "<type n>" for others.
std::string text(const XLOPER& x)
{
    // val is a union, so str may be read only when the type says string. Other types become a tag,
    // which makes a wrong type show up as a readable mismatch.
    if (x.xltype != xltypeStr)
        return "<type " + std::to_string(x.xltype) + ">";
    // Host strings are counted, not terminated: the first byte is the length and the text starts
    // at index 1. Without the cast a length of 255 would be -1 where char is signed.
    return std::string(x.val.str + 1, static_cast<unsigned char>(x.val.str[0]));
}
std::string text(const XLOPER12& x)
{
    if (x.xltype != xltypeStr)
        return "<type " + std::to_string(x.xltype) + ">";
    std::string s;
    // The count sits in element 0, so the text runs from 1 up to and including the count.
    // Narrowing each character is enough for the ASCII texts compared here.
    for (int i = 1; i <= x.val.str[0]; ++i)
        s += static_cast<char>(x.val.str[i]);
    return s;
}

// Flattens a whole description into strings so that a test can compare it with one list. A number
// 1 becomes "#1", a nil element "-", and an empty string stays "", which keeps missing and empty
// apart. Numbers lose their fraction.
template <class X> std::vector<std::string> row(const xll::XArgs<X>& args)
{
    std::vector<std::string> r;
    for (int i = 0; i < args.size(); ++i) {
        const X& x = args.arg(i);
        r.push_back(x.xltype == xltypeNum ? "#" + std::to_string(static_cast<int>(x.val.num))
                    : x.xltype == xltypeNil ? "-"
                                            : text(x));
    }
    return r;
}

// A stored text "-" would look the same as a missing element, so expected rows must not rely on
// such a text.
const std::string nil = "-";

TEST(Args, FunctionWithoutArguments)
{
    const Args a = Args::Function("B", "?xll_pi", "PI.VALUE");
    // A function starts with ten elements. The first stays nil in the stored description and holds
    // the module path once registered; the "#1" in sixth place is the macro type that marks a
    // function.
    EXPECT_EQ(row(a), (std::vector<std::string>{nil, "?xll_pi", "B", "PI.VALUE", "", "#1", nil,
                                                nil, nil, nil}));
    // An empty argument text is a string, not an empty element.
    EXPECT_EQ(a.arg(Args::ArgumentsField).xltype, xltypeStr);
    EXPECT_TRUE(a.is_function());
    EXPECT_FALSE(a.is_command());
    // The context stays 0 until Documentation() is called.
    EXPECT_EQ(a.help_context(), 0u);
    EXPECT_TRUE(a.arginfo().empty());
    EXPECT_TRUE(a.error().empty());
}

TEST(Args, EachArgumentExtendsTypeTextNamesAndHelps)
{
    Args a = Args::Function("B", "?xll_d2h_bandwidth", "TEST.D2H.BANDWIDTH");
    struct Step {
        const char* type;
        const char* name;
        const char* help;
        const char* type_text;
        const char* argument_text;
        int size;
    };
    // The steps are cumulative, since the loop keeps extending one object: the sizes grow from the
    // initial 10 to 11, 12 and 13. "K#" shows that a type code may be longer than one character
    // and is appended whole.
    const Step steps[] = {
        {"J", "Bytes", "is the size of a copy. ", "BJ", "Bytes", 11},
        {"H", "Iterations", "is the number of copies.", "BJH", "Bytes, Iterations", 12},
        {"K#", "Data", " ", "BJHK#", "Bytes, Iterations, Data", 13},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        a.Arg(s.type, s.name, s.help);
        EXPECT_EQ(text(a.arg(Args::TypeField)), s.type_text);
        EXPECT_EQ(text(a.arg(Args::ArgumentsField)), s.argument_text);
        // This one is fatal because the size is used as an index right after it. The newest help
        // is the last element.
        ASSERT_EQ(a.size(), s.size);
        // Helps are kept exactly, trailing blanks included.
        EXPECT_EQ(text(a.arg(s.size - 1)), s.help);
        // Besides the joined texts, each argument's own type, name and help are kept, because they
        // cannot be recovered reliably from a joined string such as "BJHK#".
        EXPECT_EQ(text(a.arginfo().back().type), s.type);
        EXPECT_EQ(text(a.arginfo().back().name), s.name);
        EXPECT_EQ(text(a.arginfo().back().help), s.help);
    }
    EXPECT_EQ(a.arginfo().size(), 3u);
}

TEST(Args, CategoryHelpAndDocumentation)
{
    const Args a = Args::Function("B", "?xll_cuLaunch", "cuLaunch")
                       .Category("CUDA")
                       .FunctionHelp("Launches a kernel. ")
                       .Documentation("Long text", "Remarks");
    EXPECT_EQ(text(a.arg(Args::CategoryField)), "CUDA");
    EXPECT_EQ(text(a.arg(Args::FunctionHelpField)), "Launches a kernel. ");
    EXPECT_EQ(a.documentation(), "Long text");
    EXPECT_EQ(a.remarks(), "Remarks");
    // The help context is the hash of the function text, written unsigned.
    EXPECT_EQ(a.help_context(), 3219899224u);
    // The stored description never carries a help topic.
    EXPECT_EQ(a.arg(Args::HelpTopicField).xltype, xltypeNil);
}

TEST(Args, DocumentationIsNotLimitedToHostStrings)
{
    // A narrow host string holds at most 255 characters. Documentation is kept outside the row, so
    // a text of 1000 must come back whole and leave no error.
    const std::string long_text(1000, 'd');
    const Args a = Args::Function("B", "?p", "F").Documentation(long_text.c_str());
    EXPECT_TRUE(a.error().empty());
    EXPECT_EQ(a.documentation(), long_text);
    EXPECT_EQ(a.remarks(), "");
}

TEST(Args, HashOfTheFunctionText)
{
    // The hash starts at 5381 and takes hash * 33 + byte for each character, modulo 2^32. The
    // empty text therefore gives the seed, and "\xff" gives 177828; a signed char would give
    // 177572.
    const struct {
        const char* function_text;
        std::uint32_t context;
    } cases[] = {
        {"abc", 193485963u},
        {"cuLaunch", 3219899224u},
        {"", 5381u},
        {"\xff", 5381u * 33 + 255}, // bytes are unsigned
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function_text);
        // Documentation() is called without arguments because that call is what sets the context.
        EXPECT_EQ(Args::Function("B", "?p", c.function_text).Documentation().help_context(),
                  c.context);
    }
}

TEST(Args, Command)
{
    const Args a = Args::Command("?xll_alert_filter", "ALERT.FILTER");
    // A command has nil for both type text and argument text, where a function without arguments
    // has an empty string for the latter. Its macro type is 2.
    EXPECT_EQ(row(a),
              (std::vector<std::string>{nil, "?xll_alert_filter", nil, "ALERT.FILTER", nil, "#2",
                                        nil, nil, nil, nil}));
    EXPECT_TRUE(a.is_command());
    EXPECT_FALSE(a.is_function());
}

TEST(Args, TopicKeepsItsContextThroughDocumentation)
{
    Args a = Args::Topic("CUDA");
    // A topic has just seven elements: the row ends at the category, which carries the topic's
    // name, and the macro type is -1.
    EXPECT_EQ(row(a), (std::vector<std::string>{nil, nil, nil, nil, nil, "#-1", "CUDA"}));
    const std::uint32_t context = xll::djb2(std::string_view("CUDA"));
    EXPECT_EQ(a.help_context(), context);
    // There is no function text to hash here, so the context taken from the topic's name must
    // survive this call.
    a.Documentation("CUDA driver API functions.", "");
    EXPECT_EQ(a.help_context(), context);
    EXPECT_EQ(a.documentation(), "CUDA driver API functions.");
    EXPECT_FALSE(a.is_function());
    EXPECT_FALSE(a.is_command());
}

TEST(Args, MacroTypeForms)
{
    OPER one_by_one(1, 1);
    xll::index(one_by_one, 0) = 1.;
    OPER one_by_two(1, 2);
    xll::index(one_by_two, 0) = 1.;
    // Integers are built by hand, setting type and value together, because OPER(1.) makes a
    // floating-point number and the two types are told apart below.
    OPER integer_one;
    integer_one.xltype = xltypeInt;
    integer_one.val.w = 1;
    OPER integer_in_array(1, 1);
    xll::index(integer_in_array, 0) = integer_one;
    OPER integer_two;
    integer_two.xltype = xltypeInt;
    integer_two.val.w = 2;

    // A macro type counts as a number, an integer, or a 1x1 array holding a number. An integer
    // inside an array does not count, nor does a larger array, and TRUE or the text "1" is not
    // converted.
    const struct {
        const char* name;
        OPER value;
        bool function;
        bool command;
    } cases[] = {
        {"number 1", OPER(1.), true, false},
        {"number 2", OPER(2.), false, true},
        {"integer 1", integer_one, true, false},
        {"integer 2", integer_two, false, true},
        {"1x1 array of 1", one_by_one, true, false},
        {"1x1 array of integer 1", integer_in_array, false, false},
        {"1x2 array", one_by_two, false, false},
        {"TRUE", OPER(true), false, false},
        {"text 1", OPER("1"), false, false},
        {"nil", OPER(), false, false},
        {"number -1", OPER(-1.), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Args a = Args::Function("B", "?p", "F");
        // arg() gives write access to the stored element, so this replaces the 1 that Function()
        // put there.
        a.arg(Args::MacroTypeField) = c.value;
        EXPECT_EQ(a.is_function(), c.function);
        EXPECT_EQ(a.is_command(), c.command);
    }
}

TEST(Args, PositionalConstructor)
{
    const Args given("?xll_p", "BJ", "F.G", "N", "CUDA", "Help");
    EXPECT_EQ(row(given), (std::vector<std::string>{nil, "?xll_p", "BJ", "F.G", "N", "#1", "CUDA",
                                                    nil, nil, "Help"}));
    // A null category or function help leaves the element nil instead of storing an empty string.
    const Args left_out("?xll_p", "BJ", "F.G", "N", nullptr, nullptr);
    EXPECT_EQ(row(left_out), (std::vector<std::string>{nil, "?xll_p", "BJ", "F.G", "N", "#1", nil,
                                                       nil, nil, nil}));
}

TEST(Args, CopiesAreIndependent)
{
    Args a = Args::Function("B", "?p", "F").Arg("B", "X", "help");
    // The later calls on the original lengthen its argument text, add an element and fill in the
    // category. The copy has to keep 11 elements, so the two may share no string or array storage.
    const Args copy = a;
    a.Arg("B", "Y", "more").Category("C");
    EXPECT_EQ(copy.size(), 11);
    EXPECT_EQ(text(copy.arg(Args::ArgumentsField)), "X");
    EXPECT_EQ(copy.arg(Args::CategoryField).xltype, xltypeNil);
    EXPECT_EQ(copy.arginfo().size(), 1u);
}

// A builder may run during static construction, where a throw would end the
// process: the first failure is kept for registration to raise.
TEST(Args, OverlongTextIsKeptAsTheFailure)
{
    const std::string ok(255, 'a');
    // One more than the 255 that a length byte can express.
    const std::string over(256, 'a');
    const std::string strlen_failure = "function: xll::traits<struct xloper>::strlen\nensure: "
                                       "\"n <= limits<XLOPER>::maxchars\" failed";

    EXPECT_TRUE(Args::Function("B", "?p", ok.c_str()).error().empty());

    // The table holds copies of the builders' results, so the kept failure has to travel with a
    // copy.
    const struct {
        const char* name;
        Args args;
    } cases[] = {
        {"function text", Args::Function("B", "?p", over.c_str())},
        {"argument help", Args::Function("B", "?p", "F").Arg("B", "X", over.c_str())},
        {"category", Args::Function("B", "?p", "F").Category(over.c_str())},
        {"function help", Args::Function("B", "?p", "F").FunctionHelp(over.c_str())},
        // Names joined past one host string.
        {"argument text", Args::Function("B", "?p", "F")
                              .Arg("B", std::string(200, 'x').c_str(), "")
                              .Arg("B", std::string(60, 'y').c_str(), "")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.args.error().empty());
        // The joined names make 200 + 2 + 60 = 262 characters although each fits alone. For this
        // case any failure text is accepted; the others must contain the one from strlen.
        if (std::string(c.name) != "argument text") {
            EXPECT_NE(c.args.error().find(strlen_failure), std::string::npos) << c.args.error();
        }
        // Registration raises it before the host is asked anything.
        try {
            xll::Register(c.args);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            // Comparing with a std::string compares contents: the message must be exactly the kept
            // one, with nothing added by registration.
            EXPECT_EQ(e.what(), c.args.error());
        }
    }
}

TEST(Args, Wide)
{
    Args12 a = Args12::Function(u"B", u"?xll_w", u"W.F").Arg(u"B", u"X", u"x").Arg(u"J", u"Y", u"y ");
    a.Category(u"CUDA").Documentation();
    EXPECT_EQ(row(a), (std::vector<std::string>{nil, "?xll_w", "BBJ", "W.F", "X, Y", "#1", "CUDA",
                                                nil, nil, nil, "x", "y "}));
    // The wide text is expected to hash to the same value as the narrow one, so a function's
    // context does not depend on the width it was described in.
    EXPECT_EQ(a.help_context(), xll::djb2(std::string_view("W.F")));
    EXPECT_TRUE(a.is_function());
    EXPECT_EQ(Args12::Topic(u"CUDA").help_context(), xll::djb2(std::string_view("CUDA")));
    EXPECT_TRUE(Args12::Command(u"?c", u"C.C").is_command());
    // A command has no type text to extend, in either width.
    EXPECT_FALSE(Args::Command("?c", "C.C").Arg("B", "X", "").error().empty());
    EXPECT_FALSE(Args12::Command(u"?c", u"C.C").Arg(u"B", u"X", u"").error().empty());
}

// Registration objects append in construction order and take their entry
// with them.
TEST(AddIn, ListOrderAndLifetime)
{
    // The list is shared by the whole program and may already hold entries, so the test works with
    // differences from this size.
    const std::size_t before = xll::AddIn::List().size();
    {
        xll::AddIn first(Args::Function("B", "?first", "FIRST"));
        const char* helps[] = {"is one.", "is two. "};
        // This form takes the whole row at once. The count before helps tells how many texts the
        // array has, since a pointer does not carry its length.
        xll::AddIn second("_xll_SECOND@0", "R", "SECOND", "", "CUDA", "Returns two.", 2, helps,
                          "Documented.");
        auto& list = xll::AddIn::List();
        ASSERT_EQ(list.size(), before + 2);
        // The list holds the addresses of the descriptions inside the objects, so an entry is
        // valid just as long as its AddIn lives.
        EXPECT_EQ(*std::prev(list.end(), 2), &first.args());
        EXPECT_EQ(list.back(), &second.args());

        const Args& s = second.args();
        EXPECT_EQ(row(s), (std::vector<std::string>{nil, "_xll_SECOND@0", "R", "SECOND", "", "#1",
                                                    "CUDA", nil, nil, "Returns two.", "is one.",
                                                    "is two. "}));
        // Helps passed as an array become elements of the row but leave no name or type to record.
        EXPECT_TRUE(s.arginfo().empty());
        EXPECT_EQ(s.documentation(), "Documented.");
        EXPECT_EQ(s.remarks(), "");
        EXPECT_EQ(s.help_context(), xll::djb2(std::string_view("SECOND")));

        // Without documentation no help context (the constants' case).
        const xll::AddIn third("_xll_THIRD@0", "R", "THIRD", "", "CUDA", "Returns three.");
        EXPECT_EQ(third.args().help_context(), 0u);
    }
    // The three objects are destroyed in reverse order at the end of the block, and each must have
    // removed its own entry.
    EXPECT_EQ(xll::AddIn::List().size(), before);
}

} // namespace
