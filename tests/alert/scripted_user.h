// Plays the user for message boxes shown in this test process: answers them
// from a queue and remembers what they showed. On Linux the test program
// exports MdMessageBox; on Windows a thread-local hook presses the button.
#pragma once

#include <string>
#include <vector>

namespace xll_test {

struct shown_box {
    std::string text;
    std::string caption;
    // Linux: the style as passed. Windows: MB_OKCANCEL when the box has OK
    // and Cancel buttons, else MB_OK (the icon is not seen).
    unsigned type;
};

// Answers for the next boxes, in order; an empty queue answers IDOK.
// 0 (a failed box) can be scripted on Linux only.
void answer_boxes(std::vector<int> answers);
const std::vector<shown_box>& shown_boxes();
void forget_boxes();

} // namespace xll_test
