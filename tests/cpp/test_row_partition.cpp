// Stable splitting of a node's row range.
#include <cmath>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_helpers.h"
#include "zolbin/row_partition.h"

namespace {

using vantrel::testing::kNaN;

std::vector<int> range_of(const zolbin::RowPartition& p, std::size_t begin, std::size_t end) {
    return std::vector<int>(p.rows(begin), p.rows(begin) + (end - begin));
}

TEST(RowPartition, SplitsARangeStablyAndLeavesTheRestAlone) {
    // Rows 0..7 with values; NaN goes right unless sent left, ties with the
    // threshold go left.
    const std::vector<double> column = {0.5, 2.0, kNaN, 1.0, -3.0, 1.0, 7.0, 0.0};
    struct Case {
        const char* name;
        std::size_t begin, end;
        double threshold;
        std::vector<int> expected;  // the whole row order after the split, by hand
        std::size_t n_left;
        bool missing_left;
    };
    const std::vector<Case> cases = {
        {"whole range", 0, 8, 1.0, {0, 3, 4, 5, 7, 1, 2, 6}, 5, false},
        {"inner range", 2, 6, 0.0, {0, 1, 4, 2, 3, 5, 6, 7}, 1, false},
        {"nothing left", 0, 8, -5.0, {0, 1, 2, 3, 4, 5, 6, 7}, 0, false},
        {"all but NaN left", 0, 8, 10.0, {0, 1, 3, 4, 5, 6, 7, 2}, 7, false},
        {"NaN left", 0, 8, 1.0, {0, 2, 3, 4, 5, 7, 1, 6}, 6, true},
        {"only NaN left", 0, 8, -5.0, {2, 0, 1, 3, 4, 5, 6, 7}, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zolbin::RowPartition p(8);
        const auto staged = p.stage_split(c.begin, c.end, column.data(), c.threshold, c.missing_left);
        EXPECT_EQ(staged.n_left, c.n_left);
        EXPECT_EQ(staged.n_left + staged.n_right, c.end - c.begin);
        EXPECT_EQ(range_of(p, 0, 8), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));  // staging moves nothing
        p.commit_split(staged);
        EXPECT_EQ(range_of(p, 0, 8), c.expected);
    }
}

TEST(RowPartition, NestedSplitsWorkOnTheReorderedRows) {
    const std::vector<double> a = {3, 1, 4, 1, 5, 9, 2, 6};
    const std::vector<double> b = {0, 1, 0, 1, 0, 1, 0, 1};
    zolbin::RowPartition p(8);
    const auto root = p.stage_split(0, 8, a.data(), 3.0);  // rows 0, 1, 3, 6
    p.commit_split(root);
    ASSERT_EQ(root.n_left, 4u);
    const auto left = p.stage_split(0, 4, b.data(), 0.0);  // rows 0 and 6 of the left child
    EXPECT_EQ(left.n_left, 2u);
    p.commit_split(left);
    EXPECT_EQ(range_of(p, 0, 8), (std::vector<int>{0, 6, 1, 3, 2, 4, 5, 7}));
}

// The children of one level stage their splits before any commits, as the
// grower's threads do; committing in reverse order gives the same rows.
TEST(RowPartition, SplitsOfDisjointRangesStageTogether) {
    const std::vector<double> a = {3, 1, 4, 1, 5, 9, 2, 6};
    const std::vector<double> b = {5, 0, 0, 1, 1, 0, 1, 9};
    zolbin::RowPartition p(8);
    p.commit_split(p.stage_split(0, 8, a.data(), 3.0));  // 0 1 3 6 | 2 4 5 7
    const auto left = p.stage_split(0, 4, b.data(), 0.5);   // 1 | 0 3 6
    const auto right = p.stage_split(4, 8, b.data(), 1.0);  // 2 4 5 | 7
    p.commit_split(right);
    p.commit_split(left);
    EXPECT_EQ(range_of(p, 0, 8), (std::vector<int>{1, 0, 3, 6, 2, 4, 5, 7}));
}

// A large node stages its split in consecutive parts on several threads;
// committing the parts together, or part by part in any order, must give the
// rows of the whole-range split.
TEST(RowPartition, ARangeStagedInPartsCommitsAsIfStagedWhole) {
    const std::vector<double> column = {0.5, 2.0, kNaN, 1.0, -3.0, 1.0, 7.0, 0.0, 3.0, -1.0};
    for (const bool missing_left : {false, true}) {
        SCOPED_TRACE(missing_left);
        zolbin::RowPartition whole(10);
        whole.commit_split(whole.stage_split(1, 10, column.data(), 1.0, missing_left));
        zolbin::RowPartition parted(10);
        // Staged last part first, as threads may finish in any order.
        const std::vector<std::pair<std::size_t, std::size_t>> ranges = {{1, 4}, {4, 5}, {5, 10}};
        std::vector<zolbin::RowPartition::StagedSplit> parts(ranges.size());
        for (std::size_t k = ranges.size(); k-- > 0;) {
            parts[k] = parted.stage_split(ranges[k].first, ranges[k].second, column.data(), 1.0, missing_left);
        }
        zolbin::RowPartition by_part = parted;
        parted.commit_split(parts.data(), parts.size());
        EXPECT_EQ(range_of(parted, 0, 10), range_of(whole, 0, 10));
        for (const std::size_t k : {std::size_t{1}, std::size_t{2}, std::size_t{0}}) {
            by_part.commit_part(parts.data(), parts.size(), k);
        }
        EXPECT_EQ(range_of(by_part, 0, 10), range_of(whole, 0, 10));
    }
    // By hand for NaN going right: 3 4 5 7 9 on the left of rows 1..9.
    zolbin::RowPartition p(10);
    p.commit_split(p.stage_split(1, 10, column.data(), 1.0));
    EXPECT_EQ(range_of(p, 0, 10), (std::vector<int>{0, 3, 4, 5, 7, 9, 1, 2, 6, 8}));
}

}  // namespace
