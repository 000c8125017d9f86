// Tree grower: categorical columns in the continuous list (with no candidate
// threshold) give the tree they give outside it, whatever their place among
// the columns, the weights, the strategy and the thread count; a tree grown on
// some of the rows is the tree of those rows alone; every node splits only on
// the columns its interaction sets and its column draw allow, alike on any
// number of threads. Best-first growth splits the leaf of largest gain next,
// never exceeds its leaf budget or max_depth, gives the depth-wise tree's
// predictions when the budget does not bind, and the same tree for any thread
// count and any histogram memory. Newton trees (hessian weights) against
// naive per-leaf and per-split computations, and the floors on side weights
// and split gains.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "zolbin/learner/binner.h"
#include "zolbin/learner/categorical_split.h"
#include "test_helpers.h"
#include "zolbin/learner/node_features.h"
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

// ---- best-first growth ------------------------------------------------------

using zolbin::GrowthOrder;

// Eight rows x = 0 .. 7 in bins of their own and y = 0 0 1 1 20 20 24 24:
// the root splits x <= 3 | x >= 4 (gain 924.5), the left child would split
// 0 0 | 1 1 (gain 1) and the right child 20 20 | 24 24 (gain 16); the
// pairs left over split with gain 0.
struct Stairs {
    Matrix X = Matrix(8, 1);
    BinMatrix Xb = BinMatrix(8, 1);
    Vector y = Vector(8);
    std::vector<Vector> edges;
    Stairs() {
        const double ys[] = {0, 0, 1, 1, 20, 20, 24, 24};
        for (int r = 0; r < 8; ++r) {
            X(r, 0) = r;
            Xb(r, 0) = static_cast<std::uint8_t>(r);
            y[r] = ys[r];
        }
        Vector e(9);
        e << -0.5, 0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5;  // candidate j: bins 0 .. j left, at e[j + 1]
        edges = {e};
    }
};

TEST(BestFirstGrowth, TheLeafOfLargestGainSplitsFirst) {
    const Stairs s;
    struct Row {
        GrowthOrder growth;
        std::int64_t budget;
        std::vector<double> prediction;  // per row, the mean of its leaf worked out by hand
    };
    const Row table[] = {
        {GrowthOrder::best_first, 2, {0.5, 0.5, 0.5, 0.5, 22, 22, 22, 22}},
        // The right child's gain 16 beats the left child's 1, which the
        // breadth-first order would split first.
        {GrowthOrder::best_first, 3, {0.5, 0.5, 0.5, 0.5, 20, 20, 24, 24}},
        {GrowthOrder::breadth_first, 3, {0, 0, 1, 1, 22, 22, 22, 22}},
        {GrowthOrder::best_first, 4, {0, 0, 1, 1, 20, 20, 24, 24}},
    };
    for (const bool fixed_point : {false, true}) {
        for (const Row& r : table) {
            SCOPED_TRACE(std::to_string(r.budget) + (r.growth == GrowthOrder::best_first ? " best-first" : "") +
                         (fixed_point ? " fixed point" : ""));
            zolbin::GrowerParams p;
            p.growth = r.growth;
            p.max_leaves = r.budget;
            p.max_depth = 3;
            p.n_bins = 8;
            p.fixed_point_histograms = fixed_point;
            zolbin::Tree tree;
            (void)zolbin::grow_tree(s.X, s.Xb, {0}, s.edges, {}, s.y, p, tree);
            EXPECT_EQ(tree.n_leaves, r.budget);
            const Vector predicted = tree.predict(s.X);
            for (int row = 0; row < 8; ++row) EXPECT_EQ(predicted[row], r.prediction[static_cast<std::size_t>(row)]) << row;
        }
    }
}

TEST(BestFirstGrowth, EqualGainsSplitTheNodeMadeFirst) {
    // Budget 5: after the four splits above every leaf waits with gain 0;
    // nodes 3 and 4 (the right child's children) were made before nodes 5
    // and 6 (the left child's), so node 3 splits.
    const Stairs s;
    for (const bool fixed_point : {false, true}) {
        SCOPED_TRACE(fixed_point);
        zolbin::GrowerParams p;
        p.growth = GrowthOrder::best_first;
        p.max_leaves = 5;
        p.max_depth = 3;
        p.n_bins = 8;
        p.fixed_point_histograms = fixed_point;
        zolbin::Tree tree;
        (void)zolbin::grow_tree(s.X, s.Xb, {0}, s.edges, {}, s.y, p, tree);
        ASSERT_EQ(tree.nodes.size(), 9U);
        std::vector<int> split;
        for (int i = 0; i < 9; ++i) {
            if (!tree.nodes[static_cast<std::size_t>(i)].is_leaf) split.push_back(i);
        }
        EXPECT_EQ(split, (std::vector<int>{0, 1, 2, 3}));
        EXPECT_EQ(tree.nodes[1].threshold, 1.5);  // 0 0 | 1 1
        EXPECT_EQ(tree.nodes[2].threshold, 5.5);  // 20 20 | 24 24
        EXPECT_EQ(tree.nodes[3].threshold, 4.5);  // 20 | 20
        EXPECT_EQ(tree.nodes[3].left, 7);
    }
}

