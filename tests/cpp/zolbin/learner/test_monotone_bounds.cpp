// Monotone constraints of the tree grower: a candidate's clamped gain against
// the squared errors of its rows summed one by one, the refusal of values out
// of order, the ranges cut at the children's midpoint, and grown trees
// monotone in their constrained columns for every sweep (both arithmetics,
// both growth orders, both strategies, weights and missing values), the same
// on any thread count, with all-zero directions the tree without them.
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_helpers.h"
#include "zolbin/learner/binner.h"
#include "zolbin/learner/monotone_bounds.h"
#include "zolbin/learner/tree_grower.h"

namespace {

using vantrel::testing::expect_same_tree;
using vantrel::testing::kInf;
using zolbin::BinMatrix;
using zolbin::Matrix;
using zolbin::Vector;
using zolbin::ValueRange;

// Weighted squared error of rows (y, w) all predicted `v`.
// The weighted squared error of rows all taking value v, with an L2 penalty
// lambda v^2.
double squared_error(const std::vector<double>& y, const std::vector<double>& w, double v, double lambda = 0.0) {
    // The penalty counts once per leaf, not once per row. Rows 1, 2, 3 of weight 1 at v = 2 give
    // 2, and with lambda 1.5 they give 1.5 * 4 + 2 = 8.
    double e = lambda * v * v;
    for (std::size_t i = 0; i < y.size(); ++i) e += w[i] * (y[i] - v) * (y[i] - v);
    return e;
}

// The value minimising that penalised error, clamped to r.
double clamped_mean(const std::vector<double>& y, const std::vector<double>& w, const ValueRange& r,
                    double lambda = 0.0) {
    // Starting the weight at lambda makes the result s / (W + lambda), the minimum of the
    // penalised parabola: values 5 and 6 with weights 1 and 2 give 17 / 3, or 17 / 4.5 under
    // lambda 1.5. With lambda 0 the weights must not sum to 0.
    double s = 0.0, t = lambda;
    for (std::size_t i = 0; i < y.size(); ++i) {
        s += w[i] * y[i];
        t += w[i];
    }
    // The error is a parabola in the value, so when its minimum lies outside the range the nearest
    // end is the best value allowed.
    return std::min(std::max(s / t, r.lower), r.upper);
}

// One candidate split given row by row. Direction 1 wants left <= right, -1 wants left >= right
// and 0 accepts both; `valid` is the expected verdict without a penalty.
struct SplitCase {
    const char* name;
    std::vector<double> left_y, left_w, right_y, right_w;
    int direction;
    ValueRange range;
    bool valid;
};

// Recomputes value and gain from the rows, while bounded_split sees only sums. In the case with
// both sides clamped the means -3.5 and 8.6 become -1 and 2, and the node's own mean 3.22 becomes
// 2. The right rows then cost the same before and after, so without a penalty the gain is the left
// rows' fall, 61 - 13 = 48.
TEST(BoundedSplit, GainIsTheFallOfTheRowsSquaredErrorAtClampedValues) {
    const std::vector<SplitCase> cases = {
        {"rising, free range", {1, 2, 3}, {1, 1, 1}, {5, 6}, {1, 2}, 1, {}, true},
        {"rising, values out of order", {5, 6}, {1, 1}, {1, 2, 3}, {1, 1, 1}, 1, {}, false},
        {"falling accepts out of order", {5, 6}, {1, 1}, {1, 2, 3}, {1, 1, 1}, -1, {}, true},
        {"falling refuses rising values", {1, 2}, {2, 1}, {4}, {3}, -1, {}, false},
        {"free column, both clamped", {-4, -3}, {1, 1}, {7, 9}, {0.5, 2}, 0, {-1.0, 2.0}, true},
        {"clamping makes equal values: kept", {5, 6}, {1, 1}, {3, 4}, {1, 1}, 1, {-kInf, 2.5}, true},
        {"node range above both means", {-2, -1}, {1, 3}, {0.5}, {1}, 1, {1.0, 4.0}, true},
    };
    for (const double lambda : {0.0, 1.5}) {
        for (const SplitCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (lambda > 0.0 ? ", penalised" : ""));
            std::vector<double> all_y = c.left_y, all_w = c.left_w;
            // Left rows go first, so that the index test below can pick them out for SL and WL.
            all_y.insert(all_y.end(), c.right_y.begin(), c.right_y.end());
            all_w.insert(all_w.end(), c.right_w.begin(), c.right_w.end());
            double S = 0, W = 0, SL = 0, WL = 0;
            for (std::size_t i = 0; i < all_y.size(); ++i) {
                S += all_w[i] * all_y[i];
                W += all_w[i];
                if (i < c.left_y.size()) {
                    SL += all_w[i] * all_y[i];
                    WL += all_w[i];
                }
            }
            // Only the node's and the left side's sums go in; the right side has to follow as S -
            // SL and W - WL.
            const zolbin::BoundedSplit b = zolbin::bounded_split(S, W, SL, WL, c.direction, c.range, lambda);
            const double vl = clamped_mean(c.left_y, c.left_w, c.range, lambda);
            const double vr = clamped_mean(c.right_y, c.right_w, c.range, lambda);
            EXPECT_DOUBLE_EQ(b.left_value, vl);
            EXPECT_DOUBLE_EQ(b.right_value, vr);
            // The penalty shrinks both values towards 0 and may restore the order.
            if (lambda == 0.0) {
                EXPECT_EQ(b.valid, c.valid);
            }
            // The values are compared even for a refused split, but its gain is not.
            if (!b.valid) continue;
            // The node's own value is clamped to the same range as its children's. When clamping
            // makes all three equal, as with the upper end 2.5, the gain is 0 and the split still
            // counts as valid.
            const double naive = squared_error(all_y, all_w, clamped_mean(all_y, all_w, c.range, lambda), lambda) -
                                 squared_error(c.left_y, c.left_w, vl, lambda) -
                                 squared_error(c.right_y, c.right_w, vr, lambda);
            // The tolerance grows with the gain, and the 1 keeps it above zero where the expected
            // gain is 0.
            EXPECT_NEAR(b.gain, naive, 1e-12 * (1.0 + std::abs(naive)));
        }
    }
}

