// The host's state, shared by its source files.
#pragma once

#include "host/formula.h"
#include "host/heap.h"
#include "host/invoke.h"
#include "host/module.h"
#include "host/signature.h"
#include "host/xlhost.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace xlhost {

struct Reply {
    int code = 0; // xlret
    Value value;
};

struct Fault {
    int xlfn = 0;
    int nth = 0;
    int seen = 0;
    bool fails = true;
    int code = 0;
    Value value;
};

// What a registration is bound to in the module.
struct Bound {
    Procedure proc = nullptr;
    Signature sig;
    bool is_command = false;
};

// Who is calling the host: a worksheet function from a cell (or from no
// cell), or a command or entry point (empty stack).
struct Frame {
    std::optional<Area> caller;
    bool macro_equivalent = false;
};

struct Cell {
    int line = 0;
    Area area;          // one cell, or the range of an array formula
    std::string source; // as written after the colon
    bool formula = false;
    std::unique_ptr<Node> expr;
    Value constant;
    Value value;        // what it shows now
    // An array formula keeps its result as returned and spreads it over its
    // range when read, so that a range costs what its result costs.
    bool spread = false;
    Value element(int row, int col) const; // what the cell at (row, col) of the area shows
    std::string shown() const;             // for the table
    // waiting: an asynchronous call it made has not returned; blocked: it
    // reads a cell that is waiting or blocked.
    enum State { idle, calculating, done, waiting, blocked };
    // Read by calculation threads while another writes it.
    struct AtomicState {
        std::atomic<State> v;
        AtomicState(State s = idle) : v(s) {}
        AtomicState(const AtomicState& o) : v(o.v.load()) {}
        AtomicState& operator=(const AtomicState& o) { v = o.v.load(); return *this; }
        AtomicState& operator=(State s) { v = s; return *this; }
        operator State() const { return v.load(); }
    } state;
    // The results of its asynchronous calls, by their order in the formula;
    // kept until it is calculated again.
    std::vector<std::optional<Value>> async_results;
    int async_pending = 0;
};

// An asynchronous call not yet returned.
struct Pending {
    std::size_t cell = 0; // npos: called from no cell
    std::size_t ordinal = 0;
};

// A workbook line's key ("A1", "A1:B2") and the content after its colon.
bool split_cell_line(const std::string& line, Area& area, std::string& content);
// Fills c from the content written after the colon (c.area set); the reason
// when it cannot be a cell's content.
std::string read_content(Cell& c, const std::string& content);
bool overlap(const Area& a, const Area& b);

// What belongs to the thread that calculates: the calls under way, the cell
// being calculated, and whether it is one of the host's calculation threads.
struct ThreadState {
    std::vector<Frame> frames;
    int line = 0; // of the cell being calculated, for problems met on the way
    std::optional<std::size_t> current_cell; // being evaluated, for its asynchronous calls
    std::size_t async_ordinal = 0;
    bool calc_thread = false;
    std::vector<Problem> problems; // met on a calculation thread, merged in cell order
};
// The calling thread's state: the one its innermost ThreadScope holds, or, on
// a thread with none (an add-in's own), an idle one it only reads.
ThreadState& local();

// Gives the thread that makes it its own ThreadState for its lifetime. Not a
// thread_local object: with emulated TLS (mingw) the storage of one that has
// a destructor is freed before that destructor runs at the thread's end, and
// the destructor's fault there leaves the runtime's key lock held, so that
// the process hangs at exit.
class ThreadScope {
public:
    ThreadScope();
    ~ThreadScope();
    ThreadScope(const ThreadScope&) = delete;
    ThreadScope& operator=(const ThreadScope&) = delete;
    ThreadState& state() { return state_; }

private:
    ThreadState state_;
    ThreadState* previous_;
};

struct Host::Impl {
    explicit Impl(std::ostream* e);
    ~Impl();

    // The thread that makes the host calculates with it.
    ThreadScope main_scope;
    std::ostream* echo;
    Host* self = nullptr;
    Module module;
    std::string error;
    int version = 0x0C00;

    std::vector<Registration> registrations;
    std::vector<Bound> bound; // parallel to registrations
    std::vector<Refusal> refusals;
    double next_id = 0;

    std::vector<Fault> faults;
    std::map<int, int> counts;

    std::deque<bool> box_answers;
    std::deque<DialogAnswer> dialog_answers;
    std::vector<Alert> alerts;
    std::vector<Box> boxes;
    std::vector<Dialog> dialogs;

    Heap heap;
    std::size_t bad_frees = 0;

    std::vector<Cell> cells;
    // Where cells stand: one-cell cells by (row, col), array formulas by
    // their ranges, so that a formula over a whole sheet costs one entry.
    std::map<std::pair<int, int>, std::size_t> at;
    std::vector<std::size_t> arrays;
    void index_cell(std::size_t i);
    std::optional<std::size_t> index_at(int row, int col) const;
    // The cells standing in a: each once, at the first (row-major) position
    // of a it covers, in row-major order of those positions.
    std::vector<std::pair<std::size_t, std::pair<int, int>>> occupants(const Area& a) const;
    bool calculating = false;
    std::vector<Problem> problems; // of the calculation under way
    std::vector<Area> edited;      // since the last calculation
    std::vector<Area> calculated;  // by the last calculation, in order

