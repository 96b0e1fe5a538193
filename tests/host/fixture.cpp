// A tiny add-in written straight against the host records, to drive xlhost:
// one procedure per argument type, the calling-cell pattern with and without
// the macro-sheet flag, commands that open a box and a dialog, a wide
// registration, and one registration of a procedure it does not export.
#include "platform/export.h"
#include "platform/xlcall.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

// Counted narrow strings that live as long as the call that uses them.
struct Texts {
    // Short strings keep their characters inside the string object, so a container that moved its
    // elements while growing would leave earlier val.str pointers dangling.
    std::deque<std::string> held; // stable addresses
    // The first character is the length, so "OK" is stored as 2, O, K. A length above 255 is
    // written as 255, the most one byte can say. The record only points into held, so this object
    // must outlive every host call that is given the record.
    XLOPER make(const std::string& s)
    {
        held.push_back(std::string(1, char(s.size() > 255 ? 255 : s.size())) + s);
        XLOPER x{};
        x.xltype = xltypeStr;
        x.val.str = held.back().data();
        return x;
    }
};

XLOPER number(double d)
{
    XLOPER x{};
    x.xltype = xltypeNum;
    x.val.num = d;
    return x;
}

// Keeps a place in a positional list without giving it a value, as in the registration arguments
// and the dialog table.
XLOPER nil()
{
    XLOPER x{};
    x.xltype = xltypeNil;
    return x;
}

// For records filled by a host call only: what Texts, number and nil build holds no memory of the
// host's.
void free_result(XLOPER& x)
{
    XLOPER* p = &x;
    Excel4v(xlFree, nullptr, 1, &p);
}

// Valid for string records only. Plain char may be signed, so without the cast a length of 200
// would read as -56 and turn into a huge count.
std::string text_of(const XLOPER& x)
{
    return std::string(x.val.str + 1, static_cast<unsigned char>(x.val.str[0]));
}

void alert(const std::string& s)
{
    Texts t;
    XLOPER m = t.make(s);
    XLOPER* p = &m;
    Excel4v(xlcAlert, nullptr, 1, &p);
}

// One registration. The first letter of type is the result and each further letter an argument, so
// BBJBJBJBJ returns a double and takes eight arguments. A trailing # asks for macro-sheet rights.
struct Row {
    const char* procedure;
    const char* type;
    const char* function;
    const char* args;
    // 1 registers a worksheet function, 2 a command.
    double macro;
    const char* help;
    std::vector<const char*> arg_helps;
};

const Row rows[] = {
    {"fxB", "BB", "fx.B", "X", 1, "Twice X.", {"a number"}},
    {"fxC", "CC", "fx.C", "Text", 1, "The text in brackets.", {"a text"}},
    {"fxH", "JH", "fx.H", "N", 1, "", {"unsigned 16"}},
    {"fxI", "JI", "fx.I", "N", 1, "", {"signed 16"}},
    {"fxJ", "JJ", "fx.J", "N", 1, "", {"signed 32"}},
    {"fxK", "CK", "fx.K", "Array", 1, "The shape and elements.", {"numbers"}},
    {"fxR", "CR", "fx.R", "Any", 1, "What the host passed.", {"anything"}},
    {"fxNaN", "B", "fx.NaN", "", 1, "Not a number.", {}},
    {"fxMix", "CBJBIKC", "fx.Mix", "B1, J, B2, I, K, C", 1, "Each argument back.", {}},
    {"fxEight", "BBJBJBJBJ", "fx.Eight", "", 1, "A weighted sum.", {}},
    {"fxTwelve", "JJJJJJJJJJJJJ", "fx.Twelve", "", 1, "Twelve bits as a number.", {}},
    {"fxNine", "BBJJJJJJJJ", "fx.Nine", "", 1, "Nine arguments, one a number.", {}},
    {"fxCaller", "B#", "fx.Caller", "", 1, "One more than the calling cell showed.", {}},
    {"fxCallerNoFlag", "B", "fx.CallerNoFlag", "", 1, "As fx.Caller, without the macro-sheet flag.", {}},
    {"?fx_alias@4", "BB", "fx.At", "X", 1, "Minus X.", {"a number"}},
    {"fxBox", "J", "FX.BOX", "", 2, "", {}},
    {"fxDialog", "J", "FX.DIALOG", "", 2, "", {}},
    {"fxCdecl", "BB", "fx.Cdecl", "X", 1, "Declared without __stdcall.", {"a number"}},
    {"fxAlertInFunction", "J", "fx.AlertInFunction", "", 1, "Tries a command.", {}},
    {"fxNameBack", "R", "fx.NameBack", "", 1, "The module name, for the host to free.", {}},
    {"fxOwned", "R", "fx.Owned", "", 1, "A value the module frees in xlAutoFree.", {}},
    {"fxFreed", "J", "fx.Freed", "", 1, "How often xlAutoFree ran.", {}},
    {"fxLeak", "B", "fx.Leak", "", 1, "Keeps the module name it was given.", {}},
    {"fxSeq", "BP", "fx.Seq", "After", 1, "The count of calls so far; After is only read.", {"anything"}},
    {"fxNotExported", "B", "fx.Missing", "", 1, "", {}},
};

