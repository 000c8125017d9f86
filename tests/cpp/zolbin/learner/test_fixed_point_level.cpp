// Trees grown on fixed-point histograms: the same tree bit for bit from a
// plain one-thread fill of every node, from the subtraction of siblings,
// from fills in row blocks and on 1, 2, 3 and 8 threads, with weights,
// hessian weights with an L2 penalty and a least side weight, missing
// values, binary and categorical columns, both strategies and a leaf budget
// that stops splits; and close to the double tree on an easy case.
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_helpers.h"
#include "zolbin/learner/binner.h"
#include "zolbin/learner/tree_grower.h"

namespace {

using zolbin::BinMatrix;
using zolbin::Matrix;
using zolbin::Vector;
using vantrel::testing::expect_same_tree;
using vantrel::testing::same_bits;

// Columns 0-3 continuous (column 1 with missing values), 4 binary (0/1), 5
// categorical with 6 codes; Xb holds the continuous codes and then the
// categorical codes.
struct Data {
    Matrix X;
    BinMatrix Xb;
    Vector y, w;
    std::vector<int> continuous = {0, 1, 2, 3};
    std::vector<int> binary = {4};
    std::vector<Vector> edges;
    zolbin::CategoricalColumns categorical;
};

Data make_data(int n) {
    std::mt19937_64 gen(17);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Data d;
    d.X = Matrix(n, 6);
    d.y = Vector(n);
    d.w = Vector(n);
    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < 4; ++c) d.X(r, c) = u(gen);
        if (gen() % 9 == 0) d.X(r, 1) = std::numeric_limits<double>::quiet_NaN();
        d.X(r, 4) = static_cast<double>(gen() % 2);
        d.X(r, 5) = static_cast<double>(gen() % 6);
        const double x1 = std::isnan(d.X(r, 1)) ? 2.0 : d.X(r, 1);
        d.y[r] = 3 * std::sin(6 * d.X(r, 0)) + x1 * x1 + 0.7 * d.X(r, 4) + (d.X(r, 5) == 2 ? 1.5 : 0.0) + 0.3 * u(gen);
        d.w[r] = 0.25 + static_cast<double>(gen() % 8) * 0.5;
    }
    zolbin::Binner binner;
    (void)binner.fit(d.X.leftCols(4), 32);
    const BinMatrix codes = binner.transform(d.X.leftCols(4));
    d.edges = binner.edges;
    d.Xb = BinMatrix(n, 5);
    d.Xb.leftCols(4) = codes;
    for (int r = 0; r < n; ++r) d.Xb(r, 4) = static_cast<std::uint8_t>(d.X(r, 5));
    d.categorical.features = {5};
    d.categorical.code_columns = {4};
    d.categorical.codes = {{0, 1, 2, 3, 4, 5}};
    return d;
}

struct Build {
    zolbin::Tree tree;
    zolbin::IntVector leaves;
};

Build grow(const Data& d, zolbin::GrowerParams p, bool weighted, bool with_categorical) {
    Build b;
    b.leaves = zolbin::grow_tree(d.X, d.Xb, d.continuous, d.edges, d.binary, d.y, p, b.tree,
                                 weighted ? &d.w : nullptr, with_categorical ? &d.categorical : nullptr);
    return b;
}

struct Setting {
    const char* name;
    zolbin::SplitStrategy strategy;
    bool weighted;
    bool with_categorical;
    std::int64_t max_leaves;  // below 2^depth: the budget stops splits
    bool newton = false;      // the weights are hessians, with an L2 penalty and a least side weight
};

const std::vector<Setting>& settings() {
    static const std::vector<Setting> s = {
        {"best", zolbin::SplitStrategy::best, false, false, 64},
        {"random, weighted", zolbin::SplitStrategy::random, true, false, 64},
        {"best, categorical, budget 11", zolbin::SplitStrategy::best, false, true, 11},
        {"random, weighted, categorical, budget 7", zolbin::SplitStrategy::random, true, true, 7},
        {"newton, best, categorical", zolbin::SplitStrategy::best, true, true, 64, true},
        {"newton, random, budget 11", zolbin::SplitStrategy::random, true, false, 11, true},
    };
    return s;
}