TEST(BoundedCandidate, MissingRowsGoWhereTheValidSplitGainsMost) {
    // Missing rows (sum 12, weight 2: mean 6) right keep the rising order;
    // left they would lift the left mean above the right one.
    const zolbin::BoundedCandidate rising = zolbin::bounded_candidate(20, 6, 2, 2, 12, 2, true, true, 1, {});
    // The observed rows have mean 2 / 2 = 1 on the left and (20 - 2 - 12) / 2 = 3 on the right.
    // Missing rows sent right give 1 against 18 / 4 = 4.5, in order; sent left they give 14 / 4 =
    // 3.5 against 3.
    EXPECT_TRUE(rising.found);
    EXPECT_FALSE(rising.missing_left);
    // Falling, only the left side of them is in order.
    const zolbin::BoundedCandidate falling = zolbin::bounded_candidate(20, 6, 2, 2, 12, 2, true, true, -1, {});
    EXPECT_TRUE(falling.found);
    // Order comes before gain: missing rows on the left gain only 49 + 18 - 400 / 6 = 0.33, on the
    // right 2 + 81 - 400 / 6 = 16.33, but there 1 against 4.5 is not falling.
    EXPECT_TRUE(falling.missing_left);
    // With the first flag off the missing rows may not go right, the one side that keeps the
    // rising order, so no candidate is left.
    EXPECT_FALSE(zolbin::bounded_candidate(20, 6, 2, 2, 12, 2, false, true, 1, {}).found);
}

