// Geometry model: argument and state checks, column split, the target the tree
// is grown on at fit and refit, row counts of reduction, partition statistics,
// novelty, expansion in feature space and thread-count independence.
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_helpers.h"
#include "zolbin/runtime/random.h"
#include "zolbin/zolbin.h"

namespace {

using zolbin::GenerationStrategy;
using zolbin::IntVector;
using zolbin::Matrix;
using zolbin::PartitionTarget;
using zolbin::ReductionMethod;
using zolbin::Vector;
using zolbin::Zolbin;
using zolbin::ZolbinConfig;
using vantrel::testing::expect_throw_message;

// Uniform cells in offset + scale * [-1, 1).
Matrix make_data(int n, int d, std::uint64_t seed, double offset = 0.0, double scale = 1.0) {
    // Cells are drawn row by row from one seeded stream, so a seed and a column count name one
    // exact matrix. Swapping the two loops below would give different data for the same seed, and
    // the tests that rely on several leaves or on changed partitions would run on other rows.
    zolbin::Pcg64 rng = zolbin::pcg64_from_unsigned(seed);
    Matrix X(n, d);
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < d; ++c) X(i, c) = offset + scale * zolbin::uniform_sym(rng);
    return X;
}

// Label i is simply draw i of the stream. Callers therefore give labels another seed than their
// features: with an equal seed, the labels would repeat the first n cells of X in row order.
Vector make_labels(int n, std::uint64_t seed) { return make_data(n, 1, seed).col(0); }

// A small explicit tree so that a few hundred rows give several partitions.
ZolbinConfig small_tree(int min_leaf = 15, int max_leaves = 12) {
    ZolbinConfig cfg;
    cfg.auto_tune = false;
    // With the default of 15 rows per leaf, 300 rows could fill 20 leaves, so the cap of 12 is the
    // tighter limit. Callers that pass (1, 1) get a single partition, which they use to make row
    // budgets exact.
    cfg.min_samples_leaf = min_leaf;
    cfg.n_partitions = max_leaves;
    return cfg;
}

// Every leaf value of a regression tree is the mean of the target it was grown
// on over the leaf's rows, so this tells which target the partitioner saw.
void expect_tree_grown_on(const Zolbin& m, const Vector& target) {
    // A single leaf would hold the overall mean and tell little about which target was used. A
    // failing ASSERT leaves only this helper; the calling test carries on with its next statement.
    ASSERT_GT(m.tree.n_leaves, 1);
    for (const auto& node : m.tree.nodes) {
        if (!node.is_leaf) continue;
        double sum = 0.0;
        int count = 0;
        // Row i must mean the same row in partition_ids and target, and target needs at least as
        // many entries. The ids come from the model's last fit or refit, so the caller has to run
        // that before checking.
        for (int i = 0; i < m.partition_ids.size(); ++i) {
            if (m.partition_ids[i] == node.leaf_id) {
                sum += target[i];
                ++count;
            }
        }
        ASSERT_GT(count, 0);
        // The tolerance allows for the tree adding the same values in another order. It is still
        // tight enough to tell a weight of 0.3 from the float 0.3f, which the refit cases depend
        // on.
        EXPECT_NEAR(node.value, sum / count, 1e-12) << "leaf " << node.leaf_id;
    }
}

TEST(Zolbin, FitRejectsTooFewRowsBeforeColumns) {
    struct Case {
        int rows, cols;
        const char* message;
    };
    // The 1 x 0 and 0 x 0 inputs break both rules at once, and the expected text is the one about
    // samples. That pins the order of the two checks; 5 x 0 then shows the column check by itself.
    const Case cases[] = {
        {1, 0, "Need at least 2 samples"},
        {0, 0, "Need at least 2 samples"},
        {1, 3, "Need at least 2 samples"},
        {5, 0, "Need at least 1 feature"},
    };
    for (const Case& c : cases) {
        // A new model per case means fitted can only be false because this very call left it so.
        Zolbin m;
        expect_throw_message<std::invalid_argument>([&] { m.fit(Matrix::Zero(c.rows, c.cols)); }, c.message);
        EXPECT_FALSE(m.fitted);
    }
    // The constructor accepts n_bins = 1 and the error comes from fit(). The data is a valid 20 x
    // 2 matrix, so the bin count is the only reason for the throw.
    ZolbinConfig bad;
    bad.n_bins = 1;
    Zolbin m(bad);
    expect_throw_message<std::invalid_argument>([&] { m.fit(make_data(20, 2, 1)); }, "n_bins must be >= 2");
    EXPECT_FALSE(m.fitted);
}

