// Partition tree: growth order, split choice, seeded random thresholds,
// routing, edge cache, parameter recommendation and size limits.
// Expected trees were worked out by hand or with exact rational arithmetic in
// Python (noted per test); random picks follow the 64-bit index LCG computed
// with Python integers.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_helpers.h"
#include "zolbin/learner/binner.h"
#include "zolbin/geometry/partition_tree.h"
#include "zolbin/runtime/random.h"

namespace {

using zolbin::BinMatrix;
using zolbin::IntVector;
using zolbin::Matrix;
using zolbin::PartitionTree;
using zolbin::SplitResult;
using zolbin::SplitStrategy;
using zolbin::TreeNode;
using zolbin::Vector;
using zolbin::ZolbinConfig;
using vantrel::testing::expect_throw_message;
using vantrel::testing::iota_rows;
using vantrel::testing::kNaN;
using vantrel::testing::vec;

ZolbinConfig tree_config(int n_partitions, int min_samples_leaf, int max_depth, int n_bins,
                         SplitStrategy strategy = SplitStrategy::best, int random_state = 42) {
    ZolbinConfig c;
    c.n_partitions = n_partitions;
    c.min_samples_leaf = min_samples_leaf;
    c.max_depth = max_depth;
    c.n_bins = n_bins;
    c.random_state = random_state;
    c.auto_tune = false;
    c.split_strategy = strategy;
    return c;
}

// Hand-made problem: feature values are small integers that are also their
// own bin codes, and edge j + 1 = j + 0.5 sits between codes j and j + 1, so
// routing by threshold and scoring by histogram agree.
struct IntegerProblem {
    Matrix X;
    BinMatrix Xb;
    std::vector<int> features;
    std::vector<Vector> edges;

    IntegerProblem(const std::vector<std::vector<int>>& columns, const std::vector<int>& levels) {
        const auto n = static_cast<Eigen::Index>(columns[0].size());
        const auto d = static_cast<Eigen::Index>(columns.size());
        X.resize(n, d);
        Xb.resize(n, d);
        for (Eigen::Index c = 0; c < d; ++c) {
            features.push_back(static_cast<int>(c));
            Vector e(levels[static_cast<std::size_t>(c)] + 1);
            for (Eigen::Index j = 0; j < e.size(); ++j) e[j] = static_cast<double>(j) - 0.5;
            edges.push_back(e);
            for (Eigen::Index r = 0; r < n; ++r) {
                const int v = columns[static_cast<std::size_t>(c)][static_cast<std::size_t>(r)];
                X(r, c) = v;
                Xb(r, c) = static_cast<std::uint8_t>(v);
            }
        }
    }

