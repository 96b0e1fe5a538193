// xlhost: loads an add-in module as the spreadsheet host does, calculates a
// text workbook and prints what the user would see.
#include "host/xlhost.h"

#include "platform/xlcall.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char* const usage =
    "usage: xlhost [options] MODULE [WORKBOOK]\n"
    "  --recalc N          recalculate the whole sheet N more times\n"
    "  --set \"CELL: X\"     edit a cell as a workbook line, then calculate its dependents\n"
    "                      (--recalc and --set are applied in the order given)\n"
    "  --run NAME          run a registered command (repeatable)\n"
    "  --list [--markdown] print the registered catalogue\n"
    "  --box ok|cancel     queue an answer for the next message box (repeatable)\n"
    "  --dialog ok[:1,0,1]|cancel\n"
    "                      queue an answer for the next dialog, with check-box states\n"
    "  --threads N         calculate thread-safe cells on N threads (default 1)\n"
    "  --cluster N         send calls of cluster-safe functions to N worker processes\n"
    "  --cancel-after MS   cancel each calculation still running after MS milliseconds, as Esc\n"
    "  --cancel-after-started N\n"
    "                      cancel each calculation once N calls from cells have started\n"
    "  --version V         host interface version (default 0x0C00)\n"
    "  --fail FN:N:CODE    the N-th call (0: every call) of host function FN returns CODE\n"
    "  --answer FN:N:VALUE the N-th call of FN answers VALUE (a number, TRUE, FALSE, #N/A or text)\n"
    "FN is a number or one of xlfRegister, xlfRegisterId, xlfUnregister, xlGetName, xlfCaller,\n"
    "xlCoerce, xlFree, xlfSearch, xlfLeft, xlfConcatenate, xlfDialogBox, xlcAlert.\n"
    "Exit status: 0 ok, 1 workbook problems, 2 usage or load failure, 3 host memory not given back.\n";

struct Named {
    const char* name;
    int xlfn;
};

constexpr Named functions[] = {
    {"xlfRegister", xlfRegister},     {"xlfRegisterId", xlfRegisterId}, {"xlfUnregister", xlfUnregister},
    {"xlGetName", xlGetName},         {"xlfCaller", xlfCaller},         {"xlCoerce", xlCoerce},
    {"xlFree", xlFree},               {"xlfSearch", xlfSearch},         {"xlfLeft", xlfLeft},
    {"xlfConcatenate", xlfConcatenate}, {"xlfDialogBox", xlfDialogBox}, {"xlcAlert", xlcAlert},
};

int function_number(const std::string& s)
{
    for (const auto& f : functions)
        if (s == f.name)
            return f.xlfn;
    return int(std::stol(s, nullptr, 0));
}

xlhost::Value value_of(const std::string& s)
{
    if (s == "TRUE" || s == "FALSE")
        return xlhost::Value::logical(s == "TRUE");
    int e = xlhost::error_code(s);
    if (e >= 0)
        return xlhost::Value::error(e);
    char* end = nullptr;
    double x = std::strtod(s.c_str(), &end);
    if (!s.empty() && end == s.c_str() + s.size())
        return xlhost::Value::number(x);
    return xlhost::Value::string(s);
}

// "FN:N:REST"
bool split3(const std::string& s, std::string& a, int& n, std::string& rest)
{
    auto p = s.find(':');
    auto q = p == std::string::npos ? p : s.find(':', p + 1);
    if (q == std::string::npos)
        return false;
    a = s.substr(0, p);
    n = std::stoi(s.substr(p + 1, q - p - 1));
    rest = s.substr(q + 1);
    return true;
}

void report(const std::vector<xlhost::Problem>& problems, const std::string& file, bool& any)
{
    for (const auto& p : problems) {
        any = true;
        std::cerr << file;
        if (p.line)
            std::cerr << ':' << p.line;
        std::cerr << ": " << p.message << '\n';
    }
}

