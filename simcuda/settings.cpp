#include "simcuda/settings.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <algorithm>

namespace simcuda {
namespace {

const char* variable(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

template <class T>
void read_number(const char* name, T& target, T max)
{
    const char* text = variable(name);
    if (!text) return;
    std::string_view s(text);
    T value{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size() || value > max)
        std::fprintf(stderr, "simcuda: ignoring %s=%s (not a number up to %llu)\n", name, text,
                     static_cast<unsigned long long>(max));
    else
        target = value;
}

} // namespace

bool known_compute_capability(unsigned value)
{
    return value == 75 || value == 80;
}

unsigned launch_workers(const Settings& settings)
{
    if (settings.threads != 0) return settings.threads;
    static const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return std::min(cores, max_threads);
}

Settings settings_from_environment()
{
    Settings settings;
    unsigned devices = 1;
    read_number("SIMCUDA_DEVICES", devices, 64u);
    settings.devices = static_cast<int>(devices);
    read_number("SIMCUDA_TOTAL_MEM", settings.total_mem, ~std::uint64_t{0});
    read_number("SIMCUDA_THREADS", settings.threads, max_threads);
    read_number("SIMCUDA_HOST_MEM", settings.host_mem, ~std::uint64_t{0});
    read_number("SIMCUDA_MAX_MODULE_BYTES", settings.max_module_bytes, ~std::uint64_t{0});
    read_number("SIMCUDA_LAUNCH_TIMEOUT_MS", settings.launch_timeout_ms, ~std::uint32_t{0});
    read_number("SIMCUDA_LAUNCH_STEPS", settings.launch_steps, ~std::uint64_t{0});
    unsigned capability = settings.compute_capability;
    read_number("SIMCUDA_COMPUTE_CAPABILITY", capability, ~0u);
    if (known_compute_capability(capability))
        settings.compute_capability = capability;
    else
        std::fprintf(stderr, "simcuda: ignoring SIMCUDA_COMPUTE_CAPABILITY=%u (75 or 80)\n", capability);
    if (const char* fail = variable("SIMCUDA_FAIL")) {
        std::string error;
        if (!parse_fail_rules(fail, settings.failures, error))
            std::fprintf(stderr, "simcuda: ignoring SIMCUDA_FAIL: %s\n", error.c_str());
    }
    if (const char* trace = variable("SIMCUDA_TRACE")) settings.trace = trace;
    return settings;
}

} // namespace simcuda
