// The C API of simcuda.h. Like the entry points, every function is a
// boundary that lets no exception out.
#include "simcuda/simcuda.h"

#include "simcuda/driver.h"

#include <string>

using namespace simcuda;

namespace {

template <class F>
auto locked(F&& f, decltype(f(std::declval<Driver&>())) failed) noexcept
{
    try {
        Driver& driver = Driver::instance();
        std::lock_guard lock(driver.mutex);
        return f(driver);
    } catch (...) {
        return failed;
    }
}

long long counter(int kind, long long Counter::*field)
{
    if (kind < 0 || kind >= static_cast<int>(Kind::count)) return -1;
    return locked([&](Driver& d) { return d.counter(static_cast<Kind>(kind)).*field; }, -1LL);
}

} // namespace

extern "C" {

SIMCUDA_API void simcuda_reset(void)
{
    locked([](Driver& d) {
        d.reset(std::nullopt);
        return 0;
    }, 0);
}

SIMCUDA_API int simcuda_reset_with(const simcuda_settings* given)
{
    if (!given || given->devices < 0 || given->devices > 64 || given->threads > max_threads) return -1;
    if (given->compute_capability && !known_compute_capability(given->compute_capability)) return -1;
    Settings settings;
    settings.devices = given->devices;
    settings.total_mem = given->total_mem;
    settings.threads = given->threads;
    if (given->host_mem) settings.host_mem = given->host_mem;
    if (given->max_module_bytes) settings.max_module_bytes = given->max_module_bytes;
    if (given->launch_timeout_ms) settings.launch_timeout_ms = given->launch_timeout_ms;
    settings.launch_steps = given->launch_steps;
    if (given->compute_capability) settings.compute_capability = given->compute_capability;
    std::string error;
    if (given->fail && !parse_fail_rules(given->fail, settings.failures, error)) return -1;
    if (given->trace) settings.trace = given->trace;
    return locked([&](Driver& d) {
        if (!settings.trace.empty()) {
            TraceFile probe;
            if (!probe.open(settings.trace)) return -1;
        }
        d.reset(std::move(settings));
        return 0;
    }, -1);
}

SIMCUDA_API int simcuda_set_fail(const char* rules)
{
    std::vector<FailRule> parsed;
    std::string error;
    if (rules && !parse_fail_rules(rules, parsed, error)) return -1;
    return locked([&](Driver& d) {
        d.set_failures(std::move(parsed));
        return 0;
    }, -1);
}

SIMCUDA_API int simcuda_set_trace(const char* path)
{
    return locked([&](Driver& d) { return d.set_trace(path) ? 0 : -1; }, -1);
}

SIMCUDA_API long long simcuda_live(int kind)
{
    return counter(kind, &Counter::live);
}

SIMCUDA_API long long simcuda_created(int kind)
{
    return counter(kind, &Counter::created);
}

SIMCUDA_API long long simcuda_destroyed(int kind)
{
    return counter(kind, &Counter::destroyed);
}

SIMCUDA_API long long simcuda_calls(const char* entry)
{
    Entry e;
    if (!entry || !find_entry(entry, e)) return -1;
    return locked([&](Driver& d) { return static_cast<long long>(d.calls(e)); }, -1LL);
}

SIMCUDA_API unsigned simcuda_launch_threads(void)
{
    return locked([](Driver& d) { return launch_workers(d.settings()); }, 0u);
}

SIMCUDA_API long long simcuda_launches(void)
{
    return locked([](Driver& d) { return static_cast<long long>(d.launches()); }, -1LL);
}

} // extern "C"