int run(int argc, char** argv)
{
    // Whole-sheet passes and edits, in the order given.
    struct Step {
        bool edit = false;
        int recalc = 0;
        std::string line;
    };
    std::vector<Step> steps;
    bool list = false, markdown = false;
    std::vector<std::string> commands, positional;
    xlhost::Host host(&std::cout);
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                throw std::invalid_argument(a + " needs a value");
            return argv[++i];
        };
        if (a == "--recalc") {
            steps.push_back(Step{false, std::stoi(value()), {}});
        } else if (a == "--set") {
            steps.push_back(Step{true, 0, value()});
        } else if (a == "--run") {
            commands.push_back(value());
        } else if (a == "--list") {
            list = true;
        } else if (a == "--markdown") {
            list = markdown = true;
        } else if (a == "--box") {
            std::string v = value();
            if (v != "ok" && v != "cancel")
                throw std::invalid_argument("--box takes ok or cancel");
            host.queue_box(v == "ok");
        } else if (a == "--dialog") {
            std::string v = value();
            xlhost::DialogAnswer d;
            if (v == "cancel") {
                d.ok = false;
            } else if (v.rfind("ok", 0) == 0) {
                if (v.size() > 2) {
                    if (v[2] != ':')
                        throw std::invalid_argument("--dialog takes ok, ok:1,0,1 or cancel");
                    std::stringstream states(v.substr(3));
                    for (std::string s; std::getline(states, s, ',');)
                        d.checks.push_back(s == "1" || s == "TRUE" || s == "on");
                }
            } else {
                throw std::invalid_argument("--dialog takes ok, ok:1,0,1 or cancel");
            }
            host.queue_dialog(d);
        } else if (a == "--cluster") {
            int n = std::stoi(value());
            if (n < 0 || n > 64)
                throw std::invalid_argument("--cluster takes 0 to 64 workers");
            host.set_cluster(n);
        } else if (a == "--threads") {
            int n = std::stoi(value());
            if (n < 1 || n > 1024)
                throw std::invalid_argument("--threads takes 1 to 1024");
            host.set_threads(n);
        } else if (a == "--cancel-after") {
            long ms = std::stol(value());
            if (ms < 0)
                throw std::invalid_argument("--cancel-after takes milliseconds, 0 or more");
            host.set_cancel_after(std::chrono::milliseconds(ms));
        } else if (a == "--cancel-after-started") {
            long n = std::stol(value());
            if (n < 0)
                throw std::invalid_argument("--cancel-after-started takes a number of calls, 0 or more");
            host.set_cancel_after_started(std::size_t(n));
        } else if (a == "--version") {
            host.set_version(int(std::stol(value(), nullptr, 0)));
        } else if (a == "--fail" || a == "--answer") {
            std::string fn, rest;
            int n = 0;
            if (!split3(value(), fn, n, rest))
                throw std::invalid_argument(a + " takes FN:N:" + (a == "--fail" ? "CODE" : "VALUE"));
            if (a == "--fail")
                host.fail(function_number(fn), n, int(std::stol(rest, nullptr, 0)));
            else
                host.answer(function_number(fn), n, value_of(rest));
        } else if (a == "--help" || a == "-h") {
            std::cout << usage;
            return 0;
        } else if (a.rfind("--", 0) == 0) {
            throw std::invalid_argument("unknown option " + a);
        } else {
            positional.push_back(a);
        }
    }
    if (positional.empty() || positional.size() > 2)
        throw std::invalid_argument("a module and at most one workbook");
    std::string text;
    if (positional.size() == 2) {
        std::string why = xlhost::read_workbook(positional[1], text);
        if (!why.empty()) {
            std::cerr << "xlhost: cannot read " << positional[1] << ": " << why << '\n';
            return 2;
        }
    }
    if (!host.load(positional[0])) {
        std::cerr << "xlhost: " << host.error() << '\n';
        return 2;
    }
    auto opened = host.auto_open();
    if (!opened)
        std::cerr << "xlhost: the module exports no xlAutoOpen\n";
    else if (*opened == 0)
        std::cout << "xlAutoOpen returned 0\n";
    bool problems = false;
    std::string file = positional.size() == 2 ? positional[1] : "xlhost";
    bool sheet = positional.size() == 2 || std::any_of(steps.begin(), steps.end(), [](const Step& s) {
                     return s.edit;
                 });
    if (sheet) {
        // Each pass meets the same problems again; say each once.
        std::vector<xlhost::Problem> all = host.load_workbook(text);
        auto add = [&](const std::vector<xlhost::Problem>& pass) {
            for (auto& p : pass)
                if (std::none_of(all.begin(), all.end(), [&](const xlhost::Problem& q) {
                        return q.line == p.line && q.message == p.message;
                    }))
                    all.push_back(p);
        };
        add(host.calculate());
        for (const auto& step : steps) {
            if (!step.edit) {
                add(host.recalc(step.recalc));
                continue;
            }
            std::cout << "set " << step.line << '\n';
            auto refused = host.set(step.line);
            add(refused);
            if (!refused.empty())
                continue;
            add(host.recalc_dependents());
            std::string names;
            for (const auto& n : host.calculated())
                names += (names.empty() ? "" : ", ") + n;
            std::cout << "  calculated " << (names.empty() ? "nothing" : names) << '\n';
        }
        report(all, file, problems);
    }
    for (const auto& c : commands) {
        std::vector<xlhost::Problem> p;
        auto r = host.run(c, &p);
        report(p, file, problems);
        if (r)
            std::cout << c << " returned " << *r << '\n';
    }
    if (list)
        host.print_catalogue(std::cout, markdown);
    if (sheet)
        host.print_table(std::cout);
    host.auto_close();
    host.unload();
    std::size_t left = host.outstanding();
    if (left)
        std::cerr << "xlhost: " << left << " host allocation(s) never given back with xlFree\n";
    if (host.bad_frees())
        std::cerr << "xlhost: " << host.bad_frees() << " xlFree call(s) on memory the host never gave\n";
    if (left || host.bad_frees())
        return 3;
    return problems ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        // A cluster worker, started by the connector of another xlhost.
        if (argc == 3 && std::string(argv[1]) == "--worker")
            return xlhost::run_cluster_worker(argv[2]);
        return run(argc, argv);
    } catch (const std::invalid_argument& e) {
        std::cerr << "xlhost: " << e.what() << '\n' << usage;
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "xlhost: " << e.what() << '\n';
        return 2;
    }
}
