#include "xll/utility/alert.h"

#include <mutex>
#include <string>
#include <unordered_set>

namespace xll {

namespace {

Reg::Setting<char, DWORD> load_alert_level() noexcept
{
    try {
        return Reg::Setting<char, DWORD>(HKEY_CURRENT_USER, "Software\\Orvane\\xll", "xll_alert_level",
                                         alert_default);
    }
    catch (...) {
        // Nobody can be told during static initialisation; alerts still work.
        return Reg::Setting<char, DWORD>(alert_default);
    }
}

// Made on first use, so that an alert raised by another unit's static
// initialisation finds the mask already read.
Reg::Setting<char, DWORD>& alert_setting() noexcept
{
    static Reg::Setting<char, DWORD> setting = load_alert_level();
    return setting;
}

// The texts shown since the memory was last forgotten.
struct shown_texts {
    std::mutex mutex;
    std::unordered_set<std::string> texts;
};

shown_texts& shown() noexcept
{
    static shown_texts s;
    return s;
}

} // namespace

// Reads the mask while the module initialises, before the host opens it.
Reg::Setting<char, DWORD>& alert_level = alert_setting();

int alert_error(const char* text, bool force) noexcept
{
    auto& level = alert_setting();
    constexpr auto error = static_cast<DWORD>(alert_bit::error);
    if (!(level & error) && !force)
        return 0;
    int answer = MessageBoxA(GetActiveWindow(), text, "Error", MB_OKCANCEL | MB_ICONERROR);
    if (answer == IDCANCEL)
        level &= ~error;
    return answer;
}

int alert_error_once(const char* text) noexcept
{
    shown_texts& s = shown();
    try {
        std::lock_guard lock(s.mutex);
        // A calculation of many distinct failures keeps a bounded memory:
        // past it, texts show as they would without it.
        constexpr std::size_t most = 4096;
        if (s.texts.count(text))
            return 0;
        if (s.texts.size() < most)
            s.texts.insert(text);
    }
    catch (...) {
        // Without room to remember it, the text shows as any other.
    }
    return alert_error(text);
}

void forget_shown_alerts() noexcept
{
    shown_texts& s = shown();
    try {
        std::lock_guard lock(s.mutex);
        s.texts.clear();
    }
    catch (...) {
        // The lock cannot fail here: nothing else holds it for long.
    }
}

} // namespace xll
