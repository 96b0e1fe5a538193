// A host for the tests: exports the host program's callbacks, records every
// call and answers as told. Results it allocates are released only through
// xlFree, so a result that is not given back shows as a leak under asan.
#pragma once

#include "platform/xlcall.h"

#include <string>
#include <vector>

namespace fake {

struct Call {
    int xlfn = 0;
    int count = 0;
    std::vector<const void*> args; // the record pointers as the host saw them
    const void* result = nullptr;
};

struct Host {
    int code = 0;          // return code of the next calls (xlFree always succeeds)
    XLOPER narrow_result{};  // written into the result record of every narrow call
    XLOPER12 wide_result{};
    std::string text; // when not empty, each successful result is a fresh host string of it

    std::vector<Call> narrow;
    std::vector<Call> wide;
    std::vector<XLOPER> freed_narrow; // values given back with xlFree
    std::vector<XLOPER12> freed_wide;
    int live_strings = 0;             // host strings handed out and not given back

    void reset();
};

Host& host();

} // namespace fake
