// The features a node's search may use: interaction sets narrowed down the
// path from the root, and a seeded share of what they leave drawn per node.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "zolbin/learner/node_features.h"

namespace {

using zolbin::GrowerParams;
using zolbin::NodeFeatures;

std::vector<int> flags_of(const NodeFeatures& f, int node, std::size_t n_columns) {
    const std::uint8_t* flags = f.allowed(node);
    std::vector<int> out(n_columns);
    for (std::size_t c = 0; c < n_columns; ++c) out[c] = flags[c] != 0 ? 1 : 0;
    return out;
}

int count_of(const std::vector<int>& flags) {
    int n = 0;
    for (const int x : flags) n += x;
    return n;
}

TEST(NodeFeatures, WithoutRulesNoNodeHasFlags) {
    const NodeFeatures f(4, GrowerParams{});
    EXPECT_FALSE(f.restricts());
    EXPECT_EQ(f.allowed(0), nullptr);
}

// A split of `parent` on `feature` into nodes left and left + 1 at `depth`.
struct Split {
    int parent, feature, left, depth;
};

struct PathCase {
    const char* name;
    std::vector<Split> splits;
    std::vector<std::pair<int, std::vector<int>>> expected;  // node, its flags
};

// Five columns and the sets {0, 1}, {1, 2}, {3}: column 4 is in no set.
const PathCase kPaths[] = {
    {"root", {}, {{0, {1, 1, 1, 1, 0}}}},
    {"a column of two sets keeps both",
     {{0, 1, 1, 1}},
     {{1, {1, 1, 1, 0, 0}}, {2, {1, 1, 1, 0, 0}}}},
    {"a second split keeps the sets holding both columns",
     {{0, 1, 1, 1}, {1, 0, 3, 2}, {2, 2, 5, 2}},
     {{3, {1, 1, 0, 0, 0}}, {4, {1, 1, 0, 0, 0}}, {5, {0, 1, 1, 0, 0}}, {6, {0, 1, 1, 0, 0}}}},
    {"a set of one column", {{0, 3, 1, 1}}, {{1, {0, 0, 0, 1, 0}}, {2, {0, 0, 0, 1, 0}}}},
};

class InteractionPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(InteractionPath, ChildrenKeepTheSetsHoldingTheirParentsColumn) {
    GrowerParams params;
    params.interaction_sets = {{1, 0}, {2, 1, 1}, {3}};  // unsorted and repeated: read as sets
    NodeFeatures f(5, params);
    ASSERT_TRUE(f.restricts());
    for (const Split& s : GetParam().splits) f.add_children(s.parent, s.feature, s.left, s.depth);
    for (const auto& [node, flags] : GetParam().expected) EXPECT_EQ(flags_of(f, node, 5), flags) << node;
}

INSTANTIATE_TEST_SUITE_P(Sets, InteractionPath, ::testing::ValuesIn(kPaths),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

TEST(NodeFeatures, DrawnCountIsTheCeilingOfTheShareAndAtLeastOne) {
    struct Case {
        double share;
        std::size_t count, drawn;
    };
    // Shares that are exact in binary, so each product is exact too.
    const Case cases[] = {{0.5, 5, 3}, {0.25, 10, 3}, {0.75, 4, 3}, {0.0625, 5, 1}, {0.5, 1, 1},
                          {0.5, 0, 0}, {1.0, 7, 7},   {0.125, 8, 1}, {0.875, 8, 7}};
    for (const Case& c : cases) {
        GrowerParams params;
        params.max_features = c.share;
        EXPECT_EQ(NodeFeatures(3, params).drawn_count(c.count), c.drawn) << c.share << " of " << c.count;
    }
}

TEST(NodeFeatures, EachNodeDrawsItsShareOfWhatItsSetsLeaveSeededByTheNode) {
    GrowerParams params;
    params.max_features = 0.5;
    params.interaction_sets = {{0, 1, 2, 3}, {4, 5}};
    params.random_state = 7;
    // The root splits on `first` (into the set {0..3} or {4, 5}), node 1 then
    // on `second` of the same set.
    const auto grow = [](const GrowerParams& p, int first, int second) {
        NodeFeatures f(6, p);
        f.add_children(0, first, 1, 1);
        f.add_children(1, second, 3, 2);
        return f;
    };
    struct Case {
        int first, second;
        std::vector<int> set;  // of the nodes below the root
        int drawn;             // of it per node
    };
    for (const Case& c : {Case{0, 2, {1, 1, 1, 1, 0, 0}, 2}, Case{5, 4, {0, 0, 0, 0, 1, 1}, 1}}) {
        SCOPED_TRACE(c.first);
        const NodeFeatures f = grow(params, c.first, c.second);
        EXPECT_EQ(count_of(flags_of(f, 0, 6)), 3);
        for (int node = 1; node <= 4; ++node) {
            const std::vector<int> flags = flags_of(f, node, 6);
            EXPECT_EQ(count_of(flags), c.drawn) << node;
            for (std::size_t col = 0; col < 6; ++col) EXPECT_LE(flags[col], c.set[col]) << node;
        }
        // The same rules give the same draws; another seed other draws somewhere.
        const NodeFeatures again = grow(params, c.first, c.second);
        GrowerParams reseeded = params;
        reseeded.random_state = 8;
        const NodeFeatures other = grow(reseeded, c.first, c.second);
        bool differs = false;
        for (int node = 0; node <= 4; ++node) {
            EXPECT_EQ(flags_of(again, node, 6), flags_of(f, node, 6)) << node;
            differs |= flags_of(other, node, 6) != flags_of(f, node, 6);
        }
        EXPECT_TRUE(differs);
    }
}

TEST(NodeFeatures, EveryColumnIsDrawnAboutAsOftenAsAnother) {
    // One column of eight per node, over many nodes: each about 1/8 of them.
    GrowerParams params;
    params.max_features = 0.125;
    constexpr int kNodes = 4000;
    std::vector<int> drawn(8, 0);
    NodeFeatures f(8, params);
    for (int parent = 0; 2 * parent + 2 < kNodes; ++parent) f.add_children(parent, 0, 2 * parent + 1, 1);
    for (int node = 0; node < kNodes - 1; ++node) {
        const std::vector<int> flags = flags_of(f, node, 8);
        ASSERT_EQ(count_of(flags), 1);
        for (int c = 0; c < 8; ++c) drawn[static_cast<std::size_t>(c)] += flags[static_cast<std::size_t>(c)];
    }
    // Binomial(3999, 1/8): mean 500, standard deviation 21.
    for (const int n : drawn) EXPECT_NEAR(n, 500, 100);
}

TEST(NodeFeatures, RefusesASetWithAColumnOutsideX) {
    for (const int column : {-1, 3}) {
        GrowerParams params;
        params.interaction_sets = {{0, column}};
        EXPECT_THROW(NodeFeatures(3, params), std::invalid_argument) << column;
    }
}

}  // namespace