std::vector<double>& ids()
{
    static std::vector<double> v;
    return v;
}

// Returns 1 only if the host accepted each row other than fxNotExported. A refusal does not end
// the loop, so the rows after it are still registered.
int register_all()
{
    XLOPER module{};
    if (Excel4v(xlGetName, &module, 0, nullptr) != xlretSuccess)
        return 0;
    int ok = 1;
    for (const Row& r : rows) {
        Texts t;
        // The host reads these by position: module, procedure, types, function name, argument
        // names, macro type, category, two places left empty, function help, then the argument
        // helps. The module record is shared by all rows, so it is freed only after the loop.
        std::vector<XLOPER> opers = {module,           t.make(r.procedure), t.make(r.type), t.make(r.function),
                                     t.make(r.args),   number(r.macro),     t.make("Fixture"), nil(),
                                     nil(),            t.make(r.help)};
        for (const char* h : r.arg_helps)
            opers.push_back(t.make(h));
        // Pointers are collected once opers is complete, because each push_back may move the
        // records.
        std::vector<XLOPER*> p;
        for (auto& o : opers)
            p.push_back(&o);
        XLOPER id{};
        int rc = Excel4v(xlfRegister, &id, int(p.size()), p.data());
        // The return code alone does not tell: the host can answer xlretSuccess and still refuse,
        // with an error value where the id should be.
        if (rc != xlretSuccess || id.xltype != xltypeNum) {
            if (std::strcmp(r.procedure, "fxNotExported") != 0)
                ok = 0;
            continue;
        }
        ids().push_back(id.val.num);
    }
    free_result(module);
    return ok;
}

// The wide registration, through the host's wide entry.
int register_wide()
{
    // The entry is looked up by name in the running process instead of being linked, so a host
    // without it makes this function return 0 and does not keep the module from loading.
    MdCallBack12_t cb = nullptr;
#if defined(_WIN32)
    cb = reinterpret_cast<MdCallBack12_t>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA(nullptr), "MdCallBack12")));
#else
    cb = reinterpret_cast<MdCallBack12_t>(dlsym(RTLD_DEFAULT, "MdCallBack12"));
#endif
    if (!cb)
        return 0;
    XLOPER12 module{};
    if (cb(xlGetName, 0, nullptr, &module) != xlretSuccess)
        return 0;
    std::deque<std::u16string> held;
    // Makes a counted wide text, "QQ" becoming 2, Q, Q, and returns its index in held. Each char
    // is widened by itself, which suits ASCII texts only.
    auto make = [&](const char* s) {
        std::u16string w(1, char16_t(std::strlen(s)));
        for (const char* c = s; *c; ++c)
            w.push_back(char16_t(*c));
        held.push_back(w);
        return held.size() - 1;
    };
    // Q stands for a wide record, here once as the result and once as the argument.
    std::size_t texts[] = {make("fxWide"), make("QQ"), make("fx.Wide"), make("Any")};
    std::vector<XLOPER12> opers(5);
    opers[0] = module;
    for (int i = 0; i < 4; ++i) {
        opers[std::size_t(i + 1)].xltype = xltypeStr;
        opers[std::size_t(i + 1)].val.str = held[texts[i]].data();
    }
    std::vector<XLOPER12*> p;
    for (auto& o : opers)
        p.push_back(&o);
    XLOPER12 id{};
    int rc = cb(xlfRegister, int(p.size()), p.data(), &id);
    // The name is also argument 0 of the registration, so it can be freed only now, whether or not
    // that call succeeded.
    XLOPER12* m = &module;
    cb(xlFree, 1, &m, nullptr);
    return rc == xlretSuccess && id.xltype == xltypeNum;
}

