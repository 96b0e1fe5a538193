// The emulated spreadsheet host, for in-process tests and the xlhost program.
//
// A Host loads one add-in module the way the spreadsheet host does, answers
// the host functions the module calls through MdCallBack / MdCallBack12
// (exported by the program that links this library: link it into an
// executable with ENABLE_EXPORTS, see host/README.md), calculates a small text
// workbook and plays the user's part from scripted answers.
//
// The callbacks are process-wide, so only one Host may exist at a time: a
// second one throws std::logic_error until the first is destroyed. Without a
// Host every callback answers 32 (failed).
#pragma once

#include "host/value.h"

#include <chrono>
#include <cstddef>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace xlhost {

// One successful xlfRegister (or xlfRegisterId) as the host saw it.
struct Registration {
    double id = 0;
    bool wide = false;                 // came through MdCallBack12
    bool active = true;                // false once unregistered
    std::vector<Value> row;            // every argument as passed, module path first
    // The row's fields by name ("" where absent or not a string).
    std::string field(std::size_t i) const;
    std::string procedure() const { return field(1); }
    std::string type_text() const { return field(2); }
    std::string function_text() const { return field(3); }
    std::string argument_text() const { return field(4); }
    double macro_type() const;         // 1 when absent
    std::string category() const { return field(6); }
    std::string help_topic() const { return field(8); }
    std::string function_help() const { return field(9); }
    std::vector<std::string> argument_helps() const;
};

// A refused xlfRegister: the row and what the host answered.
struct Refusal {
    std::vector<Value> row;
    Value result;
    std::string reason;
};

struct Alert {
    std::string text;
    int type = 2;
};

// A message box the module opened (MessageBoxA).
struct Box {
    std::string title;
    std::string text;
    unsigned type = 0;
    int answer = 0;       // IDOK 1, IDCANCEL 2
    bool defaulted = false; // no scripted answer was left
};

// A scripted dialog answer: OK with the check boxes' states in table order
// (missing ones keep their initial value), or cancel.
struct DialogAnswer {
    bool ok = true;
    std::vector<bool> checks;
};

struct Dialog {
    Value table;          // the definition as passed
    Value result;         // FALSE, #VALUE! or the filled-in table
    bool defaulted = false;
};

// A message about the workbook, with its 1-based line (0: none).
struct Problem {
    int line = 0;
    std::string message;
};

// Reads a workbook file into text; the reason when it is refused: a folder,
// something that cannot be opened, or more than limit bytes (a device or a
// pipe without end is read only that far).
constexpr std::size_t max_workbook_bytes = std::size_t(64) << 20;
std::string read_workbook(const std::string& path, std::string& text,
                          std::size_t limit = max_workbook_bytes);

// A cluster worker's life: loads the module, opens it and answers the calls
// that come on its standard input until it ends; the exit status.
int run_cluster_worker(const std::string& module);

class Host {
public:
    explicit Host(std::ostream* echo = nullptr); // echo: where alerts and boxes are printed
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // The module. load() returns false and sets error() when it cannot be loaded.
    bool load(const std::string& path);
    void unload(); // also done by the destructor
    bool loaded() const;
    const std::string& path() const; // full path, as xlGetName answers
    const std::string& error() const;
    // An export of the loaded module by name (null when absent).
    void* symbol(const std::string& name) const;

    // Entry points; each returns what the module returned, or nullopt when it
    // does not export the entry point.
    std::optional<int> auto_open();
    std::optional<int> auto_close();
    std::optional<int> auto_add();
    std::optional<int> auto_remove();

    // The host interface version MdCallVer answers (default 0x0C00). Below
    // 0x0C00 the wide callback answers 32 (failed), as a host without it.
    void set_version(int version);
    int version() const;

    // Calculation threads for cells whose functions are all thread-safe
    // (default 1: every cell on the calling thread).
    void set_threads(int threads);
    // Cancels a calculation that runs longer, as the user pressing Esc:
    // xlAbort answers TRUE, asynchronous calls still pending are dropped.
    void set_cancel_after(std::optional<std::chrono::milliseconds> after);
    // The same cancel once that many calls from cells have started in a
    // calculation (an asynchronous one once its handle is back; 0: at its
    // start), at a point that does not depend on time.
    void set_cancel_after_started(std::optional<std::size_t> calls);

    // The cluster connector: calls of cluster-safe functions from cells go
    // to workers processes, each the given program (default: this one) run
    // as "PROGRAM --worker MODULE". 0 (the default): calls run here.
    void set_cluster(int workers, std::string program = {});
    // This host is a worker: xlRunningOnCluster answers TRUE.
    void set_on_cluster(bool on);

    const std::vector<Registration>& registrations() const;
    const std::vector<Refusal>& refusals() const;
    // The active registration whose function text is name (case-insensitive).
    const Registration* find(const std::string& function_text) const;

    // Fault injection, counted from the moment it is set: the n-th call of
    // host function xlfn (1-based; 0 = every call) returns code and leaves the
    // result alone, or answers value with success.
    void fail(int xlfn, int nth, int code);
    void answer(int xlfn, int nth, Value value);
    void clear_faults();
    // How many times the module called host function xlfn.
    int calls(int xlfn) const;

    // The user's part.
    void queue_box(bool ok);
    void queue_dialog(DialogAnswer answer);
    const std::vector<Alert>& alerts() const;
    const std::vector<Box>& boxes() const;
    const std::vector<Dialog>& dialogs() const;
    // Answers a message box (what MdMessageBox and the Windows hook do).
    int message_box(const std::string& text, const std::string& title, unsigned type);

    // The workbook. load_workbook() keeps what it could read and returns the
    // problems (syntax, bad references, cycles) with their lines.
    std::vector<Problem> load_workbook(const std::string& text);
    std::vector<Problem> calculate();       // the first calculation
    std::vector<Problem> recalc(int times); // the whole sheet again, times times
    // Edits a cell between calculations, as the user types into it: content
    // as in the workbook ("=formula" or a constant; "" clears the cell); a
    // range takes an array formula. An edit takes whole array formulas or
    // none of one. Nothing is calculated until recalc_dependents().
    std::vector<Problem> set(const std::string& cell, const std::string& content);
    std::vector<Problem> set(const std::string& line); // "CELL: content"
    // Calculates what the edits since the last calculation affect: the edited
    // formulas and every formula that reads an edited cell, directly or
    // through others, each after what it reads. Nothing else is called.
    std::vector<Problem> recalc_dependents();
    // The cells and array ranges the last calculation calculated, in order.
    std::vector<std::string> calculated() const;
    // Runs a registered command; nullopt (with a problem) when there is none.
    std::optional<int> run(const std::string& command, std::vector<Problem>* problems = nullptr);
    // Calls a registered function with argument values, as a formula would,
    // from no cell (xlfCaller answers #REF!).
    Value call(const std::string& function_text, const std::vector<Value>& args);
    // A cell's value ("B2"); nil for an empty or unknown cell.
    Value cell(const std::string& name) const;
    // The readable table of cell, formula and value.
    void print_table(std::ostream& out) const;
    // The catalogue as the Function Wizard shows it; Markdown when asked.
    void print_catalogue(std::ostream& out, bool markdown) const;

    // Host allocations the module was given and has not freed, and xlFree
    // calls on memory the host never gave.
    std::size_t outstanding() const;
    std::size_t bad_frees() const;

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace xlhost
