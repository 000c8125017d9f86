// Routing rows through a fitted tree: thresholds, missing values, category
// sets and leaves at different depths, for any row count and thread count.
#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "test_helpers.h"
#include "zolbin/learner/tree.h"

namespace {

using vantrel::testing::kNaN;

zolbin::TreeNode inner(int feature, double threshold, bool missing_left, int left, int category_split = -1) {
    zolbin::TreeNode n;
    n.feature = feature;
    n.threshold = threshold;
    n.missing_left = missing_left;
    n.left = left;
    n.right = left + 1;
    n.category_split = category_split;
    return n;
}

zolbin::TreeNode leaf(int id, double value) {
    zolbin::TreeNode n;
    n.is_leaf = true;
    n.leaf_id = id;
    n.value = value;
    return n;
}

// Root: x0 <= 0.5 (NaN left). Left child: x1's category in {1, 3} goes left,
// {0, 2} right, anything else (NaN, unseen codes) right. Right child: x2 <= -1
// (NaN right), whose left child splits again on x0 <= 2 (NaN right).
zolbin::Tree hand_tree() {
    zolbin::Tree t;
    t.nodes = {inner(0, 0.5, true, 1),  inner(1, 0.0, false, 3, 0), inner(2, -1.0, false, 5),
               leaf(0, 10.0),           leaf(1, 20.0),               inner(0, 2.0, false, 7),
               leaf(2, 30.0),           leaf(3, 40.0),               leaf(4, 50.0)};
    t.category_splits = {zolbin::CategorySplit{{1.0, 3.0}, {0.0, 2.0}}};
    t.n_features = 3;
    t.n_leaves = 5;
    t.fitted = true;
    return t;
}

// The hand tree's rule written out as plain conditions.
double expected_value(double x0, double x1, double x2) {
    if (std::isnan(x0) || x0 <= 0.5) return (x1 == 1.0 || x1 == 3.0) ? 10.0 : 20.0;
    if (!(x2 <= -1.0)) return 30.0;
    return x0 <= 2.0 ? 40.0 : 50.0;
}

TEST(Tree, RowsFollowThresholdsMissingSidesAndCategorySets) {
    std::mt19937_64 gen(5);
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    const zolbin::Tree tree = hand_tree();
    // Row counts around the routing batch and above the parallel threshold.
    for (const int n : {1, 255, 257, 1000, 20011}) {
        zolbin::Matrix X(n, 3);
        zolbin::Vector expected(n);
        for (int r = 0; r < n; ++r) {
            X(r, 0) = gen() % 7 == 0 ? kNaN : u(gen);
            X(r, 1) = gen() % 9 == 0 ? kNaN : static_cast<double>(gen() % 6);  // codes 4 and 5 unseen
            X(r, 2) = gen() % 5 == 0 ? kNaN : u(gen);
            expected[r] = expected_value(X(r, 0), X(r, 1), X(r, 2));
        }
        for (const int threads : {1, 2, 3}) {
            SCOPED_TRACE(testing::Message() << "n=" << n << " threads=" << threads);
            zolbin::Vector out;
            tree.predict_into(X, out, threads);
            EXPECT_EQ(out, expected);
            // A subset of the rows (every third, backwards) routes them alone.
            std::vector<int> rows;
            for (int r = n - 1; r >= 0; r -= 3) rows.push_back(r);
            zolbin::Vector some = zolbin::Vector::Constant(n, -1.0);
            tree.predict_rows_into(X, rows, some, threads);
            for (int r = 0; r < n; ++r) ASSERT_EQ(some[r], (n - 1 - r) % 3 == 0 ? expected[r] : -1.0) << "row " << r;
        }
        // Leaf k holds the value 10 (k + 1).
        const zolbin::IntVector ids = tree.apply(X);
        for (int r = 0; r < n; ++r) ASSERT_EQ(ids[r], static_cast<int>(expected[r] / 10.0) - 1) << "row " << r;
    }
}

TEST(Tree, RowsOutsideTheMatrixAreRefused) {
    const zolbin::Tree tree = hand_tree();
    const zolbin::Matrix X = zolbin::Matrix::Zero(4, 3);
    zolbin::Vector out = zolbin::Vector::Zero(4);
    for (const std::vector<int>& rows : {std::vector<int>{0, 4}, std::vector<int>{-1}}) {
        EXPECT_THROW(tree.predict_rows_into(X, rows, out), std::invalid_argument);
    }
    zolbin::Vector short_out = zolbin::Vector::Zero(3);
    EXPECT_THROW(tree.predict_rows_into(X, {0}, short_out), std::invalid_argument);
}

}  // namespace
