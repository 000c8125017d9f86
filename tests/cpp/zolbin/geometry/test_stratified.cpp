// Stratified selection: seeded uniform subsets of one partition, and the orthant
// reduction (median signs with seeded coins, size-times-spread shares, evenly spaced
// ranks by distance to the orthant mean, ascending output).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "test_helpers.h"
#include "zolbin/geometry/stratified.h"

namespace {

using zolbin::Matrix;
using zolbin::Vector;
using vantrel::testing::column;
using vantrel::testing::iota_rows;
using vantrel::testing::vec;

TEST(StratifiedSelect, SmallestKeysInKeyOrder) {
    // Keys from pcg64 modelled in python3 with 128-bit integers (seed 42 zero-extended;
    // output r as r / 2^64): 0.158, 0.734, 0.714, 0.748, 0.450, 0.647, 0.427, 0.539.
    const Matrix X = Matrix::Zero(8, 2);
    EXPECT_EQ(zolbin::stratified_select(X, 3, 42), (std::vector<int>{0, 6, 4}));
    // Seed 2^64 - 3 (what a sign-extended -3 becomes) and seed 3, same python3 model.
    const Matrix Y = Matrix::Zero(6, 1);
    EXPECT_EQ(zolbin::stratified_select(Y, 3, ~std::uint64_t{0} - 2), (std::vector<int>{1, 3, 5}));
    EXPECT_EQ(zolbin::stratified_select(Y, 3, 3), (std::vector<int>{5, 4, 0}));

    const std::vector<int> all = iota_rows(6);
    EXPECT_EQ(zolbin::stratified_select(Y, 6, 3), all);
    EXPECT_EQ(zolbin::stratified_select(Y, 10, 3), all);
}

TEST(OrthantStratified, WorkedExamples) {
    struct Case {
        const char* name;
        Matrix X;
        Vector y;
        int budget;
        int seed;
        std::vector<int> expected;
    };
    Matrix constant_first(8, 2);
    constant_first.col(0).setZero();
    constant_first.col(1) << 3, 1, 4, 1.5, 5, 9, 2, 6;
    const std::vector<Case> cases = {
        // Values 1..8 in scrambled rows, median 4.5, constant target: both orthants weigh
        // 4e-12 and get 2 rows each, the farthest and the nearest from their mean. Below:
        // rows 1 (1), 7 (4) farthest, rows 3 (3), 5 (2) nearest -> 1 and 5 (ties by row).
        // Above: rows 0 (5), 2 (8) farthest, 4 (6), 6 (7) nearest -> 0 and 6.
        {"one column 1..8", column({5, 1, 8, 3, 6, 2, 7, 4}), vec(std::vector<double>(8, 2.0)), 4, 7, {0, 1, 5, 6}},
        // Same without ties: 4.5 (row 7) and 3 (row 3) below the median 4.75; 5 (row 0) and
        // 6 (row 4) above.
        {"one column, no ties", column({5, 1, 8, 3, 6, 2, 7.5, 4.5}), vec(std::vector<double>(8, 2.0)), 4, 7, {0, 3, 4, 7}},
        // Lower orthant 0, 1, 3, 7, 10 with targets of MAD 1; upper targets constant (MAD 0),
        // so all 3 rows come from below: ranks 0, 2, 4 by distance to the mean 4.2 are the
        // values 10, 1 and 3 (rows 9, 3, 5).
        {"five rows keep three",
         column({20, 0, 21, 1, 22, 3, 23, 7, 24, 10}),
         vec({5, 0, 5, 1, 5, 2, 5, 3, 5, 4}),
         3,
         1,
         {3, 5, 9}},
        // Column 0 is constant, so its signs come from the coins of seed -5 sign-extended to
        // 128 bits (python3 model of the whole selection; zero-extension would give 0, 5, 7).
        {"coins for a constant column", constant_first, vec({0.5, 2.0, 1.0, 3.5, 0.0, 4.0, 1.5, 2.5}), 3, -5, {0, 4, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zolbin::orthant_stratified(c.X, c.y, c.budget, c.seed), c.expected);
    }
}

TEST(OrthantStratified, BudgetBounds) {
    const Matrix X = column({5, 1, 8, 3, 6, 2, 7, 4});
    const Vector y = vec({1, 4, 2, 8, 5, 7, 3, 6});
    EXPECT_EQ(zolbin::orthant_stratified(X, y, 0, 3).size(), 1u);
    EXPECT_EQ(zolbin::orthant_stratified(X, y, -4, 3).size(), 1u);
    // Constant target: equal shares of 4 cover both orthants.
    EXPECT_EQ(zolbin::orthant_stratified(X, Vector::Constant(8, 1.0), 100, 3), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    // Above the median the targets 1, 2, 5, 3 have MAD 2 (weight 8), below 4, 8, 7, 6 have
    // MAD 1 (weight 4): shares 5.33 and 2.67 of 8 -> 4 (full) and 2; of the two units left
    // the first goes below (larger remainder), the second meets the full orthant: 7 rows.
    // Below the median (values 1, 3, 2, 4.5 in rows 1, 3, 5, 7; mean 2.625) ranks 0, 2, 3
    // by decreasing distance are rows 7, 5, 3. (Worked out by hand.)
    const Matrix Xu = column({5, 1, 8, 3, 6, 2, 7.5, 4.5});
    EXPECT_EQ(zolbin::orthant_stratified(Xu, y, 100, 3), (std::vector<int>{0, 2, 3, 4, 5, 6, 7}));
    EXPECT_TRUE(zolbin::orthant_stratified(Matrix(0, 2), Vector(0), 3, 3).empty());
    EXPECT_TRUE(zolbin::orthant_stratified(Matrix(4, 0), Vector::Zero(4), 3, 3).empty());
}

}  // namespace