TEST(Zolbin, UnfittedModelRefusesEveryGuardedOperation) {
    const Zolbin m;
    const Matrix X = make_data(4, 2, 2);
    // The operations are wrapped as closures so that one loop can demand the same error type and
    // text from each. X is a well-formed matrix, which leaves the missing fit as the only cause.
    // The model is const, so these calls must stay const members to compile here.
    const std::vector<std::function<void()>> guarded = {
        [&] { (void)m.apply(X); },
        [&] { (void)m.to_z(X); },
        [&] { (void)m.get_partitions(); },
        [&] { (void)m.compute_novelty(X); },
        [&] { (void)m.reduce_indices(2); },
        [&] { (void)m.reduce(2); },
        [&] { (void)m.expand(3); },
        [&] { (void)m.augment(3); },
    };
    for (const auto& op : guarded) expect_throw_message<std::runtime_error>(op, "Zolbin not fitted");
    // refit() changes the model, so it needs a non-const object, and its message differs from the
    // shared one.
    Zolbin fresh;
    expect_throw_message<std::runtime_error>([&] { fresh.refit(Vector::Ones(4), 0.5); },
                                             "Zolbin::refit() called before fit()");
    // unique_partitions() is the exception to the guard: before a fit it returns an empty list
    // instead of throwing.
    EXPECT_TRUE(m.unique_partitions().empty());
}

TEST(Zolbin, ParsesTextForms) {
    const std::pair<const char*, ReductionMethod> methods[] = {
        {"centroid_fps", ReductionMethod::CentroidFPS},     {"CentroidFPS", ReductionMethod::CentroidFPS},
        {"medoid_fps", ReductionMethod::MedoidFPS},         {"MedoidFPS", ReductionMethod::MedoidFPS},
        {"variance", ReductionMethod::VarianceOrdered},     {"VarianceOrdered", ReductionMethod::VarianceOrdered},
        {"variance_ordered", ReductionMethod::VarianceOrdered}, {"stratified", ReductionMethod::Stratified},
        {"Stratified", ReductionMethod::Stratified},        {"orthant_stratified", ReductionMethod::OrthantStratified},
        {"OrthantStratified", ReductionMethod::OrthantStratified},
    };
    for (const auto& [text, value] : methods) EXPECT_EQ(Zolbin::parse_reduction_method(text), value) << text;
    // These near misses show that matching is exact. "Variance" differs from an accepted form only
    // in case, "centroid" is a mere prefix, and "orthant stratified" has a space where the
    // underscore belongs. The empty text is refused too, and the offending text is appended to the
    // message.
    for (const char* bad : {"", "Variance", "centroid", "orthant stratified"}) {
        expect_throw_message<std::invalid_argument>([&] { (void)Zolbin::parse_reduction_method(bad); },
                                                    std::string("Unknown reduction method: ") + bad);
    }

    const std::pair<const char*, int> strategies[] = {
        {"auto", 4},      {"Auto", 4},          {"epanechnikov", 0},   {"Epanechnikov", 0},
        {"multivariate_kde", 1}, {"MultivariateKDE", 1}, {"bootstrap", 2}, {"BootstrapNoise", 2},
        {"copula", 3},    {"UnivariateCopula", 3}, {"simplex_mixup", 5}, {"SimplexMixup", 5},
        {"laplace", 6},   {"Laplace", 6},
    };
    // Comparing integers rather than enumerators pins the numeric value behind each strategy, so
    // reordering the enum fails here even if every name still parses.
    for (const auto& [text, value] : strategies) {
        EXPECT_EQ(static_cast<int>(Zolbin::parse_generation_strategy(text)), value) << text;
    }
    for (const char* bad : {"EPANECHNIKOV", "", "kde", "gaussian"}) {
        expect_throw_message<std::invalid_argument>([&] { (void)Zolbin::parse_generation_strategy(bad); },
                                                    std::string("Unknown generation strategy: ") + bad);
    }
}

