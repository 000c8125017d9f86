// Block plans, seeded block permutations and the cursor that walks a fit's
// training rows through them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vantrel/block_cursor.h"
#include "vantrel/resampling/resample.h"

namespace {

using zolbin::Matrix;
using zolbin::Vector;

// The plan holds only whole blocks. 1000 rows in blocks of 300 give 3, the last 100 rows belonging
// to none, and leave_last_out takes one off to give 2. A single block is kept even then, as the
// 600-row case shows. A block size of zero, below zero, or at least n makes the plan inactive: one
// block of all n rows.
TEST(BlockCursor, BlockPlans) {
    struct Case {
        int n, block_n;
        bool leave_last_out;
        bool active;
        int block_size, n_blocks;  // worked out by hand
    };
    const std::vector<Case> cases = {
        {1000, 300, false, true, 300, 3},  {1000, 300, true, true, 300, 2},
        {1000, 999, false, true, 999, 1},  {1000, 600, true, true, 600, 1},
        {1000, 250, false, true, 250, 4},  {1000, 1000, false, false, 1000, 1},
        {1000, 5000, false, false, 1000, 1}, {1000, 0, false, false, 1000, 1},
        {1000, -1, true, false, 1000, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.n) + " rows, blocks of " + std::to_string(c.block_n));
        const vantrel::BlockPlan plan = vantrel::plan_blocks(c.n, c.block_n, c.leave_last_out);
        EXPECT_EQ(plan.active, c.active);
        EXPECT_EQ(plan.block_size, c.block_size);
        EXPECT_EQ(plan.n_blocks, c.n_blocks);
    }
}

TEST(BlockCursor, BlockPermutations) {
    struct Case {
        int n, seed;
        std::vector<int> expected;  // computed with Python integers from the LCG recurrence
    };
    const std::vector<Case> cases = {
        {10, 42, {6, 8, 9, 3, 1, 2, 4, 5, 7, 0}},
        {7, -3, {5, 3, 2, 4, 6, 1, 0}},
        {12, 43, {11, 3, 9, 7, 8, 2, 4, 1, 6, 5, 10, 0}},
        {2, 0, {0, 1}},
        {1, 42, {0}},
        {0, 42, {}},
    };
    // The vector starts with stale entries and is reused across the cases, so each draw has to
    // resize it and overwrite what the previous one left, down to the empty result for n = 0.
    std::vector<int> perm = {9, 9, 9};
    for (const auto& c : cases) {
        SCOPED_TRACE("n = " + std::to_string(c.n) + ", seed = " + std::to_string(c.seed));
        vantrel::draw_block_permutation(perm, c.n, c.seed);
        EXPECT_EQ(perm, c.expected);
    }
}

TEST(BlockCursor, WalksTheBlocksOfEachPassAndRedrawsThePermutation) {
    // Row i of X holds (i, 10 i) and y[i] = -i, so every block row names its source.
    const int n = 23;
    Matrix X(n, 2);
    Vector y(n);
    for (int i = 0; i < n; ++i) {
        X(i, 0) = i;
        X(i, 1) = 10.0 * i;
        y[i] = -i;
    }
    // 23 rows hold 4 whole blocks of 5, and leaving the last out keeps 3, so perm[15] to perm[22]
    // are not served in that pass.
    const vantrel::BlockPlan plan = vantrel::plan_blocks(n, 5, true);  // 3 blocks of 5 per pass
    vantrel::BlockCursor cursor(X, y, plan, 7);
    std::vector<int> perm;
    for (int pass = 0; pass < 3; ++pass) {
        vantrel::draw_block_permutation(perm, n, pass == 0 ? 7 : vantrel::seed_sum(7, pass));
        for (int block = 0; block < plan.n_blocks; ++block) {
            SCOPED_TRACE("pass " + std::to_string(pass) + ", block " + std::to_string(block));
            ASSERT_EQ(cursor.X().rows(), 5);
            for (int i = 0; i < 5; ++i) {
                const int row = perm[static_cast<std::size_t>(5 * block + i)];
                EXPECT_EQ(cursor.X()(i, 0), row);
                EXPECT_EQ(cursor.X()(i, 1), 10.0 * row);
                EXPECT_EQ(cursor.y()[i], -row);
            }
            // Advancing after the third block as well is what takes the cursor into the next pass,
            // where the expected rows come from a newly drawn permutation.
            cursor.advance();
        }
    }
}

TEST(BlockCursor, InactivePlanServesTheWholeInputInPlace) {
    const Matrix X = Matrix::Random(6, 3);
    const Vector y = Vector::Random(6);
    const vantrel::BlockCursor cursor(X, y, vantrel::plan_blocks(6, 10, false), 1);
    // Comparing addresses rather than values shows that nothing was copied, so X and y must
    // outlive the cursor.
    EXPECT_EQ(&cursor.X(), &X);
    EXPECT_EQ(&cursor.y(), &y);
}

}  // namespace
