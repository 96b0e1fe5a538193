// Text operations with the host's rules.
#pragma once

#include <string>

namespace xlhost {

bool iequal(const std::string& a, const std::string& b);
// SEARCH: case-insensitive, '?' any one character, '*' any run, '~' takes the
// next character literally; 1-based position of the first match at or after
// start, 0 when there is none.
int search(const std::string& pattern, const std::string& text, int start);
// A whole text read as a number ("3", " 2.5 ", "1E3"); false otherwise.
bool parse_number(const std::string& s, double& x);
// Without leading and trailing white space.
std::string trim(const std::string& s);

} // namespace xlhost