TEST(Zolbin, RecommendParamsFollowsDimensionScaledTuning) {
    // Worked out by hand: m = max(5, floor(80 d / 3)), L = floor(3 n / (2 m)) clamped to [30, 1500].
    struct Case {
        int n, d, leaves, leaf_size;
    };
    // For 10000 x 5, m = floor(400 / 3) = 133 and L = floor(30000 / 266) = 112, inside the limits.
    // For d = 1, m = 26: 100 rows give floor(300 / 52) = 5, raised to 30, and 200000 rows give
    // 11538, cut to 1500.
    const Case cases[] = {{10000, 5, 112, 133}, {100, 1, 30, 26}, {200000, 1, 1500, 26}};
    for (const Case& c : cases) {
        // The matrix is allocated but never filled, so the expected values hold only while
        // recommend_params works from the row and column counts and ignores the cells.
        const auto [leaves, leaf_size] = Zolbin::recommend_params(Matrix(c.n, c.d));
        EXPECT_EQ(leaves, c.leaves);
        EXPECT_EQ(leaf_size, c.leaf_size);
    }
}

TEST(Zolbin, FitWhitensAndSeparatesBinaryColumns) {
    const int n = 120;
    Matrix X = make_data(n, 4, 3);
    for (int i = 0; i < n; ++i) {
        // Four kinds of column are built from one random matrix: 0/1 values, a constant, plain
        // uniform values in column 1, and a column around 1000 with a spread of 40 either way. The
        // last makes a missing shift or scale show up clearly in the z-scores.
        X(i, 0) = (i % 3 == 0) ? 1.0 : 0.0;  // binary
        X(i, 2) = 7.5;                        // constant counts as binary
        X(i, 3) = 1000.0 + 40.0 * X(i, 3);
    }
    Zolbin m(small_tree());
    m.fit(X);
    ASSERT_TRUE(m.fitted);
    EXPECT_EQ(m.X_raw, X);
    for (int c = 0; c < 4; ++c) {
        // Population z-score, worked out directly.
        const double mean = X.col(c).mean();
        double ss = 0.0;
        for (int i = 0; i < n; ++i) ss += (X(i, c) - mean) * (X(i, c) - mean);
        double sd = std::sqrt(ss / n);
        // The constant column has a deviation of 0. Replacing it with 1 avoids 0 / 0 and makes its
        // z-scores 0 rather than NaN, and the model is held to the same rule.
        if (sd < 1e-8) sd = 1.0;
        for (int i = 0; i < n; ++i) EXPECT_NEAR(m.X_z(i, c), (X(i, c) - mean) / sd, 1e-12);
    }
    // Both lists hold column numbers of X in ascending order, and together they cover each column
    // once.
    EXPECT_EQ(m.continuous_features, (std::vector<int>{1, 3}));
    EXPECT_EQ(m.binary_features, (std::vector<int>{0, 2}));
    ASSERT_EQ(m.X_binned.rows(), n);
    ASSERT_EQ(m.X_binned.cols(), 2);
    // Codes follow the order of the values of their column.
    for (int k = 0; k < 2; ++k) {
        // X_binned has one column per continuous feature, not per input column, so k has to be
        // translated: k = 0 is column 1 of X and k = 1 is column 3.
        const int c = m.continuous_features[static_cast<std::size_t>(k)];
        for (int i = 0; i < n; ++i) {
            EXPECT_LE(m.X_binned(i, k), m.config.n_bins);
            for (int j = 0; j < n; ++j) {
                if (X(i, c) < X(j, c)) {
                    // The codes may be equal because nearby values can share a bin; only a
                    // reversed order is wrong. The upper bound above includes n_bins itself.
                    EXPECT_LE(m.X_binned(i, k), m.X_binned(j, k));
                }
            }
        }
    }
    // Training rows route back to their own partitions; ids are 0 .. leaves-1.
    EXPECT_EQ(m.apply(X), m.partition_ids);
    // unique_partitions() must come back sorted and without gaps here, since the expected list is
    // simply counted up from 0.
    std::vector<int> all_ids;
    for (int p = 0; p < m.tree.n_leaves; ++p) all_ids.push_back(p);
    EXPECT_EQ(m.unique_partitions(), all_ids);
    // The comparison is exact, so to_z() has to apply the stored means and deviations with the
    // same arithmetic as fit(). The novelty test relies on this to get a distance of exactly 0 for
    // training rows.
    EXPECT_EQ(m.to_z(X), m.X_z);
}

