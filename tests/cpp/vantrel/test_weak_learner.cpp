// The thresholds and growth shared by every boosting round.
#include <cmath>
#include <limits>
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
    // threshold included (the columns are coarse grids full of ties).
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
    vantrel::VantrelConfig cfg;
    cfg.max_depth = 4;
    cfg.min_samples_leaf = 3;
    cfg.learning_rate = 0.3;
    const vantrel::RoundSetup setup = vantrel::round_setup(cfg, binner);
    std::vector<vantrel::VantrelBase::WeakLearner> learners;
    const Vector F0 = Vector::LinSpaced(200, -1.0, 1.0);
    Vector F = F0;
    for (int round = 0; round < 3; ++round) vantrel::add_weak_learner(setup, round, X, binner.transform(X), g, learners, F);
    ASSERT_EQ(learners.size(), 3u);
    Vector expected = F0;
    for (const auto& learner : learners) {
        EXPECT_EQ(learner.learning_rate, 0.3);
        expected += 0.3 * learner.tree.predict(X);
    }
    EXPECT_EQ(F, expected);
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
    vantrel::add_weak_learner(setup, 0, X, binner.transform(X), g, learners, F, &w, &ids, false, &h);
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