// Columns 0-3 continuous (column 1 with missing values), column 4
// categorical with 6 codes in its own Xb column after theirs; weights 0.25
// to 3.75.
struct Tabular {
    Matrix X;
    BinMatrix Xb;
    Vector y, w;
    std::vector<int> continuous = {0, 1, 2, 3};
    std::vector<Vector> edges;
    zolbin::CategoricalColumns categorical;
};

Tabular make_tabular(int n) {
    std::mt19937_64 gen(23);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Tabular t{Matrix(n, 5), BinMatrix(n, 5), Vector(n), Vector(n), {0, 1, 2, 3}, {}, {}};
    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < 4; ++c) t.X(r, c) = u(gen);
        if (gen() % 7 == 0) t.X(r, 1) = std::numeric_limits<double>::quiet_NaN();
        t.X(r, 4) = static_cast<double>(gen() % 6);
        const double x1 = std::isnan(t.X(r, 1)) ? 1.5 : t.X(r, 1);
        t.y[r] = 4 * std::sin(7 * t.X(r, 0)) * t.X(r, 2) + x1 * x1 + (t.X(r, 4) == 3 ? 3.0 : 0.0) + 0.2 * u(gen);
        t.w[r] = 0.25 + static_cast<double>(gen() % 8) * 0.5;
    }
    zolbin::Binner binner;
    (void)binner.fit(t.X.leftCols(4), 32);
    t.Xb.leftCols(4) = binner.transform(t.X.leftCols(4));
    t.edges = binner.edges;
    for (int r = 0; r < n; ++r) t.Xb(r, 4) = static_cast<std::uint8_t>(t.X(r, 4));
    t.categorical.features = {4};
    t.categorical.code_columns = {4};
    t.categorical.codes = {{0, 1, 2, 3, 4, 5}};
    return t;
}

struct Grown {
    zolbin::Tree tree;
    zolbin::IntVector leaves;
};

Grown grow(const Tabular& t, const zolbin::GrowerParams& p, bool weighted) {
    Grown g;
    g.leaves = zolbin::grow_tree(t.X, t.Xb, t.continuous, t.edges, {}, t.y, p, g.tree, weighted ? &t.w : nullptr,
                                 &t.categorical);
    return g;
}

// Depth of the deepest leaf.
int tree_depth(const zolbin::Tree& tree, int node = 0) {
    const zolbin::TreeNode& n = tree.nodes[static_cast<std::size_t>(node)];
    return n.is_leaf ? 0 : 1 + std::max(tree_depth(tree, n.left), tree_depth(tree, n.right));
}

// The settings the best-first tests run over.
struct Variant {
    const char* name;
    zolbin::SplitStrategy strategy;
    bool fixed_point;
    bool weighted;
};

const Variant kVariants[] = {
    {"best", zolbin::SplitStrategy::best, false, false},
    {"random, weighted", zolbin::SplitStrategy::random, false, true},
    {"best, fixed point, weighted", zolbin::SplitStrategy::best, true, true},
    {"random, fixed point", zolbin::SplitStrategy::random, true, false},
};

zolbin::GrowerParams best_first_params(const Variant& v, std::int64_t budget, int depth) {
    zolbin::GrowerParams p;
    p.growth = GrowthOrder::best_first;
    p.max_leaves = budget;
    p.max_depth = depth;
    p.min_samples_leaf = 3;
    p.n_bins = 32;
    p.split_strategy = v.strategy;
    p.random_state = 11;
    p.fixed_point_histograms = v.fixed_point;
    return p;
}