TEST(Zolbin, AllBinaryColumnsSplitOnBinaryFeaturesOnly) {
    const int n = 200;
    Matrix X = make_data(n, 3, 4);
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c) X(i, c) = X(i, c) > 0.0 ? 1.0 : 0.0;
    // Three 0/1 columns allow only 2 * 2 * 2 = 8 distinct rows, so 8 leaves is as fine as the
    // splits could ever get.
    Zolbin m(small_tree(5, 8));
    m.fit(X);
    EXPECT_TRUE(m.continuous_features.empty());
    EXPECT_EQ(m.binary_features, (std::vector<int>{0, 1, 2}));
    // With no continuous column the binned matrix keeps its n rows and has zero columns, so code
    // that takes the row count from it still works.
    EXPECT_EQ(m.X_binned.rows(), n);
    EXPECT_EQ(m.X_binned.cols(), 0);
    ASSERT_GT(m.tree.n_leaves, 1);
    for (const auto& node : m.tree.nodes) {
        if (node.is_leaf) continue;
        EXPECT_TRUE(node.is_binary);
        EXPECT_GE(node.feature, 0);
        EXPECT_LT(node.feature, 3);
    }
    EXPECT_EQ(m.apply(X), m.partition_ids);
}

TEST(Zolbin, GeometryTargetFollowsConfiguredKind) {
    struct Case {
        PartitionTarget kind;
        int d;
        Vector (*expected)(const Matrix&);
    };
    // Auto switches between 50 and 51 columns, and both sides of that border are listed. The cast
    // value 9 matches none of the listed kinds and shows that an unknown kind ends up with the
    // pairwise target.
    const Case cases[] = {
        {PartitionTarget::Auto, 4, zolbin::compute_pairwise_target},
        {PartitionTarget::Auto, 50, zolbin::compute_pairwise_target},
        {PartitionTarget::Auto, 51, zolbin::compute_sum_target},
        {static_cast<PartitionTarget>(9), 4, zolbin::compute_pairwise_target},
        {PartitionTarget::Brinna, 4, zolbin::compute_brinna_target},
        {PartitionTarget::Sum, 4, zolbin::compute_sum_target},
        {PartitionTarget::Pyramid, 4, zolbin::compute_pyramid_target},
    };
    for (const Case& c : cases) {
        ZolbinConfig cfg = small_tree(10, 8);
        cfg.partition_target = c.kind;
        Zolbin m(cfg);
        m.fit(make_data(160, c.d, 5));
        // The expected target is computed from the whitened X_z, not from the raw matrix, and must
        // match to the last bit.
        EXPECT_EQ(m.geometry_target, c.expected(m.X_z)) << "kind " << static_cast<int>(c.kind) << " d " << c.d;
    }
}

TEST(Zolbin, FitBlendsLabelsOnlyWithPositiveWeight) {
    const Matrix X = make_data(300, 4, 6);
    const Vector y = make_labels(300, 7);
    struct Case {
        bool with_y;
        float weight;
        bool cross;
        bool blended;
    };
    // Labels count only if they are present and the weight is above zero. The -0.5 case switches
    // the cross term on as well, to show that this alone does not bring the labels in. The weights
    // 0.5 and 0.25 are exact in float, so widening them to double changes nothing.
    const Case cases[] = {
        {false, 0.5f, false, false},
        {true, 0.0f, false, false},
        {true, -0.5f, true, false},
        {true, 0.5f, false, true},
        {true, 0.25f, true, true},
    };
    for (const Case& c : cases) {
        ZolbinConfig cfg = small_tree();
        cfg.y_weight = c.weight;
        cfg.blend_cross_term = c.cross;
        Zolbin m(cfg);
        m.fit(X, c.with_y ? std::optional<Vector>(y) : std::nullopt);
        // The blend starts from the stored geometry_target, so fit() must leave that member
        // unblended. If it stored the blend, the labels would enter twice here and the leaf means
        // would no longer match.
        const Vector expected = c.blended ? zolbin::blend_target(m.geometry_target, y, c.weight, c.cross)
                                          : m.geometry_target;
        SCOPED_TRACE(testing::Message() << "weight " << c.weight << " with_y " << c.with_y);
        expect_tree_grown_on(m, expected);
    }
}

