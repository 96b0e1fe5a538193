// A failure of the running test for every launch whose fast paths and
// reference path end differently (launcher.h).
#include "tests/ptx/launcher.h"

#include <gtest/gtest.h>

namespace {

const bool installed = (ptx_test::paths_differ = [](const std::string& what) { ADD_FAILURE() << what; }, true);

} // namespace
