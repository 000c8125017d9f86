// The fixed-point split choice: its gain is the reduction of the squared
// error, and on targets and weights whose double sums are exact it chooses
// what the double search chooses (feature, bin, threshold, missing side)
// for both strategies, with and without missing values and leaf sizes.
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "zolbin/learner/fixed_point_histograms.h"
#include "zolbin/learner/fixed_point_split.h"

namespace {

using zolbin::BinMatrix;
using zolbin::Vector;

// The arguments are the total weight, the total target sum, then the weight and sum of the left
// side; the right side is what remains.
TEST(FixedPointGain, IsTheReductionOfTheSquaredError) {
    // Targets 3, 0, 1, 2 (squared error 5 about their mean 1.5): 3, 0 | 1, 2
    // leaves 4.5 + 0.5, so gains 0; 3 | 0, 1, 2 leaves 0 + 2, so gains 3.
    EXPECT_EQ(zolbin::fixed_point_gain(4, 6, 2, 3), 0.0);
    // By sums alone: 3²/1 + 3²/3 - 6²/4 = 9 + 3 - 9 = 3.
    EXPECT_EQ(zolbin::fixed_point_gain(4, 6, 1, 3), 3.0);
    // With one side empty, here and in the next check, nothing is separated: the gain must be
    // exactly 0, not the NaN that 0/0 would give.
    EXPECT_EQ(zolbin::fixed_point_gain(4, 6, 0, 0), 0.0);
    EXPECT_EQ(zolbin::fixed_point_gain(4, 6, 4, 6), 0.0);
}

struct ChoiceCase {
    const char* name;
    zolbin::SplitStrategy strategy;
    bool weighted;
    bool missing;
    int min_leaf;
};

TEST(FixedPointSplit, ChoosesWhatTheDoubleSearchChoosesOnExactSums) {
    const std::vector<ChoiceCase> cases = {
        {"best", zolbin::SplitStrategy::best, false, false, 1},
        {"best, missing", zolbin::SplitStrategy::best, false, true, 1},
        {"best, weighted, missing, leaf 20", zolbin::SplitStrategy::best, true, true, 20},
        {"random", zolbin::SplitStrategy::random, false, false, 1},
        {"random, missing, leaf 30", zolbin::SplitStrategy::random, false, true, 30},
        {"random, weighted", zolbin::SplitStrategy::random, true, false, 5},
    };
    const int n = 400, d = 4, n_bins = 16;
    const std::size_t width = zolbin::histogram_width(n_bins);
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Reseeding per case gives cases with the same missing flag identical data, so they differ
        // only in strategy, weights and leaf size.
        std::mt19937_64 gen(3);
        BinMatrix Xb(n, d);
        Vector y(n), w(n);
        for (int r = 0; r < n; ++r) {
            for (int f = 0; f < d; ++f) {
                // Without missing values the short circuit skips this draw, so those cases see a
                // different sequence of codes.
                const bool gone = c.missing && gen() % 7 == 0;
                Xb(r, f) = static_cast<std::uint8_t>(gone ? zolbin::missing_bin(n_bins) : gen() % n_bins);
            }
            // Integers well below 2^26: every double sum of them and of their squares is exact.
            y[r] = static_cast<double>(static_cast<int>(gen() % 4001) - 2000) + 300.0 * (Xb(r, 1) % 5);
            // Drawn even for unweighted cases, which keeps the later rows' codes the same either
            // way. Whole weights of 1 to 3 keep the weighted sums exact too.
            w[r] = static_cast<double>(1 + gen() % 3);
        }
        std::vector<int> features(d);
        std::vector<Vector> edges(d);
        for (int f = 0; f < d; ++f) {
            features[static_cast<std::size_t>(f)] = f;
            edges[static_cast<std::size_t>(f)] = Vector::LinSpaced(n_bins + 1, 0.0, 1.0);
        }
        std::vector<int> rows(n);
        for (int r = 0; r < n; ++r) rows[static_cast<std::size_t>(r)] = r;
        const double* weights = c.weighted ? w.data() : nullptr;
        // Both searches get the same seed, since the random strategy can only be compared when its
        // draws match.
        for (const std::uint64_t seed : {1ULL, 77ULL, 12345ULL}) {
            std::vector<zolbin::HistogramSlot> scratch;
            const zolbin::SplitResult expected =
                zolbin::search_continuous_split(rows.data(), rows.size(), Xb, features, y, edges, n_bins, c.min_leaf,
                                                c.strategy, seed, scratch, 1, weights);
            zolbin::FixedPointTargets t;
            zolbin::quantise_targets(y, weights, 1, t);
            std::vector<std::size_t> columns = {0, 1, 2, 3};
            // Row r's code for column k is read at r * d + columns[k], so the stride is the number
            // of columns in Xb.
            const zolbin::FixedFillColumns cols{Xb.data(), static_cast<std::size_t>(d), columns.data(), 4, width,
                                                true};
            zolbin::SplitResult got;
            // The argument only carries the slot type; its value is never read.
            const auto choose = [&](auto slot_type) {
                using Slot = decltype(slot_type);
                // Slots start at zero because the fill adds to what is there.
                std::vector<Slot> hist(4 * width);
                zolbin::add_fixed_rows(rows.data(), rows.size(), cols, t, hist.data());
                // Each row adds to one slot of every feature, so the first feature's slots already
                // give the node's totals.
                got = zolbin::choose_fixed_point_split(hist.data(), zolbin::histogram_totals(hist.data(), width),
                                                       features, edges, n_bins, c.min_leaf, c.strategy, seed, t);
            };
            if (c.weighted) {
                choose(zolbin::FixedWeightedSlot{});
            } else {
                choose(zolbin::FixedSlot{});
            }
            // Without this, two searches that both found nothing would pass as agreeing.
            ASSERT_TRUE(expected.found);
            EXPECT_EQ(got.found, expected.found);
            EXPECT_EQ(got.feature, expected.feature);
            EXPECT_EQ(got.bin, expected.bin);
            EXPECT_EQ(got.threshold, expected.threshold);
            EXPECT_EQ(got.missing_left, expected.missing_left);
            // The choice must match exactly, but the gain only to a relative 1e-9, as it is
            // computed from scaled integers instead of doubles.
            EXPECT_NEAR(got.gain, expected.gain, 1e-9 * expected.gain);
        }
    }
}

}  // namespace
