// The driver's flat handle table against a node-based map as the model:
// inserts, lookups and erasures in the orders that move entries (growth,
// runs that wrap around the end, backward shifts over several homes).
#include "simcuda/id_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace {

using simcuda::Id;
using simcuda::IdMap;

void expect_same(IdMap<int>& map, const std::map<Id, int>& model, Id largest)
{
    ASSERT_EQ(map.size(), model.size());
    std::size_t seen = 0;
    for (const auto& [id, value] : map) {
        ++seen;
        auto it = model.find(id);
        ASSERT_NE(it, model.end()) << id;
        EXPECT_EQ(it->second, value);
    }
    EXPECT_EQ(seen, model.size());
    for (Id id = 16; id <= largest; id += 16) {
        auto it = map.find(id);
        ASSERT_EQ(it != map.end(), model.count(id) == 1) << id;
        if (it != map.end()) {
            EXPECT_EQ(it->second, model.at(id));
        }
    }
}

TEST(IdMap, MatchesAMapThroughGrowthAndErasures)
{
    std::mt19937 random(7);
    IdMap<int> map;
    std::map<Id, int> model;
    Id next = 0;
    std::vector<Id> live;
    for (int round = 0; round < 20000; ++round) {
        // Inserts outweigh erasures early, then the table drains.
        const bool insert = live.empty() || (round < 12000 ? random() % 3 != 0 : random() % 3 == 0);
        if (insert) {
            next += 16;
            map.emplace(next, round);
            model[next] = round;
            live.push_back(next);
        } else {
            const std::size_t k = random() % live.size();
            map.erase(live[k]);
            model.erase(live[k]);
            live[k] = live.back();
            live.pop_back();
        }
        if (round % 997 == 0) expect_same(map, model, next);
    }
    expect_same(map, model, next);
    EXPECT_EQ(erase_if(map, [](const auto& e) { return e.second % 2 == 0; }),
              std::erase_if(model, [](const auto& e) { return e.second % 2 == 0; }));
    expect_same(map, model, next);
    EXPECT_EQ(map.find(0), map.end()) << "0 is a free slot, never a handle";
    map.clear();
    EXPECT_EQ(map.size(), 0u);
    EXPECT_EQ(map.begin(), map.end());
}

} // namespace
