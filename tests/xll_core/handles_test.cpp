// The object graph on its own: numbers never name a second object, parents
// take their children along, owners release what they made, and a refused
// destroy leaves the graph consistent.
#include "xll/handle.h"

#include "fake_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// What the graph did to each object, in order.
std::vector<std::string>& events()
{
    static std::vector<std::string> log;
    return log;
}

// Things alive now: the graph must free every one, whatever was refused.
int things = 0;

struct Thing {
    Thing(const char* n, bool r) : name(n), refuse(r) { ++things; }
    ~Thing() { --things; }
    std::string name;
    bool refuse = false;
};

void destroy(void* p)
{
    auto* t = static_cast<Thing*>(p);
    events().push_back("destroy " + t->name);
    const bool refuse = t->refuse;
    delete t;
    if (refuse)
        throw std::runtime_error("refused " + events().back().substr(8));
}
void abandon(void* p) noexcept
{
    events().push_back("abandon " + static_cast<Thing*>(p)->name);
    delete static_cast<Thing*>(p);
}
const void* key(const void* p) noexcept
{
    return p;
}

const xll::kind parents{1, "parent", "a", "Parent", destroy, abandon, key, true};
const xll::kind children{2, "child", "a", "Child", destroy, abandon};

const xll::owner cell_a{1, 0, 0, 0, 0}, cell_b{1, 1, 1, 0, 0}, range{1, 2, 4, 0, 0};

class Handles : public ::testing::Test {
protected:
    xll::handles graph;
    void SetUp() override
    {
        events().clear();
        fake::host().reset();
        fake::host().text = "Sheet1"; // the sheet's name, as xlSheetNm gives it
    }
    void TearDown() override
    {
        graph.clear();
        EXPECT_EQ(things, 0);
    }
    xll::number add(const xll::kind& k, const char* name, xll::number parent, std::optional<xll::owner> by,
                    bool refuse = false)
    {
        return graph.insert(k, new Thing{name, refuse}, parent, by);
    }
};

TEST_F(Handles, NumbersAreNeverReusedAndFitTheBuild)
{
    std::set<xll::number> seen;
    for (int i = 0; i < 5000; ++i) {
        const xll::number n = add(children, "c", 0, cell_a);
        EXPECT_TRUE(seen.insert(n).second) << n;
        EXPECT_NE(graph.find(n, children), nullptr);
        EXPECT_EQ(xll::number_of(xll::value_of(n)), n);
#if UINTPTR_MAX == 0xFFFFFFFFu
        EXPECT_LE(n, 2147483647u);
#else
        EXPECT_LT(n, 1ull << 53);
#endif
        EXPECT_EQ(graph.release_owned(cell_a), "");
        EXPECT_EQ(graph.find(n, children), nullptr);
        EXPECT_TRUE(graph.lookup(n).released);
    }
    EXPECT_EQ(graph.live(), 0u);
    for (double bad : {0.0, -3.0, 1e300, std::nan("")})
        EXPECT_EQ(xll::number_of(bad), 0u);
}

TEST_F(Handles, APartOfAnotherKindIsNotFound)
{
    const xll::number p = add(parents, "p", 0, std::nullopt);
    EXPECT_EQ(graph.find(p, children), nullptr);
    EXPECT_EQ(graph.lookup(p).what, &parents);
    EXPECT_EQ(graph.find(p + 1, parents), nullptr);
    EXPECT_EQ(graph.find_key(parents, graph.find(p, parents)), p);
}

TEST_F(Handles, AParentTakesItsChildrenAlongNewestFirst)
{
    const xll::number p = add(parents, "p", 0, cell_a);
    const xll::number c1 = add(children, "c1", p, cell_b);
    add(children, "c2", p, std::nullopt);
    add(children, "c3", c1, range);
    EXPECT_EQ(graph.release_owned(cell_a), "");
    const std::vector<std::string> expected = {"destroy p", "abandon c2", "abandon c3", "abandon c1"};
    EXPECT_EQ(events(), expected);
    // Owned children stay as dead entries that say what they were.
    const auto f = graph.lookup(c1);
    EXPECT_EQ(f.is, xll::handles::state::dead);
    EXPECT_EQ(f.parent, p);
    EXPECT_EQ(f.parent_kind, &parents);
    EXPECT_EQ(graph.dead(), 2u);
    EXPECT_EQ(graph.release_owned(cell_b), "");
    EXPECT_EQ(graph.release_owned(range), "");
    EXPECT_EQ(graph.dead(), 0u);
    EXPECT_EQ(events().size(), 4u) << "dead entries make no calls";
}