    // A tree whose edge cache holds the hand-made edges.
    [[nodiscard]] PartitionTree seeded_tree(int n_bins) const {
        PartitionTree t;
        t.edges = edges;
        t.edge_features = features;
        t.n_bins = n_bins;
        t.edges_valid = true;
        return t;
    }
};

std::vector<int> ids(const IntVector& v) { return std::vector<int>(v.data(), v.data() + v.size()); }

void expect_same_tree(const PartitionTree& a, const PartitionTree& b) {
    ASSERT_EQ(a.nodes.size(), b.nodes.size());
    for (std::size_t i = 0; i < a.nodes.size(); ++i) {
        const TreeNode& x = a.nodes[i];
        const TreeNode& y = b.nodes[i];
        EXPECT_EQ(x.feature, y.feature) << i;
        EXPECT_EQ(x.threshold, y.threshold) << i;
        EXPECT_EQ(x.is_binary, y.is_binary) << i;
        EXPECT_EQ(x.left, y.left) << i;
        EXPECT_EQ(x.right, y.right) << i;
        EXPECT_EQ(x.is_leaf, y.is_leaf) << i;
        EXPECT_EQ(x.leaf_id, y.leaf_id) << i;
        EXPECT_EQ(x.value, y.value) << i;
    }
    EXPECT_EQ(a.feature_importances, b.feature_importances);
}

TEST(PartitionTree, SingleLeafCases) {
    // eight rows, codes 0 .. 7, target mean 2.5
    const IntegerProblem p({{0, 1, 2, 3, 4, 5, 6, 7}}, {8});
    const Vector y = vec({1, 2, 3, 4, 1, 2, 3, 4});
    const struct {
        const char* name;
        ZolbinConfig config;
    } cases[] = {
        {"fewer rows than two leaves need", tree_config(16, 5, 3, 8)},
        {"max_depth 0", tree_config(16, 1, 0, 8)},
        {"leaf budget 1", tree_config(1, 1, 3, 8)},
        {"leaf budget 0", tree_config(0, 1, 3, 8)},
        {"negative leaf budget", tree_config(-5, 1, 3, 8)},
    };
    for (const auto& c : cases) {
        PartitionTree t = p.seeded_tree(8);
        const IntVector leaf = t.build(p.X, p.Xb, p.features, {}, y, c.config);
        ASSERT_EQ(t.nodes.size(), 1u) << c.name;
        EXPECT_TRUE(t.nodes[0].is_leaf) << c.name;
        EXPECT_EQ(t.nodes[0].leaf_id, 0) << c.name;
        EXPECT_EQ(t.nodes[0].value, 2.5) << c.name;
        EXPECT_EQ(t.n_leaves, 1) << c.name;
        EXPECT_EQ(ids(leaf), std::vector<int>(8, 0)) << c.name;
        EXPECT_EQ(t.feature_importances, std::vector<double>{0.0}) << c.name;
        EXPECT_TRUE(t.fitted) << c.name;
        EXPECT_EQ(t.predict(p.X), Vector::Constant(8, 2.5)) << c.name;
    }
}

TEST(PartitionTree, BinaryColumnOnOneSideLeavesASingleLeaf) {
    // The binary search finds the all-zero column with gain 0, but the empty
    // right side fails the leaf-size check.
    Matrix X = Matrix::Zero(6, 1);
    const Vector y = vec({1, 2, 3, 4, 5, 6});
    PartitionTree t;
    const SplitResult r = t.evaluate_binary_splits(iota_rows(6), X, {0}, y);
    EXPECT_TRUE(r.found);
    EXPECT_EQ(r.gain, 0.0);
    const IntVector leaf = t.build(X, BinMatrix(6, 0), {}, {0}, y, tree_config(8, 1, 3, 8));
    EXPECT_EQ(t.n_leaves, 1);
    EXPECT_EQ(ids(leaf), std::vector<int>(6, 0));
    EXPECT_EQ(t.nodes[0].value, 3.5);
}

TEST(PartitionTree, LeafBudgetTwoSplitsTheRootOnce) {
    // y jumps between rows 3 and 4: the best root split is at 3.5
    const IntegerProblem p({{0, 1, 2, 3, 4, 5, 6, 7}}, {8});
    const Vector y = vec({1, 1, 2, 2, 9, 9, 8, 8});
    PartitionTree t = p.seeded_tree(8);
    const IntVector leaf = t.build(p.X, p.Xb, p.features, {}, y, tree_config(2, 1, 10, 8));
    ASSERT_EQ(t.nodes.size(), 3u);
    EXPECT_EQ(t.n_leaves, 2);
    EXPECT_EQ(t.nodes[0].feature, 0);
    EXPECT_EQ(t.nodes[0].threshold, 3.5);
    EXPECT_EQ(t.nodes[0].left, 1);
    EXPECT_EQ(t.nodes[0].right, 2);
    EXPECT_EQ(t.nodes[1].value, 1.5);
    EXPECT_EQ(t.nodes[2].value, 8.5);
    EXPECT_EQ(ids(leaf), (std::vector<int>{0, 0, 0, 0, 1, 1, 1, 1}));
}

TEST(PartitionTree, BreadthFirstGrowthAndLeafNumbering) {
    // Leaf budget 3. Worked out with exact rationals: the root splits feature 0
    // at 3.5 (gain 18050), its left child splits feature 1 at 0.5 (gain 100);
    // the root's right child then leaves the queue first and becomes leaf 0.
    const IntegerProblem p({{0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 0, 1, 0, 1, 0, 1}}, {8, 2});
    const Vector y = vec({0, 10, 0, 10, 100, 100, 100, 100});
    PartitionTree t = p.seeded_tree(8);
    const IntVector leaf = t.build(p.X, p.Xb, p.features, {}, y, tree_config(3, 1, 5, 8));
    ASSERT_EQ(t.nodes.size(), 5u);
    EXPECT_EQ(t.n_leaves, 3);
    const struct {
        int feature;
        double threshold;
        int left;
        bool is_leaf;
        int leaf_id;
        double value;
    } expected[] = {
        {0, 3.5, 1, false, -1, 0.0}, {1, 0.5, 3, false, -1, 0.0}, {-1, 0.0, -1, true, 0, 100.0},
        {-1, 0.0, -1, true, 1, 0.0}, {-1, 0.0, -1, true, 2, 10.0},
    };
    for (std::size_t i = 0; i < 5; ++i) {
        const TreeNode& n = t.nodes[i];
        EXPECT_EQ(n.feature, expected[i].feature) << i;
        EXPECT_EQ(n.threshold, expected[i].threshold) << i;
        EXPECT_EQ(n.left, expected[i].left) << i;
        EXPECT_EQ(n.right, expected[i].left < 0 ? -1 : expected[i].left + 1) << i;
        EXPECT_EQ(n.is_leaf, expected[i].is_leaf) << i;
        EXPECT_EQ(n.leaf_id, expected[i].leaf_id) << i;
        EXPECT_EQ(n.value, expected[i].value) << i;
        EXPECT_FALSE(n.is_binary) << i;
    }
    EXPECT_EQ(ids(leaf), (std::vector<int>{1, 2, 1, 2, 0, 0, 0, 0}));
    ASSERT_EQ(t.feature_importances.size(), 2u);
    EXPECT_DOUBLE_EQ(t.feature_importances[0], 18050.0 / 18150.0);
    EXPECT_DOUBLE_EQ(t.feature_importances[1], 100.0 / 18150.0);
    EXPECT_EQ(ids(t.apply(p.X)), ids(leaf));
}

TEST(PartitionTree, ConstantTargetStillSplitsAtTheFirstValidCandidate) {
    // Every gain is 0; only strictly greater gains replace, so each node takes
    // its lowest valid bin. Root: bin 0 (row 0 left). Node 2 (rows 1..7): bin 0
    // is empty, so bin 1 (row 1 left). Depth 2 stops there. Worked out by hand.
    const IntegerProblem p({{0, 1, 2, 3, 4, 5, 6, 7}}, {8});
    const Vector y = Vector::Constant(8, 5.0);
    PartitionTree t = p.seeded_tree(8);
    const IntVector leaf = t.build(p.X, p.Xb, p.features, {}, y, tree_config(100, 1, 2, 8));
    ASSERT_EQ(t.nodes.size(), 5u);
    EXPECT_EQ(t.nodes[0].threshold, 0.5);
    EXPECT_TRUE(t.nodes[1].is_leaf);
    EXPECT_EQ(t.nodes[2].threshold, 1.5);
    EXPECT_EQ(t.n_leaves, 3);
    EXPECT_EQ(ids(leaf), (std::vector<int>{0, 1, 2, 2, 2, 2, 2, 2}));
    EXPECT_EQ(t.feature_importances, std::vector<double>{0.0});  // zero total gain: left unnormalised
    for (const TreeNode& n : t.nodes) {
        if (n.is_leaf) {
            EXPECT_EQ(n.value, 5.0);
        }
    }
}

TEST(PartitionTree, FeaturesWithTwoOrFewerEdgesAreNeverChosen) {
    // Feature 0 separates y perfectly but has only two edges; feature 1 is
    // noise with three edges and is the only candidate.
    const IntegerProblem p({{0, 0, 0, 1, 1, 1}, {0, 1, 0, 1, 0, 1}}, {1, 2});
    const Vector y = vec({0, 0, 0, 5, 5, 5});
    for (const SplitStrategy s : {SplitStrategy::best, SplitStrategy::random}) {
        for (const int short_len : {0, 1, 2}) {
            PartitionTree t = p.seeded_tree(4);
            t.edges[0] = Vector::LinSpaced(short_len, -0.5, 0.5);
            const IntVector leaf = t.build(p.X, p.Xb, p.features, {}, y, tree_config(2, 1, 3, 4, s));
            ASSERT_EQ(t.nodes.size(), 3u);
            EXPECT_EQ(t.nodes[0].feature, 1);
            EXPECT_EQ(t.nodes[0].threshold, 0.5);
            EXPECT_EQ(ids(leaf), (std::vector<int>{0, 1, 0, 1, 0, 1}));
        }
    }
}

TEST(PartitionTree, BinaryAndContinuousSearchesCompete) {
    // Column 0 is binary and separates y perfectly. As a continuous feature,
    // column 1 is either noise (binary wins) or a copy of column 0 with the
    // same gain (tie: the continuous split wins).
    const std::vector<int> flag = {0, 1, 1, 0, 1, 0};
    const Vector y = vec({0, 4, 4, 0, 4, 0});
    const struct {
        const char* name;
        std::vector<int> other;
        int feature;
        bool is_binary;
        double threshold;
    } cases[] = {
        {"noise", {0, 0, 1, 1, 0, 1}, 0, true, 0.0},
        {"tie", flag, 1, false, 0.5},
    };
    for (const auto& c : cases) {
        const IntegerProblem p({flag, c.other}, {2, 2});
        PartitionTree t;
        t.edges = {p.edges[1]};
        t.edge_features = {1};
        t.edges_valid = true;
        BinMatrix codes = p.Xb.col(1);
        t.build(p.X, codes, {1}, {0}, y, tree_config(2, 1, 3, 4));
        ASSERT_EQ(t.nodes.size(), 3u) << c.name;
        EXPECT_EQ(t.nodes[0].feature, c.feature) << c.name;
        EXPECT_EQ(t.nodes[0].is_binary, c.is_binary) << c.name;
        EXPECT_EQ(t.nodes[0].threshold, c.threshold) << c.name;
        EXPECT_EQ(t.nodes[1].value, 0.0) << c.name;
        EXPECT_EQ(t.nodes[2].value, 4.0) << c.name;
        EXPECT_EQ(t.binary_features, std::vector<int>{0}) << c.name;
    }
}

TEST(PartitionTree, BinarySearchSendsNaNRight) {
    Matrix X(4, 1);
    X << 0, kNaN, 1, -1;
    const Vector y = vec({1, 7, 7, 1});
    PartitionTree t;
    const SplitResult r = t.evaluate_binary_splits(iota_rows(4), X, {0}, y);
    ASSERT_TRUE(r.found);
    EXPECT_TRUE(r.is_binary);
    EXPECT_EQ(r.bin, -1);
    EXPECT_EQ(r.threshold, 0.0);
    EXPECT_EQ(r.gain, 36.0);  // rows {0, 3} against {NaN, 1}: the whole variance (by hand)
}

TEST(PartitionTree, BinnerEdgesRouteRowsEqualToTheThresholdLeft) {
    // 0 .. 7 binned with 8 bins: edges (0, 1, ..., 7), value v codes v (7 codes 6).
    // Candidate j = 3 (values 0..3 left in the histogram) separates y best; its
    // threshold is edge 4 = 4, and the row holding 4 is routed left.
    Matrix X(8, 1);
    for (int i = 0; i < 8; ++i) X(i, 0) = i;
    zolbin::Binner binner;
    binner.fit(X, 8);
    const BinMatrix Xb = binner.transform(X);
    const Vector y = vec({0, 0, 0, 0, 1, 1, 1, 1});
    PartitionTree t;
    t.edges = binner.edges;
    t.edge_features = {0};
    t.n_bins = 8;
    t.edges_valid = true;

    const SplitResult r =
        t.evaluate_continuous_splits(iota_rows(8), Xb, {0}, y, t.edges, 8, 1, SplitStrategy::best, 1);
    EXPECT_EQ(r.bin, 3);
    EXPECT_EQ(r.threshold, 4.0);

    const IntVector leaf = t.build(X, Xb, {0}, {}, y, tree_config(2, 1, 1, 8));
    EXPECT_EQ(ids(leaf), (std::vector<int>{0, 0, 0, 0, 0, 1, 1, 1}));
    EXPECT_DOUBLE_EQ(t.nodes[1].value, 0.2);
    Matrix probe(4, 1);
    probe << 4.0, std::nextafter(4.0, 5.0), -100.0, kNaN;
    EXPECT_EQ(ids(t.apply(probe)), (std::vector<int>{0, 1, 0, 1}));
    EXPECT_EQ(t.edges[0], binner.edges[0]);  // the pre-seeded cache was used as is
}

TEST(PartitionTree, NaNRoutesRightAtEveryNode) {
    std::mt19937 gen(3);
    Matrix X(200, 3);
    for (Eigen::Index i = 0; i < X.size(); ++i) X.data()[i] = static_cast<double>(gen() % 1000) / 100.0;
    Vector y(200);
    for (int i = 0; i < 200; ++i) y[i] = X(i, 0) * X(i, 1) - X(i, 2);
    zolbin::Binner binner;
    binner.fit(X, 16);
    PartitionTree t;
    t.build(X, binner.transform(X), {0, 1, 2}, {}, y, tree_config(64, 5, 4, 16));
    ASSERT_GT(t.n_leaves, 4);
    // the leaf reached by always taking the right child
    int node = 0;
    while (!t.nodes[static_cast<std::size_t>(node)].is_leaf) node = t.nodes[static_cast<std::size_t>(node)].right;
    const Matrix probe = Matrix::Constant(1, 3, kNaN);
    EXPECT_EQ(t.apply(probe)[0], t.nodes[static_cast<std::size_t>(node)].leaf_id);
    EXPECT_EQ(t.predict(probe)[0], t.nodes[static_cast<std::size_t>(node)].value);
}

// Twenty rows, codes 0 .. 19 (hand-made edges j + 0.5), y = 7x mod 5,
// leaf size 3, depth 2, random thresholds. Expected node thresholds were drawn
// with Python integers: node seed = node * 2654435761 ^ depth * 40503 ^
// random_state (64-bit), state = seed | 1, pick = draw mod (#valid bins).
TEST(PartitionTree, RandomThresholdsFollowTheNodeSeeds) {
    const std::vector<int> x = iota_rows(20);
    std::vector<double> yv;
    for (int v : x) yv.push_back(static_cast<double>((v * 7) % 5));
    const IntegerProblem p({x}, {20});
    const Vector y = vec(yv);
    const struct {
        int random_state;
        std::vector<std::pair<int, double>> splits;  // (node, threshold) of every inner node
    } cases[] = {
        {42, {{0, 3.5}, {2, 16.5}}},
        {-7, {{0, 6.5}, {1, 2.5}, {2, 14.5}}},
        {0, {{0, 16.5}, {1, 2.5}}},
        {123456, {{0, 15.5}, {1, 2.5}}},
    };
    for (const auto& c : cases) {
        PartitionTree t = p.seeded_tree(20);
        t.build(p.X, p.Xb, p.features, {}, y, tree_config(100, 3, 2, 20, SplitStrategy::random, c.random_state));
        std::vector<std::pair<int, double>> got;
        for (std::size_t i = 0; i < t.nodes.size(); ++i) {
            if (!t.nodes[i].is_leaf) got.emplace_back(static_cast<int>(i), t.nodes[i].threshold);
        }
        EXPECT_EQ(got, c.splits) << "random_state " << c.random_state;
    }
}

TEST(PartitionTree, RandomDrawsRunOnAcrossFeatures) {
    // Two features over twenty rows (codes x and 3x mod 20), y = 7x mod 5,
    // leaf size 3. Each feature with valid bins takes the next draw; the
    // larger gain wins. Expected picks and gains from Python integers and
    // rationals. A feature without valid bins (all codes 0) draws nothing.
    std::vector<int> x(20), x3(20), zeros(20, 0);
    std::iota(x.begin(), x.end(), 0);
    std::vector<double> yv;
    for (int v : x) {
        x3[static_cast<std::size_t>(v)] = (3 * v) % 20;
        yv.push_back(static_cast<double>((v * 7) % 5));
    }
    const Vector y = vec(yv);
    const struct {
        const char* name;
        std::vector<int> first;
        std::uint64_t seed;
        int feature;
        int bin;
    } cases[] = {
        {"first wins", x, 1, 0, 16},
        {"second draw wins", x, 4, 1, 10},
        {"second draw wins again", x, 44, 1, 2},
        {"first has no valid bins", zeros, 1, 1, 16},
        {"top bit of the seed", x, (1ULL << 63) + 5, 0, 5},
    };
    for (const auto& c : cases) {
        const IntegerProblem p({c.first, x3}, {20, 20});
        PartitionTree t;
        const SplitResult r = t.evaluate_continuous_splits(iota_rows(20), p.Xb, p.features, y, p.edges, 20, 3,
                                                           SplitStrategy::random, c.seed);
        ASSERT_TRUE(r.found) << c.name;
        EXPECT_EQ(r.feature, c.feature) << c.name;
        EXPECT_EQ(r.bin, c.bin) << c.name;
        EXPECT_EQ(r.threshold, c.bin + 0.5) << c.name;
        EXPECT_FALSE(r.is_binary) << c.name;
    }
}

struct RandomData {
    Matrix X;
    BinMatrix Xb;
    Vector y;
    std::vector<int> features;
};

RandomData random_data(int n, int d, int n_bins, unsigned seed) {
    std::mt19937 gen(seed);
    RandomData r;
    r.X.resize(n, d);
    std::normal_distribution<double> normal;
    for (Eigen::Index i = 0; i < r.X.size(); ++i) r.X.data()[i] = normal(gen);
    r.y.resize(n);
    for (int i = 0; i < n; ++i) r.y[i] = r.X(i, 0) * r.X(i, 1 % d) + 0.3 * normal(gen);
    zolbin::Binner binner;
    binner.fit(r.X, n_bins);
    r.Xb = binner.transform(r.X);
    r.features = iota_rows(d);
    return r;
}

TEST(PartitionTree, RandomStrategyIsReproducibleAndSeedDependent) {
    const RandomData data = random_data(500, 5, 32, 11);
    const ZolbinConfig config = tree_config(16, 5, 3, 32, SplitStrategy::random, 7);
    PartitionTree a, b;
    const IntVector la = a.build(data.X, data.Xb, data.features, {}, data.y, config);
    const IntVector lb = b.build(data.X, data.Xb, data.features, {}, data.y, config);
    expect_same_tree(a, b);
    EXPECT_EQ(ids(la), ids(lb));
    // rebuilding the same tree object gives the same tree again
    const IntVector la2 = a.build(data.X, data.Xb, data.features, {}, data.y, config);
    expect_same_tree(a, b);
    EXPECT_EQ(ids(la2), ids(lb));

    int differing = 0;
    for (int rs = 8; rs < 14; ++rs) {
        PartitionTree c;
        c.build(data.X, data.Xb, data.features, {}, data.y, tree_config(16, 5, 3, 32, SplitStrategy::random, rs));
        if (c.nodes[0].threshold != a.nodes[0].threshold || c.nodes[0].feature != a.nodes[0].feature) ++differing;
    }
    EXPECT_GE(differing, 4);
}

// The partition tree grows on the geometry model's threads: large levels fill,
// stage and keep their histograms on several threads, and the tree must not
// depend on how many. The cases cover a leaf budget that binds part-way
// (levels searched node by node) and one that never does.
struct ThreadCase {
    const char* name;
    int n_partitions;
    int max_depth;
    SplitStrategy strategy;
};

class PartitionTreeThreads : public ::testing::TestWithParam<ThreadCase> {};

TEST_P(PartitionTreeThreads, TreeIsTheSameForAnyThreadCount) {
    const ThreadCase& c = GetParam();
    const RandomData data = random_data(40000, 6, 64, 3);
    ZolbinConfig config = tree_config(c.n_partitions, 20, c.max_depth, 64, c.strategy, 5);
    config.n_threads = 1;
    PartitionTree one;
    const IntVector leaves_one = one.build(data.X, data.Xb, data.features, {}, data.y, config);
    ASSERT_GE(one.n_leaves, 8);
    for (const int threads : {2, 3}) {
        SCOPED_TRACE(threads);
        config.n_threads = threads;
        PartitionTree many;
        const IntVector leaves_many = many.build(data.X, data.Xb, data.features, {}, data.y, config);
        expect_same_tree(one, many);
        EXPECT_EQ(ids(leaves_one), ids(leaves_many));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PartitionTreeThreads,
                         ::testing::Values(ThreadCase{"budget_binds", 300, 10, SplitStrategy::best},
                                           ThreadCase{"depth_binds", 5000, 7, SplitStrategy::best},
                                           ThreadCase{"random", 5000, 7, SplitStrategy::random}),
                         [](const ::testing::TestParamInfo<ThreadCase>& info) { return info.param.name; });

// Straightforward split search: for every feature and bin, rescan the node's
// rows. Targets are small integers so that every sum is exact and the gains
// match the histogram search bit for bit. Code n_bins marks a missing value:
// a node holding some scores each threshold with them right and left (left
// only when strictly better) and adds a threshold sending every value left.
SplitResult naive_continuous(const std::vector<int>& rows, const BinMatrix& Xb, const std::vector<int>& features,
                             const Vector& y, const std::vector<Vector>& edges, int n_bins, int m,
                             SplitStrategy strategy, std::uint64_t seed) {
    SplitResult best;
    double N = 0, S = 0, Q = 0;
    for (int r : rows) {
        N += 1;
        S += y[r];
        Q += y[r] * y[r];
    }
    const auto gain_of = [&](double nL, double SL, double QL) {
        if (nL <= 0 || nL >= N) return 0.0;
        return (Q - S * S / N) - (QL - SL * SL / nL) - ((Q - QL) - (S - SL) * (S - SL) / (N - nL));
    };
    zolbin::IndexLcg rng(seed | 1);
    for (std::size_t f = 0; f < features.size(); ++f) {
        const auto k = static_cast<int>(edges[f].size());
        const auto col = static_cast<Eigen::Index>(f);
        double nM = 0, SM = 0, QM = 0;
        for (int r : rows) {
            if (k >= 2 && Xb(r, col) == n_bins) {
                nM += 1;
                SM += y[r];
                QM += y[r] * y[r];
            }
        }
        struct Cand {
            int j;
            double gain;
            bool missing_left;
        };
        std::vector<Cand> valid;
        const int last = nM > 0 ? k - 2 : k - 3;
        for (int j = 0; j <= last; ++j) {
            double nL = 0, SL = 0, QL = 0;
            for (int r : rows) {
                if (Xb(r, col) <= j) {
                    nL += 1;
                    SL += y[r];
                    QL += y[r] * y[r];
                }
            }
            const bool right_ok = nL >= m && N - nL >= m;
            const bool left_ok = nM > 0 && j < k - 2 && nL + nM >= m && N - nL - nM >= m;
            if (!right_ok && !left_ok) continue;
            Cand c{j, right_ok ? gain_of(nL, SL, QL) : 0.0, false};
            if (left_ok) {
                const double left_gain = gain_of(nL + nM, SL + SM, QL + QM);
                if (!right_ok || left_gain > c.gain) c = Cand{j, left_gain, true};
            }
            valid.push_back(c);
        }
        if (valid.empty()) continue;
        std::vector<Cand> scored = valid;
        if (strategy == SplitStrategy::random) scored = {valid[rng.next() % valid.size()]};
        for (const Cand& c : scored) {
            if (c.gain > best.gain) {
                best.found = true;
                best.feature = features[f];
                best.bin = c.j;
                best.gain = c.gain;
                best.missing_left = c.missing_left;
                best.threshold = c.j < k - 2 ? edges[f][c.j + 1] : std::numeric_limits<double>::infinity();
            }
        }
    }
    return best;
}

TEST(PartitionTree, HistogramSearchAgreesWithNaiveSearch) {
    std::mt19937 gen(5);
    for (int trial = 0; trial < 60; ++trial) {
        const int n = 5 + static_cast<int>(gen() % 120);
        const int d = 1 + static_cast<int>(gen() % 5);
        const int n_bins = 2 + static_cast<int>(gen() % 20);
        BinMatrix Xb(n, d + 1);  // one spare column that no feature refers to
        for (Eigen::Index i = 0; i < Xb.size(); ++i) Xb.data()[i] = static_cast<std::uint8_t>(gen() % (n_bins + 1));
        Vector y(n);
        for (int i = 0; i < n; ++i) y[i] = static_cast<double>(static_cast<int>(gen() % 21) - 10);
        std::vector<Vector> edges;
        std::vector<int> features;
        for (int f = 0; f < d; ++f) {
            const int k = static_cast<int>(gen() % static_cast<unsigned>(n_bins + 2));  // 0 .. n_bins + 1 edges
            edges.push_back(Vector::LinSpaced(k, 0.0, static_cast<double>(k)));
            features.push_back(f * 3 + 1);  // feature ids are columns of some wider X
        }
        std::vector<int> rows;
        for (int r = 0; r < n; ++r) {
            if (gen() % 4 != 0) rows.push_back(r);
        }
        const int m = static_cast<int>(gen() % 6);
        const std::uint64_t seed = (static_cast<std::uint64_t>(gen()) << 32) | gen();
        for (const SplitStrategy s : {SplitStrategy::best, SplitStrategy::random}) {
            PartitionTree t;
            const SplitResult got = t.evaluate_continuous_splits(rows, Xb, features, y, edges, n_bins, m, s, seed);
            const SplitResult want = naive_continuous(rows, Xb, features, y, edges, n_bins, m, s, seed);
            ASSERT_EQ(got.found, want.found) << "trial " << trial;
            EXPECT_EQ(got.feature, want.feature) << "trial " << trial;
            EXPECT_EQ(got.bin, want.bin) << "trial " << trial;
            EXPECT_EQ(got.threshold, want.threshold) << "trial " << trial;
            EXPECT_EQ(got.gain, want.gain) << "trial " << trial;
            EXPECT_EQ(got.missing_left, want.missing_left) << "trial " << trial;
        }
    }
}

TEST(PartitionTree, EdgeCacheFromDistinctValues) {
    // Edges are U + 1 quantiles of the distinct values, U = min(#distinct, n_bins),
    // at positions round(i / U * (#distinct - 1)); worked out by hand.
    Matrix X(10, 3);
    X.col(0) << 9, 8, 7, 6, 5, 4, 3, 2, 1, 0;  // 10 distinct, 4 bins: positions 0, 2, 5, 7, 9
    X.col(1) << 3, 3, 3, 8, 3, 3, 3, 3, 8, 3;  // two distinct values: (3, 8, 8)
    X.col(2) << 0, 0, 0, 0, 0, 0, 1, 2, 3, 4;  // duplicates do not weigh: positions 0, 1, 2, 3, 4
    const Vector y = Vector::LinSpaced(10, 0.0, 9.0);
    zolbin::Binner binner;
    binner.fit(X, 4);
    const BinMatrix Xb = binner.transform(X);
    PartitionTree t;
    t.build(X, Xb, {0, 1, 2}, {}, y, tree_config(4, 2, 2, 4));
    ASSERT_EQ(t.edges.size(), 3u);
    EXPECT_EQ(t.edges[0], vec({0, 2, 5, 7, 9}));
    EXPECT_EQ(t.edges[1], vec({3, 8, 8}));
    EXPECT_EQ(t.edges[2], vec({0, 1, 2, 3, 4}));
    EXPECT_EQ(t.edge_features, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(t.edges_valid);
    EXPECT_EQ(t.n_bins, 4);

    // Same list: the cache is kept even though X changed.
    Matrix X2 = X * 10.0;
    t.build(X2, Xb, {0, 1, 2}, {}, y, tree_config(4, 2, 2, 3));
    EXPECT_EQ(t.edges[0], vec({0, 2, 5, 7, 9}));
    EXPECT_EQ(t.n_bins, 3);
    // Different list: recomputed for the new columns, from the current X.
    const BinMatrix Xb2 = Xb.rightCols(2);
    t.build(X2, Xb2, {1, 2}, {}, y, tree_config(4, 2, 2, 2));
    ASSERT_EQ(t.edges.size(), 2u);
    EXPECT_EQ(t.edges[0], vec({30, 80, 80}));
    EXPECT_EQ(t.edges[1], vec({0, 20, 40}));  // 5 distinct, 2 bins: positions 0, 2, 4
    EXPECT_EQ(t.edge_features, (std::vector<int>{1, 2}));
    // Empty list: empty cache, and only the binary search can split.
    t.build(X2, BinMatrix(10, 0), {}, {}, y, tree_config(4, 2, 2, 2));
    EXPECT_TRUE(t.edges.empty());
    EXPECT_EQ(t.n_leaves, 1);
}

TEST(PartitionTree, AutoTuneParams) {
    const struct {
        int n, d;
        bool scaled;
        int leaves, min_leaf;
    } cases[] = {
        {10000, 5, true, 112, 133},  // m = 400 / 3 = 133, L = 30000 / 266 = 112
        {1000, 0, true, 300, 5},     // 80 * 0 is not above 17: m = 5; L = 3000 / 10
        {1000, 1, true, 57, 26},     // m = 80 / 3 = 26; L = 3000 / 52 = 57
        {100, 3, false, 30, 10},     // sqrt 100 = 10 > 5: m = 10; L = 300 / 20 = 15, raised to 30
        {1000000, 2, false, 1500, 1000},  // m = 1000; L = 3e6 / 2000 = 1500
        {10000, 200, false, 74, 202},     // sqrt 10000 = 100 is not above 202; L = 30000 / 404
        {99, 5, false, 30, 9},            // sqrt 99 = 9.95 > 7: m = 9; L = 297 / 18 = 16 -> 30
        {INT_MAX, 1, true, 1500, 26},     // 3n in 64 bits, lowered to 1500
        {1000, INT_MAX, true, 30, INT_MAX},   // 80d does not fit an int; m saturates
        {1000, INT_MAX, false, 30, INT_MAX},  // d + 2 saturates too
    };
    for (const auto& c : cases) {
        const auto got = PartitionTree::auto_tune_params(c.n, c.d, c.scaled);
        EXPECT_EQ(got.first, c.leaves) << c.n << " " << c.d << " " << c.scaled;
        EXPECT_EQ(got.second, c.min_leaf) << c.n << " " << c.d << " " << c.scaled;
    }
}

TEST(PartitionTree, AutoTuneOverridesConfiguredSizes) {
    // n = 300, d = 1: leaf size 26 and leaf budget 30 replace the configured 1 and 2.
    const RandomData data = random_data(300, 1, 32, 2);
    ZolbinConfig config = tree_config(2, 1, 10, 32);
    config.auto_tune = true;
    PartitionTree t;
    const IntVector leaf = t.build(data.X, data.Xb, data.features, {}, data.y, config);
    EXPECT_GT(t.n_leaves, 2);
    EXPECT_LE(t.n_leaves, 30);
    std::vector<int> sizes(static_cast<std::size_t>(t.n_leaves), 0);
    for (int i = 0; i < leaf.size(); ++i) ++sizes[static_cast<std::size_t>(leaf[i])];
    for (int s : sizes) EXPECT_GE(s, 26);
}

TEST(PartitionTree, HugeLeafBudgetIsSafe) {
    const RandomData data = random_data(200, 3, 16, 4);
    for (const int depth : {8, INT_MAX}) {
        PartitionTree t;
        const IntVector leaf = t.build(data.X, data.Xb, data.features, {}, data.y, tree_config(INT_MAX, 1, depth, 16));
        EXPECT_GT(t.n_leaves, 50);
        EXPECT_LE(t.n_leaves, 200);
        EXPECT_LE(t.nodes.capacity(), 2u * 200 + 1);
        EXPECT_EQ(t.nodes.size(), 2u * static_cast<std::size_t>(t.n_leaves) - 1);
        std::vector<int> sizes(static_cast<std::size_t>(t.n_leaves), 0);
        for (int i = 0; i < leaf.size(); ++i) {
            ASSERT_GE(leaf[i], 0);
            ASSERT_LT(leaf[i], t.n_leaves);
            ++sizes[static_cast<std::size_t>(leaf[i])];
        }
        for (int s : sizes) EXPECT_GE(s, 1);
        EXPECT_EQ(ids(t.apply(data.X)), ids(leaf));
    }
}

TEST(PartitionTree, LeafSizesBelowOneActAsOne) {
    // Without a floor, empty nodes would keep splitting until max_depth: 2^20
    // nodes for 16 rows.
    const RandomData data = random_data(16, 2, 16, 5);
    PartitionTree one;
    (void)one.build(data.X, data.Xb, data.features, {}, data.y, tree_config(INT_MAX, 1, 20, 16));
    for (const int leaf_size : {0, -3}) {
        SCOPED_TRACE(leaf_size);
        PartitionTree t;
        const IntVector leaf =
            t.build(data.X, data.Xb, data.features, {}, data.y, tree_config(INT_MAX, leaf_size, 20, 16));
        EXPECT_LE(t.nodes.size(), 2u * 16 - 1);
        EXPECT_EQ(ids(t.apply(data.X)), ids(leaf));
        ASSERT_EQ(t.nodes.size(), one.nodes.size());
        for (std::size_t i = 0; i < t.nodes.size(); ++i) {
            EXPECT_EQ(t.nodes[i].feature, one.nodes[i].feature);
            EXPECT_EQ(t.nodes[i].threshold, one.nodes[i].threshold);
        }
    }
}

TEST(PartitionTree, TrainingRowsPredictTheirLeafMean) {
    const RandomData data = random_data(400, 4, 24, 9);
    PartitionTree t;
    const IntVector leaf = t.build(data.X, data.Xb, data.features, {}, data.y, tree_config(20, 7, 5, 24));
    std::vector<double> sum(static_cast<std::size_t>(t.n_leaves), 0.0);
    std::vector<int> count(static_cast<std::size_t>(t.n_leaves), 0);
    for (int i = 0; i < 400; ++i) {
        sum[static_cast<std::size_t>(leaf[i])] += data.y[i];
        ++count[static_cast<std::size_t>(leaf[i])];
    }
    const Vector pred = t.predict(data.X);
    for (int i = 0; i < 400; ++i) {
        const auto l = static_cast<std::size_t>(leaf[i]);
        EXPECT_NEAR(pred[i], sum[l] / count[l], 1e-12);
        EXPECT_GE(count[l], 7);
    }
    EXPECT_LE(t.n_leaves, 20);
    double total = 0.0;
    for (double v : t.feature_importances) total += v;
    EXPECT_NEAR(total, 1.0, 1e-12);
}

TEST(PartitionTree, PredictIntoReusesMatchingStorage) {
    const IntegerProblem p({{0, 1, 2, 3, 4, 5, 6, 7}}, {8});
    PartitionTree t = p.seeded_tree(8);
    t.build(p.X, p.Xb, p.features, {}, vec({1, 1, 2, 2, 9, 9, 8, 8}), tree_config(2, 1, 3, 8));
    Vector out = Vector::Zero(8);
    const double* before = out.data();
    t.predict_into(p.X, out);
    EXPECT_EQ(out.data(), before);
    EXPECT_EQ(out, vec({1.5, 1.5, 1.5, 1.5, 8.5, 8.5, 8.5, 8.5}));
    Vector small(3);
    t.predict_into(p.X, small);
    EXPECT_EQ(small, out);
}

TEST(PartitionTree, UnbuiltOrMismatchedUseFails) {
    PartitionTree t;
    const Matrix X = Matrix::Zero(3, 2);
    Vector out;
    const std::vector<std::function<void()>> calls = {
        [&] { (void)t.apply(X); }, [&] { (void)t.predict(X); }, [&] { t.predict_into(X, out); }};
    for (const auto& call : calls) expect_throw_message<std::runtime_error>(call, "PartitionTree not fitted");

    const IntegerProblem p({{0, 1, 2, 3}, {3, 2, 1, 0}}, {4, 4});
    const Vector y = vec({0, 0, 1, 1});
    PartitionTree built = p.seeded_tree(4);
    built.build(p.X, p.Xb, p.features, {}, y, tree_config(2, 1, 1, 4));
    ASSERT_EQ(built.nodes[0].feature, 0);
    EXPECT_THROW((void)built.apply(Matrix::Zero(2, 0)), std::invalid_argument);
    EXPECT_EQ(built.apply(Matrix::Zero(2, 1)).size(), 2);  // only column 0 is tested

    PartitionTree bad = p.seeded_tree(4);
    EXPECT_THROW(bad.build(p.X, p.Xb, p.features, {}, vec({0, 1}), tree_config(2, 1, 1, 4)), std::invalid_argument);
    EXPECT_THROW(bad.build(p.X, p.Xb, {0, 2}, {}, y, tree_config(2, 1, 1, 4)), std::invalid_argument);
    EXPECT_THROW(bad.build(p.X, BinMatrix(4, 1), p.features, {}, y, tree_config(2, 1, 1, 4)), std::invalid_argument);
    EXPECT_FALSE(bad.fitted);
}

}  // namespace
