// What PTX text tells without the driver: its entries' names, read past
// its comments. The add-in's modules from text and cuRun's both use it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace cu {

// The text with each comment's characters, newlines aside, made spaces, so
// that every other character keeps its place.
std::string ptx_without_comments(std::string_view ptx);

// Each entry (`.entry NAME`) of text without comments, in order: its name
// and the index just past it, where its parameter list may follow. Views
// into `text`.
struct ptx_entry {
    std::string_view name;
    std::size_t end;
};
std::vector<ptx_entry> ptx_entries(std::string_view text);

// The names of the text's entries, in order.
std::vector<std::string> ptx_entry_names(std::string_view ptx);

} // namespace cu
