// Budget split among partitions: proportional shares, minimum, one-pass remainder
// correction and size cap. Expected budgets are worked out by hand in each case.
#include <gtest/gtest.h>

#include <vector>

#include "zolbin/geometry/budgets.h"

namespace {

using zolbin::IntVector;
using zolbin::Matrix;

// Ids for consecutive blocks of rows: sizes {2, 0, 3} -> 0 0 2 2 2.
IntVector ids_from_sizes(const std::vector<int>& sizes) {
    std::vector<int> ids;
    for (int p = 0; p < static_cast<int>(sizes.size()); ++p) ids.insert(ids.end(), static_cast<std::size_t>(sizes[p]), p);
    return Eigen::Map<const IntVector>(ids.data(), static_cast<Eigen::Index>(ids.size()));
}

// One column whose rows in partition p all hold value[p] (its mean absolute coordinate).
Matrix column_by_partition(const std::vector<int>& sizes, const std::vector<double>& value) {
    const IntVector ids = ids_from_sizes(sizes);
    Matrix X(ids.size(), 1);
    for (Eigen::Index i = 0; i < ids.size(); ++i) X(i, 0) = value[static_cast<std::size_t>(ids[i])];
    return X;
}

struct BudgetCase {
    const char* name;
    std::vector<int> sizes;
    std::vector<double> spread;  // per-partition |x|; empty: zeros
    int n_target;
    int min_per_partition;
    bool weighted;
    bool cap;
    std::vector<int> expected;
};

TEST(ComputeBudgets, HandWorkedCases) {
    const std::vector<BudgetCase> cases = {
        // Shares 5, 3, 2 are whole: nothing to correct.
        {"exact shares", {50, 30, 20}, {}, 10, 1, false, true, {5, 3, 2}},
        // 0.1, 0.1, 9.8 -> floors 0, 0, 9 raised to 1, 1, 9: one unit too many; the smallest
        // remainder (0.1) belongs to a partition at the minimum, so nothing is taken.
        {"excess kept at minimum", {1, 1, 98}, {}, 10, 1, false, true, {1, 1, 9}},
        // 0.5, 0.5, 4 -> 1, 1, 4: one too many, taken from the smallest remainder (0.0).
        {"excess taken", {1, 1, 8}, {}, 5, 1, false, true, {1, 1, 3}},
        // 6/7, 15/7 -> 0, 2: the one unit left goes to the larger remainder (6/7).
        {"remainder unit", {2, 5}, {}, 3, 0, false, false, {1, 2}},
        // Weights 1.75 and 1.25 (means, not sums): shares 1.75, 1.25 -> 1, 1. The unit goes to
        // partition 0, already holding its single row, and is lost (even without a cap): 2 of 3.
        {"unit lost on full partition", {1, 2}, {1.75, 1.25}, 3, 0, true, false, {1, 1}},
        // Size would give 1 : 9, spread gives 3 : 1 -> 6, 2; uncapped, partition 0 gets 6 > 1 row.
        {"weighted, uncapped", {1, 9}, {3.0, 1.0}, 8, 0, true, false, {6, 2}},
        // Zero features: even split 3, 2, 2; neither corrected nor capped.
        {"zero weights even split", {1, 1, 1}, {}, 7, 1, true, true, {3, 2, 2}},
        {"zero weights raised to minimum", {2, 2, 2}, {}, 2, 1, true, false, {1, 1, 1}},
        // Partition 1 carries no row: minimum 1, then 0 after the cap.
        {"empty id", {2, 0, 2}, {}, 2, 1, false, true, {1, 0, 1}},
    };
    for (const BudgetCase& c : cases) {
        SCOPED_TRACE(c.name);
        const IntVector ids = ids_from_sizes(c.sizes);
        const Matrix X = c.spread.empty() ? Matrix::Zero(ids.size(), 2) : column_by_partition(c.sizes, c.spread);
        const IntVector got = zolbin::compute_budgets(ids, c.n_target, c.min_per_partition, c.weighted, X, c.cap);
        EXPECT_EQ(std::vector<int>(got.data(), got.data() + got.size()), c.expected);
    }
}

TEST(ComputeBudgets, SpreadIsMeanAbsoluteCoordinate) {
    // Partition 0: rows (1, -3) and (3, 1) -> row means 2 and 2 -> weight 2.
    // Partition 1: rows (0, -2), (-2, 2), (4, 0) -> row means 1, 2, 2 -> weight 5/3.
    // Shares of 11: 11 * 2 / (11/3) = 6 and 11 * (5/3) / (11/3) = 5.
    Matrix X(5, 2);
    X << 1, -3, 3, 1, 0, -2, -2, 2, 4, 0;
    IntVector ids(5);
    ids << 0, 0, 1, 1, 1;
    const IntVector got = zolbin::compute_budgets(ids, 11, 0, true, X, false);
    ASSERT_EQ(got.size(), 2);
    EXPECT_EQ(got[0], 6);
    EXPECT_EQ(got[1], 5);
}

TEST(ComputeBudgets, EmptyIdsGiveNoBudgets) {
    EXPECT_EQ(zolbin::compute_budgets(IntVector(), 5, 1, false, Matrix(), true).size(), 0);
}

}  // namespace