TEST(Zolbin, RefitBlendsStoredTargetWithWeightOrFallback) {
    const Matrix X = make_data(300, 4, 8);
    const Vector y = make_labels(300, 9);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The config holds the weight as a float, and 0.3f widened to double is about 0.3000000119,
    // not 0.3. Writing 0.3 here would shift the expected leaf means by more than the 1e-12
    // allowed.
    const double configured = static_cast<double>(0.3f);
    struct Case {
        bool with_y;
        double weight;
        double blend_weight;  // 0 means the pure geometry target
    };
    // Without labels the weight is ignored. With labels, zero is taken at its word and gives the
    // pure geometry target, while a negative or NaN weight falls back to the configured one. NaN
    // needs care because it fails every ordered comparison, so a plain weight < 0 test would let
    // it through.
    const Case cases[] = {
        {false, 0.9, 0.0}, {false, -1.0, 0.0}, {true, 0.0, 0.0},        {true, 0.7, 0.7},
        {true, -1.0, configured}, {true, nan, configured}, {true, -0.01, configured},
    };
    for (const Case& c : cases) {
        ZolbinConfig cfg = small_tree();
        cfg.y_weight = 0.3f;
        cfg.blend_cross_term = true;
        Zolbin m(cfg);
        m.fit(X);
        // The ids are copied before refit() overwrites the member, so that the old and new
        // partitions can be compared.
        const IntVector fit_ids = m.partition_ids;
        m.refit(c.with_y ? std::optional<Vector>(y) : std::nullopt, c.weight);
        SCOPED_TRACE(testing::Message() << "weight " << c.weight << " with_y " << c.with_y);
        if (c.blend_weight > 0.0) {
            expect_tree_grown_on(m, zolbin::blend_target(m.geometry_target, y, c.blend_weight, true));
        } else {
            expect_tree_grown_on(m, m.geometry_target);
            EXPECT_EQ(m.partition_ids, fit_ids);
        }
    }

    // The resampling step may replace the stored target; refits blend with the replacement.
    Zolbin m(small_tree());
    m.fit(X);
    // The new target is written straight into the public member. The check passes only if refit()
    // reads that member and neither recomputes the target from X_z nor restores the one from
    // fit().
    m.geometry_target = zolbin::compute_sum_target(m.X_z);
    m.refit(std::nullopt, 0.5);
    expect_tree_grown_on(m, m.geometry_target);
}

TEST(Zolbin, RefitRefitsGeneratorsOnlyWhenPartitionsChange) {
    const Matrix X = make_data(300, 3, 10);
    const Vector y = make_labels(300, 11);
    Zolbin m(small_tree());
    m.fit(X);
    const IntVector fit_ids = m.partition_ids;
    const int sentinel = -99;
    // No real partition has the id -99, so the marker shows whether the generator parameters were
    // rebuilt. It survives a refit that leaves the partitions alone, and becomes 0 again once the
    // generators are fitted anew.
    m.expander.partition_params[0].partition_id = sentinel;

    m.refit(std::nullopt, 0.5);  // same target, same edges: same partitions
    ASSERT_EQ(m.partition_ids, fit_ids);
    EXPECT_EQ(m.expander.partition_params[0].partition_id, sentinel);

    m.refit(y, 1.0);
    // If the labels failed to move any row, the marker check below would be testing the wrong
    // branch, so the test stops here.
    ASSERT_NE(m.partition_ids, fit_ids);
    EXPECT_EQ(m.expander.partition_params[0].partition_id, 0);

    // The refitted generators match those of a model fitted on that blend directly.
    ZolbinConfig direct_cfg = small_tree();
    direct_cfg.y_weight = 1.0f;
    Zolbin direct(direct_cfg);
    direct.fit(X, y);
    EXPECT_EQ(m.partition_ids, direct.partition_ids);
    // Equal rows need equal generator parameters as well as an equal random stream. This shows
    // that refit() leaves nothing behind from the partitions of the first fit.
    EXPECT_EQ(m.expand(60), direct.expand(60));
}

