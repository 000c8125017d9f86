// Level plan: a level's mode follows from the leaf budget alone, and its plan
// gives histograms to the nodes that may split, in batches; entries searched
// ahead of a best-first choice are staged whatever the budget.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "zolbin/learner/level_plan.h"

namespace {

using zolbin::LevelMode;

TEST(LevelMode, TheLeafBudgetDecidesTheMode) {
    struct Row {
        std::int64_t leaves;
        std::size_t entries;
        std::int64_t max_leaves;
        LevelMode mode;
    };
    const Row table[] = {
        {0, 1, 2, LevelMode::committed},     // the root of a two-leaf tree may always split
        {0, 1, 1, LevelMode::node_by_node},  // a one-leaf budget: the root alone fills it
        {3, 4, 16, LevelMode::committed},    // 3 + 2 * 4 - 1 = 10 < 16: every node may split
        {3, 4, 10, LevelMode::staged},       // 10 leaves at most if all split: the budget may stop one
        {3, 4, 11, LevelMode::committed},
        {3, 4, 7, LevelMode::node_by_node},  // 3 + 4 fills the budget
        {3, 4, 8, LevelMode::staged},
        {0, 0, 8, LevelMode::node_by_node},  // nothing to search
    };
    for (const Row& r : table) {
        EXPECT_EQ(zolbin::level_mode(r.leaves, r.entries, r.max_leaves), r.mode)
            << r.leaves << " leaves, " << r.entries << " entries, budget " << r.max_leaves;
    }
}

// The searches of 200 rows with leaf size 5 and depth 3, and a queue whose
// last level holds the children of nodes 1 and 2: node 4 is too small to
// split (fewer than 2 x 5 rows) and node 6 too deep.
struct Fixture {
    zolbin::Matrix X = zolbin::Matrix::Zero(200, 2);
    zolbin::BinMatrix Xb = zolbin::BinMatrix::Zero(200, 2);
    zolbin::Vector y = zolbin::Vector::Zero(200);
    std::vector<int> features{0, 1};
    std::vector<zolbin::Vector> edges = std::vector<zolbin::Vector>(2, zolbin::Vector::LinSpaced(4, 0.0, 1.0));
    zolbin::GrowerParams params = [] {
        zolbin::GrowerParams p;
        p.max_depth = 3;
        p.n_bins = 2;
        p.max_leaves = 64;
        return p;
    }();
    zolbin::NodeSearch search{X, Xb, features, edges, {}, y, params, 5, nullptr, nullptr};
    std::vector<zolbin::NodeEntry> queue{
        {0, 0, 200, 0},     {1, 0, 100, 1, 0},   {2, 100, 200, 1, 0}, {3, 0, 91, 2, 1},
        {4, 91, 100, 2, 1}, {5, 100, 150, 2, 2}, {6, 150, 200, 3, 2},
    };
};

TEST(LevelPlan, NodesThatMaySplitFillTheirHistogramsInOneBatch) {
    const Fixture f;
    std::vector<zolbin::HistogramSlot> level, parents;
    const zolbin::HistogramStore store(level, parents, f.search.node_slots());
    const zolbin::LevelPlan plan = zolbin::plan_level(f.queue, 3, 7, 3, 64, f.search, store);
    EXPECT_EQ(plan.mode, LevelMode::committed);
    EXPECT_TRUE(plan.keeps_parents);
    using zolbin::HistogramRole;
    EXPECT_EQ(plan.roles, (std::vector<HistogramRole>{HistogramRole::fill, HistogramRole::none, HistogramRole::fill,
                                                      HistogramRole::none}));
    EXPECT_EQ(plan.held, (std::vector<std::size_t>{3, 5}));
    // Without kept parents nothing derives.
    for (const std::size_t s : plan.sibling) EXPECT_EQ(s, zolbin::LevelPlan::kNone);
}

TEST(LevelPlan, TheLargerSiblingDerivesWhenItsParentWasKept) {
    const Fixture f;
    std::vector<zolbin::HistogramSlot> level, parents;
    zolbin::HistogramStore store(level, parents, f.search.node_slots());
    store.start_derivation(zolbin::HistogramSlot{200.0, 200.0, 10.0, 30.0}, true);
    store.open_batch(2);
    store.keep_parents({{1, 0}, {2, 1}});
    const zolbin::LevelPlan plan = zolbin::plan_level(f.queue, 3, 7, 3, 64, f.search, store);
    using zolbin::HistogramRole;
    // Node 3 (91 rows) derives from its parent minus node 4, which is filled
    // though it may not split; of nodes 5 and 6 (50 rows each) the right one
    // would derive, but it may not split, so node 5 fills.
    EXPECT_EQ(plan.roles, (std::vector<HistogramRole>{HistogramRole::derive, HistogramRole::fill, HistogramRole::fill,
                                                      HistogramRole::none}));
    EXPECT_EQ(plan.sibling[0], 4U);
    EXPECT_EQ(plan.held, (std::vector<std::size_t>{3, 4, 5}));
}

TEST(LevelPlan, EntriesSearchedAheadAreStagedWithTheHistogramsOfAnUnbindingBudget) {
    const Fixture f;
    std::vector<zolbin::HistogramSlot> level, parents;
    zolbin::HistogramStore store(level, parents, f.search.node_slots(), true);
    store.start_derivation(zolbin::HistogramSlot{200.0, 200.0, 10.0, 30.0}, true);
    store.open_batch(1);
    store.keep_parents({{1, 0}});
    // Node 3 derives from its kept parent minus node 4, as under a budget
    // that lets the whole level split.
    const zolbin::LevelPlan ahead = zolbin::plan_ahead(f.queue, 3, 5, f.search, store);
    const zolbin::LevelPlan unbound = zolbin::plan_level(f.queue, 3, 5, 0, 64, f.search, store);
    EXPECT_EQ(ahead.mode, LevelMode::staged);
    EXPECT_EQ(unbound.mode, LevelMode::committed);
    using zolbin::HistogramRole;
    EXPECT_EQ(ahead.roles, (std::vector<HistogramRole>{HistogramRole::derive, HistogramRole::fill}));
    EXPECT_EQ(ahead.roles, unbound.roles);
    EXPECT_EQ(ahead.sibling, unbound.sibling);
    EXPECT_EQ(ahead.held, unbound.held);
}

}  // namespace