// The value the calling cell shows, or minus the return code of a refusal.
double caller_value()
{
    XLOPER caller{}, shown{};
    int rc = Excel4v(xlfCaller, &caller, 0, nullptr);
    if (rc != xlretSuccess)
        return -rc;
    // The caller comes back as a reference; xlCoerce without a target type reads the value of the
    // cell it points to.
    XLOPER* p = &caller;
    rc = Excel4v(xlCoerce, &shown, 1, &p);
    // Released before rc is looked at, so that the refusal path frees it too.
    free_result(caller);
    if (rc != xlretSuccess)
        return -rc;
    // A cell showing text, an error or nothing counts as 0, which makes fx.Caller return 1.
    double v = shown.xltype == xltypeNum ? shown.val.num : 0;
    free_result(shown);
    return v;
}

// Text results point in here, so the storage must outlast the call that returns them. The next
// give on the same thread overwrites it; other threads have their own.
thread_local char buffer[512];

const char* give(const std::string& s)
{
    // Text beyond 511 characters is cut, and the buffer is terminated either way.
    std::snprintf(buffer, sizeof buffer, "%s", s.c_str());
    return buffer;
}

std::string describe(const XLOPER* x)
{
    char b[64];
    // The mask drops the ownership bits, so a string carrying xlbitXLFree is still described as a
    // string.
    switch (x->xltype & 0x0FFF) {
    case xltypeNum:
        // Seventeen significant digits tell any two doubles apart: 0.1 shows as
        // 0.10000000000000001.
        std::snprintf(b, sizeof b, "num:%.17g", x->val.num);
        return b;
    case xltypeStr:
        return "str:" + text_of(*x);
    case xltypeBool:
        return x->val.xbool ? "bool:TRUE" : "bool:FALSE";
    case xltypeErr:
        return "err:" + std::to_string(x->val.err);
    case xltypeMissing:
        return "missing";
    case xltypeNil:
        return "nil";
    case xltypeMulti:
        return "multi:" + std::to_string(x->val.array.rows) + "x" + std::to_string(x->val.array.columns);
    case xltypeSRef:
        // First row and column, then last row and column, counted from zero: the single cell B3
        // gives "sref:2,1:2,1".
        std::snprintf(b, sizeof b, "sref:%d,%d:%d,%d", x->val.sref.ref.rwFirst, x->val.sref.ref.colFirst,
                      x->val.sref.ref.rwLast, x->val.sref.ref.colLast);
        return b;
    case xltypeRef:
        return "ref";
    default:
        return "type:" + std::to_string(x->xltype);
    }
}

// Six significant digits at most: 1234567 becomes 1.23457e+06.
std::string fmt(double d)
{
    char b[32];
    std::snprintf(b, sizeof b, "%g", d);
    return b;
}

} // namespace

// Numbers each call, so that a sheet shows which cells were calculated and in
// what order.
int& sequence()
{
    static int n = 0;
    return n;
}

XLL_EXPORT_AS(int, fx_auto_open, (), "xlAutoOpen")
{
    // Restarting here lets a test foretell the numbers: the first fx.Seq call after an open
    // returns 1.
    sequence() = 0;
    int ok = register_all();
    // A host older than 0x0C00 has no wide interface to offer, so the step is skipped and opening
    // still succeeds without fx.Wide.
    if (ok && XLCallVer() >= 0x0C00)
        ok = register_wide();
    if (!ok)
        alert("fixture: registration failed");
    return ok;
}

XLL_EXPORT_AS(int, fx_auto_close, (), "xlAutoClose")
{
    return 1;
}

// Asks the host for each row's id by module and procedure name, then unregisters by that id. A
// failed lookup skips only its own row.
XLL_EXPORT_AS(int, fx_auto_remove, (), "xlAutoRemove")
{
    XLOPER module{};
    if (Excel4v(xlGetName, &module, 0, nullptr) != xlretSuccess)
        return 0;
    for (const Row& r : rows) {
        Texts t;
        XLOPER proc = t.make(r.procedure), id{}, done{};
        XLOPER* a[] = {&module, &proc};
        if (Excel4v(xlfRegisterId, &id, 2, a) != xlretSuccess)
            continue;
        XLOPER* b[] = {&id};
        Excel4v(xlfUnregister, &done, 1, b);
    }
    free_result(module);
    return 1;
}

XLL_EXPORT_AS(double, fx_b, (double x), "fxB")
{
    return 2 * x;
}

