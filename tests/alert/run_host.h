// Runs the xlhost program beside this test program on the test add-in, as a
// user would from a shell, and keeps what it printed.
#pragma once

#include <string>
#include <vector>

namespace xll_test {

struct host_run {
    int status = -1;
    std::string output; // stdout and stderr

    bool shows(const std::string& line) const;
    // The value column of a cell in the printed table ("" when absent).
    std::string cell(const std::string& name) const;
};

// A product built beside this test program.
std::string beside_program(const std::string& name);

// options: xlhost's own (--box, --dialog, --run); workbook: its text, or
// empty for none.
host_run run_host(const std::vector<std::string>& options, const std::string& workbook = {});

} // namespace xll_test