// Children take the ids left and left + 1 and start from their parent's range, so parents must be
// added before their children. A cut at the midpoint keeps the order below it too: no value under
// one child can pass a value under the other.
TEST(NodeBounds, ChildrenRangesAreCutAtTheMidpointOfTheirValues) {
    zolbin::NodeBounds bounds({1, -1, 0});
    ASSERT_TRUE(bounds.active());
    zolbin::SplitResult rising;
    rising.feature = 0;
    rising.left_value = 1.0;
    rising.right_value = 3.0;
    bounds.add_children(0, rising, 1);
    EXPECT_EQ(bounds.range(1).upper, 2.0);
    EXPECT_EQ(bounds.range(1).lower, -kInf);
    EXPECT_EQ(bounds.range(2).lower, 2.0);
    zolbin::SplitResult falling = rising;
    falling.feature = 1;
    falling.left_value = 5.0;
    falling.right_value = 4.0;
    bounds.add_children(2, falling, 3);
    // Column 1 falls, so the left child gets the lower bound (5 + 4) / 2 = 4.5 and the right child
    // gets it as its upper bound. Node 4 also keeps the lower bound 2 inherited from node 2.
    EXPECT_EQ(bounds.range(3).lower, 4.5);
    EXPECT_EQ(bounds.range(3).upper, kInf);
    EXPECT_EQ(bounds.range(4).lower, 2.0);
    EXPECT_EQ(bounds.range(4).upper, 4.5);
    // A split on a column of direction 0 passes the range on uncut, although the copied values 1
    // and 3 have their midpoint at 2.
    zolbin::SplitResult free_split = rising;
    free_split.feature = 2;
    bounds.add_children(4, free_split, 5);
    // Feature -1 has no entry among the directions and must not be used as an index; the children
    // inherit node 3's range.
    zolbin::SplitResult categorical;  // feature -1
    bounds.add_children(3, categorical, 7);
    for (const int node : {5, 6}) {
        EXPECT_EQ(bounds.range(node).lower, 2.0);
        EXPECT_EQ(bounds.range(node).upper, 4.5);
    }
    for (const int node : {7, 8}) EXPECT_EQ(bounds.range(node).lower, 4.5);
    EXPECT_FALSE(zolbin::NodeBounds({0, 0}).active());
    EXPECT_EQ(zolbin::NodeBounds({0, 0}).rule(0), nullptr);
}

struct Grown {
    Matrix X;
    BinMatrix Xb;
    std::vector<Vector> edges;
    Vector y, w;
};

// y falls with column 0 and rises with column 1, against the directions
// (1, -1) the trees get, so that the constraints bind.
Grown make_data(int n, bool missing) {
    std::mt19937_64 gen(11);
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    Grown g{Matrix(n, 3), BinMatrix(), {}, Vector(n), Vector(n)};
    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < 3; ++c) g.X(r, c) = u(gen);
        // The target is computed before any cell is blanked, so it is never NaN.
        g.y[r] = -std::sin(2.0 * g.X(r, 0)) + g.X(r, 1) * g.X(r, 1) + g.X(r, 2) * g.X(r, 0) + 0.2 * u(gen);
        g.w[r] = 0.25 + 0.25 * static_cast<double>(gen() % 8);
        // The generator is drawn from here only when missing values are wanted, so the two
        // variants of the data differ from the second row on, not just in the blanked cells.
        if (missing && gen() % 9 == 0) g.X(r, static_cast<int>(gen() % 3)) = std::numeric_limits<double>::quiet_NaN();
    }
    zolbin::Binner binner;
    (void)binner.fit(g.X, 32);
    // Binned after the blanking, so that X and Xb agree on which cells are missing.
    g.Xb = binner.transform(g.X);
    g.edges = binner.edges;
    return g;
}

// Every sweep of column c (others fixed at a training row) over a grid wider
// than its range moves the tree's prediction only in direction `direction`.
bool monotone_in(const zolbin::Tree& tree, const Matrix& X, int c, int direction) {
    const int steps = 200;
    for (int r = 0; r < 40; ++r) {
        Matrix sweep(steps, X.cols());
        for (int k = 0; k < steps; ++k) {
            // The other columns keep their NaNs, so sweeps also pass through the routing of
            // missing values; the swept column itself is always a number.
            sweep.row(k) = X.row(r);
            sweep(k, c) = -3.0 + 6.0 * k / (steps - 1);
        }
        const Vector p = tree.predict(sweep);
        for (int k = 1; k < steps; ++k) {
            // No tolerance: equal neighbours pass, and any step the wrong way fails. Direction 0
            // would accept everything.
            if (direction * (p[k] - p[k - 1]) < 0.0) return false;
        }
    }
    return true;
}

struct GrowCase {
    const char* name;
    bool fixed_point, best_first, weighted, missing;
    zolbin::SplitStrategy strategy;
};

