// A test add-in for the modern host: wide functions of each kind (thread-safe,
// asynchronous, cluster-safe, wide strings, and combinations the host must
// refuse), each recording the thread and process it ran in, and commands for
// the calculation events.
#include "platform/export.h"
#include "platform/xlcall.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace {

MdCallBack12_t host()
{
#if defined(_WIN32)
    return reinterpret_cast<MdCallBack12_t>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA(nullptr), "MdCallBack12")));
#else
    return reinterpret_cast<MdCallBack12_t>(dlsym(RTLD_DEFAULT, "MdCallBack12"));
#endif
}

long process_id()
{
#if defined(_WIN32)
    return long(GetCurrentProcessId());
#else
    return long(getpid());
#endif
}

int call(int xlfn, XLOPER12* result, std::vector<XLOPER12> args)
{
    std::vector<XLOPER12*> p;
    for (auto& a : args)
        p.push_back(&a);
    return host()(xlfn, int(p.size()), p.data(), result);
}

XLOPER12 num(double x)
{
    XLOPER12 o{};
    o.xltype = xltypeNum;
    o.val.num = x;
    return o;
}

// Counted wide strings with stable addresses.
std::deque<std::u16string> texts;
std::mutex texts_mutex;

XLOPER12 str(const std::string& s)
{
    std::lock_guard<std::mutex> lock(texts_mutex);
    std::u16string w(1, char16_t(s.size()));
    for (char c : s)
        w.push_back(char16_t(static_cast<unsigned char>(c)));
    texts.push_back(std::move(w));
    XLOPER12 o{};
    o.xltype = xltypeStr;
    o.val.str = texts.back().data();
    return o;
}

// Which threads and processes the calls ran in, and what the host answered.
std::mutex log_mutex;
std::map<std::thread::id, int> threads;
std::string log_text;
std::atomic<int> running{0}, most_running{0};

void note(const char* what)
{
    std::lock_guard<std::mutex> lock(log_mutex);
    auto [it, fresh] = threads.emplace(std::this_thread::get_id(), int(threads.size()));
    (void)fresh;
    log_text += std::string(what) + " thread " + std::to_string(it->second) + " process " +
                std::to_string(process_id()) + "\n";
}

struct Row {
    const char* procedure;
    const char* type;
    const char* function;
    double macro;
};

const Row rows[] = {
    {"mtSpin", "BB$", "mt.Spin", 1},
    {"mtTwice", "BB$", "mt.Twice", 1},
    {"mtMeet", "BB$", "mt.Meet", 1},
    {"mtPlain", "BB", "mt.Plain", 1},
    {"mtLater", ">BBX", "mt.Later", 1},
    {"mtBatch", ">BBX", "mt.Batch", 1},
    {"mtHeld", ">BX", "mt.Held", 1},
    {"mtNow", ">BX", "mt.Now", 1},
    {"mtAdd", "QQQ$&", "mt.Add", 1},
    {"mtPid", "QQ$&", "mt.Pid", 1},
    {"mtDie", "QQ&", "mt.Die", 1},
    {"mtUnsafe", "BB$", "mt.Unsafe", 1},
    {"mtPoll", "B", "mt.Poll", 1},
    {"mtLen", "BC%", "mt.Len", 1},
    {"mtRepeat", "D%B", "mt.Repeat", 1},
    {"mtThreads", "BQ", "mt.Threads", 1},
    {"mtOnEnd", "J", "MT.ONEND", 2},
    {"mtReset", "J", "MT.RESET", 2},
    {"mtOnCancel", "J", "MT.ONCANCEL", 2},
    // Refused by the host: cluster-safe with a reference argument, thread-safe
    // macro-sheet equivalent, asynchronous with a result.
    {"mtAdd", "QU&", "mt.BadCluster", 1},
    {"mtTwice", "BB#$", "mt.BadMacro", 1},
    {"mtLater", "BBBX", "mt.BadAsync", 1},
};

std::vector<double> refused;
std::atomic<int> ended{0}, cancelled{0};
std::string answers; // what held calls' late returns answered

void spin(double ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double, std::milli>(ms);
    while (std::chrono::steady_clock::now() < until) {
    }
}

// Returns from its own thread: the handle is copied, as the host's handle
// lives only during the call.
// Joined before the module goes, so that no thread runs in unloaded code.
struct Workers {
    std::mutex mutex;
    std::vector<std::thread> threads;
    ~Workers() { join(); }
    void join()
    {
        std::vector<std::thread> all;
        {
            std::lock_guard<std::mutex> lock(mutex);
            all.swap(threads);
        }
        for (auto& t : all)
            t.join();
    }
} workers;

void return_later(XLOPER12 handle, XLOPER12 value, double ms)
{
    std::lock_guard<std::mutex> lock(workers.mutex);
    workers.threads.emplace_back([=]() mutable {
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms));
        XLOPER12 r{};
        call(xlAsyncReturn, &r, {handle, value});
    });
}