TEST_F(Handles, AnOwnerKeepsTheAncestorsOfWhatItJustMade)
{
    const xll::number old = add(parents, "old", 0, cell_a);
    const xll::number p = add(parents, "p", 0, cell_a);
    const xll::number c = add(children, "c", p, cell_a);
    EXPECT_EQ(graph.release_owned(cell_a, c), "");
    EXPECT_EQ(events(), std::vector<std::string>{"destroy old"});
    EXPECT_NE(graph.find(p, parents), nullptr);
    EXPECT_NE(graph.find(c, children), nullptr);
    EXPECT_EQ(graph.find(old, parents), nullptr);
}

TEST_F(Handles, ARefusedDestroyIsToldOnceWithItsNumberAndCell)
{
    const xll::number p = add(parents, "p", 0, cell_a, true);
    const xll::number c = add(children, "c", p, cell_b);
    const xll::number d = add(children, "d", 0, range, true);
    EXPECT_EQ(graph.release_owned(range), "refused d\nhandle: " + std::to_string(d) + "\ncell: Sheet1!A3:A5");
    EXPECT_EQ(graph.release_owned(cell_a), "refused p\nhandle: " + std::to_string(p) + "\ncell: Sheet1!A1");
    EXPECT_EQ(graph.find(p, parents), nullptr);
    EXPECT_NE(graph.find(c, children), nullptr) << "the platform may still hold it";
    EXPECT_EQ(graph.lookup(c).parent_kind, &parents);
    EXPECT_EQ(graph.release_owned(cell_a), "") << "never destroyed twice";
    graph.clear();
    EXPECT_EQ(events().back(), "destroy c");
    EXPECT_EQ(graph.live(), 0u);
}

// The platform takes the children of a refused destroy along with the
// grandparent: they must die with it, not be destroyed again later.
TEST_F(Handles, TheChildrenOfARefusedDestroyFollowItsParent)
{
    const xll::number ctx = add(parents, "ctx", 0, cell_a);
    const xll::number module = add(parents, "module", ctx, cell_b, true);
    const xll::number kernel = add(children, "kernel", module, range);
    add(children, "stream", ctx, range);
    EXPECT_NE(graph.release_owned(cell_b), "");
    EXPECT_EQ(graph.lookup(kernel).parent, ctx);
    EXPECT_EQ(graph.release_owned(cell_a), "");
    const std::vector<std::string> expected = {"destroy module", "destroy ctx", "abandon stream", "abandon kernel"};
    EXPECT_EQ(events(), expected);
    EXPECT_EQ(graph.lookup(kernel).is, xll::handles::state::dead);
}

// At unload every refusal leaves new roots, which must still go: a chain
// refused at each level (a driver that lost every handle) frees all.
TEST_F(Handles, UnloadFreesEverythingBelowRefusedDestroys)
{
    for (int chain = 0; chain < 2; ++chain) {
        const xll::number ctx = add(parents, "ctx", 0, cell_a, true);
        const xll::number module = add(parents, "module", ctx, cell_b, true);
        add(children, "kernel", module, range);
        add(children, "unowned", module, std::nullopt);
    }
    graph.clear();
    EXPECT_EQ(things, 0);
    EXPECT_EQ(graph.live() + graph.dead(), 0u);
    EXPECT_EQ(std::count(events().begin(), events().end(), "destroy kernel"), 2);
}

TEST_F(Handles, AtMostTwoToTheTwentyMinusOneLiveAtOnce)
{
    static int dummy;
    static const xll::kind plain{3, "plain", "a", "Plain", [](void*) {}, [](void*) noexcept {}};
    constexpr std::size_t most = (std::size_t{1} << 20) - 1;
    xll::number last = 0;
    for (std::size_t i = 0; i < most; ++i)
        last = graph.insert(plain, &dummy, 0, std::nullopt);
    EXPECT_EQ(graph.live(), most);
    EXPECT_THROW(graph.insert(plain, &dummy, 0, std::nullopt), std::runtime_error);
    EXPECT_EQ(graph.live(), most) << "a refused insert enters nothing";
    EXPECT_EQ(graph.release(last), "");
    EXPECT_NE(graph.insert(plain, &dummy, 0, std::nullopt), 0u);
}

TEST_F(Handles, UnloadGoesNewestFirst)
{
    const xll::number a = add(parents, "a", 0, cell_a);
    add(children, "a1", a, cell_b);
    add(parents, "b", 0, std::nullopt);
    graph.clear();
    const std::vector<std::string> expected = {"destroy b", "destroy a", "abandon a1"};
    EXPECT_EQ(events(), expected);
}

} // namespace