TEST(MonotoneTrees, EverySweepOfAConstrainedColumnFollowsItsDirection) {
    const std::vector<GrowCase> cases = {
        {"doubles, depth-wise", false, false, false, false, zolbin::SplitStrategy::best},
        {"doubles, best-first, weighted, missing", false, true, true, true, zolbin::SplitStrategy::best},
        {"fixed point, depth-wise, missing, random", true, false, false, true, zolbin::SplitStrategy::random},
        {"fixed point, best-first, weighted", true, true, true, false, zolbin::SplitStrategy::best},
    };
    for (const GrowCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Grown g = make_data(1500, c.missing);
        zolbin::GrowerParams params;
        params.max_depth = 6;
        // 64 leaves are the 2^6 that depth 6 can hold, so the budget binds only in the best-first
        // cases.
        params.max_leaves = c.best_first ? 20 : 64;
        params.growth = c.best_first ? zolbin::GrowthOrder::best_first : zolbin::GrowthOrder::breadth_first;
        params.min_samples_leaf = 5;
        params.n_bins = 32;
        params.split_strategy = c.strategy;
        params.fixed_point_histograms = c.fixed_point;
        const std::vector<int> features = {0, 1, 2};
        const Vector* w = c.weighted ? &g.w : nullptr;
        zolbin::Tree free_tree;
        (void)zolbin::grow_tree(g.X, g.Xb, features, g.edges, {}, g.y, params, free_tree, w);
        // Without this check the sweeps below could pass on data that is monotone anyway.
        EXPECT_FALSE(monotone_in(free_tree, g.X, 0, 1));  // the constraint binds
        params.monotone = {1, -1, 0};
        zolbin::Tree tree;
        std::vector<ValueRange> ranges;
        const zolbin::IntVector leaf_ids =
            zolbin::grow_tree(g.X, g.Xb, features, g.edges, {}, g.y, params, tree, w, nullptr, nullptr, nullptr,
                              &ranges);
        EXPECT_TRUE(monotone_in(tree, g.X, 0, 1));
        EXPECT_TRUE(monotone_in(tree, g.X, 1, -1));
        // A tree of one leaf would be monotone trivially.
        EXPECT_GT(tree.n_leaves, 4);
        ASSERT_EQ(ranges.size(), static_cast<std::size_t>(tree.n_leaves));
        for (const zolbin::TreeNode& node : tree.nodes) {
            if (!node.is_leaf) continue;
            // Ranges are indexed by leaf id, not by node. Both ends are included, since a clamped
            // value lies exactly on one.
            const ValueRange& r = ranges[static_cast<std::size_t>(node.leaf_id)];
            EXPECT_TRUE(node.value >= r.lower && node.value <= r.upper);
        }
        for (const int threads : {2, 3, 8}) {
            params.n_threads = threads;
            // Grown without asking for the ranges, so this also shows that requesting them leaves
            // the tree unchanged.
            zolbin::Tree again;
            (void)zolbin::grow_tree(g.X, g.Xb, features, g.edges, {}, g.y, params, again, w);
            expect_same_tree(again, tree);
        }
        params.n_threads = 1;
        params.monotone = {0, 0, 0};
        zolbin::Tree zeros;
        (void)zolbin::grow_tree(g.X, g.Xb, features, g.edges, {}, g.y, params, zeros, w, nullptr, nullptr, nullptr,
                                &ranges);
        expect_same_tree(zeros, free_tree);
        // The vector still held the constrained tree's ranges before this call, so the grower must
        // clear it when no direction is set.
        EXPECT_TRUE(ranges.empty());
    }
}

TEST(MonotoneTrees, DirectionsThatDoNotFitTheColumnsAreRefused) {
    const Grown g = make_data(50, false);
    zolbin::GrowerParams params;
    params.max_depth = 2;
    params.n_bins = 32;
    // One list is too short for three columns; the other has the right length but a direction
    // other than -1, 0 or 1.
    const std::vector<std::vector<int>> wrong = {{1, 0}, {0, 2, 0}};
    for (const std::vector<int>& directions : wrong) {
        params.monotone = directions;
        zolbin::Tree tree;
        EXPECT_THROW((void)zolbin::grow_tree(g.X, g.Xb, {0, 1, 2}, g.edges, {}, g.y, params, tree),
                     std::invalid_argument);
        // A refusal must leave the output tree unfitted.
        EXPECT_FALSE(tree.fitted);
    }
    // The length fits here, but column 2 is passed as categorical, and its categories have no
    // order to be monotone in.
    params.monotone = {0, 0, 1};
    zolbin::Tree tree;
    EXPECT_THROW((void)zolbin::grow_tree(g.X, g.Xb, {0, 1}, {g.edges[0], g.edges[1]}, {2}, g.y, params, tree),
                 std::invalid_argument);
}

}  // namespace