XLL_EXPORT_AS(const char*, fx_c, (const char* s), "fxC")
{
    // The brackets make blanks at the ends and an empty text visible: the latter gives "[]".
    return give("[" + std::string(s) + "]");
}

// The parameter's type is what is tested: the 16 bits 0xFFFF come back as 65535 here and as -1
// from fxI.
XLL_EXPORT_AS(int, fx_h, (unsigned short n), "fxH")
{
    return n;
}

XLL_EXPORT_AS(int, fx_i, (short n), "fxI")
{
    return n;
}

XLL_EXPORT_AS(int, fx_j, (int n), "fxJ")
{
    return n;
}

XLL_EXPORT_AS(const char*, fx_k, (const FP* a), "fxK")
{
    std::string s = std::to_string(a->rows) + "x" + std::to_string(a->columns) + ":";
    // The elements lie row by row in one block, so a single index reaches them all: one row
    // holding 3 and 6 gives "1x2:3,6".
    for (int i = 0; i < a->rows * a->columns; ++i)
        s += (i ? "," : "") + fmt(a->array[i]);
    return give(s);
}

XLL_EXPORT_AS(const char*, fx_r, (const XLOPER* x), "fxR")
{
    return give(describe(x));
}

XLL_EXPORT_AS(double, fx_nan, (), "fxNaN")
{
    return std::nan("");
}

XLL_EXPORT_AS(const char*, fx_mix, (double b1, int j, double b2, short i, const FP* k, const char* c), "fxMix")
{
    // The array is reported by its sum, so 1, 2, 3 and 4 show as 10 between the other arguments.
    double sum = 0;
    for (int n = 0; n < k->rows * k->columns; ++n)
        sum += k->array[n];
    return give(fmt(b1) + "|" + std::to_string(j) + "|" + fmt(b2) + "|" + std::to_string(i) + "|" + fmt(sum) +
                "|" + c);
}

XLL_EXPORT_AS(double, fx_eight, (double a, int b, double c, int d, double e, int f, double g, int h), "fxEight")
{
    // Each argument has its own decimal place, so one passed in the wrong position shows: 1 to 8
    // in order give 87654321. Eight also exceed the four argument registers of 64-bit Windows, so
    // the stack is used as well.
    return a + 10 * b + 100 * c + 1000 * d + 1e4 * e + 1e5 * f + 1e6 * g + 1e7 * h;
}

XLL_EXPORT_AS(int, fx_twelve, (int a, int b, int c, int d, int e, int f, int g, int h, int i, int j, int k, int l),
              "fxTwelve")
{
    int n = 0, bit = 1;
    for (int x : {a, b, c, d, e, f, g, h, i, j, k, l}) {
        n += x ? bit : 0;
        bit *= 2;
    }
    return n;
}

XLL_EXPORT_AS(double, fx_nine, (double a, int, int, int, int, int, int, int, int), "fxNine")
{
    return a;
}

XLL_EXPORT_AS(double, fx_caller, (), "fxCaller")
{
    return caller_value() + 1;
}

// The same body as fx_caller; only the missing # in the registered type differs, so a different
// result comes from the host's rules and not from here.
XLL_EXPORT_AS(double, fx_caller_no_flag, (), "fxCallerNoFlag")
{
    return caller_value() + 1;
}

// The exported name is no C++ identifier, so the call works only if the host looks the procedure
// up by the registered text.
XLL_EXPORT(double, fx_alias, (double x), "?fx_alias@4", "?fx_alias$4")
{
    return -x;
}

XLL_EXPORT_AS(XLOPER12*, fx_wide, (XLOPER12 * x), "fxWide")
{
    // The host reads the record after the function has returned, so it cannot be an ordinary
    // local. It carries no ownership bit, so nothing is to be freed.
    thread_local XLOPER12 r;
    r = XLOPER12{};
    r.xltype = xltypeNum;
    r.val.num = (x->xltype & 0x0FFF) == xltypeNum ? x->val.num + 0.5 : -1;
    return &r;
}

XLL_EXPORT_AS(int, fx_box, (), "fxBox")
{
    int answer = 0;
#if defined(_WIN32)
    answer = MessageBoxA(GetActiveWindow(), "Proceed?", "Fixture", MB_OKCANCEL);
#else
    // Outside Windows the host program itself may supply the box; -1 reports that it does not.
    auto box = reinterpret_cast<MdMessageBox_t>(dlsym(RTLD_DEFAULT, "MdMessageBox"));
    answer = box ? box("Proceed?", "Fixture", 1) : -1;
#endif
    alert("box answered " + std::to_string(answer));
    return 1;
}

