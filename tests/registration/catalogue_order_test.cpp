// The catalogue's order: the one list that registration walks, and the
// failures that keep it and the descriptions from parting.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "xll/addin.h"

namespace {

using Args = xll::XArgs<XLOPER>;

// "topic:NAME" describes a topic of category NAME; anything else a function
// of that procedure.
std::unique_ptr<xll::AddIn> describe(const std::string& what)
{
    if (what.rfind("topic:", 0) == 0)
        return std::make_unique<xll::AddIn>(Args::Topic(what.substr(6).c_str()));
    return std::make_unique<xll::AddIn>(Args::Function("B", what.c_str(), "F"));
}

std::string name_of(const Args& args)
{
    const int field = args.is_function() ? Args::ProcedureField : Args::CategoryField;
    const XLOPER& x = args.arg(field);
    return std::string(x.val.str + 1, static_cast<unsigned char>(x.val.str[0]));
}

// What a catalogue object does, for keys known only at run time.
struct ordered_by {
    explicit ordered_by(const std::vector<const char*>& keys)
    {
        xll::AddIn::Order().assign(keys.begin(), keys.end());
    }
    ~ordered_by() { xll::AddIn::Order().clear(); }
};

TEST(Catalogue, OrdersTheListAndFailsNamingWhatParts)
{
    const struct {
        const char* name;
        std::vector<std::string> described; // in order of construction
        std::vector<const char*> catalogue; // empty: none
        std::vector<std::string> ordered;
        const char* failure;
    } cases[] = {
        {"no catalogue: order of construction", {"?b", "?a"}, {}, {"?b", "?a"}, nullptr},
        {"keys reorder", {"?a", "topic:T", "?b"}, {"T", "?b", "?a"}, {"T", "?b", "?a"}, nullptr},
        {"a prefix takes its family in order of construction",
         {"_c_2@0", "?x", "_c_1@0"}, {"?x", "_c_*"}, {"?x", "_c_2@0", "_c_1@0"}, nullptr},
        {"an exact key before its family's prefix",
         {"_c_1@0", "_c_2@0", "?x"}, {"_c_2@0", "_c_*", "?x"}, {"_c_2@0", "_c_1@0", "?x"}, nullptr},
        {"a key is a whole name", {"?ab", "?a"}, {"?a"}, {}, "?ab: described, but not in the catalogue."},
        {"left out", {"?a", "?b"}, {"?a"}, {}, "?b: described, but not in the catalogue."},
        {"names nothing", {"?a"}, {"?a", "?z"}, {}, "?z: in the catalogue, but nothing describes it."},
        {"a family already taken", {"_c_1@0"}, {"_c_1@0", "_c_*"}, {}, "_c_*: in the catalogue, but nothing describes it."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<xll::AddIn>> objects;
        for (const std::string& what : c.described)
            objects.push_back(describe(what));
        const ordered_by order(c.catalogue);
        if (c.failure) {
            try {
                xll::AddIn::Ordered();
                ADD_FAILURE() << "no failure";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), c.failure);
            }
            continue;
        }
        std::vector<std::string> names;
        for (const Args* args : xll::AddIn::Ordered())
            names.push_back(name_of(*args));
        EXPECT_EQ(names, c.ordered);
    }
    EXPECT_TRUE(xll::AddIn::Order().empty());
}

} // namespace