zolbin::GrowerParams base_params(const Setting& s) {
    zolbin::GrowerParams p;
    p.max_leaves = s.max_leaves;
    p.min_samples_leaf = 4;
    p.max_depth = 5;
    p.n_bins = 32;
    p.split_strategy = s.strategy;
    p.random_state = 9;
    p.fixed_point_histograms = true;
    if (s.newton) {
        p.hessian_weights = true;
        p.reg_lambda = 2.0;
        p.min_child_weight = 3.0;
    }
    return p;
}

struct Variant {
    const char* name;
    int threads;
    bool subtract;
    std::size_t block_rows;  // 0: chosen by the level
};

// Every variant gives the tree of a plain one-thread fill of every node.
void expect_variants_agree(const Data& d, const std::vector<Variant>& variants) {
    for (const Setting& s : settings()) {
        SCOPED_TRACE(s.name);
        zolbin::GrowerParams plain = base_params(s);
        plain.derive_histograms = false;
        const Build reference = grow(d, plain, s.weighted, s.with_categorical);
        ASSERT_GT(reference.tree.n_leaves, 3);
        for (const Variant& v : variants) {
            SCOPED_TRACE(v.name);
            zolbin::GrowerParams p = base_params(s);
            p.n_threads = v.threads;
            p.derive_histograms = v.subtract;
            p.fixed_point_block_rows = v.block_rows;
            const Build b = grow(d, p, s.weighted, s.with_categorical);
            expect_same_tree(b.tree, reference.tree);
            EXPECT_EQ(b.leaves, reference.leaves);
        }
    }
}

TEST(FixedPointLevels, SubtractionAndRowBlocksGiveThePlainTree) {
    const Data d = make_data(1500);
    expect_variants_agree(d, {
                                 {"subtraction", 1, true, 0},
                                 {"blocks of 37 rows", 1, false, 37},
                                 {"blocks of 1 row, subtraction", 1, true, 1},
                                 {"blocks of 200 rows on 3 threads", 3, true, 200},
                             });
}

TEST(FixedPointLevels, ThreadCountsGiveThePlainTree) {
    // Large enough that the levels run on several threads.
    const Data d = make_data(40000);
    expect_variants_agree(d, {
                                 {"1 thread", 1, true, 0},
                                 {"2 threads", 2, true, 0},
                                 {"3 threads", 3, true, 0},
                                 {"8 threads", 8, true, 0},
                                 {"8 threads, no subtraction", 8, false, 0},
                             });
}

TEST(FixedPointLevels, CloseToTheDoubleTree) {
    const Data d = make_data(3000);
    for (const bool weighted : {false, true}) {
        SCOPED_TRACE(weighted);
        zolbin::GrowerParams p = base_params(settings()[0]);
        p.max_depth = 2;
        p.max_leaves = 4;
        const Build fixed = grow(d, p, weighted, false);
        p.fixed_point_histograms = false;
        const Build dbl = grow(d, p, weighted, false);
        // The same splits on an easy target, and leaf values within the
        // quantisation's error (far below 1e-12 of the targets' scale here).
        ASSERT_EQ(fixed.tree.nodes.size(), dbl.tree.nodes.size());
        for (std::size_t i = 0; i < dbl.tree.nodes.size(); ++i) {
            EXPECT_EQ(fixed.tree.nodes[i].feature, dbl.tree.nodes[i].feature) << i;
            EXPECT_EQ(fixed.tree.nodes[i].threshold, dbl.tree.nodes[i].threshold) << i;
            EXPECT_NEAR(fixed.tree.nodes[i].value, dbl.tree.nodes[i].value, 1e-12) << i;
        }
        EXPECT_EQ(fixed.leaves, dbl.leaves);
    }
}

TEST(FixedPointLevels, RefusesNonFiniteTargetsAndLeavesTheTreeUnfitted) {
    Data d = make_data(200);
    zolbin::GrowerParams p = base_params(settings()[0]);
    zolbin::Tree tree;
    (void)zolbin::grow_tree(d.X, d.Xb, d.continuous, d.edges, d.binary, d.y, p, tree);
    ASSERT_TRUE(tree.fitted);
    for (const bool in_weights : {false, true}) {
        Data bad = d;
        (in_weights ? bad.w : bad.y)[7] = std::numeric_limits<double>::infinity();
        EXPECT_THROW((void)zolbin::grow_tree(bad.X, bad.Xb, bad.continuous, bad.edges, bad.binary, bad.y, p, tree,
                                             in_weights ? &bad.w : nullptr),
                     std::invalid_argument);
        EXPECT_FALSE(tree.fitted);
    }
}

}  // namespace
