// Stable splitting of a node's row range.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_helpers.h"
#include "zolbin/learner/row_partition.h"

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

// Starting over numbers every row again, also when a large partition does it
// on several threads.
TEST(RowPartition, ResetNumbersEveryRowAgain) {
    for (const int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        const std::size_t n = 200003;
        std::vector<double> column(n);
        for (std::size_t i = 0; i < n; ++i) column[i] = static_cast<double>((i * 7919) % 101);
        std::vector<int> expected(n);
        std::iota(expected.begin(), expected.end(), 0);
        zolbin::RowPartition p(n);
        p.commit_split(p.stage_split(0, n, column.data(), 50.0));
        ASSERT_NE(range_of(p, 0, n), expected);
        p.reset(n, threads);
        EXPECT_EQ(range_of(p, 0, n), expected);
    }
}

// Long ranges stage several rows at a time where the processor allows; the
// rows must land exactly where a stable partition of the range puts them,
// for ranges of consecutive rows (a fresh partition) and of scattered rows
// (after a first split), with ties, NaN on either side and lengths that are
// not a multiple of the rows staged at once.
TEST(RowPartition, LongRangesSplitAsAStablePartition) {
    const std::size_t n = 2000;
    std::mt19937 gen(11);
    std::uniform_int_distribution<int> value(0, 20);  // few values, so many ties with the threshold
    std::vector<double> shuffle_key(n), column(n);
    for (std::size_t i = 0; i < n; ++i) {
        shuffle_key[i] = value(gen);
        column[i] = i % 13 == 5 ? kNaN : value(gen) * 0.5;
    }
    struct Case {
        const char* name;
        std::size_t begin, end;
        bool scattered;  // split first on shuffle_key, so the range's rows are not consecutive
        double threshold;
    };
    const std::vector<Case> cases = {
        {"consecutive, whole", 0, n, false, 5.0},     {"consecutive, odd bounds", 3, 1732, false, 5.0},
        {"consecutive, seven rows", 40, 47, false, 5.0}, {"consecutive, nine rows", 40, 49, false, 5.0},
        {"scattered, left child", 0, 900, true, 5.0},   {"scattered, inner range", 17, 1181, true, 2.5},
        {"scattered, all left", 5, 1500, true, 100.0},  {"scattered, none left", 5, 1500, true, -1.0},
    };
    for (const auto& c : cases) {
        for (const bool missing_left : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (missing_left ? ", NaN left" : ", NaN right"));
            zolbin::RowPartition p(n);
            if (c.scattered) {
                p.commit_split(p.stage_split(0, n, shuffle_key.data(), 9.0));
                ASSERT_NE(*p.rows(c.end - 1) - *p.rows(c.begin), static_cast<int>(c.end - c.begin - 1));
            }
            std::vector<int> expected = range_of(p, 0, n);
            const auto goes_left = [&](int r) {
                const double x = column[static_cast<std::size_t>(r)];
                return std::isnan(x) ? missing_left : x <= c.threshold;
            };
            const auto mid = std::stable_partition(expected.begin() + static_cast<std::ptrdiff_t>(c.begin),
                                                   expected.begin() + static_cast<std::ptrdiff_t>(c.end), goes_left);
            const auto n_left = static_cast<std::size_t>(mid - expected.begin()) - c.begin;

            zolbin::RowPartition whole = p;
            const auto staged = whole.stage_split(c.begin, c.end, column.data(), c.threshold, missing_left);
            EXPECT_EQ(staged.n_left, n_left);
            EXPECT_EQ(staged.n_right, c.end - c.begin - n_left);
            whole.commit_split(staged);
            EXPECT_EQ(range_of(whole, 0, n), expected);

            // In parts of uneven length, as the grower's threads stage a large node.
            std::vector<zolbin::RowPartition::StagedSplit> parts;
            for (std::size_t from = c.begin, len = 11; from < c.end; from += len, len = len * 3 % 97 + 1) {
                parts.push_back(p.stage_split(from, std::min(from + len, c.end), column.data(), c.threshold,
                                              missing_left));
            }
            p.commit_split(parts.data(), parts.size());
            EXPECT_EQ(range_of(p, 0, n), expected);
        }
    }
}

}  // namespace
