// Split gains: the regularised gain is the fall of the penalised squared
// error when a node's one value becomes one per side, and the rule keeps the
// trees' first gain and weight tests where it is not regularised.
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "test_helpers.h"
#include "zolbin/learner/split_gain.h"
#include "zolbin/learner/split_search.h"

namespace {

using vantrel::testing::same_bits;

struct Row {
    double y, w;
};

// min over v of sum w (y - v)^2 + lambda v^2, evaluated at v = S / (W + lambda)
// on the rows themselves.
double penalised_error(const std::vector<Row>& rows, double lambda) {
    double S = 0.0, W = 0.0;
    for (const Row& r : rows) {
        S += r.w * r.y;
        W += r.w;
    }
    // The guard covers rows whose weights are all 0 with lambda 0: v falls back to 0 instead of 0
    // / 0, and the error is then 0 too.
    const double v = W + lambda > 0.0 ? S / (W + lambda) : 0.0;
    double error = lambda * v * v;
    for (const Row& r : rows) error += r.w * (r.y - v) * (r.y - v);
    return error;
}

TEST(SplitGain, RegularisedGainIsTheFallOfThePenalisedError) {
    std::mt19937_64 gen(21);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<Row> rows(40);
    // Weights start at 0.1, so even a side of a single row has a positive weight when lambda is 0.
    for (Row& r : rows) r = Row{4.0 * u(gen) - 1.0, 0.1 + u(gen)};
    for (const double lambda : {0.0, 0.5, 7.0}) {
        // Of the 40 rows, cuts 1 and 39 leave a single row on the left and on the right.
        for (const std::size_t cut : {std::size_t{1}, std::size_t{13}, std::size_t{39}}) {
            SCOPED_TRACE(lambda);
            SCOPED_TRACE(cut);
            const std::vector<Row> left(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(cut));
            const std::vector<Row> right(rows.begin() + static_cast<std::ptrdiff_t>(cut), rows.end());
            double W = 0.0, S = 0.0, WL = 0.0, SL = 0.0;
            for (std::size_t i = 0; i < rows.size(); ++i) {
                W += rows[i].w;
                S += rows[i].w * rows[i].y;
                if (i < cut) {
                    WL += rows[i].w;
                    SL += rows[i].w * rows[i].y;
                }
            }
            // Each error equals its sum of w y^2 minus S^2 / (W + lambda). The squares cancel
            // between the node and its sides, which is why the gain below needs only weights and
            // sums.
            const double fall =
                penalised_error(rows, lambda) - penalised_error(left, lambda) - penalised_error(right, lambda);
            // The fall is a difference of larger sums, so the tolerance scales with the whole
            // node's error, not with the gain, which may be close to 0.
            EXPECT_NEAR(zolbin::regularised_gain(W, S, WL, SL, lambda), fall, 1e-11 * penalised_error(rows, lambda));
        }
    }
}

TEST(SplitGain, SidesWithoutWeightAddNothing) {
    // A left side of weight 0 (rows of weight 0 only) changes nothing: gain 0.
    EXPECT_EQ(zolbin::regularised_gain(3.0, 1.5, 0.0, 0.0, 0.0), 0.0);
    // Here the right side is the empty one: its weight and sum are both 3 - 3 and 1.5 - 1.5, a 0 /
    // 0 unless skipped.
    EXPECT_EQ(zolbin::regularised_gain(3.0, 1.5, 3.0, 1.5, 0.0), 0.0);
    EXPECT_EQ(zolbin::regularised_leaf_value(0.0, 0.0, 0.0), 0.0);
    // The sum comes before the weight here, unlike in regularised_gain: 2 / (3 + 1) = 0.5, while
    // swapped arguments would give 1.
    EXPECT_EQ(zolbin::regularised_leaf_value(2.0, 3.0, 1.0), 0.5);
}

TEST(GainRule, UnregularisedRuleKeepsTheSquaredErrorReduction) {
    const zolbin::GainRule plain;
    const zolbin::GainRule with_floor{0.0, 2.0, false};
    for (const zolbin::GainRule& rule : {plain, with_floor}) {
        EXPECT_FALSE(rule.regularised());
        EXPECT_TRUE(same_bits(rule.gain(10.0, 3.0, 7.0, 4.0, 2.5, 3.1),
                              zolbin::split_gain(10.0, 3.0, 7.0, 4.0, 2.5, 3.1)));
    }
    // Either the flag or a positive penalty is enough to switch the formula. The 7.0 and 3.1
    // passed to gain then have no effect; with no penalty the result is 2.5^2 / 4 + 0.5^2 / 6 -
    // 3^2 / 10, about 0.704.
    const zolbin::GainRule sums{0.0, 0.0, true};
    const zolbin::GainRule penalty{1.5, 0.0, false};
    EXPECT_TRUE(sums.regularised());
    EXPECT_TRUE(penalty.regularised());
    EXPECT_TRUE(same_bits(sums.gain(10.0, 3.0, 7.0, 4.0, 2.5, 3.1),
                          zolbin::regularised_gain(10.0, 3.0, 4.0, 2.5, 0.0)));
    EXPECT_TRUE(same_bits(penalty.gain(10.0, 3.0, 7.0, 4.0, 2.5, 3.1),
                          zolbin::regularised_gain(10.0, 3.0, 4.0, 2.5, 1.5)));
}

// The right side's weight is not stored: it is W - WL, so 10 and 7.1 leave 2.9, just under a least
// of 3.
struct WeightCase {
    double least, W, WL;
    bool holds;
};

TEST(GainRule, WeightsHoldWhenBothSidesReachTheLeast) {
    const WeightCase cases[] = {
        {0.0, 10.0, 0.0, true},  {3.0, 10.0, 3.0, true},  {3.0, 10.0, 7.0, true},
        {3.0, 10.0, 2.9, false}, {3.0, 10.0, 7.1, false}, {3.0, 5.0, 2.5, false},
    };
    for (const WeightCase& c : cases) {
        zolbin::GainRule rule;
        rule.min_child_weight = c.least;
        EXPECT_EQ(rule.weights_hold(c.W, c.WL), c.holds) << c.least << " " << c.W << " " << c.WL;
    }
}

}  // namespace
