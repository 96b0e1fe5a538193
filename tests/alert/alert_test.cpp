// The error alert in this process: what the box shows, what each answer does
// to the mask, and which answers write the mask back.
#include "xll/utility/alert.h"

#include "tests/alert/scripted_user.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

namespace {

using namespace xll_test;

// The stored mask, or nothing when it cannot be read as a DWORD.
std::optional<DWORD> stored_mask()
{
    // Opening through RegCreateKeyExA makes the key if it is absent. The query below then fails,
    // and the caller still gets nothing rather than an error.
    HKEY h = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Orvane\\xll", 0, nullptr, REG_OPTION_VOLATILE,
                        KEY_READ, nullptr, &h, nullptr) != ERROR_SUCCESS)
        return std::nullopt;
    // size goes in as the room in v and comes back as the length of the stored data, which is why
    // it is checked again below: a shorter value would fill only part of v.
    DWORD type = 0, v = 0, size = sizeof v;
    LONG rc = RegQueryValueExA(h, "xll_alert_level", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
    RegCloseKey(h);
    if (rc != ERROR_SUCCESS || type != REG_DWORD || size != 4)
        return std::nullopt;
    return v;
}

// A value the alert never writes, so that a write shows.
constexpr DWORD marker = 0x5A5A0000;

// Writes to the registry behind the alert's back: the mask in memory keeps its value. It returns
// void because ASSERT_EQ can be used only in such functions.
void store_mask(DWORD v)
{
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Orvane\\xll", 0, nullptr,
                              REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(h, "xll_alert_level", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    RegCloseKey(h);
}

void set_mask(DWORD v)
{
    // Setting every bit and then masking with v gives exactly v, whatever the mask was. Both steps
    // go through the setting's own operators, so they also touch the stored value.
    xll::alert_level |= 0xFFFFFFFF;
    xll::alert_level &= v;
}

class Alert : public testing::Test {
protected:
    void SetUp() override { forget_boxes(); }
    void TearDown() override
    {
        forget_boxes();
        // The mask is shared by the whole process, so a test that cancelled an alert would
        // otherwise silence those after it.
        set_mask(xll::alert_default);
    }
};

TEST_F(Alert, ShowsAnOkCancelErrorBox)
{
    set_mask(3);
    answer_boxes({IDOK});
    EXPECT_EQ(xll::alert_error("cuDeviceGetCount failed"), IDOK);
    ASSERT_EQ(shown_boxes().size(), 1u);
    EXPECT_EQ(shown_boxes()[0].text, "cuDeviceGetCount failed");
    EXPECT_EQ(shown_boxes()[0].caption, "Error");
#if defined(_WIN32)
    EXPECT_EQ(shown_boxes()[0].type, unsigned(MB_OKCANCEL));
#else
    // 0x11 is MB_OKCANCEL, 0x01, combined with MB_ICONERROR, 0x10.
    EXPECT_EQ(shown_boxes()[0].type, 0x11u);
#endif
}

TEST_F(Alert, AnswersAndTheMask)
{
    struct row {
        const char* what;
        DWORD mask;
        bool force;
        int answer;
        int result;
        bool shown;
        DWORD after;
        bool written;
    };
    // Whether a write happens depends on the answer, not on a change in value. Forced on mask 2,
    // Cancel computes 2 & ~1 = 2 and still writes, while OK leaves the store untouched.
    const row rows[] = {
        {"OK changes nothing", 3, false, IDOK, IDOK, true, 3, false},
        {"Cancel clears only the Error flag", 0xFFFFFFFF, false, IDCANCEL, IDCANCEL, true, 0xFFFFFFFE, true},
        {"Error flag clear: silent", 0, false, IDCANCEL, 0, false, 0, false},
        {"Error flag clear, other bits set", 0xFFFFFFFE, false, IDOK, 0, false, 0xFFFFFFFE, false},
        {"force shows it anyway", 2, true, IDOK, IDOK, true, 2, false},
        {"force then Cancel still writes", 2, true, IDCANCEL, IDCANCEL, true, 2, true},
#if !defined(_WIN32)
        {"a failed box changes nothing", 3, false, 0, 0, true, 3, false},
#endif
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        forget_boxes();
        // The order matters: setting the mask writes to the registry, so the marker has to be
        // stored afterwards to survive until the alert is raised.
        set_mask(r.mask);
        store_mask(marker);
        answer_boxes({r.answer});
        EXPECT_EQ(xll::alert_error("failure text", r.force), r.result);
        EXPECT_EQ(shown_boxes().size(), r.shown ? 1u : 0u);
        EXPECT_EQ(DWORD(xll::alert_level), r.after);
        // If the marker is still there, the alert wrote nothing; otherwise the store must match
        // the mask in memory.
        EXPECT_EQ(stored_mask(), r.written ? r.after : marker);
    }
}

TEST_F(Alert, AfterCancelLaterErrorsAreSilent)
{
    set_mask(3);
    // The spare OK makes a wrongly shown second box visible in the result too: it would return
    // IDOK, not the 0 of a silent alert.
    answer_boxes({IDCANCEL, IDOK});
    EXPECT_EQ(xll::alert_error("first"), IDCANCEL);
    EXPECT_EQ(xll::alert_error("second"), 0);
    EXPECT_EQ(xll::alert_error("third"), 0);
    EXPECT_EQ(shown_boxes().size(), 1u);
    EXPECT_EQ(stored_mask(), 2u);
}

} // namespace