TEST(Zolbin, WithoutGeneratorsFitsRefitsAndReducesAlikeButCannotExpand) {
    const Matrix X = make_data(300, 3, 10);
    const Vector y = make_labels(300, 11);
    ZolbinConfig off_cfg = small_tree();
    off_cfg.prepare_generators = false;
    Zolbin on(small_tree());
    Zolbin off(off_cfg);
    on.fit(X);
    off.fit(X);
    EXPECT_EQ(off.partition_ids, on.partition_ids);
    on.refit(y, 1.0);
    off.refit(y, 1.0);
    // All-zero ids would mean a single partition, and the two models would then agree trivially.
    ASSERT_NE(on.partition_ids, IntVector::Zero(300));
    EXPECT_EQ(off.partition_ids, on.partition_ids);
    EXPECT_EQ(off.reduce_indices(90), on.reduce_indices(90));
    EXPECT_FALSE(off.expander.fitted);
    EXPECT_TRUE(off.expander.partition_params.empty());
    // The type is logic_error, unlike the runtime_error of an unfitted model: this model is
    // fitted, but its configuration rules out expansion.
    expect_throw_message<std::logic_error>([&] { (void)off.expand(10); },
                                           "Zolbin::expand() needs config.prepare_generators");
}

TEST(Zolbin, SecondFitStartsAfreshAndFailedFitKeepsState) {
    const Matrix A = make_data(250, 3, 12);
    // The cells lie in [2, 8) before cubing and in about [8, 512) after, far from the [-1, 1) of
    // A. Means, deviations or bin edges left over from the first fit would therefore change the
    // results visibly.
    const Matrix B = make_data(250, 3, 13, 5.0, 3.0).array().cube().matrix();
    Zolbin twice(small_tree());
    twice.fit(A);
    twice.fit(B);
    Zolbin once(small_tree());
    once.fit(B);
    EXPECT_EQ(twice.X_z, once.X_z);
    EXPECT_EQ(twice.geometry_target, once.geometry_target);
    EXPECT_EQ(twice.partition_ids, once.partition_ids);
    ASSERT_EQ(twice.tree.edges.size(), once.tree.edges.size());
    for (std::size_t f = 0; f < once.tree.edges.size(); ++f) EXPECT_EQ(twice.tree.edges[f], once.tree.edges[f]);
    ASSERT_EQ(twice.tree.nodes.size(), once.tree.nodes.size());
    for (std::size_t k = 0; k < once.tree.nodes.size(); ++k) {
        EXPECT_EQ(twice.tree.nodes[k].threshold, once.tree.nodes[k].threshold);
    }
    EXPECT_EQ(twice.expand(50), once.expand(50));

    // The one-row matrix is refused before any member is touched: the model stays fitted, still
    // holds B and keeps its partitions.
    expect_throw_message<std::invalid_argument>([&] { twice.fit(A.topRows(1)); }, "Need at least 2 samples");
    EXPECT_TRUE(twice.fitted);
    EXPECT_EQ(twice.X_raw, B);
    EXPECT_EQ(twice.partition_ids, once.partition_ids);
}

TEST(Zolbin, ReduceIndicesClampsRequestedCount) {
    // One partition, so the driver's budget is exactly the requested count.
    const int n = 10;
    const Matrix X = make_data(n, 2, 14);
    Zolbin m(small_tree(1, 1));
    m.fit(X);
    ASSERT_EQ(m.tree.n_leaves, 1);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::optional<int> n_target;
        std::optional<double> ratio;
        int expected;  // worked out by hand
    };
    // The count is clamped to 1 .. n. An explicit count beats the ratio (7 with 0.9 gives 7), and
    // with neither given half the rows are kept. Ratios of 0.25 and 0.35 ask for 2.5 and 3.5 rows
    // and give 3 and 4. The 1e30 case asks for 1e31 rows, more than an int can hold, so the limit
    // must apply before the conversion; NaN ends at 1.
    const Case cases[] = {
        {0, std::nullopt, 1},          {-4, std::nullopt, 1},          {25, std::nullopt, 10},
        {7, 0.9, 7},                   {std::nullopt, std::nullopt, 5}, {std::nullopt, 0.25, 3},
        {std::nullopt, 0.35, 4},       {std::nullopt, 0.0, 1},         {std::nullopt, -2.0, 1},
        {std::nullopt, 1e30, 10},      {std::nullopt, nan, 1},
    };
    for (const Case& c : cases) {
        for (const char* method : {"variance", "centroid_fps", "stratified"}) {
            const std::vector<int> idx = m.reduce_indices(c.n_target, c.ratio, method);
            ASSERT_EQ(static_cast<int>(idx.size()), c.expected) << method;
            const std::set<int> distinct(idx.begin(), idx.end());
            EXPECT_EQ(distinct.size(), idx.size());
            EXPECT_GE(*distinct.begin(), 0);
            EXPECT_LT(*distinct.rbegin(), n);
            // reduce() must return the raw rows of X, not whitened ones, in the order of the
            // indices. The same arguments are passed to both calls, so the selection has to be
            // repeatable.
            const Matrix rows = m.reduce(c.n_target, c.ratio, method);
            ASSERT_EQ(rows.rows(), c.expected);
            for (std::size_t i = 0; i < idx.size(); ++i) {
                EXPECT_EQ(rows.row(static_cast<Eigen::Index>(i)), X.row(idx[i]));
            }
        }
    }
    expect_throw_message<std::invalid_argument>([&] { (void)m.reduce_indices(3, std::nullopt, "Variance"); },
                                                "Unknown reduction method: Variance");
    expect_throw_message<std::invalid_argument>([&] { (void)m.reduce(3, std::nullopt, "fps"); },
                                                "Unknown reduction method: fps");
}

