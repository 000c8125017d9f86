// The resampling step: geometry-model settings, rows to keep, synthetic row
// counts, and the step end to end on small data.
#include <cmath>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "test_helpers.h"
#include "vantrel/resampling/resample.h"
#include "vantrel/vantrel.h"
#include "zolbin/zolbin.h"

namespace {

using vantrel::VantrelConfig;
using zolbin::GenerationStrategy;
using zolbin::Matrix;
using zolbin::PartitionTarget;
using zolbin::Vector;
using vantrel::testing::expect_throw_message;

// Matching of target names is case-sensitive: "brinna" selects Brinna, while "Brinna" is unknown
// and falls back to Auto. Since "zolbin" also maps to Auto, its row cannot tell a match from the
// fallback.
TEST(Resample, NamesMapToEnumerationsWithSilentFallback) {
    const struct {
        const char* name;
        PartitionTarget target;
    } targets[] = {{"zolbin", PartitionTarget::Auto},      {"brinna", PartitionTarget::Brinna},
                   {"fastzolbin", PartitionTarget::Sum},   {"fastbrinna", PartitionTarget::Sum},
                   {"pyramid_brinna", PartitionTarget::Pyramid}, {"Zolbin", PartitionTarget::Auto},
                   {"Brinna", PartitionTarget::Auto},      {"", PartitionTarget::Auto}};
    for (const auto& c : targets) EXPECT_EQ(vantrel::partition_target_from_name(c.name), c.target) << c.name;

    const struct {
        const char* name;
        GenerationStrategy strategy;
    } strategies[] = {{"simplex_mixup", GenerationStrategy::SimplexMixup},
                      {"SimplexMixup", GenerationStrategy::SimplexMixup},
                      {"laplace", GenerationStrategy::Laplace},
                      {"MultivariateKDE", GenerationStrategy::MultivariateKDE},
                      {"bootstrap", GenerationStrategy::BootstrapNoise},
                      {"copula", GenerationStrategy::UnivariateCopula},
                      {"Auto", GenerationStrategy::Auto},
                      {"epanechnikov", GenerationStrategy::Epanechnikov},
                      {"EPANECHNIKOV", GenerationStrategy::Epanechnikov},
                      {"gaussian", GenerationStrategy::Epanechnikov}};
    // Here the fallback is Epanechnikov and not Auto, as "gaussian" shows. Some strategies answer
    // to both a lower-case and a mixed-case spelling.
    for (const auto& c : strategies)
        EXPECT_EQ(vantrel::generation_strategy_from_name(c.name), c.strategy) << c.name;
}

TEST(Resample, GeometryConfiguration) {
    VantrelConfig cfg;
    zolbin::ZolbinConfig zc = vantrel::geometry_config(cfg, 20);
    EXPECT_EQ(zc.n_partitions, 50);
    EXPECT_EQ(zc.min_samples_leaf, 20);
    EXPECT_EQ(zc.n_bins, 16);
    // The seed is the configured random state plus the second argument, 42 + 20, so each round's
    // geometry model gets its own seed.
    EXPECT_EQ(zc.random_state, 62);
    EXPECT_TRUE(zc.auto_tune);
    EXPECT_EQ(zc.bandwidth, "auto");
    EXPECT_FLOAT_EQ(zc.y_weight, 0.2f);
    EXPECT_EQ(zc.split_strategy, zolbin::SplitStrategy::best);

    // A minimum leaf size alone leaves the automatic tuning on.
    cfg.zolbin_min_samples_leaf = 7;
    // The settings carry over from above, so only the leaf size differs from the defaults here;
    // the partition count is still automatic.
    zc = vantrel::geometry_config(cfg, 0);
    EXPECT_EQ(zc.min_samples_leaf, 7);
    EXPECT_TRUE(zc.auto_tune);

    cfg.zolbin_n_partitions = 12;
    cfg.bandwidth = 0.5;
    cfg.random_state = 2147483647;  // the seed sum wraps instead of overflowing
    zc = vantrel::geometry_config(cfg, 1);
    EXPECT_EQ(zc.n_partitions, 12);
    EXPECT_FALSE(zc.auto_tune);
    // The bandwidth travels as text, with the six decimals that std::to_string writes.
    EXPECT_EQ(zc.bandwidth, "0.500000");
    // Written as a difference because 2147483648 does not fit an int, so the smallest int has no
    // direct literal.
    EXPECT_EQ(zc.random_state, -2147483647 - 1);
}

TEST(Resample, RowsToKeep) {
    VantrelConfig cfg;
    const Vector y1000 = Vector::LinSpaced(1000, -1.0, 1.0);
    // A noise modulation of 1 applies the full default reduction of 0.3, leaving 0.7 * 1000 rows;
    // a modulation of 0 cancels it and keeps everything.
    EXPECT_EQ(vantrel::rows_to_keep(cfg, y1000, 1.0), 700);
    EXPECT_EQ(vantrel::rows_to_keep(cfg, y1000, 0.0), 1000);
    // The floor of 10 can exceed the number of rows, so a caller must be ready for a count larger
    // than its data. EightRowsKeepAllWithoutExpansion runs the whole step on such an input.
    EXPECT_EQ(vantrel::rows_to_keep(cfg, Vector::Ones(8), 1.0), 10);  // never below 10
    cfg.auto_noise = false;
    EXPECT_EQ(vantrel::rows_to_keep(cfg, y1000, 0.0), 700);  // the estimate is ignored

    // Heavy tail: |y| has median 1 and 90th percentile 5, so the boost of
    // (5 / (1 + 1e-12) - 1.5) / 20 ~ 0.175 is capped at 0.15: keep 0.85 n.
    cfg = VantrelConfig{};
    cfg.adaptive_reduce_ratio = true;
    Vector y(100);
    // The signs alternate, so the result has to come from absolute values. Sorted, positions 50
    // and 90 hold 1 and 5. Interpolated quantiles would give 0.75 and 1.4 instead, and the boost
    // would stay far below its cap.
    for (int i = 0; i < 100; ++i) y[i] = (i < 50 ? 0.5 : (i < 90 ? 1.0 : 5.0)) * (i % 2 ? -1.0 : 1.0);
    // The boost lowers the reduction: 0.3 - 0.15 = 0.15, so 85 of 100 rows stay.
    EXPECT_EQ(vantrel::rows_to_keep(cfg, y, 1.0), 85);
    // A light tail gives no boost.
    EXPECT_EQ(vantrel::rows_to_keep(cfg, Vector::Ones(100), 1.0), 70);
    // Non-finite targets and settings never make the count undefined.
    y[3] = std::nan("");
    // Where a NaN lands when values are ordered is not defined, so only the range from the floor
    // to the row count is checked.
    const int keep = vantrel::rows_to_keep(cfg, y, 1.0);
    EXPECT_GE(keep, 10);
    EXPECT_LE(keep, 100);
    cfg.reduce_ratio = std::nan("");
    // With a NaN ratio the product is NaN as well, and the count settles on the floor.
    EXPECT_EQ(vantrel::rows_to_keep(cfg, Vector::Ones(100), 1.0), 10);
}

TEST(Resample, SyntheticRowCounts) {
    VantrelConfig cfg;
    // The goal is five times the rows, at most 5000, less the rows kept: 5 * 200 - 140 = 860.
    EXPECT_EQ(vantrel::auto_expansion_count(cfg, 200, 140, 1.0), 860);
    // The noise factor never drops below 0.1, so a modulation of 0 still yields 0.1 * 860 = 86
    // rows.
    EXPECT_EQ(vantrel::auto_expansion_count(cfg, 200, 140, 0.0), 86);  // damped to a tenth at most
    EXPECT_EQ(vantrel::auto_expansion_count(cfg, 2000, 1400, 1.0), 3600);  // min(10000, 5000) - 1400
    // The limit is exclusive: 5000 rows already count as enough, although 5000 - 3500 would leave
    // room for more.
    EXPECT_EQ(vantrel::auto_expansion_count(cfg, 5000, 3500, 1.0), 0);  // not small data
    cfg.auto_expand = false;
    EXPECT_EQ(vantrel::auto_expansion_count(cfg, 200, 140, 1.0), 0);

    cfg = VantrelConfig{};
    cfg.expand_ratio = 0.5;
    EXPECT_EQ(vantrel::auto_expansion_count(cfg, 200, 140, 1.0), 0);  // a ratio switches automatic off
    // The same lower bound of 0.1 applies: 0.5 * 1000 * 0.1 = 50, where the plain product with
    // 0.05 would give 25.
    EXPECT_EQ(vantrel::ratio_expansion_count(cfg, 1000, 0.05), 50);
    EXPECT_EQ(vantrel::ratio_expansion_count(cfg, 1000, 1.0), 500);
    cfg.expand_ratio = 0.0;
    EXPECT_EQ(vantrel::ratio_expansion_count(cfg, 1000, 1.0), 0);
}

// The answer of may_expand is compared with a search over kept counts and noise values, so it has
// to be exact in both directions. A false yes would prepare generators for nothing; a false no
// would leave them unprepared when rows are due.
TEST(Resample, MayExpandExactlyWhenSomeKeptCountAndNoiseGiveSyntheticRows) {
    struct Case {
        bool auto_expand;
        int min_train_samples;
        double expand_ratio;
        int n;
    };
    const double nan = std::nan("");
    // The rows sit on the borders: 4999 and 5000 around the small-data limit, and ratios 0.004 and
    // 0.005, which for 200 rows ask for 0.8 and 1 row. NaN and negative ratios must not make the
    // two sides disagree.
    const Case cases[] = {
        {true, 5000, 0.0, 200},    {true, 5000, 0.0, 4999},  {true, 5000, 0.0, 5000},  {false, 5000, 0.0, 200},
        {true, 0, 0.0, 200},       {true, 5000, 0.5, 6000},  {true, 5000, 0.004, 200}, {true, 5000, 0.005, 200},
        {false, 5000, nan, 200},   {true, 5000, nan, 200},   {true, 5000, -1.0, 200},  {true, 5000, 0.0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.auto_expand << " " << c.min_train_samples << " " << c.expand_ratio
                                          << " " << c.n);
        VantrelConfig cfg;
        cfg.auto_expand = c.auto_expand;
        cfg.min_train_samples = c.min_train_samples;
        cfg.expand_ratio = c.expand_ratio;
        bool some = false;
        // Keeping no rows leaves the most room for synthetic ones and keeping all the least, so
        // both ends are tried.
        for (const int kept : {0, 1, c.n / 2, c.n}) {
            for (const double noise : {0.0, 0.3, 1.0, nan}) {
                some = some || vantrel::auto_expansion_count(cfg, c.n, kept, noise) > 0 ||
                       vantrel::ratio_expansion_count(cfg, c.n, noise) > 0;
            }
        }
        EXPECT_EQ(vantrel::may_expand(cfg, c.n), some);
    }
}

// Small regression problem whose target depends on the first two columns.
struct Problem {
    Matrix X;
    Vector y;
};

// Needs d of at least 2, since the target reads columns 0 and 1; further columns carry no signal.
// Equal arguments give equal data.
Problem make_problem(int n, int d, unsigned seed) {
    Problem p{Matrix(n, d), Vector(n)};
    std::uint64_t s = seed;
    // A 64-bit linear congruential step whose unsigned overflow is well defined. The top 53 bits
    // divided by 2^53 give a double in [0, 1), the same with every standard library, which the
    // standard distributions do not promise.
    auto next = [&s] {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(s >> 11) / 9007199254740992.0;
    };
    for (int i = 0; i < n; ++i) {
        for (int c = 0; c < d; ++c) p.X(i, c) = next() * 2.0 - 1.0;
        // The last term adds noise of at most 0.05 either way. It is drawn after the row's
        // features, so changing d shifts the number stream and yields different data.
        p.y[i] = 3.0 * p.X(i, 0) + std::sin(3.0 * p.X(i, 1)) + 0.1 * (next() - 0.5);
    }
    return p;
}

TEST(Resample, GeometryModelPreparesGeneratorsOnlyWhenItMayExpand) {
    const Problem p = make_problem(300, 3, 5);
    // With 300 rows, a limit of 5000 makes them small data, while a limit of 300 does not because
    // it is exclusive.
    for (const int min_train_samples : {5000, 300}) {
        VantrelConfig cfg;
        cfg.min_train_samples = min_train_samples;
        // Starts out null; the call creates the model and leaves it here.
        std::shared_ptr<zolbin::Zolbin> model;
        (void)vantrel::update_geometry(cfg, model, p.X, p.y, 0);
        const bool expected = min_train_samples > 300;
        EXPECT_EQ(model->config.prepare_generators, expected) << min_train_samples;
        // The flag alone would only show the request; the expander's state shows that the
        // generators were really fitted or really left out.
        EXPECT_EQ(model->expander.fitted, expected) << min_train_samples;
    }
}

TEST(Resample, FirstCallKeepsRealRowsAndLabelsSyntheticOnes) {
    const Problem p = make_problem(300, 4, 1);
    VantrelConfig cfg;
    vantrel::VantrelRegressor model(cfg);
    std::shared_ptr<zolbin::Zolbin> handle;
    const auto res = model.do_resample(p.X, p.y, 0, handle);
    ASSERT_TRUE(handle && handle->fitted);
    // The result holds the m kept rows first, in the order of indices, and the synthetic rows
    // after them; the checks below rely on this layout.
    const Eigen::Index m = res.indices.size();
    EXPECT_EQ(res.X.rows(), m + res.n_synthetic);
    EXPECT_EQ(res.y.size(), res.X.rows());
    EXPECT_GT(res.n_synthetic, 0);  // 300 rows is small data
    std::set<int> distinct;
    for (Eigen::Index i = 0; i < m; ++i) {
        const int row = res.indices[i];
        distinct.insert(row);
        // Exact equality: kept rows carry their original coordinates and have not gone through the
        // geometry model's transformation and back.
        EXPECT_EQ(res.X.row(i), p.X.row(row));
        EXPECT_EQ(res.y[i], p.y[row]);
    }
    // A repeated row would make the set smaller than m, so this shows that rows are kept without
    // replacement.
    EXPECT_EQ(static_cast<Eigen::Index>(distinct.size()), m);
    EXPECT_TRUE(res.X.allFinite());
    EXPECT_TRUE(res.y.allFinite());
    // Synthetic labels interpolate kept labels.
    const double lo = res.y.head(m).minCoeff(), hi = res.y.head(m).maxCoeff();
    for (Eigen::Index i = m; i < res.y.size(); ++i) {
        // The small margin allows for rounding in the interpolation.
        EXPECT_GE(res.y[i], lo - 1e-9);
        EXPECT_LE(res.y[i], hi + 1e-9);
    }
    EXPECT_TRUE(model.rho_trace().empty());  // the first call computes no correlation

    // A second call refits the same model and records the correlation.
    zolbin::Zolbin* before = handle.get();
    const Vector residual = p.y.array() - p.y.mean();
    (void)model.do_resample(p.X, residual, 20, handle);
    EXPECT_EQ(handle.get(), before);
    ASSERT_EQ(model.rho_trace().size(), 1u);
    ASSERT_EQ(model.yw_eff_trace().size(), 1u);
    // The effective weight is the default y_weight of 0.2 scaled by the correlation; a correlation
    // of 0.5 would give 0.1.
    EXPECT_DOUBLE_EQ(model.yw_eff_trace()[0], 0.2 * model.rho_trace()[0]);
    EXPECT_GE(model.rho_trace()[0], 0.0);
    EXPECT_LE(model.rho_trace()[0], 1.0);

    // A constant target leaves the traces alone.
    (void)model.do_resample(p.X, Vector::Constant(300, 2.5), 40, handle);
    // A target without variance has no defined correlation, so nothing may be appended for this
    // call.
    EXPECT_EQ(model.rho_trace().size(), 1u);
}

TEST(Resample, ClassColumnsGiveClassSharesAndTheMeanNoise) {
    // Three classes by the sign pattern of two columns: the step keeps the
    // kept rows' one-hot rows, labels synthetic rows per class with shares
    // that sum to 1, and averages the per-class noise estimates.
    const Problem p = make_problem(300, 4, 3);
    Vector codes(300);
    // Column 0 below -0.3 gives class 0, about 35 percent of the rows; the sign of column 1 splits
    // the rest evenly into classes 1 and 2.
    for (int i = 0; i < 300; ++i) codes[i] = p.X(i, 0) < -0.3 ? 0.0 : (p.X(i, 1) < 0.0 ? 1.0 : 2.0);
    Matrix onehot = Matrix::Zero(300, 3);
    for (int i = 0; i < 300; ++i) onehot(i, static_cast<Eigen::Index>(codes[i])) = 1.0;
    vantrel::VantrelClassifier model{VantrelConfig()};
    std::shared_ptr<zolbin::Zolbin> handle;
    // The single target takes 0.5, 0.4 and 0.3 for the three classes, while the class labels
    // themselves go in through the one-hot matrix.
    const auto res = model.do_resample(p.X, Vector::Constant(300, 0.5) - 0.1 * codes, 0, handle, nullptr,
                                       nullptr, &onehot);
    ASSERT_GT(res.n_synthetic, 0);
    ASSERT_EQ(res.Y.rows(), res.X.rows());
    const Eigen::Index m = res.indices.size();
    for (Eigen::Index i = 0; i < m; ++i) EXPECT_EQ(res.Y.row(i), onehot.row(res.indices[i]));
    for (Eigen::Index i = m; i < res.Y.rows(); ++i) {
        // Blending one-hot rows with weights that sum to 1 yields shares that are non-negative and
        // also sum to 1, up to rounding.
        EXPECT_NEAR(res.Y.row(i).sum(), 1.0, 1e-12);
        EXPECT_GE(res.Y.row(i).minCoeff(), 0.0);
    }
    double noise = 0.0;
    for (int c = 0; c < 3; ++c) {
        // The expected value uses the coordinates stored in the fitted model, so it can only be
        // computed after the step has filled the handle. Neighbour count and seed must equal those
        // the step uses for round 0.
        noise += vantrel::estimate_noise_modulation(handle->X_z, onehot.col(c), 10, 42, handle->config.n_threads);
    }
    EXPECT_DOUBLE_EQ(res.noise_modulation, noise / 3.0);
}

TEST(Resample, EightRowsKeepAllWithoutExpansion) {
    const Problem p = make_problem(8, 3, 2);
    VantrelConfig cfg;
    cfg.auto_expand = false;
    vantrel::VantrelRegressor model(cfg);
    std::shared_ptr<zolbin::Zolbin> handle;
    const auto res = model.do_resample(p.X, p.y, 0, handle);
    // The count of 10 from the minimum is cut to the 8 rows that exist.
    EXPECT_EQ(res.indices.size(), 8);
    EXPECT_EQ(res.n_synthetic, 0);
    EXPECT_EQ(res.X.rows(), 8);
}

TEST(Resample, ReductionMethodTexts) {
    const Problem p = make_problem(200, 3, 3);
    const struct {
        const char* method;
        bool ok;
    } cases[] = {{"", true}, {"variance", true}, {"centroid_fps", true}, {"stratified", true},
                 {"orthant_stratified", true}, {"OrthantStratified", true}, {"Variance", false}};
    for (const auto& c : cases) {
        VantrelConfig cfg;
        cfg.reduce_method = c.method;
        cfg.auto_expand = false;
        // With the estimate off the count is a fixed 0.7 * 200 = 140, which the upper bound below
        // relies on.
        cfg.auto_noise = false;
        vantrel::VantrelRegressor model(cfg);
        std::shared_ptr<zolbin::Zolbin> handle;
        if (c.ok) {
            const auto res = model.do_resample(p.X, p.y, 0, handle);
            EXPECT_GT(res.indices.size(), 0) << c.method;
            // Only an upper bound, so a method may return fewer rows than requested.
            EXPECT_LE(res.indices.size(), 140) << c.method;
        } else {
            // The method text is case-sensitive and an unknown one throws, unlike the target and
            // strategy names, which fall back silently.
            expect_throw_message<std::invalid_argument>([&] { (void)model.do_resample(p.X, p.y, 0, handle); },
                                                        std::string("Unknown reduction method: ") + c.method);
            // The model was fitted before the selection failed and stays in the handle.
            EXPECT_TRUE(handle && handle->fitted);
        }
    }
}

TEST(Resample, IdenticalInputsGiveIdenticalResults) {
    const Problem p = make_problem(400, 5, 4);
    VantrelConfig cfg;
    // Each run builds its own model and handle, so no state passes from one to the other and
    // equality must come from the seeds alone.
    auto run = [&] {
        vantrel::VantrelRegressor model(cfg);
        std::shared_ptr<zolbin::Zolbin> handle;
        auto first = model.do_resample(p.X, p.y, 0, handle);
        // The second call refits the handle left by the first, so a difference in the stored
        // geometry model would surface here too.
        auto second = model.do_resample(p.X, p.y * 0.5, 20, handle);
        return std::make_pair(first, second);
    };
    const auto a = run();
    const auto b = run();
    EXPECT_EQ(a.first.X, b.first.X);
    EXPECT_EQ(a.first.y, b.first.y);
    EXPECT_EQ(a.second.X, b.second.X);
    EXPECT_EQ(a.second.y, b.second.y);
    EXPECT_EQ(a.second.indices, b.second.indices);
}

TEST(Resample, StumpCorrectionOnlyAtRefits) {
    const Problem p = make_problem(300, 3, 5);
    // The two runs differ only in lambda, and a value of 0 turns the correction off.
    auto run = [&](double lambda) {
        VantrelConfig cfg;
        cfg.residual_correct_lambda = lambda;
        vantrel::VantrelRegressor model(cfg);
        std::shared_ptr<zolbin::Zolbin> handle;
        auto first = model.do_resample(p.X, p.y, 0, handle);
        auto refit = model.do_resample(p.X, p.y, 20, handle);
        return std::make_pair(first, refit);
    };
    const auto plain = run(0.0);
    const auto corrected = run(1.0);
    EXPECT_EQ(plain.first.y, corrected.first.y);  // the first call never corrects
    // Without synthetic rows there would be no label to correct, and the inequality below could
    // not hold.
    ASSERT_GT(plain.second.n_synthetic, 0);
    EXPECT_NE(plain.second.y, corrected.second.y);
    // Only synthetic labels move.
    const Eigen::Index m = plain.second.indices.size();
    EXPECT_EQ(plain.second.y.head(m), corrected.second.y.head(m));
}

}  // namespace