std::mutex batch_mutex;
std::vector<XLOPER12> batch_handles, batch_values, held;

} // namespace

extern "C" XLL_HOST_EXPORT void mt_reset();

XLL_EXPORT_AS(int, mt_auto_open, (), "xlAutoOpen")
{
    XLOPER12 module{};
    if (call(xlGetName, &module, {}) != xlretSuccess)
        return 0;
    refused.clear();
    for (const Row& r : rows) {
        XLOPER12 id{};
        call(xlfRegister, &id, {module, str(r.procedure), str(r.type), str(r.function), str(""), num(r.macro)});
        if (id.xltype != xltypeNum)
            refused.push_back(1);
    }
    XLOPER12* m = &module;
    host()(xlFree, 1, &m, nullptr);
    // One narrow registration, whose strings the host cuts at 255.
    auto narrow = reinterpret_cast<MdCallBack_t>(
#if defined(_WIN32)
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA(nullptr), "MdCallBack")));
#else
        dlsym(RTLD_DEFAULT, "MdCallBack"));
#endif
    XLOPER name{};
    if (narrow(xlGetName, 0, nullptr, &name) == xlretSuccess) {
        static char proc[] = "\x06mtNLen", type[] = "\x02" "BC", text[] = "\x07mt.NLen";
        XLOPER row[4] = {name, {}, {}, {}};
        char* strs[] = {proc, type, text};
        for (int i = 0; i < 3; ++i) {
            row[i + 1].xltype = xltypeStr;
            row[i + 1].val.str = strs[i];
        }
        XLOPER* p[4] = {&row[0], &row[1], &row[2], &row[3]};
        XLOPER id{};
        narrow(xlfRegister, 4, p, &id);
        XLOPER* n = &name;
        narrow(xlFree, 1, &n, nullptr);
    }
    XLOPER12 ok{};
    call(xlEventRegister, &ok, {str("MT.ONEND"), num(xleventCalculationEnded)});
    call(xlEventRegister, &ok, {str("MT.ONCANCEL"), num(xleventCalculationCanceled)});
    return 1;
}

XLL_EXPORT_AS(int, mt_auto_close, (), "xlAutoClose")
{
    workers.join();
    return 1;
}

XLL_EXPORT_AS(double, mt_spin, (double ms), "mtSpin")
{
    int now = ++running;
    for (int m = most_running; now > m && !most_running.compare_exchange_weak(m, now);) {
    }
    note("mt.Spin");
    spin(ms);
    --running;
    return ms;
}

// Returns 1 once n calls have come in, so that n threads must be running
// them at once. It waits as long as that takes: a host that ran fewer at once
// would hang the test (the test's own time limit then tells), and a loaded
// machine only makes it slower, never another answer.
std::mutex meet_mutex;
std::condition_variable meet_changed;
int arrived = 0;

XLL_EXPORT_AS(double, mt_meet, (double n), "mtMeet")
{
    note("mt.Meet");
    std::unique_lock<std::mutex> lock(meet_mutex);
    ++arrived;
    meet_changed.notify_all();
    meet_changed.wait(lock, [&] { return arrived >= n; });
    return 1;
}

XLL_EXPORT_AS(double, mt_twice, (double x), "mtTwice")
{
    note("mt.Twice");
    return 2 * x;
}

XLL_EXPORT_AS(double, mt_plain, (double x), "mtPlain")
{
    note("mt.Plain");
    return 2 * x;
}

XLL_EXPORT_AS(void, mt_later, (double x, double ms, LPXLOPER12 handle), "mtLater")
{
    note("mt.Later");
    return_later(*handle, num(2 * x), ms);
}

// Collects n calls, then returns them all with one batched xlAsyncReturn.
XLL_EXPORT_AS(void, mt_batch, (double x, double n, LPXLOPER12 handle), "mtBatch")
{
    note("mt.Batch");
    std::lock_guard<std::mutex> lock(batch_mutex);
    batch_handles.push_back(*handle);
    batch_values.push_back(num(10 * x));
    if (double(batch_handles.size()) < n)
        return;
    std::thread([hs = batch_handles, vs = batch_values]() mutable {
        XLOPER12 h{}, v{};
        h.xltype = v.xltype = xltypeMulti;
        h.val.array.lparray = hs.data();
        v.val.array.lparray = vs.data();
        h.val.array.rows = v.val.array.rows = 1;
        h.val.array.columns = v.val.array.columns = int(hs.size());
        XLOPER12 r{};
        call(xlAsyncReturn, &r, {h, v});
    }).join();
    batch_handles.clear();
    batch_values.clear();
}

// Returns during the call itself: what remains is the host's own cost.
XLL_EXPORT_AS(void, mt_now, (double x, LPXLOPER12 handle), "mtNow")
{
    XLOPER12 r{};
    call(xlAsyncReturn, &r, {*handle, num(x)});
}