TEST(Zolbin, ReduceIndicesRespectsPartitionLimit) {
    Zolbin m(small_tree());
    m.fit(make_data(300, 3, 15));
    // With two leaves or fewer, a limit of 2 would exclude nothing and the loop below could not
    // fail.
    ASSERT_GT(m.tree.n_leaves, 2);
    const std::vector<int> idx = m.reduce_indices(150, std::nullopt, "variance", false, 2);
    // An empty selection would also pass the loop, so it is ruled out first.
    ASSERT_FALSE(idx.empty());
    for (int r : idx) EXPECT_LT(m.partition_ids[r], 2);
}

TEST(Zolbin, GetPartitionsReportsEmptyIdsAsZero) {
    Zolbin m;
    // The fit only puts the model in its fitted state. X_z and partition_ids are then replaced by
    // hand, which works because get_partitions() takes its figures from those members on each
    // call.
    m.fit(make_data(3, 2, 16));
    // Hand-made partitions: 0 = {[3, 4], [0, -1]}, 2 = {[-6, 8]}, 1 empty.
    m.X_z.resize(3, 2);
    m.X_z << 3, 4, -6, 8, 0, -1;
    m.partition_ids.resize(3);
    m.partition_ids << 0, 2, 0;
    const auto parts = m.get_partitions();
    ASSERT_EQ(parts.size(), 3u);
    // Worked out by hand: mean |z| (3.5 + 0.5) / 2, norms 5 and 1 -> 13 - 3^2; single norm 10 -> 0.
    struct Expected {
        int size;
        double mean_abs, norm_var;
    };
    const Expected expected[] = {{2, 2.0, 4.0}, {0, 0.0, 0.0}, {1, 7.0, 0.0}};
    for (int p = 0; p < 3; ++p) {
        EXPECT_EQ(parts[p].id, p);
        EXPECT_EQ(parts[p].size, expected[p].size);
        EXPECT_DOUBLE_EQ(parts[p].mean_abs_z, expected[p].mean_abs);
        EXPECT_DOUBLE_EQ(parts[p].norm_variance, expected[p].norm_var);
    }
    // The two views differ on id 1: get_partitions() keeps a zero entry so that position and id
    // agree, while unique_partitions() lists only ids that own a row.
    EXPECT_EQ(m.unique_partitions(), (std::vector<int>{0, 2}));
}

TEST(Zolbin, NoveltyIsDistanceToNearestTrainingRow) {
    Zolbin tiny;
    tiny.fit((Matrix(2, 1) << 0.0, 2.0).finished());  // z values -1 and 1
    // Worked out by hand: 4 -> z 3, nearest 1; 1 -> z 0, equidistant; 0 is a training row.
    const Vector got = tiny.compute_novelty((Matrix(3, 1) << 4.0, 1.0, 0.0).finished());
    EXPECT_EQ(got, (Vector(3) << 2.0, 1.0, 0.0).finished());

    // Several blocks of training rows, the last one partial.
    const Matrix X = make_data(600, 3, 17, 2.0, 5.0);
    Zolbin m(small_tree());
    m.fit(X);
    Matrix queries(8, 3);
    queries.topRows(4) = X.middleRows(255, 4);        // training rows straddling a block border
    // These cells span [-7, 11) while the training cells span [-3, 7), so queries may also fall
    // outside the training range.
    queries.bottomRows(4) = make_data(4, 3, 18, 2.0, 9.0);
    const Vector novelty = m.compute_novelty(queries);
    const Matrix Q = m.to_z(queries);
    for (int q = 0; q < 8; ++q) {
        double best = std::numeric_limits<double>::max();  // plain scan over every training row
        for (int i = 0; i < m.X_z.rows(); ++i) {
            double s = 0.0;
            for (int c = 0; c < 3; ++c) s += (m.X_z(i, c) - Q(q, c)) * (m.X_z(i, c) - Q(q, c));
            // Squared distances are compared and the root is taken once at the end; the order is
            // the same because the root is increasing.
            best = std::min(best, s);
        }
        if (q < 4) {
            // Training rows must give exactly 0, not merely something tiny. Expanding the square
            // into norms and a dot product could leave a rounding residue here.
            EXPECT_EQ(novelty[q], 0.0);
        }
        EXPECT_NEAR(novelty[q], std::sqrt(best), 1e-12);
    }
}

