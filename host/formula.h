// Formulas of the text workbook: numbers, strings, booleans, errors, cell
// references and ranges, array constants, calls of registered functions
// (nested), and + - * / with the usual precedence.
#pragma once

#include "host/value.h"

#include <memory>
#include <string>
#include <vector>

namespace xlhost {

struct Node {
    enum Kind { constant, ref, call, negate, binary, omitted } kind = constant;
    Value value;   // constant (array constants included)
    Area area;     // ref
    std::string name; // call
    std::string ops; // binary: ops[i] joins kids[i] and kids[i + 1]
    std::vector<std::unique_ptr<Node>> kids;
};

// Parses the text after '='; null with a message on a syntax error.
std::unique_ptr<Node> parse_formula(const std::string& text, std::string& error);
// "B2" or "A1:C3"; false when it is no reference within the sheet.
bool parse_area(const std::string& text, Area& area);
// The references a formula reads.
void references(const Node& n, std::vector<Area>& out);

} // namespace xlhost