// Never returns by itself: MT.ONCANCEL returns it late.
XLL_EXPORT_AS(void, mt_held, (double x, LPXLOPER12 handle), "mtHeld")
{
    (void)x;
    note("mt.Held");
    std::lock_guard<std::mutex> lock(batch_mutex);
    held.push_back(*handle);
}

XLL_EXPORT_AS(LPXLOPER12, mt_add, (LPXLOPER12 a, LPXLOPER12 b), "mtAdd")
{
    thread_local XLOPER12 r;
    XLOPER12 on{};
    call(xlRunningOnCluster, &on, {});
    note(on.xltype == xltypeBool && on.val.xbool ? "mt.Add on a worker" : "mt.Add");
    r = num((a->xltype == xltypeNum ? a->val.num : 0) + (b->xltype == xltypeNum ? b->val.num : 0));
    return &r;
}

// The process it ran in.
XLL_EXPORT_AS(LPXLOPER12, mt_pid, (LPXLOPER12 x), "mtPid")
{
    (void)x;
    thread_local XLOPER12 r;
    r = num(double(process_id()));
    return &r;
}

// Ends the worker it runs in, as a crash would; returns its argument in the host.
XLL_EXPORT_AS(LPXLOPER12, mt_die, (LPXLOPER12 x), "mtDie")
{
    XLOPER12 on{};
    call(xlRunningOnCluster, &on, {});
    if (on.xltype == xltypeBool && on.val.xbool) {
        std::fflush(nullptr);
        std::_Exit(3);
    }
    return x;
}

// What the host answers a call it does not allow on a calculation thread.
XLL_EXPORT_AS(double, mt_unsafe, (double x), "mtUnsafe")
{
    (void)x;
    XLOPER12 name{};
    int rc = call(xlGetName, &name, {});
    if (rc == xlretSuccess) {
        XLOPER12* p = &name;
        host()(xlFree, 1, &p, nullptr);
    }
    return rc;
}

// Polls the host's abort as a long loop does; 1 when it was cancelled.
XLL_EXPORT_AS(double, mt_poll, (), "mtPoll")
{
    for (int i = 0; i < 100000; ++i) {
        XLOPER12 r{};
        if (call(xlAbort, &r, {}) == xlretSuccess && r.xltype == xltypeBool && r.val.xbool)
            return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}

XLL_EXPORT_AS(double, mt_len, (const xl_xchar* s), "mtLen")
{
    double n = 0;
    while (s[std::size_t(n)])
        ++n;
    return n;
}

XLL_EXPORT_AS(double, mt_nlen, (const char* s), "mtNLen")
{
    return double(std::strlen(s));
}

XLL_EXPORT_AS(int, mt_reset_command, (), "mtReset")
{
    mt_reset();
    return 1;
}

XLL_EXPORT_AS(const xl_xchar*, mt_repeat, (double n), "mtRepeat")
{
    // Plain storage: a thread_local with a destructor is unsafe at thread
    // exit under emulated TLS.
    thread_local xl_xchar s[32768];
    n = n < 0 ? 0 : n > 32767 ? 32767 : n;
    s[0] = xl_xchar(n);
    for (std::size_t i = 1; i <= std::size_t(n); ++i)
        s[i] = xl_xchar(u'x');
    return s;
}

// The number of threads thread-safe calls have run in; its argument orders it
// after them.
XLL_EXPORT_AS(double, mt_threads, (LPXLOPER12 after), "mtThreads")
{
    (void)after;
    std::lock_guard<std::mutex> lock(log_mutex);
    return double(threads.size());
}

XLL_EXPORT_AS(int, mt_on_end, (), "mtOnEnd")
{
    ++ended;
    return 1;
}

XLL_EXPORT_AS(int, mt_on_cancel, (), "mtOnCancel")
{
    ++cancelled;
    std::lock_guard<std::mutex> lock(batch_mutex);
    for (auto& h : held) {
        XLOPER12 r{};
        call(xlAsyncReturn, &r, {h, num(1)});
        answers += r.xltype == xltypeBool && r.val.xbool ? "TRUE\n" : "FALSE\n";
    }
    held.clear();
    return 1;
}

// For the tests: the log of calls and answers, and counters.
extern "C" XLL_HOST_EXPORT const char* mt_log()
{
    static std::string copy;
    std::lock_guard<std::mutex> lock(log_mutex);
    copy = log_text + answers;
    return copy.c_str();
}

extern "C" XLL_HOST_EXPORT int mt_count(int which)
{
    switch (which) {
    case 0: return int(refused.size());
    case 1: return ended;
    case 2: return cancelled;
    case 3: return most_running;
    default: return -1;
    }
}

extern "C" XLL_HOST_EXPORT void mt_reset()
{
    std::lock_guard<std::mutex> lock(log_mutex);
    threads.clear();
    log_text.clear();
    answers.clear();
    ended = cancelled = most_running = 0;
    std::lock_guard<std::mutex> meet(meet_mutex);
    arrived = 0;
}