XLL_EXPORT_AS(int, fx_dialog, (), "fxDialog")
{
    Texts t;
    // Row 0 the box, then a check box pair, OK and Cancel.
    XLOPER cells[4 * 7];
    // A row has seven columns: item type, x, y, width, height, text, and initial value or result.
    // Whatever is not set below stays empty.
    for (auto& c : cells)
        c = nil();
    cells[5] = t.make("Fixture dialog");
    cells[7 + 0] = number(13);
    cells[7 + 5] = t.make("First");
    // The last column is the starting state: the first box begins checked, while the second is
    // given none.
    cells[7 + 6] = number(1);
    cells[14 + 0] = number(13);
    cells[14 + 5] = t.make("Second");
    cells[21 + 0] = number(3);
    cells[21 + 5] = t.make("OK");
    XLOPER table{};
    table.xltype = xltypeMulti;
    table.val.array.lparray = cells;
    table.val.array.rows = 4;
    table.val.array.columns = 7;
    XLOPER result{};
    XLOPER* p = &table;
    int rc = Excel4v(xlfDialogBox, &result, 1, &p);
    std::string s = "dialog rc " + std::to_string(rc) + ": ";
    // After OK the host returns the table with the answers in column 6, so indexes 6, 13 and 20
    // are the button and the two check boxes. Cancel gives FALSE instead of a table.
    if (result.xltype == xltypeMulti) {
        const XLOPER* r = result.val.array.lparray;
        s += "button " + describe(&r[6]) + " first " + describe(&r[13]) + " second " + describe(&r[20]);
    } else {
        s += describe(&result);
    }
    free_result(result);
    alert(s);
    return 1;
}

// The wrong convention on purpose: 32-bit Windows hosts call __stdcall.
#if defined(_WIN32)
extern "C" __declspec(dllexport) double __cdecl fxCdecl(double x)
#else
extern "C" __attribute__((visibility("default"))) double fxCdecl(double x)
#endif
{
    // Only 32-bit Windows tells the two conventions apart; elsewhere the call works and 2 gives 6.
    return 3 * x;
}

// A worksheet function may not run a command: the host's return code.
XLL_EXPORT_AS(int, fx_alert_in_function, (), "fxAlertInFunction")
{
    Texts t;
    XLOPER m = t.make("from a function");
    XLOPER* p = &m;
    return Excel4v(xlcAlert, nullptr, 1, &p);
}

// Host memory handed back: the host frees what carries xlbitXLFree.
XLL_EXPORT_AS(XLOPER*, fx_name_back, (), "fxNameBack")
{
    // The record belongs to the module and must outlive the return; only the text behind it is the
    // host's.
    thread_local XLOPER name;
    name = XLOPER{};
    if (Excel4v(xlGetName, &name, 0, nullptr) != xlretSuccess)
        return nullptr;
    // Set after the call, because xlGetName writes xltype itself.
    name.xltype |= xlbitXLFree;
    return &name;
}

int& freed()
{
    static int n = 0;
    return n;
}

XLL_EXPORT_AS(XLOPER*, fx_owned, (), "fxOwned")
{
    thread_local XLOPER x;
    x = number(7);
    // Asks the host to pass the record to xlAutoFree when it is done with it. Nothing was
    // allocated, so xlAutoFree has only to count.
    x.xltype |= xlbitDLLFree;
    return &x;
}

XLL_EXPORT_AS(void, fx_auto_free, (XLOPER * x), "xlAutoFree")
{
    if (x && (x->xltype & xlbitDLLFree))
        ++freed();
}

XLL_EXPORT_AS(int, fx_freed, (), "fxFreed")
{
    return freed();
}

// Forgets xlFree on purpose.
XLL_EXPORT_AS(double, fx_leak, (), "fxLeak")
{
    XLOPER name{};
    // The result stays on the host's count of outstanding memory, which the ownership test expects
    // to rise by one.
    return Excel4v(xlGetName, &name, 0, nullptr) == xlretSuccess ? 1 : 0;
}

// The argument is unnamed because its value plays no part: it only makes the calling cell depend
// on what it refers to.
XLL_EXPORT_AS(double, fx_seq, (const XLOPER*), "fxSeq")
{
    return ++sequence();
}
