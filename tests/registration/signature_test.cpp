// Which C++ types the type codes stand for, per width (checked as this file
// compiles), and what a checked description hands the host.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "xll/procedure.h"

namespace {

using xll::signature::fits_text;

// Sizes and signedness, not spellings: J is any signed 32-bit integer.
static_assert(fits_text<std::int32_t, XLOPER>("J") && !fits_text<std::uint32_t, XLOPER>("J"));
static_assert(!fits_text<long long, XLOPER>("J") && !fits_text<double, XLOPER>("J"));
static_assert(fits_text<unsigned short, XLOPER>("H") && !fits_text<short, XLOPER>("H"));
static_assert(fits_text<short, XLOPER>("I") && fits_text<short, XLOPER>("A") && !fits_text<bool, XLOPER>("A"));
// Pointers may point to const; records may be the owning value over them.
static_assert(fits_text<const char*, XLOPER>("C") && fits_text<char*, XLOPER>("C"));
static_assert(!fits_text<const unsigned char*, XLOPER>("C") && fits_text<const unsigned char*, XLOPER>("D"));
static_assert(fits_text<FP*, XLOPER>("K") && !fits_text<double*, XLOPER>("K") && fits_text<double*, XLOPER>("E"));
static_assert(fits_text<const XLOPER*, XLOPER>("P") && fits_text<OPER*, XLOPER>("R"));
static_assert(!fits_text<XLOPER12*, XLOPER>("R") && !fits_text<XLOPER*, XLOPER12>("Q"));
// Wide-only codes and modifiers.
static_assert(!fits_text<XLOPER12*, XLOPER>("Q") && fits_text<XLOPER12*, XLOPER12>(u"Q"));
static_assert(fits_text<const xl_xchar*, XLOPER12>(u"C%") && !fits_text<const char*, XLOPER12>(u"C%"));
static_assert(!fits_text<const char*, XLOPER>("C%") && fits_text<XLOPER12*, XLOPER12>(u"X"));
static_assert(fits_text<double, XLOPER>("B#") && fits_text<double, XLOPER>("B!") && !fits_text<double, XLOPER>("B$"));
static_assert(fits_text<double, XLOPER12>(u"B$&") && !fits_text<double, XLOPER>("B7"));
// '>' is a void result; nothing is no code at all.
static_assert(fits_text<void, XLOPER12>(u">") && !fits_text<double, XLOPER12>(u">"));
static_assert(!fits_text<double, XLOPER>(""));

std::string text(const XLOPER& x)
{
    return x.xltype == xltypeStr ? std::string(x.val.str + 1, static_cast<unsigned char>(x.val.str[0]))
                                 : "<type " + std::to_string(x.xltype) + ">";
}
std::string text(const XLOPER12& x)
{
    std::string s;
    for (int i = 1; x.xltype == xltypeStr && i <= x.val.str[0]; ++i)
        s += static_cast<char>(x.val.str[i]);
    return s;
}

} // namespace

XLL_FUNCTION(double(short, double), xll_signature_probe, "?xll_signature_probe",
    Function("B", "PROBE")
        .Arg("I", "Ordinal", "a number. ")
        .Arg("B#", "Handle", "a handle. ")
        .Category("CUDA")
        .FunctionHelp("Probes.")
        .Documentation());

XLL_PROCEDURE(double, xll_signature_probe, (short, double)) { return 0; }

XLL_FUNCTION12(XLOPER12*(const XLOPER12*, const xl_xchar*), xll_signature_wide_probe, "?xll_signature_wide_probe",
    Function(u"Q", u"WIDE.PROBE")
        .Arg(u"Q", u"Value", u"a value. ")
        .Arg(u"C%$", u"Text", u"a text. ")
        .Category(u"CUDA"));

XLL_PROCEDURE(XLOPER12*, xll_signature_wide_probe, (const XLOPER12*, const xl_xchar*)) { return nullptr; }

namespace {

// The checked description is the plain builders' row, with the procedure
// name from the one declaration.
TEST(Signature, ACheckedDescriptionIsThePlainOne)
{
    const xll::XArgs<XLOPER> plain = xll::XArgs<XLOPER>::Function("BIB#", "?xll_signature_probe", "PROBE")
                                         .Category("CUDA")
                                         .FunctionHelp("Probes.")
                                         .ArgHelp("a number. ")
                                         .ArgHelp("a handle. ");
    const xll::XArgs<XLOPER>& checked = xll_signature_probe_description.args();
    ASSERT_EQ(checked.size(), plain.size());
    for (int i = 1; i < plain.size(); ++i) {
        SCOPED_TRACE(i);
        if (i == xll::XArgs<XLOPER>::ArgumentsField)
            EXPECT_EQ(text(checked.arg(i)), "Ordinal, Handle");
        else
            EXPECT_EQ(text(checked.arg(i)), text(plain.arg(i)));
    }
    EXPECT_NE(checked.help_context(), 0u);
}

// The wide form: the same name and codes in host strings of 16-bit units.
TEST(Signature, AWideDescriptionCarriesItsNameAndCodes)
{
    using Args12 = xll::XArgs<XLOPER12>;
    const Args12& wide = xll_signature_wide_probe_description.args();
    EXPECT_EQ(text(wide.arg(Args12::ProcedureField)), "?xll_signature_wide_probe");
    EXPECT_EQ(text(wide.arg(Args12::TypeField)), "QQC%$");
    EXPECT_EQ(text(wide.arg(Args12::FunctionField)), "WIDE.PROBE");
    EXPECT_EQ(text(wide.arg(Args12::ArgumentsField)), "Value, Text");
}

} // namespace