    // Asynchronous calls (async.cpp). xlAsyncReturn may come from any
    // thread: what it touches is guarded by async_mutex.
    std::mutex async_mutex;
    std::condition_variable async_arrived;
    std::map<double, Pending> pending;              // by handle
    struct Arrival {
        double handle = 0;
        Pending call;
        Value value;
        std::string problem; // said with the cell's line when it is taken
    };
    std::deque<Arrival> arrivals;      // returned, to apply on the main thread
    std::map<double, Value> loose;     // results of calls from no cell
    double next_handle = 0;
    int threads = 1;
    // --cancel-after: a calculation running longer is cancelled as by Esc.
    std::optional<std::chrono::milliseconds> cancel_after;
    std::chrono::steady_clock::time_point calc_started;
    // --cancel-after-started: cancelled once that many calls from cells have
    // started, a point the tests can name whatever the machine's load.
    std::optional<std::size_t> cancel_after_started;
    std::atomic<std::size_t> calls_started{0}; // by the calculation under way
    void call_started();
    std::atomic<bool> cancelled{false};
    std::atomic<bool> abort_cleared{false};
    // Guards the bookkeeping that calculation threads share: call counts,
    // injected faults, problems, bad frees.
    std::mutex book_mutex;
    void add_problem(int line, std::string message);
    // Whether every function the formula calls may run on a calculation thread.
    bool thread_safe(const Node& n) const;
    void calculate_threaded(std::vector<std::size_t> todo);
    class Pool;
    void run_parallel(Pool& pool, const std::vector<std::size_t>& wave);
    // The user's cancel has come and xlAbort(FALSE) has not cleared it.
    bool cancel_due() const;
    std::thread::id main_thread = std::this_thread::get_id();
    Reply do_async_return(std::vector<Value>& args);
    double start_async(); // a handle for a call from the current cell
    // Applies what has arrived; waits for something to arrive or the
    // cancel when wait is true. False once the calculation is cancelled:
    // what arrives after the cancel is dropped.
    bool collect(bool wait);
    Value wait_for(double handle); // a call from no cell: its value, #N/A when cancelled
    void drop_pending();

    // The cluster connector (cluster.cpp): calls of cluster-safe functions
    // go to worker processes, copies of the host program with the module.
    int cluster_size = 0;
    std::string worker_program;
    bool on_cluster = false; // this host is a worker
    struct Worker;
    std::vector<std::unique_ptr<Worker>> workers;
    std::size_t next_worker = 0;
    struct Sent {
        std::size_t worker = 0;
        std::string function;
    };
    std::map<double, Sent> sent; // by handle, under async_mutex
    bool goes_to_cluster(const Bound& b) const { return cluster_size > 0 && !on_cluster && b.sig.cluster_safe; }
    Value call_on_cluster(std::size_t registration, const std::vector<Value>& args);
    void stop_cluster();

    // Commands registered for calculation events, run on the main thread.
    std::vector<std::pair<int, std::string>> event_handlers;
    Reply do_event_register(std::vector<Value>& args);
    void raise_event(int event);

    // Host functions (functions.cpp).
    Reply dispatch(int xlfn, std::vector<Value>& args, bool wide);
    Reply do_register(std::vector<Value>& args, bool wide);
    Reply do_register_id(std::vector<Value>& args, bool wide);
    Reply do_unregister(std::vector<Value>& args);
    Reply do_coerce(std::vector<Value>& args);
    Reply do_dialog(std::vector<Value>& args);
    Reply do_alert(std::vector<Value>& args);
    std::optional<Reply> injected(int xlfn);

    // The workbook (workbook.cpp, calculate.cpp).
    const Cell* cell_at(int row, int col) const;
    // The value a reference shows; 64 (uncalced) when it would read a cell
    // not yet calculated and the caller may not.
    Reply read_area(const Area& a, bool may_read_uncalced);
    Value deref(const Value& v);
    void calc(Cell& c);
    void settle(Cell& c, bool record = true);
    std::vector<std::pair<std::size_t, std::pair<int, int>>> dependencies(const Cell& c) const;
    // Calculates the formula cells marked dirty (by index), each after what
    // it reads; the others keep their values.
    std::vector<Problem> calculate_cells(const std::vector<char>& dirty);
    std::vector<Problem> calculate_all();
    // Edits between calculations (edit.cpp).
    std::vector<Problem> edit(const Area& area, const std::string& content);
    std::vector<char> dependents(const std::vector<Area>& changed) const;
    void index_cells();
    Value evaluate(const Node& n, const Cell& c);
    Value call_function(std::size_t registration, const std::vector<Value>& args, std::optional<Area> caller);

    const Registration* find(const std::string& name, std::size_t* index = nullptr) const;
    void say(const std::string& line) const
    {
        if (echo)
            *echo << line << '\n';
    }
};

// The active host, seen by the exported callbacks.
Host::Impl* active_host();

} // namespace xlhost