TEST(BestFirstGrowth, NeverMoreLeavesThanTheBudgetNorDeeperThanMaxDepth) {
    const Tabular t = make_tabular(3000);
    for (const Variant& v : kVariants) {
        for (const int depth : {1, 3, 7}) {
            // The tree of an unbinding budget: a smaller budget stops after
            // its first splits, so it holds as many leaves as both allow.
            const Grown full = grow(t, best_first_params(v, 1 << 20, depth), v.weighted);
            ASSERT_LE(tree_depth(full.tree), depth);
            for (const std::int64_t budget : {2, 3, 7, 16, 50, 129}) {
                SCOPED_TRACE(std::string(v.name) + ", depth " + std::to_string(depth) + ", budget " +
                             std::to_string(budget));
                const Grown g = grow(t, best_first_params(v, budget, depth), v.weighted);
                EXPECT_EQ(g.tree.n_leaves, std::min<std::int64_t>(budget, full.tree.n_leaves));
                EXPECT_EQ(g.tree.nodes.size(), static_cast<std::size_t>(2 * g.tree.n_leaves - 1));
                EXPECT_LE(tree_depth(g.tree), depth);
                EXPECT_EQ(g.leaves.maxCoeff() + 1, g.tree.n_leaves);
            }
        }
    }
}

TEST(BestFirstGrowth, AnUnbindingBudgetGivesTheDepthWisePredictions) {
    // Only the order of the splits changes: with every threshold scored
    // (no draws keyed to node ids), every leaf and its value are the same.
    const Tabular t = make_tabular(3000);
    for (const bool fixed_point : {false, true}) {
        for (const bool weighted : {false, true}) {
            for (const int depth : {2, 5}) {
                SCOPED_TRACE(std::string(fixed_point ? "fixed point" : "double") + (weighted ? ", weighted" : "") +
                             ", depth " + std::to_string(depth));
                const Variant v{"", zolbin::SplitStrategy::best, fixed_point, weighted};
                zolbin::GrowerParams depth_wise = best_first_params(v, 2 << depth, depth);
                depth_wise.growth = GrowthOrder::breadth_first;
                const Grown reference = grow(t, depth_wise, weighted);
                const Grown g = grow(t, best_first_params(v, 1 << depth, depth), weighted);
                ASSERT_GT(reference.tree.n_leaves, 2);
                EXPECT_EQ(g.tree.n_leaves, reference.tree.n_leaves);
                EXPECT_FALSE(g.tree.category_splits.empty());
                EXPECT_TRUE(vantrel::testing::same_bits(g.tree.predict(t.X), reference.tree.predict(t.X)));
                for (std::size_t f = 0; f < g.tree.feature_importances.size(); ++f) {
                    EXPECT_NEAR(g.tree.feature_importances[f], reference.tree.feature_importances[f], 1e-12) << f;
                }
            }
        }
    }
}

TEST(BestFirstGrowth, TheSameTreeForAnyThreadCountAndHistogramMemory) {
    // Large enough that searches run on several threads.
    const Tabular t = make_tabular(40000);
    struct Run {
        const char* name;
        int threads;
        std::size_t waiting_bytes;  // histogram memory of the waiting leaves
        bool derive;
    };
    const Run runs[] = {
        {"2 threads", 2, std::size_t{64} << 20, true},
        {"3 threads", 3, std::size_t{64} << 20, true},
        {"8 threads", 8, std::size_t{64} << 20, true},
        {"no waiting histograms", 1, 0, true},
        {"histograms of a few leaves, 3 threads", 3, 5 * 4 * 34 * 32, true},
        {"no derivation", 1, std::size_t{64} << 20, false},
    };
    for (const Variant& v : kVariants) {
        SCOPED_TRACE(v.name);
        const zolbin::GrowerParams one_thread = best_first_params(v, 40, 12);
        const Grown reference = grow(t, one_thread, v.weighted);
        ASSERT_EQ(reference.tree.n_leaves, 40);
        for (const Run& r : runs) {
            SCOPED_TRACE(r.name);
            zolbin::GrowerParams p = one_thread;
            p.n_threads = r.threads;
            p.waiting_histogram_bytes = r.waiting_bytes;
            p.derive_histograms = r.derive;
            const Grown g = grow(t, p, v.weighted);
            expect_same_tree(g.tree, reference.tree);
            EXPECT_EQ(g.leaves, reference.leaves);
        }
    }
}

// ---- the rows a tree grows on and the columns its nodes may use ------------

// make_mixed's data (column 1 categorical) with NaN in some cells of the
// numeric columns 0 and 2, binned again, in the layout the boosting rounds use.
struct GrowData {
    Mixed m;
    Layout l;
};

