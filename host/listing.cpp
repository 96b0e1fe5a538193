// What the program prints: the table of cells and the catalogue.
#include "host/impl.h"
#include "host/text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <iomanip>
#include <sstream>

namespace xlhost {

void Host::print_table(std::ostream& out) const
{
    std::vector<std::array<std::string, 3>> rows;
    rows.push_back({"cell", "formula", "value"});
    for (const auto& c : impl_->cells)
        rows.push_back({area_name(c.area), c.source, c.shown()});
    std::size_t w0 = 0, w1 = 0;
    for (const auto& r : rows) {
        w0 = std::max(w0, r[0].size());
        w1 = std::max(w1, r[1].size());
    }
    for (const auto& r : rows)
        out << std::left << std::setw(int(w0)) << r[0] << "  " << std::setw(int(w1)) << r[1] << "  " << r[2]
            << '\n';
}

namespace {

// <codeInline>x</codeInline> as Markdown code.
std::string markdown_code(std::string text)
{
    for (const char* tag : {"<codeInline>", "</codeInline>"}) {
        const std::string t = tag;
        for (std::size_t at; (at = text.find(t)) != std::string::npos;)
            text.replace(at, t.size(), "`");
    }
    return text;
}

} // namespace

void Host::print_catalogue(std::ostream& out, bool markdown) const
{
    // Documentation is not part of a registration; a module may offer it to
    // tools through an optional export.
    using documentation_fn = const char* (*)(const char*);
    auto documentation = reinterpret_cast<documentation_fn>(impl_->module.symbol("xll_documentation"));
    if (markdown)
        out << "# Function reference\n\nEvery function and command the add-in registers, in the order it "
               "registers them (made by `xlhost --list --markdown`).\n\n";
    for (std::size_t i = 0; i < impl_->registrations.size(); ++i) {
        const Registration& r = impl_->registrations[i];
        if (!r.active || r.function_text().empty())
            continue;
        bool command = impl_->bound[i].is_command;
        std::string name = r.function_text() + (command ? "" : "(" + r.argument_text() + ")");
        std::vector<std::string> names;
        std::stringstream args(r.argument_text());
        for (std::string a; std::getline(args, a, ',');)
            names.push_back(trim(a));
        auto helps = r.argument_helps();
        if (markdown) {
            out << "## " << name << "\n\n";
            out << "Category: " << (command ? std::string("(command)") : r.category()) << "\n\n";
            if (!r.function_help().empty())
                out << r.function_help() << "\n\n";
            if (!helps.empty()) {
                out << "| Argument | Help |\n|---|---|\n";
                for (std::size_t k = 0; k < helps.size(); ++k)
                    out << "| " << (k < names.size() ? names[k] : "") << " | " << helps[k] << " |\n";
                out << '\n';
            }
            if (documentation) {
                const char* text = documentation(r.function_text().c_str());
                if (text && *text)
                    out << markdown_code(text) << "\n\n";
            }
        } else {
            out << (command ? std::string("(command)") : r.category()) << "  " << name;
            if (!r.function_help().empty())
                out << "  " << r.function_help();
            out << '\n';
            for (std::size_t k = 0; k < helps.size(); ++k)
                out << "    " << (k < names.size() ? names[k] : "") << ": " << helps[k] << '\n';
        }
    }
}

} // namespace xlhost
