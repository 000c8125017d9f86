// The rows a boosting round grows on: how many, which, and from what seed.
#include <cstdint>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "vantrel/row_sample.h"

namespace {

using vantrel::sample_round_rows;
using vantrel::sampled_row_count;

TEST(RowSample, CountIsTheFloorOfTheShareAndAtLeastOne) {
    struct Case {
        std::int64_t n;
        double share;
        std::int64_t count;
    };
    const Case cases[] = {{10, 0.5, 5}, {10, 0.25, 2}, {7, 0.5, 3},  {3, 0.125, 1},
                          {1, 0.5, 1},  {10, 1.0, 10}, {9, 0.875, 7}, {1000, 0.0625, 62}};
    for (const Case& c : cases) EXPECT_EQ(sampled_row_count(c.n, c.share), c.count) << c.n << " x " << c.share;
}

TEST(RowSample, DrawsThatManyDistinctAscendingRowsAndNoneForTheWholeShare) {
    for (const double share : {0.0625, 0.5, 0.75}) {
        for (const int round : {0, 1, 37}) {
            const std::vector<int> rows = sample_round_rows(1000, share, 42, round);
            ASSERT_EQ(static_cast<std::int64_t>(rows.size()), sampled_row_count(1000, share));
            for (std::size_t i = 0; i < rows.size(); ++i) {
                ASSERT_GE(rows[i], 0);
                ASSERT_LT(rows[i], 1000);
                if (i > 0) {
                    ASSERT_LT(rows[i - 1], rows[i]);
                }
            }
        }
    }
    EXPECT_TRUE(sample_round_rows(1000, 1.0, 42, 3).empty());
}

TEST(RowSample, TheSeedAndTheRoundDecideTheDrawAlone) {
    const std::vector<int> drawn = sample_round_rows(500, 0.5, 7, 3);
    EXPECT_EQ(sample_round_rows(500, 0.5, 7, 3), drawn);
    EXPECT_NE(sample_round_rows(500, 0.5, 8, 3), drawn);
    EXPECT_NE(sample_round_rows(500, 0.5, 7, 4), drawn);
    // Seed and round are not merely added up.
    EXPECT_NE(sample_round_rows(500, 0.5, 8, 2), drawn);
}

TEST(RowSample, EveryRowIsKeptAboutAsOftenAsTheShare) {
    // 2000 rounds of 0.25 of 40 rows: each row in Binomial(2000, 1/4) of
    // them, mean 500 and standard deviation 19.4; pairs of neighbouring rows
    // together in about 1/16 of the rounds (they are not drawn as a block).
    std::vector<int> kept(40, 0);
    int neighbours = 0;
    for (int round = 0; round < 2000; ++round) {
        const std::vector<int> rows = sample_round_rows(40, 0.25, 3, round);
        const std::set<int> in(rows.begin(), rows.end());
        for (const int r : rows) ++kept[static_cast<std::size_t>(r)];
        neighbours += in.count(10) * in.count(11);
    }
    for (const int n : kept) EXPECT_NEAR(n, 500, 100);
    EXPECT_NEAR(neighbours, 2000 * 10.0 / 40 * 9 / 39, 40);
}

}  // namespace