GrowData make_grow_data(int n) {
    const std::vector<bool> is_cat{false, true, false, false, false, false};
    Mixed m = make_mixed(n, is_cat);
    for (int r = 0; r < n; ++r) {
        if (r % 17 == 3) m.X(r, 0) = std::numeric_limits<double>::quiet_NaN();
        if (r % 13 == 5) m.X(r, 2) = std::numeric_limits<double>::quiet_NaN();
    }
    zolbin::Binner binner;
    (void)binner.fit(m.X, 64);
    const BinMatrix binned = binner.transform(m.X);
    for (const int c : {0, 2}) {
        m.edges[static_cast<std::size_t>(c)] = binner.edges[static_cast<std::size_t>(c)];
        m.column_codes.col(c) = binned.col(c);
    }
    Layout l = in_the_list(m, is_cat);
    l.categorical.codes.assign(1, {0, 1, 2, 3, 4, 5, 6, 7});
    return {std::move(m), std::move(l)};
}

struct GrowCase {
    const char* name;
    bool fixed_point;
    zolbin::SplitStrategy strategy;
    bool weighted;
};

void PrintTo(const GrowCase& c, std::ostream* os) { *os << c.name; }

const GrowCase kGrowCases[] = {
    {"double_best", false, zolbin::SplitStrategy::best, false},
    {"double_random_weighted", false, zolbin::SplitStrategy::random, true},
    {"fixed_point_best_weighted", true, zolbin::SplitStrategy::best, true},
    {"fixed_point_random", true, zolbin::SplitStrategy::random, false},
};

zolbin::GrowerParams grow_params(const GrowCase& c, int threads) {
    zolbin::GrowerParams params;
    params.max_leaves = 64;
    params.max_depth = 5;
    params.min_samples_leaf = 5;
    params.n_bins = 64;
    params.split_strategy = c.strategy;
    params.random_state = 11;
    params.n_threads = threads;
    params.fixed_point_histograms = c.fixed_point;
    return params;
}

// Rows r with r % 5 != 2 and r % 7 != 0: about two thirds, in runs and gaps.
std::vector<int> some_rows(int n) {
    std::vector<int> rows;
    for (int r = 0; r < n; ++r) {
        if (r % 5 != 2 && r % 7 != 0) rows.push_back(r);
    }
    return rows;
}

class GrowOn : public ::testing::TestWithParam<GrowCase> {};

TEST_P(GrowOn, RowsGrownOnGiveTheTreeOfThoseRowsAloneAndTheOthersAreRouted) {
    const GrowCase& c = GetParam();
    const GrowData data = make_grow_data(3000);
    const Mixed& m = data.m;
    const std::vector<int> rows = some_rows(3000);
    const zolbin::GrowerParams params = grow_params(c, 1);
    zolbin::Tree on_rows, alone;
    const zolbin::IntVector ids = zolbin::grow_tree(m.X, data.l.Xb, data.l.continuous, data.l.edges, {}, m.y, params,
                                                    on_rows, c.weighted ? &m.w : nullptr, &data.l.categorical,
                                                    nullptr, &rows);
    // The same rows as a matrix of their own.
    const Matrix X = m.X(rows, Eigen::all);
    const BinMatrix Xb = data.l.Xb(rows, Eigen::all);
    const Vector y = m.y(rows);
    const Vector w = m.w(rows);
    const zolbin::IntVector alone_ids = zolbin::grow_tree(X, Xb, data.l.continuous, data.l.edges, {}, y, params,
                                                          alone, c.weighted ? &w : nullptr, &data.l.categorical);
    ASSERT_GT(alone.n_leaves, 8);
    if (c.fixed_point) {
        // The sums are exact at a scale set by the largest target of all the
        // rows: leaf values agree to far below the targets' size.
        ASSERT_EQ(on_rows.nodes.size(), alone.nodes.size());
        for (std::size_t i = 0; i < alone.nodes.size(); ++i) {
            EXPECT_EQ(on_rows.nodes[i].feature, alone.nodes[i].feature) << i;
            EXPECT_TRUE(same_bits(on_rows.nodes[i].threshold, alone.nodes[i].threshold)) << i;
            EXPECT_NEAR(on_rows.nodes[i].value, alone.nodes[i].value, 1e-9) << i;
        }
    } else {
        expect_same_tree(on_rows, alone);
    }
    for (std::size_t i = 0; i < alone.nodes.size(); ++i) {
        EXPECT_EQ(on_rows.nodes[i].cover, alone.nodes[i].cover) << i;
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(ids[rows[i]], alone_ids[static_cast<Eigen::Index>(i)]) << rows[i];
    }
    // Every row, grown on or not, is in the leaf prediction sends it to.
    EXPECT_EQ(ids, on_rows.apply(m.X));
}

