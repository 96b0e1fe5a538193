// What PTX text tells without the driver: its entries' names, read past
// its comments. The add-in's modules from text and cuRun's both use it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cu {

// The text with each comment's characters, newlines aside, made spaces, so
// that every other character keeps its place.
std::string ptx_without_comments(std::string_view ptx);

// The names of the text's entries (`.entry NAME`), in order.
std::vector<std::string> ptx_entry_names(std::string_view ptx);

} // namespace cu
