// The thresholds and growth shared by every boosting round.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vantrel/weak_learner.h"
#include "zolbin/learner/binner.h"

namespace {

using zolbin::Matrix;
using zolbin::Vector;

TEST(WeakLearner, TreeSeedEdgesSplitTwoValuedColumns) {
    Matrix X(10, 5);
    X.col(0) << 0, 1, 1, 0, 0, 1, 0, 1, 1, 1;
    X.col(1).setConstant(2.5);
    X.col(2) << 0.3, 0.1, 0.9, 0.4, 0.7, 0.2, 0.8, 0.6, 0.5, 1.0;
    X.col(3) << 7, 3, 3, 7, 3, 7, 7, 3, 3, 7;
    X.col(4) << -1, 1, 1, -1, 1, -1, -1, -1, 1, 1;
    zolbin::Binner binner;
    (void)binner.fit(X, 8);
    const std::vector<Vector> edges = vantrel::tree_seed_edges(binner);
    ASSERT_EQ(edges.size(), 5u);
    const std::vector<std::vector<double>> expected = {
        {0.0, 0.5, 1.0}, {2.5, 2.5}, {}, {3.0, 5.0, 7.0}, {-1.0, 0.0, 1.0}};
    for (std::size_t c = 0; c < 5; ++c) {
        SCOPED_TRACE(c);
        if (c == 2) {
            EXPECT_EQ(edges[c], binner.edges[c]);  // continuous columns keep the binner's edges
            continue;
        }
        ASSERT_EQ(edges[c].size(), static_cast<Eigen::Index>(expected[c].size()));
        for (std::size_t k = 0; k < expected[c].size(); ++k) {
            EXPECT_EQ(edges[c][static_cast<Eigen::Index>(k)], expected[c][k]);
        }
    }
}

TEST(WeakLearner, ScoresGainExactlyWhatPredictionAdds) {
    // Growth updates F through the leaf ids it routed; prediction routes again
    // through the thresholds. Both must give the same bits, rows equal to a
    // threshold included (the columns are coarse grids full of ties), for
    // depth-wise and best-first trees alike.
    Matrix X(200, 3);
    Vector g(200);
    for (int i = 0; i < 200; ++i) {
        X(i, 0) = i % 7;
        X(i, 1) = (i * 13) % 11 * 0.5;
        X(i, 2) = i % 2;
        g[i] = std::sin(0.1 * i) + 0.3 * X(i, 0) - X(i, 2);
    }
    zolbin::Binner binner;
    (void)binner.fit(X, 8);
    for (const int max_leaf_nodes : {0, 6}) {
        SCOPED_TRACE(max_leaf_nodes);
        vantrel::VantrelConfig cfg;
        cfg.max_depth = 4;
        cfg.min_samples_leaf = 3;
        cfg.learning_rate = 0.3;
        cfg.max_leaf_nodes = max_leaf_nodes;
        const vantrel::RoundSetup setup = vantrel::round_setup(cfg, binner);
        std::vector<vantrel::VantrelBase::WeakLearner> learners;
        const Vector F0 = Vector::LinSpaced(200, -1.0, 1.0);
        Vector F = F0;
        for (int round = 0; round < 3; ++round) {
            vantrel::add_weak_learner(setup, round, X, binner.transform(X), g, learners, F);
        }
        ASSERT_EQ(learners.size(), 3u);
        Vector expected = F0;
        for (const auto& learner : learners) {
            EXPECT_EQ(learner.learning_rate, 0.3);
            if (max_leaf_nodes > 0) {
                EXPECT_EQ(learner.tree.n_leaves, max_leaf_nodes);
            }
            expected += 0.3 * learner.tree.predict(X);
        }
        EXPECT_EQ(F, expected);
    }
}

// A round that keeps a share of the rows: its tree's leaves hold the
// (weighted) mean gradient of the kept rows routed to them, and every row's
// score gains its leaf's value, kept or not.
class SampledRound : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(SampledRound, LeavesAreTheMeanGradientOfTheKeptRowsAndEveryRowGainsItsLeaf) {
    const auto [weighted, fixed_point] = GetParam();
    const int n = 400;
    Matrix X(n, 3);
    Vector g(n), w(n);
    for (int i = 0; i < n; ++i) {
        X(i, 0) = i % 9 == 4 ? std::numeric_limits<double>::quiet_NaN() : std::sin(0.37 * i);
        X(i, 1) = (i * 7) % 13;
        X(i, 2) = std::cos(0.11 * i);
        g[i] = X(i, 1) * 0.2 + std::sin(1.3 * i) + (i % 9 == 4 ? 1.5 : 0.0);
        w[i] = 0.5 + (i * 5) % 7;
    }
    zolbin::Binner binner;
    (void)binner.fit(X, 16);
    vantrel::VantrelConfig cfg;
    cfg.max_depth = 3;
    cfg.min_samples_leaf = 4;
    cfg.learning_rate = 0.5;
    cfg.subsample = 0.6;
    cfg.fixed_point_histograms = fixed_point;
    cfg.split_strategy = "best";
    const vantrel::RoundSetup setup = vantrel::round_setup(cfg, binner);
    const std::vector<int> rows = vantrel::round_rows(setup, 2, n);
    ASSERT_EQ(rows.size(), 240u);
    std::vector<vantrel::VantrelBase::WeakLearner> learners;
    const Vector F0 = Vector::LinSpaced(n, -1.0, 1.0);
    Vector F = F0;
    vantrel::add_weak_learner(setup, 2, X, binner.transform(X), g, learners, F, weighted ? &w : nullptr, nullptr,
                              false, nullptr, &rows);
    const zolbin::Tree& tree = learners.at(0).tree;
    ASSERT_GT(tree.n_leaves, 3);
    // Per leaf, the kept rows' sums in row order, as a plain loop adds them.
    const zolbin::IntVector leaf = tree.apply(X);
    std::vector<double> sum(static_cast<std::size_t>(tree.n_leaves), 0.0);
    std::vector<double> weight(static_cast<std::size_t>(tree.n_leaves), 0.0);
    for (const int r : rows) {
        const auto l = static_cast<std::size_t>(leaf[r]);
        sum[l] += weighted ? w[r] * g[r] : g[r];
        weight[l] += weighted ? w[r] : 1.0;
    }
    const std::vector<double> values = tree.leaf_values();
    for (std::size_t l = 0; l < values.size(); ++l) {
        ASSERT_GT(weight[l], 0.0) << l;
        if (fixed_point) {
            EXPECT_NEAR(values[l], sum[l] / weight[l], 1e-12) << l;
        } else {
            EXPECT_EQ(values[l], sum[l] / weight[l]) << l;
        }
    }
    EXPECT_DOUBLE_EQ(tree.nodes[0].cover, std::accumulate(weight.begin(), weight.end(), 0.0));
    for (int i = 0; i < n; ++i) EXPECT_EQ(F[i], F0[i] + 0.5 * values[static_cast<std::size_t>(leaf[i])]) << i;
}

INSTANTIATE_TEST_SUITE_P(Cases, SampledRound, ::testing::Combine(::testing::Bool(), ::testing::Bool()));

TEST(WeakLearner, InteractionSetsAddTheColumnsNoSetNames) {
    struct Case {
        vantrel::IntLists cst;
        std::vector<std::vector<int>> sets;
    };
    const Case cases[] = {
        {{}, {}},
        {{{1, 0}}, {{0, 1}, {2, 3, 4}}},
        {{{3, 3}, {0}}, {{3}, {0}, {1, 2, 4}}},
        {{{0, 1, 2}, {2, 3, 4}}, {{0, 1, 2}, {2, 3, 4}}},
        {{{}}, {{}, {0, 1, 2, 3, 4}}},
    };
    for (const Case& c : cases) EXPECT_EQ(vantrel::interaction_sets(c.cst, 5), c.sets);
}

// With hessians a round takes its Newton step: every leaf's value is the
// (row-weighted) gradient sum over the hessian sum plus reg_lambda of its
// rows, its cover still their row weight, and the scores gain rate x value.
TEST(WeakLearner, HessiansGiveNewtonLeaves) {
    const int n = 300;
    Matrix X(n, 2);
    Vector g(n), h(n), w(n);
    for (int i = 0; i < n; ++i) {
        X(i, 0) = std::sin(0.37 * i);
        X(i, 1) = (i * 7) % 13;
        const double p = 1.0 / (std::exp(-4.0 * X(i, 0)) + 1.0);
        g[i] = (i % 3 == 0 ? 1.0 : 0.0) - p;
        h[i] = p * (1.0 - p);
        w[i] = 0.5 + (i % 4);
    }
    zolbin::Binner binner;
    (void)binner.fit(X, 16);
    vantrel::VantrelConfig cfg;
    cfg.learning_rate = 0.5;
    cfg.reg_lambda = 1.5;
    const vantrel::RoundSetup setup = vantrel::round_setup(cfg, binner);
    std::vector<vantrel::VantrelBase::WeakLearner> learners;
    Vector F = Vector::Zero(n);
    zolbin::IntVector ids;
    vantrel::LeafTargets newton;
    newton.hessians = &h;
    vantrel::add_weak_learner(setup, 0, X, binner.transform(X), g, learners, F, &w, &ids, false, &newton);
    const zolbin::Tree& tree = learners.at(0).tree;
    ASSERT_GT(tree.n_leaves, 3);
    std::vector<double> G(static_cast<std::size_t>(tree.n_leaves)), H(G.size()), W(G.size());
    for (int i = 0; i < n; ++i) {
        G[static_cast<std::size_t>(ids[i])] += w[i] * g[i];
        H[static_cast<std::size_t>(ids[i])] += w[i] * h[i];
        W[static_cast<std::size_t>(ids[i])] += w[i];
    }
    for (const zolbin::TreeNode& node : tree.nodes) {
        if (!node.is_leaf) continue;
        const auto l = static_cast<std::size_t>(node.leaf_id);
        EXPECT_NEAR(node.value, G[l] / (H[l] + 1.5), 1e-12) << l;
        EXPECT_EQ(node.cover, W[l]) << l;
    }
    EXPECT_EQ(tree.nodes[0].cover, w.sum());
    const std::vector<double> values = tree.leaf_values();
    for (int i = 0; i < n; ++i) EXPECT_EQ(F[i], 0.5 * values[static_cast<std::size_t>(ids[i])]) << i;
}

// A gradient with one NaN or infinite entry anywhere is zeroed whole, however
// many threads check its blocks; a finite one is left as it is.
class NonFiniteGradient : public ::testing::TestWithParam<std::tuple<int, double>> {};

TEST_P(NonFiniteGradient, ZeroesTheWholeRound) {
    const auto [threads, where] = GetParam();
    const Eigen::Index n = 200000;  // several row blocks
    Vector g = Vector::LinSpaced(n, -1.0, 1.0);
    const Vector finite = g;
    vantrel::neutralise_non_finite(g, threads);
    EXPECT_EQ(g, finite);
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        g = finite;
        g[static_cast<Eigen::Index>(where * static_cast<double>(n - 1))] = bad;
        vantrel::neutralise_non_finite(g, threads);
        EXPECT_TRUE((g.array() == 0.0).all());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, NonFiniteGradient,
                         ::testing::Combine(::testing::Values(1, 2, 3), ::testing::Values(0.0, 0.5, 1.0)));

}  // namespace