// Every root-to-leaf path of `tree` tests columns of one set of `sets`, and
// every split node tests a column its flags (replayed in a NodeFeatures of
// `params` in the grower's node order) allow.
void expect_within_rules(const zolbin::Tree& tree, const zolbin::GrowerParams& params, std::size_t d) {
    zolbin::NodeFeatures replay(d, params);
    std::vector<int> depth(tree.nodes.size(), 0);
    std::vector<std::vector<int>> path(tree.nodes.size());
    for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
        const zolbin::TreeNode& node = tree.nodes[i];
        if (node.is_leaf) {
            const bool in_one_set = std::any_of(
                params.interaction_sets.begin(), params.interaction_sets.end(), [&](const std::vector<int>& set) {
                    return std::all_of(path[i].begin(), path[i].end(), [&](int f) {
                        return std::find(set.begin(), set.end(), f) != set.end();
                    });
                });
            EXPECT_TRUE(in_one_set) << "leaf " << i;
            continue;
        }
        ASSERT_NE(replay.allowed(static_cast<int>(i))[node.feature], 0) << "node " << i;
        replay.add_children(static_cast<int>(i), node.feature, node.left, depth[i] + 1);
        for (const int child : {node.left, node.right}) {
            depth[static_cast<std::size_t>(child)] = depth[i] + 1;
            path[static_cast<std::size_t>(child)] = path[i];
            path[static_cast<std::size_t>(child)].push_back(node.feature);
        }
    }
}

TEST_P(GrowOn, NodesSplitOnlyWhereTheirRulesAllowAlikeOnAnyThreadCountAndHistogramSource) {
    const GrowCase& c = GetParam();
    const GrowData data = make_grow_data(24000);
    const Mixed& m = data.m;
    const std::vector<int> rows = some_rows(24000);
    for (const double share : {1.0, 0.5, 0.2}) {
        SCOPED_TRACE(share);
        zolbin::Tree first;
        zolbin::GrowerParams params = grow_params(c, 1);
        params.max_features = share;
        params.interaction_sets = {{0, 1}, {1, 2, 3}, {4, 5}};  // the categorical column 1 in two sets
        for (const int threads : {1, 2, 3, 8}) {
            SCOPED_TRACE(threads);
            params.n_threads = threads;
            zolbin::Tree tree;
            (void)zolbin::grow_tree(m.X, data.l.Xb, data.l.continuous, data.l.edges, {}, m.y, params, tree,
                                    c.weighted ? &m.w : nullptr, &data.l.categorical, nullptr, &rows);
            ASSERT_GT(tree.n_leaves, 8);
            if (threads == 1) {
                expect_within_rules(tree, params, 6);
                first = tree;
            } else {
                expect_same_tree(first, tree);
            }
        }
        // Histograms derived from the parent's rule out only features that
        // cannot win: filling every node's gives the same tree.
        params.derive_histograms = false;
        zolbin::Tree filled;
        (void)zolbin::grow_tree(m.X, data.l.Xb, data.l.continuous, data.l.edges, {}, m.y, params, filled,
                                c.weighted ? &m.w : nullptr, &data.l.categorical, nullptr, &rows);
        expect_same_tree(first, filled);
    }
}

INSTANTIATE_TEST_SUITE_P(Arithmetics, GrowOn, ::testing::ValuesIn(kGrowCases),
                         [](const ::testing::TestParamInfo<GrowCase>& info) { return std::string(info.param.name); });

TEST(GrowOn, RefusesRowListsAndSetsThatDoNotFitXLeavingTheTreeAsItWas) {
    const GrowData data = make_grow_data(50);
    const Mixed& m = data.m;
    const auto build = [&](const zolbin::GrowerParams& params, const std::vector<int>* rows) {
        zolbin::Tree tree;
        (void)zolbin::grow_tree(m.X, data.l.Xb, data.l.continuous, data.l.edges, {}, m.y,
                                grow_params(kGrowCases[0], 1), tree);
        const zolbin::Tree before = tree;
        EXPECT_THROW((void)zolbin::grow_tree(m.X, data.l.Xb, data.l.continuous, data.l.edges, {}, m.y, params,
                                             tree, nullptr, &data.l.categorical, nullptr, rows),
                     std::invalid_argument);
        EXPECT_TRUE(tree.fitted);
        expect_same_tree(before, tree);
    };
    const std::vector<std::vector<int>> bad_rows = {{}, {3, 2}, {4, 4}, {-1, 2}, {0, 50}};
    for (const std::vector<int>& rows : bad_rows) build(grow_params(kGrowCases[0], 1), &rows);
    for (const int column : {-1, 6}) {
        zolbin::GrowerParams params = grow_params(kGrowCases[0], 1);
        params.interaction_sets = {{0}, {1, column}};
        build(params, nullptr);
    }
}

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
