// The error alert and the alert mask the user controls, remembered per user
// in HKEY_CURRENT_USER\Software\Orvane\xll, value xll_alert_level.
#pragma once

#include "platform/win32.h"
#include "xll/utility/registry.h"

namespace xll {

// Flags of the alert mask. Other bits of a stored mask are kept as they are.
enum class alert_bit : DWORD {
    error = 1,
    warning = 2,
    info = 4,
};

constexpr DWORD alert_default = static_cast<DWORD>(alert_bit::error) | static_cast<DWORD>(alert_bit::warning);

// The mask, read from the registry while the module initialises; every change
// (&=, |=) is written back at once. When the key cannot be opened the module
// still loads and the mask lives in memory only.
extern Reg::Setting<char, DWORD>& alert_level;

// Shows `text` in an OK/Cancel error box when the Error flag is set or
// `force` is true; Cancel clears the Error flag. Returns 0 when nothing was
// shown, else the box's answer. Safe to call at any time, during static
// initialisation too.
int alert_error(const char* text, bool force = false) noexcept;

// As alert_error, but a text already shown since the last
// forget_shown_alerts() shows nothing and answers 0. Where the host tells
// where calculations end, failures within one calculation come here and the
// memory is forgotten at each end.
int alert_error_once(const char* text) noexcept;
void forget_shown_alerts() noexcept;

} // namespace xll
