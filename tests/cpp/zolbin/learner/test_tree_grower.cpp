// Tree grower: categorical columns in the continuous list (with no candidate
// threshold) give the tree they give outside it, whatever their place among
// the columns, the weights, the strategy and the thread count; Newton trees
// (hessian weights) against naive per-leaf and per-split computations, and
// the floors on side weights and split gains.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "zolbin/learner/binner.h"
#include "zolbin/learner/categorical_split.h"
#include "test_helpers.h"
#include "zolbin/learner/tree_grower.h"

namespace {

using zolbin::BinMatrix;
using zolbin::Matrix;
using zolbin::Vector;
using vantrel::testing::expect_same_tree;
using vantrel::testing::same_bits;

// Columns of X, the categorical ones coded 0 .. 7 with 255 for NaN, the
// others binned on 64 bins; y depends on both kinds.
struct Mixed {
    Matrix X;
    std::vector<Vector> edges;             // per column (empty for categorical ones)
    BinMatrix column_codes;                // code of every column, in column order
    Vector y, w;
};

Mixed make_mixed(int n, const std::vector<bool>& categorical) {
    const int d = static_cast<int>(categorical.size());
    std::mt19937_64 gen(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Mixed m{Matrix(n, d), std::vector<Vector>(static_cast<std::size_t>(d)), BinMatrix(n, d), Vector(n),
            Vector(n)};
    for (int r = 0; r < n; ++r) {
        m.y[r] = 0.1 * u(gen);
        m.w[r] = static_cast<double>(gen() % 4) * 0.5;
        for (int c = 0; c < d; ++c) {
            if (categorical[static_cast<std::size_t>(c)]) {
                const auto code = static_cast<int>(gen() % 8);
                const bool gone = gen() % 11 == 0;
                m.X(r, c) = gone ? std::numeric_limits<double>::quiet_NaN() : code;
                m.column_codes(r, c) = gone ? zolbin::kCategoryMissingBin : static_cast<std::uint8_t>(code);
                m.y[r] += code % 3 == 0 ? 0.8 : 0.0;
            } else {
                m.X(r, c) = u(gen);
                m.y[r] += (c + 1) * 0.3 * m.X(r, c) * m.X(r, c);
            }
        }
    }
    zolbin::Binner binner;
    (void)binner.fit(m.X, 64);
    const BinMatrix binned = binner.transform(m.X);
    for (int c = 0; c < d; ++c) {
        if (categorical[static_cast<std::size_t>(c)]) continue;
        m.edges[static_cast<std::size_t>(c)] = binner.edges[static_cast<std::size_t>(c)];
        m.column_codes.col(c) = binned.col(c);
    }
    return m;
}

// The inputs of grow_tree for one way of placing the categorical columns.
struct Layout {
    BinMatrix Xb;
    std::vector<int> continuous;
    std::vector<Vector> edges;
    zolbin::CategoricalColumns categorical;
};

// Every column in the continuous list, in order, the categorical ones with
// empty edges and their codes in their own Xb column.
Layout in_the_list(const Mixed& m, const std::vector<bool>& is_cat) {
    Layout l;
    l.Xb = m.column_codes;
    for (int c = 0; c < static_cast<int>(is_cat.size()); ++c) {
        l.continuous.push_back(c);
        l.edges.push_back(is_cat[static_cast<std::size_t>(c)] ? Vector() : m.edges[static_cast<std::size_t>(c)]);
        if (is_cat[static_cast<std::size_t>(c)]) {
            l.categorical.features.push_back(c);
            l.categorical.code_columns.push_back(c);
        }
    }
    return l;
}

// Only the other columns in the continuous list; the categorical codes in Xb
// columns after theirs.
Layout outside_the_list(const Mixed& m, const std::vector<bool>& is_cat) {
    Layout l;
    std::vector<int> cats;
    for (int c = 0; c < static_cast<int>(is_cat.size()); ++c) {
        if (is_cat[static_cast<std::size_t>(c)]) {
            cats.push_back(c);
        } else {
            l.continuous.push_back(c);
            l.edges.push_back(m.edges[static_cast<std::size_t>(c)]);
        }
    }
    l.Xb = BinMatrix(m.X.rows(), static_cast<Eigen::Index>(l.continuous.size() + cats.size()));
    Eigen::Index at = 0;
    for (const int c : l.continuous) l.Xb.col(at++) = m.column_codes.col(c);
    for (const int c : cats) {
        l.categorical.features.push_back(c);
        l.categorical.code_columns.push_back(static_cast<int>(at));
        l.Xb.col(at++) = m.column_codes.col(c);
    }
    return l;
}

struct PlaceCase {
    const char* name;
    std::vector<bool> categorical;  // per column
};

const PlaceCase kPlaces[] = {
    {"first", {true, false, false, false, false}},
    {"between", {false, true, false, false, true, false}},
    {"last", {false, false, false, true}},
    {"every", {true, true}},
};

class CategoricalPlace : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(CategoricalPlace, CategoricalColumnsInTheContinuousListChangeNothing) {
    const PlaceCase& c = GetParam();
    const Mixed m = make_mixed(30000, c.categorical);
    Layout inside = in_the_list(m, c.categorical);
    Layout outside = outside_the_list(m, c.categorical);
    const std::vector<double> codes{0, 1, 2, 3, 4, 5, 6, 7};
    for (Layout* l : {&inside, &outside}) l->categorical.codes.assign(l->categorical.features.size(), codes);
    for (const auto strategy : {zolbin::SplitStrategy::best, zolbin::SplitStrategy::random}) {
        for (const bool weighted : {false, true}) {
            for (const int threads : {1, 4}) {
                SCOPED_TRACE(std::string(strategy == zolbin::SplitStrategy::best ? "best" : "random") +
                             (weighted ? " weighted" : "") + " threads " + std::to_string(threads));
                zolbin::GrowerParams params;
                params.max_leaves = 16;
                params.max_depth = 4;
                params.min_samples_leaf = 5;
                params.n_bins = 64;
                params.split_strategy = strategy;
                params.random_state = 7;
                params.n_threads = threads;
                const Vector* w = weighted ? &m.w : nullptr;
                zolbin::Tree a, b;
                const zolbin::IntVector ids_a = zolbin::grow_tree(m.X, inside.Xb, inside.continuous, inside.edges, {},
                                                                  m.y, params, a, w, &inside.categorical);
                const zolbin::IntVector ids_b = zolbin::grow_tree(m.X, outside.Xb, outside.continuous, outside.edges,
                                                                  {}, m.y, params, b, w, &outside.categorical);
                ASSERT_GT(a.n_leaves, 4);
                EXPECT_FALSE(a.category_splits.empty());
                expect_same_tree(a, b);
                EXPECT_EQ(ids_a, ids_b);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Places, CategoricalPlace, ::testing::ValuesIn(kPlaces),
                         [](const ::testing::TestParamInfo<PlaceCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// ---- Newton trees: hessian weights, the L2 penalty and the split floors ----

// One log-loss round: raw scores spread so widely that the hessians p(1 - p)
// range over many magnitudes, labels partly at odds with them (so some
// confident rows have large gradients), row weights 0 to 1.5, and the
// grower's inputs: targets g/h with weights (row weight) x h.
struct NewtonRound {
    Matrix X;
    BinMatrix Xb;
    std::vector<Vector> edges;
    std::vector<int> features{0, 1, 2, 3};
    Vector g, h, w;
    Vector targets, weights;
};

NewtonRound make_newton_round(int n, bool integer_columns, bool row_weights) {
    std::mt19937_64 gen(31);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::normal_distribution<double> z(0.0, 1.0);
    NewtonRound m{Matrix(n, 4), BinMatrix(), {}, {0, 1, 2, 3}, Vector(n), Vector(n), Vector(n), Vector(n), Vector(n)};
    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < 4; ++c) m.X(r, c) = integer_columns ? std::floor(10.0 * u(gen)) : u(gen);
        const double x0 = integer_columns ? m.X(r, 0) / 10.0 : m.X(r, 0);
        const double x1 = integer_columns ? m.X(r, 1) / 10.0 : m.X(r, 1);
        const double raw = 70.0 * (x0 - 0.5) + 4.0 * z(gen);
        const double p = 1.0 / (std::exp(-raw) + 1.0);
        const double label = u(gen) < 1.0 / (std::exp(-8.0 * (x1 - 0.5)) + 1.0) ? 1.0 : 0.0;
        m.g[r] = label - p;
        m.h[r] = std::max(p * (1.0 - p), 1e-16);
        m.w[r] = row_weights ? static_cast<double>(gen() % 4) * 0.5 : 1.0;
        m.targets[r] = m.g[r] / m.h[r];
        m.weights[r] = m.w[r] * m.h[r];
    }
    zolbin::Binner binner;
    (void)binner.fit(m.X, 64);
    m.Xb = binner.transform(m.X);
    m.edges = binner.edges;
    return m;
}

zolbin::GrowerParams newton_params(double reg_lambda, double min_child_weight, bool fixed_point) {
    zolbin::GrowerParams p;
    p.max_leaves = 16;  // as the boosting rounds set it: never the bound below depth 3
    p.max_depth = 3;
    p.min_samples_leaf = 5;
    p.n_bins = 64;
    p.split_strategy = zolbin::SplitStrategy::best;
    p.hessian_weights = true;
    p.reg_lambda = reg_lambda;
    p.min_child_weight = min_child_weight;
    p.fixed_point_histograms = fixed_point;
    return p;
}

// Gradient and hessian sums, row by row.
struct Sums {
    double G = 0.0, H = 0.0;
    std::size_t rows = 0;
};

double newton_term(const Sums& s, double lambda) { return s.G * s.G / (s.H + lambda); }

// The stump of largest G^2/(H + lambda) gain over every candidate threshold
// of every column, from the rows themselves: candidate t of a column (its
// edges but the first and the last two) has the rows below t on the left, as
// the histograms count them. Returns (feature, threshold).
std::pair<int, double> naive_newton_root(const NewtonRound& m, double lambda, double min_child_weight) {
    std::pair<int, double> best{-1, 0.0};
    double best_gain = -1.0;
    for (const int f : m.features) {
        const Vector& e = m.edges[static_cast<std::size_t>(f)];
        for (Eigen::Index j = 1; j + 1 < e.size(); ++j) {
            Sums left, right;
            for (Eigen::Index r = 0; r < m.X.rows(); ++r) {
                Sums& side = m.X(r, f) < e[j] ? left : right;
                side.G += m.w[r] * m.g[r];
                side.H += m.w[r] * m.h[r];
                ++side.rows;
            }
            if (left.rows < 5 || right.rows < 5 || left.H < min_child_weight || right.H < min_child_weight) continue;
            const Sums all{left.G + right.G, left.H + right.H, 0};
            const double gain = newton_term(left, lambda) + newton_term(right, lambda) - newton_term(all, lambda);
            if (gain > best_gain) {
                best_gain = gain;
                best = {f, e[j]};
            }
        }
    }
    return best;
}

// Each leaf's gradient and hessian sums over the rows the tree sent there.
std::vector<Sums> leaf_sums(const NewtonRound& m, const zolbin::IntVector& leaf_ids, int n_leaves) {
    std::vector<Sums> sums(static_cast<std::size_t>(n_leaves));
    for (Eigen::Index r = 0; r < leaf_ids.size(); ++r) {
        Sums& s = sums[static_cast<std::size_t>(leaf_ids[r])];
        s.G += m.w[r] * m.g[r];
        s.H += m.w[r] * m.h[r];
        ++s.rows;
    }
    return sums;
}

struct NewtonCase {
    const char* name;
    double reg_lambda;
    bool fixed_point;
    bool row_weights;
};

class NewtonTrees : public ::testing::TestWithParam<NewtonCase> {};

// Leaf values are G/(H + lambda) and covers H of the rows each leaf holds, and
// the root takes the split of largest second-order gain, although the
// targets g/h of the confident rows reach 1e15 and their squares would swamp
// any gain read off the sums of squares.
TEST_P(NewtonTrees, LeavesAndRootSplitMatchANaiveComputation) {
    const NewtonCase& c = GetParam();
    const NewtonRound m = make_newton_round(3000, false, c.row_weights);
    ASSERT_GT(m.targets.cwiseAbs().maxCoeff(), 1e12);
    const double min_child_weight = 1e-3;
    zolbin::Tree tree;
    const zolbin::IntVector ids =
        zolbin::grow_tree(m.X, m.Xb, m.features, m.edges, {}, m.targets,
                          newton_params(c.reg_lambda, min_child_weight, c.fixed_point), tree, &m.weights);
    // Most rows are confident, so some nodes cannot split into two sides of
    // that weight.
    ASSERT_GE(tree.n_leaves, 4);
    const auto [feature, threshold] = naive_newton_root(m, c.reg_lambda, min_child_weight);
    EXPECT_EQ(tree.nodes[0].feature, feature);
    EXPECT_EQ(tree.nodes[0].threshold, threshold);
    const std::vector<Sums> sums = leaf_sums(m, ids, tree.n_leaves);
    for (const zolbin::TreeNode& node : tree.nodes) {
        if (!node.is_leaf) continue;
        const Sums& s = sums[static_cast<std::size_t>(node.leaf_id)];
        SCOPED_TRACE(node.leaf_id);
        EXPECT_GE(s.H, min_child_weight);
        EXPECT_NEAR(node.value, s.G / (s.H + c.reg_lambda), 1e-9 * std::abs(s.G / (s.H + c.reg_lambda)));
        EXPECT_NEAR(node.cover, s.H, 1e-9 * s.H);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, NewtonTrees,
                         ::testing::Values(NewtonCase{"double", 0.0, false, false},
                                           NewtonCase{"double_lambda", 4.0, false, true},
                                           NewtonCase{"fixed_point", 0.0, true, true},
                                           NewtonCase{"fixed_point_lambda", 4.0, true, false}),
                         [](const ::testing::TestParamInfo<NewtonCase>& info) {
                             return std::string(info.param.name);
                         });

// No leaf weighs less than min_child_weight, though integer columns put many
// rows on every threshold, rows the histograms count on its right and the
// tree sends left (a split whose sides then weigh too little is not made);
// without the floor the same data makes lighter leaves. Unweighted
// first-order rows weigh their count.
TEST(NewtonTrees, NoLeafWeighsLessThanTheLeastChildWeight) {
    const NewtonRound m = make_newton_round(4000, true, true);
    const Vector ones = Vector::Ones(m.g.size());
    for (const bool newton : {true, false}) {
        const Vector& targets = newton ? m.targets : m.g;
        const Vector* weights = newton ? &m.weights : nullptr;
        const double least = newton ? 0.5 : 40.0;
        for (const bool fixed_point : {false, true}) {
            for (const auto strategy : {zolbin::SplitStrategy::best, zolbin::SplitStrategy::random}) {
                for (const int threads : {1, 3}) {
                    SCOPED_TRACE(std::string(newton ? "newton" : "first order") + (fixed_point ? " fixed" : "") +
                                 (strategy == zolbin::SplitStrategy::best ? " best " : " random ") +
                                 std::to_string(threads));
                    zolbin::GrowerParams p = newton_params(0.0, 0.0, fixed_point);
                    p.hessian_weights = newton;
                    p.min_samples_leaf = 1;
                    p.max_depth = 5;
                    p.max_leaves = 32;
                    p.split_strategy = strategy;
                    p.n_threads = threads;
                    const auto lightest = [&](const zolbin::GrowerParams& params, int& n_leaves) {
                        zolbin::Tree tree;
                        const zolbin::IntVector ids =
                            zolbin::grow_tree(m.X, m.Xb, m.features, m.edges, {}, targets, params, tree, weights);
                        n_leaves = tree.n_leaves;
                        double low = std::numeric_limits<double>::infinity();
                        for (Eigen::Index l = 0; l < tree.n_leaves; ++l) {
                            double H = 0.0;
                            for (Eigen::Index r = 0; r < ids.size(); ++r) {
                                if (ids[r] == l) H += newton ? m.weights[r] : ones[r];
                            }
                            low = std::min(low, H);
                        }
                        return low;
                    };
                    int n_free = 0, n_floored = 0;
                    EXPECT_LT(lightest(p, n_free), least);
                    p.min_child_weight = least;
                    EXPECT_GE(lightest(p, n_floored), least);
                    // The best split by the histograms is often the one the
                    // threshold's rows then spoil; drawn ones still split.
                    if (strategy == zolbin::SplitStrategy::random) {
                        EXPECT_GT(n_floored, 4);
                    }
                }
            }
        }
    }
}

// A split is made only when its gain exceeds min_split_gain: a stump whose
// gain lies just above the floor splits, one just at or below it does not, in both
// arithmetics and for first-order and Newton trees; a strong step with weak
// noise below it keeps only the strong split.
TEST(NewtonTrees, MinSplitGainStopsWeakerSplits) {
    const NewtonRound m = make_newton_round(2000, false, false);
    // Sides lighter than the least child weight are left out: the weight of
    // the side worked out as the node's minus the other's would be rounding.
    const double least = 1e-3;
    for (const bool fixed_point : {false, true}) {
        SCOPED_TRACE(fixed_point);
        zolbin::GrowerParams p = newton_params(0.0, least, fixed_point);
        p.max_depth = 1;
        const auto [feature, threshold] = naive_newton_root(m, 0.0, least);
        Sums left, all;
        for (Eigen::Index r = 0; r < m.X.rows(); ++r) {
            Sums& side = m.X(r, feature) < threshold ? left : all;
            side.G += m.g[r];
            side.H += m.h[r];
        }
        const Sums right = all;
        all.G += left.G;
        all.H += left.H;
        const double gain = newton_term(left, 0.0) + newton_term(right, 0.0) - newton_term(all, 0.0);
        for (const auto& [floor, leaves] : {std::pair{gain * (1.0 - 1e-9), 2}, std::pair{gain * (1.0 + 1e-9), 1}}) {
            p.min_split_gain = floor;
            zolbin::Tree tree;
            (void)zolbin::grow_tree(m.X, m.Xb, m.features, m.edges, {}, m.targets, p, tree, &m.h);
            EXPECT_EQ(tree.n_leaves, leaves) << floor;
        }
        // First order: a step of 5 on column 2 at one of its thresholds
        // (rows at it on the low side, as the tree sends them) and noise of 0.01.
        Vector y(m.X.rows());
        std::mt19937_64 gen(2);
        std::uniform_real_distribution<double> u(-0.01, 0.01);
        const double step = m.edges[2][32];
        for (Eigen::Index r = 0; r < y.size(); ++r) y[r] = (m.X(r, 2) > step ? 5.0 : 0.0) + u(gen);
        zolbin::GrowerParams first = newton_params(0.0, 0.0, fixed_point);
        first.hessian_weights = false;
        for (const auto& [floor, leaves] : {std::pair{0.0, 8}, std::pair{1.0, 2}}) {
            first.min_split_gain = floor;
            zolbin::Tree tree;
            (void)zolbin::grow_tree(m.X, m.Xb, m.features, m.edges, {}, y, first, tree);
            EXPECT_EQ(tree.n_leaves, leaves) << floor;
            EXPECT_EQ(tree.nodes[0].feature, 2);
        }
    }
}

}  // namespace