namespace {

struct LeafTargetCase {
    const char* name;
    bool hessians;
    double leaf_quantile;  // negative: none
    bool sampled;          // grown on some of the rows
};

// Newton targets give each leaf sum(w g) / sum(w h) of its rows; quantile
// leaves the weighted quantile of their rows' y - F; a tree grown on some
// rows takes both from those rows only. Recomputed here row by row from the
// leaf ids the growth reports.
TEST(WeakLearner, LeafTargetsSetNewtonAndQuantileLeaves) {
    const std::vector<LeafTargetCase> cases = {{"newton", true, -1.0, false},
                                               {"median", false, 0.5, false},
                                               {"quantile 0.2", false, 0.2, false},
                                               {"newton, sampled rows", true, -1.0, true},
                                               {"quantile 0.7, sampled rows", false, 0.7, true}};
    const int n = 240;
    Matrix X(n, 2);
    Vector g(n);
    Vector h(n);
    Vector w(n);
    Vector y(n);
    for (int i = 0; i < n; ++i) {
        X(i, 0) = (i * 7) % 19;
        X(i, 1) = std::cos(0.3 * i);
        g[i] = std::sin(0.2 * i) + 0.1 * X(i, 0);
        h[i] = 0.5 + 0.4 * std::sin(1.7 * i) * std::sin(1.7 * i);
        w[i] = 1.0 + (i % 3);
        y[i] = X(i, 1) + 0.05 * X(i, 0) + std::sin(3.1 * i);
    }
    zolbin::Binner binner;
    (void)binner.fit(X, 16);
    vantrel::VantrelConfig cfg;
    cfg.min_samples_leaf = 10;
    const vantrel::RoundSetup setup = vantrel::round_setup(cfg, binner);
    const Vector F0 = Vector::LinSpaced(n, -0.5, 0.5);
    for (const LeafTargetCase& c : cases) {
        SCOPED_TRACE(c.name);
        vantrel::LeafTargets targets;
        if (c.hessians) targets.hessians = &h;
        if (c.leaf_quantile > 0.0) {
            targets.y = &y;
            targets.leaf_quantile = c.leaf_quantile;
        }
        std::vector<vantrel::VantrelBase::WeakLearner> learners;
        Vector F = F0;
        zolbin::IntVector leaf_ids;
        std::vector<int> sample;
        for (int i = 0; i < n; ++i) {
            if (i % 3 != 1) sample.push_back(i);
        }
        vantrel::add_weak_learner(setup, 0, X, binner.transform(X), g, learners, F, &w, &leaf_ids, false, &targets,
                                  c.sampled ? &sample : nullptr);
        const std::vector<double> values = learners[0].tree.leaf_values();
        ASSERT_GT(values.size(), 2u);
        for (std::size_t leaf = 0; leaf < values.size(); ++leaf) {
            double wg = 0.0;
            double wh = 0.0;
            std::vector<std::pair<double, double>> residuals;  // (y - F, w), sorted below
            for (int i = 0; i < n; ++i) {
                if (leaf_ids[i] != static_cast<int>(leaf) || (c.sampled && i % 3 == 1)) continue;
                wg += w[i] * g[i];
                wh += w[i] * h[i];
                residuals.emplace_back(y[i] - F0[i], w[i]);
            }
            if (c.hessians) {
                EXPECT_NEAR(values[leaf], wg / wh, 1e-12 * (1.0 + std::abs(wg / wh))) << "leaf " << leaf;
                continue;
            }
            std::sort(residuals.begin(), residuals.end());
            double total = 0.0;
            for (const auto& r : residuals) total += r.second;
            double cumulative = 0.0;
            double expected = residuals.back().first;
            for (const auto& r : residuals) {
                cumulative += r.second;
                if (cumulative >= c.leaf_quantile * total) {
                    expected = r.first;
                    break;
                }
            }
            EXPECT_EQ(values[leaf], expected) << "leaf " << leaf;
        }
        // The scores gain rate x the leaf values the tree now holds.
        Vector expected_F = F0 + cfg.learning_rate * learners[0].tree.predict(X);
        EXPECT_EQ(F, expected_F);
    }
}

}  // namespace
