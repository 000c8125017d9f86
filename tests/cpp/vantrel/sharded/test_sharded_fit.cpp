// Fits grown from row shards against the in-memory fit of the same rows:
// trees, base score, training scores and predictions bit for bit, for one to
// five shards of uneven sizes (smaller than a fixed-point chunk, boundaries
// off the chunk grid), weights, missing values, both split strategies,
// squared error and log-loss, one and four threads; the exponent of a chunk
// split between shards; the settings and inputs a sharded fit refuses.
#include <cmath>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vantrel/sharded/sharded_fit.h"
#include "vantrel/sharded/training_shard.h"
#include "vantrel/vantrel.h"
#include "zolbin/learner/fixed_point.h"

namespace {

using vantrel::ShardLoss;
using vantrel::TrainingShard;
using zolbin::Matrix;
using zolbin::Vector;

// Comparing the eight bytes tells 0.0 from -0.0 and accepts a NaN that meets a NaN of the same
// payload; == would do the reverse in both cases.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// An empty w stands for an unweighted fit. X, y and w share one row order, which make_shards cuts
// into consecutive ranges.
struct Data {
    Matrix X;
    Vector y, w;
};

// n rows of d columns, a few NaN when `missing`, targets of a regression or
// 0/1 labels, weights when `weighted`. Column 3 has two values only.
Data make_data(int n, bool classify, bool weighted, bool missing, unsigned seed) {
    // One generator serves all draws in a fixed order, so the same arguments give the same data
    // with one standard library; an added draw shifts the values after it.
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> z(0.0, 1.0);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Data d{Matrix(n, 5), Vector(n), Vector()};
    for (int i = 0; i < n; ++i) {
        for (int c = 0; c < 5; ++c) d.X(i, c) = c == 3 ? (u(gen) < 0.3 ? 1.0 : 0.0) : z(gen);
        if (missing && u(gen) < 0.1) d.X(i, 1) = std::nan("");
        if (missing && u(gen) < 0.05) d.X(i, 4) = std::nan("");
        // A NaN in column 1 enters the target as 0.7, which keeps the target finite and gives the
        // missing rows a signal that a split can use. Column 4 takes no part in the target.
        const double x1 = std::isnan(d.X(i, 1)) ? 0.7 : d.X(i, 1);
        const double f = 1.5 * d.X(i, 0) - x1 * d.X(i, 2) + 0.8 * d.X(i, 3) + 0.3 * z(gen);
        d.y[i] = classify ? (f > 0.2 ? 1.0 : 0.0) : 10.0 * f;
    }
    if (weighted) {
        d.w.resize(n);
        for (int i = 0; i < n; ++i) d.w[i] = 0.25 + 3.0 * u(gen);
    }
    return d;
}

vantrel::VantrelConfig config_for(const std::string& strategy, int n_jobs) {
    vantrel::VantrelConfig c;
    // A sharded fit accepts these settings as they stand. Fixed-point histograms must be on, and
    // d_geom_threshold must keep the five columns in direct mode, which a value of 0 would not do.
    c.fixed_point_histograms = true;
    c.d_geom_threshold = 25;
    c.n_rounds = 6;
    c.max_depth = 3;
    c.n_bins = 32;
    c.min_samples_leaf = 5;
    c.split_strategy = strategy;
    c.random_state = 7;
    c.n_jobs = n_jobs;
    return c;
}

std::unique_ptr<vantrel::VantrelBase> make_model(bool classify, const vantrel::VantrelConfig& c) {
    if (classify) return std::make_unique<vantrel::VantrelClassifier>(c);
    return std::make_unique<vantrel::VantrelRegressor>(c);
}

// Shards of consecutive rows with the given sizes (the last takes the rest).
std::vector<std::unique_ptr<TrainingShard>> make_shards(const Data& d, const std::vector<int>& sizes, bool classify,
                                                        int threads) {
    std::vector<std::unique_ptr<TrainingShard>> out;
    int first = 0;
    for (std::size_t s = 0; s <= sizes.size(); ++s) {
        // The loop runs one step past the list, and that step takes the remaining rows. Sizes
        // {100, 4200} over 10000 rows give shards of 100, 4200 and 5700 rows starting at 0, 100
        // and 4300; an empty list gives one shard of everything. The sizes must sum to less than
        // the row count, since a shard without rows is refused.
        const int n = s == sizes.size() ? static_cast<int>(d.X.rows()) - first : sizes[s];
        out.push_back(std::make_unique<TrainingShard>(
            d.X.middleRows(first, n), d.y.segment(first, n), d.w.size() > 0 ? Vector(d.w.segment(first, n)) : Vector(),
            first, classify ? ShardLoss::logistic : ShardLoss::squared_error, threads));
        first += n;
    }
    return out;
}

// The pointers do not own the shards, so the list passed in must outlive their use.
std::vector<TrainingShard*> pointers(const std::vector<std::unique_ptr<TrainingShard>>& shards) {
    std::vector<TrainingShard*> p;
    for (const auto& s : shards) p.push_back(s.get());
    return p;
}

void expect_same_models(const vantrel::VantrelBase& a, const vantrel::VantrelBase& b) {
    EXPECT_TRUE(same_bits(a.base_score, b.base_score)) << a.base_score << " vs " << b.base_score;
    // A failed ASSERT leaves this helper only, and the calling test goes on. Sizes are asserted
    // before the loops so that indexing b with positions of a stays in range.
    ASSERT_EQ(a.weak_learners.size(), b.weak_learners.size());
    for (std::size_t t = 0; t < a.weak_learners.size(); ++t) {
        const zolbin::Tree& ta = a.weak_learners[t].tree;
        const zolbin::Tree& tb = b.weak_learners[t].tree;
        ASSERT_EQ(ta.nodes.size(), tb.nodes.size()) << "tree " << t;
        EXPECT_EQ(ta.n_leaves, tb.n_leaves);
        for (std::size_t k = 0; k < ta.nodes.size(); ++k) {
            const zolbin::TreeNode& na = ta.nodes[k];
            const zolbin::TreeNode& nb = tb.nodes[k];
            EXPECT_EQ(na.is_leaf, nb.is_leaf) << "tree " << t << " node " << k;
            EXPECT_EQ(na.feature, nb.feature) << "tree " << t << " node " << k;
            EXPECT_TRUE(same_bits(na.threshold, nb.threshold)) << "tree " << t << " node " << k;
            EXPECT_EQ(na.missing_left, nb.missing_left) << "tree " << t << " node " << k;
            EXPECT_EQ(na.left, nb.left);
            EXPECT_EQ(na.leaf_id, nb.leaf_id);
            EXPECT_TRUE(same_bits(na.value, nb.value)) << "tree " << t << " node " << k;
            EXPECT_TRUE(same_bits(na.cover, nb.cover)) << "tree " << t << " node " << k;
        }
        for (std::size_t f = 0; f < ta.feature_importances.size(); ++f) {
            EXPECT_TRUE(same_bits(ta.feature_importances[f], tb.feature_importances[f]));
        }
    }
}

struct FitCase {
    const char* name;
    bool classify, weighted, missing;
    const char* strategy;
    std::vector<int> sizes;  // of every shard but the last
    int threads;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

class ShardedFit : public testing::TestWithParam<FitCase> {};

TEST_P(ShardedFit, EqualsTheInMemoryFitBitForBit) {
    const FitCase& c = GetParam();
    const Data d = make_data(10000, c.classify, c.weighted, c.missing, 11);
    const vantrel::VantrelConfig config = config_for(c.strategy, c.threads);
    auto reference = make_model(c.classify, config);
    // The in-memory fit comes first because its binner is handed to the sharded fit below. With
    // the same bin edges on both sides, a difference points to how the trees and scores were
    // computed.
    reference->fit_boosting(d.X, d.y, d.w);

    auto model = make_model(c.classify, config);
    const auto shards = make_shards(d, c.sizes, c.classify, c.threads);
    vantrel::fit_from_shards(*model, reference->binner, pointers(shards));

    ASSERT_TRUE(model->is_fitted());
    expect_same_models(*reference, *model);
    const Vector expected = reference->predict_raw(d.X);
    const Vector got = model->predict_raw(d.X);
    // ASSERT stops at the first differing row, where EXPECT could report up to 10000 of them.
    for (Eigen::Index i = 0; i < d.X.rows(); ++i) ASSERT_TRUE(same_bits(expected[i], got[i])) << "row " << i;
    // Each shard's scores are the ensemble's training scores of its rows.
    for (const auto& s : shards) {
        for (Eigen::Index i = 0; i < s->rows(); ++i) {
            // Shard scores are indexed from the shard's own first row: with sizes {5000}, row 7 of
            // the second shard is row 5007 of the data.
            ASSERT_TRUE(same_bits(s->scores()[i], expected[s->first_row() + i])) << "row " << s->first_row() + i;
        }
    }
}

// In the five small shards the rows start at 0, 1, 4096, 4113 and 8209, which leaves 1791 for the
// last one. The lambda makes the case name part of the test name, so names must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ShardedFit,
    testing::Values(FitCase{"regression_one_shard", false, false, false, "best", {}, 1},
                    FitCase{"regression_two_off_grid", false, false, true, "best", {5000}, 1},
                    FitCase{"regression_weighted_three", false, true, true, "random", {100, 4200}, 4},
                    FitCase{"regression_five_small", false, true, false, "best", {1, 4095, 17, 4096}, 1},
                    FitCase{"binary_two", true, false, true, "random", {8191}, 1},
                    FitCase{"binary_weighted_three", true, true, true, "best", {3000, 3001}, 4},
                    FitCase{"binary_five", true, false, false, "best", {2048, 2048, 2048, 10}, 4}),
    [](const testing::TestParamInfo<FitCase>& info) { return std::string(info.param.name); });

// Targets of magnitude 1 at row 0 (its chunk's integer parts just below
// 2^31 with the other rows 0), then rows of 2^-40 in two chunks, chosen so
// that the whole bound is exactly 2^31: a chunk split between two shards
// bounded as two chunks of their own would round up once more and give
// another exponent.
TEST(ShardExponent, CombinesAChunkSplitBetweenShards) {
    const std::size_t K = zolbin::kFixedPointChunk;
    Vector y = Vector::Zero(static_cast<Eigen::Index>(3 * K));
    // Scaled by 2^30 this value is the integer 2^31 - K - 10, which a double holds exactly; the
    // value itself lies just below 2.
    y[0] = std::ldexp(std::ldexp(1.0, 31) - static_cast<double>(K) - 10.0, -30);
    for (std::size_t i = K; i < 3 * K; ++i) y[static_cast<Eigen::Index>(i)] = std::ldexp(1.0, -40);
    const int whole = zolbin::fixed_point_exponent(y.data(), static_cast<std::size_t>(y.size()));

    const Data d{Matrix::Zero(y.size(), 1), y, Vector()};
    // The cut halves chunk 1. On grids of their own the shards' rows fall into four chunks, [0,
    // K), [K, 1.5K), [1.5K, 2.5K) and [2.5K, 3K), against three on the grid of the whole data.
    const std::vector<int> split = {static_cast<int>(K + K / 2)};
    const auto shards = make_shards(d, split, false, 1);
    int naive = 0;
    {
        // Each shard's rows on a chunk grid of its own.
        std::vector<zolbin::ExponentBound::Chunk> chunks;
        for (const auto& s : shards) {
            const Vector part = y.segment(s->first_row(), s->rows());
            zolbin::ExponentBound b(part.data(), nullptr, static_cast<std::size_t>(part.size()));
            b.bound_chunks(0, b.n_chunks());
            chunks.insert(chunks.end(), b.chunks().begin(), b.chunks().end());
        }
        const int e0 = zolbin::chunk_exponent(1.0);
        std::uint64_t bound = 0;
        // Each chunk carries its own exponent, so its bound is brought to the shared exponent e0
        // before it is added.
        for (const auto& c : chunks) bound += zolbin::scaled_chunk_bound(c.bound, c.exponent, e0);
        naive = zolbin::exponent_from_bound(e0, bound);
    }
    // This guards the test itself: if the per-shard grids gave the right exponent too, the last
    // check would pass even for code that bounds the two halves separately.
    ASSERT_NE(naive, whole);
    for (const auto& s : shards) {
        // The expected exponent was taken from y, so the scores must start at zero: then a
        // squared-error residual equals its target up to sign.
        s->start_scores(0.0);
        s->compute_gradients();
    }
    EXPECT_EQ(vantrel::shard_exponent(pointers(shards), vantrel::ShardValues::gradients), whole);
}

struct RefusalCase {
    const char* name;
    // A plain function pointer takes only lambdas without captures, so a case can change nothing
    // but the configuration it is given.
    void (*change)(vantrel::VantrelConfig&);
    const char* message_part;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class ShardedFitRefuses : public testing::TestWithParam<RefusalCase> {};

TEST_P(ShardedFitRefuses, NamesTheSettingAndLeavesTheModel) {
    const Data d = make_data(300, false, false, false, 3);
    vantrel::VantrelConfig config = config_for("best", 1);
    vantrel::VantrelRegressor reference(config);
    // The reference is fitted before the change is applied, so a fitted binner is at hand whatever
    // setting the case alters.
    reference.fit_boosting(d.X, d.y);
    GetParam().change(config);
    vantrel::VantrelRegressor model(config);
    const auto shards = make_shards(d, {100}, false, 1);
    try {
        vantrel::fit_from_shards(model, reference.binner, pointers(shards));
        // FAIL returns from the test at once. The handler takes std::invalid_argument only, so an
        // exception of another type fails the test as well.
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().message_part), std::string::npos) << e.what();
    }
    EXPECT_FALSE(model.is_fitted());
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ShardedFitRefuses,
    testing::Values(
        RefusalCase{"double_histograms", [](vantrel::VantrelConfig& c) { c.fixed_point_histograms = false; },
                    "fixed_point_histograms"},
        RefusalCase{"resampling_mode", [](vantrel::VantrelConfig& c) { c.d_geom_threshold = 0; }, "direct mode"},
        RefusalCase{"best_first", [](vantrel::VantrelConfig& c) { c.max_leaf_nodes = 6; }, "max_leaf_nodes"},
        RefusalCase{"subsample", [](vantrel::VantrelConfig& c) { c.subsample = 0.5; }, "subsample"},
        RefusalCase{"max_features", [](vantrel::VantrelConfig& c) { c.max_features = 0.5; }, "max_features"},
        RefusalCase{"other_loss", [](vantrel::VantrelConfig& c) { c.loss = "absolute_error"; }, "squared error"},
        RefusalCase{"monotone", [](vantrel::VantrelConfig& c) { c.monotonic_cst = {1, 0, 0}; }, "monotonic_cst"},
        RefusalCase{"second_order", [](vantrel::VantrelConfig& c) { c.second_order = true; }, "second_order"},
        RefusalCase{"penalty", [](vantrel::VantrelConfig& c) { c.reg_lambda = 1.0; }, "reg_lambda"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST(TrainingShard, RefusesBadRowsAndOutOfOrderShards) {
    // Three shards that must not come into being: one without rows, one with the label 2 under
    // log-loss, and one with negative weights.
    EXPECT_THROW(TrainingShard(Matrix(0, 2), Vector(0), Vector(), 0, ShardLoss::squared_error), std::invalid_argument);
    EXPECT_THROW(TrainingShard(Matrix::Zero(3, 2), Vector::Constant(3, 2.0), Vector(), 0, ShardLoss::logistic),
                 std::invalid_argument);
    EXPECT_THROW(TrainingShard(Matrix::Zero(3, 2), Vector::Zero(3), Vector::Constant(3, -1.0), 0,
                               ShardLoss::squared_error),
                 std::invalid_argument);
    const Data d = make_data(300, false, false, false, 3);
    vantrel::VantrelRegressor reference(config_for("best", 1));
    reference.fit_boosting(d.X, d.y);
    auto shards = make_shards(d, {100}, false, 1);
    // Both shards are accepted when built; only their order is wrong here, as the one that starts
    // at row 100 comes before the one that starts at row 0.
    std::vector<TrainingShard*> swapped = {shards[1].get(), shards[0].get()};
    vantrel::VantrelRegressor model(config_for("best", 1));
    EXPECT_THROW(vantrel::fit_from_shards(model, reference.binner, swapped), std::invalid_argument);
    EXPECT_FALSE(model.is_fitted());
}

}  // namespace
