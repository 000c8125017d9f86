// Loss operations of the regressor (squared error) and the classifier (log-loss).
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_helpers.h"
#include "vantrel/vantrel.h"

namespace {

using zolbin::Vector;
using vantrel::testing::kNaN;
using vantrel::testing::make_model;
using vantrel::testing::vec;

// Each case feeds `y` to a fresh model's `initial_score`, and `expected` must match to within a
// few units in the last place, so a limit has to be computed the way the clamp rounds it.
struct ScoreCase {
    const char* name;
    bool classifier;
    std::vector<double> y;
    double expected;  // worked out by hand
};

TEST(Losses, InitialScore) {
    // The classifier's starting score is the log-odds of the target mean after clipping it to
    // [1e-7, 0.9999999]. The two limits are written out separately because 1.0 - 0.9999999 is not
    // exactly 1e-7 in floating point, and negating one limit would miss the other by more than
    // EXPECT_DOUBLE_EQ allows.
    const double upper = std::log(0.9999999 / (1.0 - 0.9999999));
    const double lower = std::log(1e-7 / (1.0 - 1e-7));
    // A mean of 1/4 gives log(0.25 / 0.75), about -1.0986; targets {2, 2, 1} average 5/3 and are
    // clipped to the upper limit. A NaN mean also has to land on the upper limit, so the order of
    // the comparisons in the clamp matters.
    const std::vector<ScoreCase> cases = {
        {"regressor mean", false, {1, 2, 3, 6}, 3.0},
        {"regressor single row", false, {-2.5}, -2.5},
        {"classifier quarter", true, {0, 0, 0, 1}, std::log(0.25 / 0.75)},
        {"classifier balanced", true, {0, 1, 1, 0}, 0.0},
        {"classifier all ones", true, {1, 1, 1}, upper},
        {"classifier all zeros", true, {0, 0}, lower},
        {"classifier mean above one", true, {2, 2, 1}, upper},
        {"classifier negative mean", true, {-1, 0}, lower},
        {"classifier NaN target", true, {0, kNaN}, upper},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(make_model(c.classifier)->initial_score(vec(c.y)), c.expected);
    }
    // The clamps sit at about +-16.1181 (log(1e7 - 1)).
    EXPECT_NEAR(upper, 16.11809555, 1e-7);
    EXPECT_NEAR(lower, -16.11809555, 1e-7);
    // The regressor's mean is not clamped, so NaN passes through; it is checked here because NaN
    // never compares equal in the table above.
    EXPECT_TRUE(std::isnan(make_model(false)->initial_score(vec({1.0, kNaN}))));
}

// `y`, `raw` and `expected` run row by row and must have equal lengths within a case.
struct GradientCase {
    const char* name;
    bool classifier;
    std::vector<double> y;
    std::vector<double> raw;
    std::vector<double> expected;  // worked out by hand
};

TEST(Losses, NegativeGradient) {
    // Expected values are y - raw for the regressor and y - sigmoid(raw) for the classifier.
    // Targets are not clipped here: y = 2 at raw 0 gives 2 - 0.5 = 1.5.
    const std::vector<GradientCase> cases = {
        {"regressor residual", false, {1, 2}, {0.5, 0.5}, {0.5, 1.5}},
        {"regressor negative", false, {-1, 0}, {2, -3}, {-3, 3}},
        {"classifier at zero", true, {1}, {0}, {0.5}},
        // sigmoid(log 3) = 3/4
        {"classifier log three", true, {1, 0}, {std::log(3.0), std::log(3.0)}, {0.25, -0.75}},
        // exp(1000) overflows to infinity and the probability saturates to 0.
        {"classifier saturated low", true, {1, 0}, {-1000, -1000}, {1, 0}},
        {"classifier saturated high", true, {1, 0}, {1000, 1000}, {0, -1}},
        {"classifier target outside 0/1", true, {2}, {0}, {1.5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Vector g = make_model(c.classifier)->negative_gradient(vec(c.y), vec(c.raw));
        // A wrong length must end the test here, since the loop indexes `expected` by the size of
        // `g`.
        ASSERT_EQ(g.size(), static_cast<Eigen::Index>(c.expected.size()));
        for (Eigen::Index i = 0; i < g.size(); ++i) EXPECT_DOUBLE_EQ(g[i], c.expected[static_cast<std::size_t>(i)]);
    }
}

// Both calls must get the same `raw`, because the inverse adds back the prediction that the
// gradient subtracted. The tolerance covers the rounding of that subtraction and addition.
TEST(Losses, TargetsFromGradientsInvertTheGradient) {
    const Vector y = vec({0.0, 1.0, 1.0, 0.0, 3.5, -2.0});
    const Vector raw = vec({-4.0, 0.0, 2.5, 0.3, -0.7, 12.0});
    for (const bool classifier : {false, true}) {
        SCOPED_TRACE(classifier ? "classifier" : "regressor");
        const auto model = make_model(classifier);
        const Vector back = model->targets_from_gradients(model->negative_gradient(y, raw), raw);
        for (Eigen::Index i = 0; i < y.size(); ++i) EXPECT_NEAR(back[i], y[i], 1e-12);
    }
    // The classifier's inverse adds the probability, not the raw score.
    const Vector t = make_model(true)->targets_from_gradients(vec({0.25}), vec({std::log(3.0)}));
    // 0.25 + sigmoid(log 3) = 0.25 + 0.75 = 1, whereas adding the raw score would give about 1.35.
    EXPECT_DOUBLE_EQ(t[0], 1.0);
}

// Large inputs are worked in row blocks on the model's threads; every row must
// get its own probability whatever the thread count.
TEST(Losses, ClassifierGradientsOfManyRowsAreTheSameForAnyThreadCount) {
    // 40001 divides evenly by neither 2 nor 3, so the rows cannot be split equally between the
    // threads.
    const Eigen::Index n = 40001;
    Vector y(n), raw(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        y[i] = static_cast<double>(i % 2);
        // Scores rise strictly from -6 to just under 6, so a row given a neighbour's probability
        // shows up as a mismatch.
        raw[i] = -6.0 + 12.0 * static_cast<double>(i) / static_cast<double>(n);
    }
    for (const int threads : {1, 2, 3}) {
        SCOPED_TRACE(threads);
        vantrel::VantrelConfig cfg;
        cfg.n_jobs = threads;
        const auto model = make_model(true, cfg);
        const Vector g = model->negative_gradient(y, raw);
        const Vector t = model->targets_from_gradients(g, raw);
        ASSERT_EQ(g.size(), n);
        for (Eigen::Index i = 0; i < n; ++i) {
            // The comparisons below are exact, so this must round just as the model's own sigmoid
            // does; an algebraically equal form could differ in the last bit. `t` is compared with
            // g + p, not with y, because the round trip may not restore y exactly.
            const double p = 1.0 / (std::exp(-raw[i]) + 1.0);
            ASSERT_EQ(g[i], y[i] - p) << "row " << i;
            ASSERT_EQ(t[i], g[i] + p) << "row " << i;
        }
    }
}

// Newton steps divide by the hessian: p (1 - p) for log-loss, never below
// 1e-16 (rows whose probability rounds to 0 or 1, and NaN scores); squared
// error has none of its own (1 everywhere).
TEST(Losses, HessianIsTheFlooredSecondDerivative) {
    // At 40, exp(-40) vanishes when added to 1, so p is 1 and p (1 - p) is 0; at -800 the
    // exponential overflows and p is 0. At log 3 the result is 0.75 x 0.25 = 0.1875.
    const Vector raw = vec({0.0, std::log(3.0), -2.0, 40.0, -800.0, kNaN});
    const std::vector<double> expected = {0.25, 0.1875, 0.10499358540350652, 1e-16, 1e-16, 1e-16};
    const Vector h = make_model(true)->hessian(raw);
    ASSERT_EQ(h.size(), raw.size());
    for (Eigen::Index i = 0; i < h.size(); ++i) EXPECT_NEAR(h[i], expected[static_cast<std::size_t>(i)], 1e-16) << i;
    // The regressor returns an empty vector instead of ones, so callers must check the size before
    // indexing.
    EXPECT_EQ(make_model(false)->hessian(raw).size(), 0);
}

TEST(Losses, ClassifierKeepsSoftTargetsInTheLabelRange) {
    // Clipping works in place and includes both ends: -0.3 becomes 0, 1.7 becomes 1, and 0.4
    // stays.
    Vector classifier_targets = vec({-0.3, 0.0, 0.4, 1.0, 1.7});
    make_model(true)->keep_in_label_range(classifier_targets);
    EXPECT_EQ(classifier_targets, vec({0.0, 0.0, 0.4, 1.0, 1.0}));
    Vector regressor_targets = vec({-0.3, 1.7});
    make_model(false)->keep_in_label_range(regressor_targets);
    EXPECT_EQ(regressor_targets, vec({-0.3, 1.7}));
}

TEST(Losses, RejectsEmptyOrMismatchedInput) {
    for (const bool classifier : {false, true}) {
        SCOPED_TRACE(classifier ? "classifier" : "regressor");
        const auto model = make_model(classifier);
        EXPECT_THROW((void)model->initial_score(Vector()), std::invalid_argument);
        // The gradient is tried with too few scores and the inverse with too many, so the length
        // check has to be for equality.
        EXPECT_THROW((void)model->negative_gradient(vec({1, 2}), vec({0})), std::invalid_argument);
        EXPECT_THROW((void)model->targets_from_gradients(vec({1}), vec({0, 0})), std::invalid_argument);
    }
}

}  // namespace
