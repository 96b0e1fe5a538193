#include "xll/register.h"

#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/xlcall.h"
#include "xll/ensure.h"
#include "xll/host_call.h"
#include "xll/oper.h"
#include "xll/traits.h"

namespace xll {
namespace {

template <class X> struct texts;
template <> struct texts<XLOPER> {
    static constexpr const char* register_failed =
        ": failed to register.\nDid you forget #pragma XLLEXPORT?";
    static constexpr const char* unregister_failed = ": failed to unregister.\n";
    static constexpr const char* build_failed = ": failed to register.\n";
};
template <> struct texts<XLOPER12> {
    static constexpr const xl_xchar* register_failed =
        u": failed to register.\nDid you forget #pragma XLLEXPORT?";
    static constexpr const xl_xchar* unregister_failed = u": failed to unregister.\n";
};

// An owned copy of a host result, so the holder can go.
template <class X> XOPER<X> kept(const XResult<X>& result) { return XOPER<X>(result.value()); }

// The registration call reads the host's code itself instead of letting
// check_xlret throw.
int register_call(XLOPER* result, int count, XLOPER** opers)
{
    return Excel4v(xlfRegister, result, count, opers);
}
int register_call(XLOPER12* result, int count, XLOPER12** opers)
{
    // A host without the wide entry fails.
    const MdCallBack12_t entry = wide_entry();
    return entry ? entry(xlfRegister, count, opers, result) : xlretFailed;
}

template <class X> void alert(const XOPER<X>& procedure, const typename XArgs<X>::xchar* what)
{
    const XOPER<X> text =
        kept(host_call<X>(xlfConcatenate, procedure, args_detail::text(what)));
    host_call<X>(xlcAlert, text);
}

// A host string as narrow text; a wide unit past ASCII reads as '?'.
std::string narrow_text(const XLOPER& x)
{
    const auto chars = args_detail::chars(x);
    return std::string(chars.begin(), chars.end());
}
std::string narrow_text(const XLOPER12& x)
{
    std::string s;
    for (const xl_xchar c : args_detail::chars(x))
        s += c < 0x80 ? static_cast<char>(c) : '?';
    return s;
}

// What a description is called in a failure: its function text, else its
// procedure (the function text may be the text that failed).
template <class X> std::string name_of(const XArgs<X>& args)
{
    if (args.args().xltype == xltypeMulti)
        for (const int field : {XArgs<X>::FunctionField, XArgs<X>::ProcedureField})
            if (field < args.size())
                if (std::string name = narrow_text(args.arg(field)); !name.empty())
                    return name;
    return "?";
}

// A description whose builders failed is left out, and said so, naming it;
// the other rows still register. An alert that fails has nowhere to go.
template <class X> void report_builder_failure(const XArgs<X>& args) noexcept
{
    try {
        const std::string text = name_of(args) + texts<XLOPER>::build_failed + args.error();
        const OPER shown(text.substr(0, limits<XLOPER>::maxchars).c_str());
        host_call<XLOPER>(xlcAlert, shown);
    } catch (...) {
    }
}

// What a catalogue key names: a topic by its category, anything else by its
// procedure.
template <class X> std::string catalogue_name(const XArgs<X>& args)
{
    if (args.args().xltype != xltypeMulti)
        return "";
    const bool topic = !args.is_function() && !args.is_command();
    const int field = topic ? XArgs<X>::CategoryField : XArgs<X>::ProcedureField;
    return field < args.size() ? narrow_text(args.arg(field)) : "";
}

bool takes(const std::string& key, const std::string& name)
{
    if (!key.empty() && key.back() == '*')
        return name.compare(0, key.size() - 1, key, 0, key.size() - 1) == 0;
    return name == key;
}

} // namespace

template <class X> std::map<double, const XArgs<X>*>& register_ids()
{
    static std::map<double, const XArgs<X>*> ids;
    return ids;
}

template <class X> XOPER<X> Register(const XArgs<X>& args, int alias)
{
    if (!args.error().empty())
        throw std::runtime_error(args.error());
    if (!args.is_command() && !args.is_function())
        return XOPER<X>(true);
    XLL_ENSURE("xll::Register", 0 <= alias && alias <= static_cast<int>(args.aliases().size()));

    // Registration changes a copy of the row, never the stored description.
    XOPER<X> row = args.args();
    if (alias >= 1)
        index(row, XArgs<X>::FunctionField) = *std::next(args.aliases().begin(), alias - 1);
    const int n = static_cast<int>(size(row));
    X** p = XArgs<X>::pointers(row, args.help_context());

    // A plain record: until checked, whatever the host wrote is the host's.
    X x;
    x.xltype = xltypeBool;
    x.val.xbool = 1;
    const int rc = register_call(&x, n, p);

    const bool scalar = x.xltype != xltypeStr && x.xltype != xltypeMulti;
    if (!scalar)
        traits<X>::Excel(xlFree, nullptr, 1, &x);
    XLL_ENSURE_TEXT("xll::Register", scalar, "x.xltype != xltypeStr && x.xltype != xltypeMulti");
    XOPER<X> result(x);

    if (rc != 0 || x.xltype == xltypeErr) {
        alert<X>(args.arg(XArgs<X>::ProcedureField), texts<X>::register_failed);
    } else {
        XLL_ENSURE("xll::Register", x.xltype == xltypeNum);
        register_ids<X>().emplace(x.val.num, &args);
    }

    if (alias == 0) {
        const int aliases = static_cast<int>(args.aliases().size());
        for (int k = 1; k <= aliases; ++k)
            Register(args, k);
    }
    return result;
}

template <class X> XOPER<X> Unregister(const XArgs<X>& args)
{
    // A description whose builders failed was never registered.
    if (!args.error().empty())
        return XOPER<X>(true);
    if (!args.is_command() && !args.is_function())
        return XOPER<X>(true);

    const XOPER<X>& procedure = args.arg(XArgs<X>::ProcedureField);
    XOPER<X> x;
    try {
        const XOPER<X> name = kept(host_call<X>(xlGetName));
        const XOPER<X> id = kept(host_call<X>(xlfRegisterId, name, procedure));
        x = kept(host_call<X>(xlfUnregister, id));
    } catch (const std::exception&) {
        alert<X>(procedure, texts<X>::unregister_failed);
    }
    return x;
}

template <class X> std::vector<const XArgs<X>*> XAddIn<X>::Ordered()
{
    const list_type& list = List();
    if (Order().empty())
        return std::vector<const XArgs<X>*>(list.begin(), list.end());
    std::vector<std::string> names;
    bool failed = false; // a failed description may have lost the name a key looks for
    for (const XArgs<X>* args : list) {
        names.push_back(catalogue_name(*args));
        failed = failed || !args->error().empty();
    }
    std::vector<bool> taken(names.size());
    std::vector<const XArgs<X>*> ordered;
    for (const std::string& key : Order()) {
        const std::size_t before = ordered.size();
        auto args = list.begin();
        for (std::size_t i = 0; i < names.size(); ++i, ++args) {
            if (!taken[i] && takes(key, names[i])) {
                taken[i] = true;
                ordered.push_back(*args);
            }
        }
        if (ordered.size() == before && !failed)
            throw std::runtime_error(key + ": in the catalogue, but nothing describes it.");
    }
    // A description whose builders failed may have lost its name: it goes
    // last, where registering reports it as such.
    auto args = list.begin();
    for (std::size_t i = 0; i < names.size(); ++i, ++args) {
        if (taken[i])
            continue;
        if ((*args)->error().empty())
            throw std::runtime_error(names[i] + ": described, but not in the catalogue.");
        ordered.push_back(*args);
    }
    return ordered;
}

template <class X> int XAddIn<X>::Register()
{
    // A snapshot: what registration does cannot change the walk.
    const std::vector<const XArgs<X>*> list = Ordered();
    for (const XArgs<X>* args : list) {
        if (!args->error().empty()) {
            report_builder_failure(*args);
            continue;
        }
        if (to_double(xll::Register(*args)) == 0)
            return 0;
    }
    return 1;
}

template <class X> int XAddIn<X>::Unregister()
{
    for (const XArgs<X>* args : Ordered()) {
        if (to_double(xll::Unregister(*args)) == 0)
            return 0;
    }
    return 1;
}

template XOPER<XLOPER> Register(const XArgs<XLOPER>&, int);
template XOPER<XLOPER12> Register(const XArgs<XLOPER12>&, int);
template XOPER<XLOPER> Unregister(const XArgs<XLOPER>&);
template XOPER<XLOPER12> Unregister(const XArgs<XLOPER12>&);
template std::map<double, const XArgs<XLOPER>*>& register_ids();
template std::map<double, const XArgs<XLOPER12>*>& register_ids();
template class XAddIn<XLOPER>;
template class XAddIn<XLOPER12>;

} // namespace xll
