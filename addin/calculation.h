// Where one calculation ends, as the host tells it: one command per event
// (ended, cancelled), registered once at open, and the list of what runs
// then. A host that refuses the events leaves events() false, and everything
// that would wait for an end works as it does without them.
#pragma once

namespace addin::calculation {

// Whether the host runs the commands at the end of every calculation.
bool events() noexcept;

// A static object appends `at_end` to what runs when a calculation ends
// (`cancelled` false) or is cancelled (true), in the order of construction;
// before the add-in's own end-of-calculation work (the alerts shown and the
// objects' calculation).
class at_end {
public:
    using hook = void (*)(bool cancelled) noexcept;
    explicit at_end(hook h) noexcept;
    ~at_end();
    at_end(const at_end&) = delete;
    at_end& operator=(const at_end&) = delete;

private:
    hook hook_;
};

} // namespace addin::calculation