TEST(Zolbin, ExpandReturnsFeatureSpaceRowsAndAugmentStacksThem) {
    const int n = 200;
    const Matrix X = make_data(n, 2, 19, 1000.0, 50.0);
    Zolbin single(small_tree(1, 1));  // one partition: the budget is exactly the request
    single.fit(X);
    // A request for nothing still returns a matrix with the model's two columns, so callers can
    // stack it without a special case.
    EXPECT_EQ(single.expand(0).rows(), 0);
    EXPECT_EQ(single.expand(0).cols(), 2);
    const Matrix S = single.expand(37);
    ASSERT_EQ(S.rows(), 37);
    ASSERT_EQ(S.cols(), 2);
    // An Epanechnikov draw moves a row by at most its partition's column
    // deviation in z space, i.e. at most one population deviation of the column.
    for (int c = 0; c < 2; ++c) {
        const double sd = std::sqrt((X.col(c).array() - X.col(c).mean()).square().mean());
        for (int i = 0; i < S.rows(); ++i) {
            EXPECT_GE(S(i, c), X.col(c).minCoeff() - sd * (1 + 1e-9));
            EXPECT_LE(S(i, c), X.col(c).maxCoeff() + sd * (1 + 1e-9));
        }
    }
    // Repeating the call gives the same rows, so expand() must start its random stream afresh each
    // time rather than carry on from the last draw.
    EXPECT_EQ(single.expand(37), S);

    Zolbin m(small_tree());
    m.fit(X);
    for (bool weighted : {false, true}) {
        const Matrix syn = m.expand(90, weighted);
        // With several partitions the budget is split, and the total need not be exactly 90. The
        // checks below therefore use the row count actually returned.
        EXPECT_GT(syn.rows(), 0);
        const Matrix aug = m.augment(90, weighted);
        ASSERT_EQ(aug.rows(), n + syn.rows());
        EXPECT_EQ(aug.topRows(n), X);
        EXPECT_EQ(aug.bottomRows(syn.rows()), syn);
    }
}

TEST(Zolbin, ResultsDoNotDependOnThreadCount) {
    const Matrix X = make_data(400, 4, 20);
    for (GenerationStrategy strategy : {GenerationStrategy::Epanechnikov, GenerationStrategy::MultivariateKDE,
                                        GenerationStrategy::UnivariateCopula, GenerationStrategy::Auto}) {
        ZolbinConfig cfg = small_tree();
        cfg.generation_strategy = strategy;
        cfg.n_threads = 1;
        Zolbin seq(cfg);
        // One configuration object serves both models, and only the thread count changes between
        // the two constructions, so any difference must come from threading.
        cfg.n_threads = 4;
        Zolbin par(cfg);
        seq.fit(X);
        par.fit(X);
        SCOPED_TRACE(testing::Message() << "strategy " << static_cast<int>(strategy));
        // Reduction and expansion both work per partition, so differing ids would make each
        // comparison below fail for the same reason; the test stops here instead.
        ASSERT_EQ(seq.partition_ids, par.partition_ids);
        for (const char* method : {"variance", "centroid_fps", "medoid_fps", "stratified", "orthant_stratified"}) {
            EXPECT_EQ(seq.reduce_indices(std::nullopt, 0.4, method, true),
                      par.reduce_indices(std::nullopt, 0.4, method, true)) << method;
        }
        // Equality is exact, so random draws and floating-point sums must depend on the partition
        // and never on which worker ran it or which finished first.
        EXPECT_EQ(seq.expand(150), par.expand(150));
        EXPECT_EQ(seq.expand(150, true), par.expand(150, true));
    }
}

}  // namespace
