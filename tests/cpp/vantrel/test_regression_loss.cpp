// The regression losses: gradients and hessians against finite differences
// of the loss itself, target checks, and the weighted quantile.
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_helpers.h"
#include "vantrel/regression_loss.h"

namespace {

using vantrel::RegressionLoss;
using vantrel::VantrelConfig;
using vantrel::testing::expect_throw_message;
using vantrel::testing::vec;
using zolbin::Vector;

// A configuration of `loss` with these parameters (by default the configuration's).
VantrelConfig with(const std::string& loss, double alpha = VantrelConfig{}.alpha,
                   double quantile = VantrelConfig{}.quantile, double power = VantrelConfig{}.power) {
    VantrelConfig config;
    config.loss = loss;
    config.alpha = alpha;
    config.quantile = quantile;
    config.power = power;
    return config;
}

// The loss `name` with `parameter` as its own parameter (alpha, quantile or power).
RegressionLoss loss_named(const std::string& name, double parameter = 0.0) {
    // Only the parameter that the named loss reads is replaced and the other two keep their
    // defaults, so the 0.0 given for squared_error, poisson or gamma goes nowhere. For huber,
    // quantile and tweedie the caller must pass a value inside the range that from_config accepts.
    const VantrelConfig defaults;
    return RegressionLoss::from_config(with(name, name == "huber" ? parameter : defaults.alpha,
                                            name == "quantile" ? parameter : defaults.quantile,
                                            name == "tweedie" ? parameter : defaults.power));
}

struct DerivativeCase {
    const char* loss;
    double parameter;
    bool second_order;  // the loss has hessians other than 1
};

// n times the mean loss is the total; its derivative in raw[i] is -g[i] and
// its second derivative h[i]. Rows whose residual is a kink of the loss (0
// for the piecewise losses, delta for Huber) are left out: the loss has no
// derivative there.
TEST(RegressionLoss, DerivativesMatchFiniteDifferences) {
    const std::vector<DerivativeCase> cases = {
        {"squared_error", 0.0, false}, {"absolute_error", 0.0, false}, {"huber", 0.7, false},
        {"quantile", 0.2, false},      {"poisson", 0.0, true},         {"gamma", 0.0, true},
        {"tweedie", 1.3, true},        {"tweedie", 1.8, true},
    };
    // Every target is above 0 because gamma refuses anything else. The residuals y - raw are 0.4,
    // 0.8, 3.9, 0.1, 1.35, 3.4 and 1.1, so none comes near the kink at 0 when a score moves by
    // 1e-5. Keep that distance when changing these numbers.
    const Vector y = vec({0.5, 2.0, 3.5, 1.0, 0.25, 4.0, 1.5});
    const Vector raw = vec({0.1, 1.2, -0.4, 0.9, -1.1, 0.6, 0.4});
    const Vector w = vec({1.0, 0.5, 2.0, 1.5, 1.0, 0.75, 1.25});
    const double total_weight = w.sum();
    for (const DerivativeCase& c : cases) {
        SCOPED_TRACE(std::string(c.loss) + " " + std::to_string(c.parameter));
        const RegressionLoss loss = loss_named(c.loss, c.parameter);
        EXPECT_EQ(loss.has_hessians(), c.second_order);
        Vector g;
        Vector h;
        // The weights are passed in, yet g and h come back per row without them, which is why the
        // checks below multiply by w[i]. Losses without hessians of their own get a null pointer
        // for h.
        loss.gradients(y, raw, &w, g, c.second_order ? &h : nullptr, 1);
        // mean_loss divides by the sum of the weights, here 8.0. Multiplying it back leaves a
        // total in which moving raw[i] changes just row i's weighted term.
        const auto total = [&](const Vector& f) { return loss.mean_loss(y, f, &w) * total_weight; };
        // Huber's delta is the weighted quantile of the absolute residuals. For 0.7 the weights
        // must add up to 0.7 * 8 = 5.6; in ascending order they reach 5.25 at 1.35 and 6.0 at 3.4,
        // so delta is 3.4.
        const double delta = vantrel::weighted_quantile((y - raw).cwiseAbs(), &w, c.parameter);
        for (Eigen::Index i = 0; i < y.size(); ++i) {
            // Delta is one of the residuals itself, not a value between two of them, so exact
            // equality finds its row. Here that is row 5, with 4.0 - 0.6.
            if (std::string(c.loss) == "huber" && std::abs(y[i] - raw[i]) == delta) continue;
            // The step serves both differences. A smaller one would drown the second difference in
            // rounding, since it divides by eps squared, 1e-10; that is also why its tolerance is
            // 1e-3 and the first derivative's 1e-6.
            const double eps = 1e-5;
            Vector up = raw;
            Vector down = raw;
            up[i] += eps;
            down[i] -= eps;
            const double first = (total(up) - total(down)) / (2.0 * eps);
            // The tolerance is absolute for small derivatives and relative for large ones.
            EXPECT_NEAR(-w[i] * g[i], first, 1e-6 * (1.0 + std::abs(first))) << "row " << i;
            if (c.second_order) {
                const double second = (total(up) - 2.0 * total(raw) + total(down)) / (eps * eps);
                EXPECT_NEAR(w[i] * h[i], second, 1e-3 * (1.0 + std::abs(second))) << "row " << i;
            }
        }
    }
}

TEST(RegressionLoss, ANaNTargetGivesANaNGradient) {
    for (const char* name : {"squared_error", "absolute_error", "huber", "quantile", "poisson", "gamma", "tweedie"}) {
        SCOPED_TRACE(name);
        // 0.5 is valid for huber and quantile, but tweedie's power must lie strictly between 1 and
        // 2. The std::string makes this a comparison of text, not of pointers.
        const RegressionLoss loss = loss_named(name, name == std::string("tweedie") ? 1.5 : 0.5);
        Vector g;
        loss.gradients(vec({1.0, NAN, 2.0}), vec({0.5, 0.5, 0.5}), nullptr, g, nullptr, 1);
        EXPECT_TRUE(std::isnan(g[1]));
        // The NaN must stay in its own row. Huber is the delicate case, because its delta is drawn
        // from the residuals of all rows together.
        EXPECT_TRUE(std::isfinite(g[0]) && std::isfinite(g[2]));
    }
}

TEST(RegressionLoss, HessiansAreFlooredWhereThePredictionVanishes) {
    const RegressionLoss poisson = loss_named("poisson");
    Vector g;
    Vector h;
    // exp(-800) underflows to 0 in double precision, so row 0 would have a hessian of 0 without
    // the floor. Row 1 has the prediction exp(0) = 1, which equals its target and gives hessian 1
    // and gradient 0.
    poisson.gradients(vec({0.0, 1.0}), vec({-800.0, 0.0}), nullptr, g, &h, 1);
    EXPECT_EQ(h[0], RegressionLoss::kMinHessian);
    EXPECT_EQ(h[1], 1.0);
    EXPECT_EQ(g[1], 0.0);
}

struct QuantileCase {
    const char* name;
    std::vector<double> values;
    std::vector<double> weights;  // empty: unweighted
    double q;
    double expected;  // the smallest value whose weight share reaches q, by hand
};

TEST(RegressionLoss, WeightedQuantileIsTheInvertedCdf) {
    // The result is an element of the input, without interpolation: among 1, 2, 3, 4 the value 2
    // has share 0.5 exactly, and a slightly larger q moves on to 3. With weights 1, 1, 8 the
    // shares are 0.1, 0.2 and 1.0, so 0.25 is first reached at 3.
    const std::vector<QuantileCase> cases = {
        {"median of four", {4, 1, 3, 2}, {}, 0.5, 2},
        {"just above a half", {4, 1, 3, 2}, {}, 0.5000001, 3},
        {"heavy last value", {1, 2, 3}, {1, 1, 8}, 0.25, 3},
        {"zero weights skipped", {1, 2, 3}, {0, 1, 0}, 0.01, 2},
        {"all weights zero: unweighted", {5, 7, 6}, {0, 0, 0}, 0.5, 6},
        {"top", {2, 9, 4}, {1, 1, 1}, 1.0, 9},
        {"ties", {2, 2, 1, 2}, {}, 0.3, 2},
        {"NaN takes no part", {NAN, 3, 1, NAN, 2}, {}, 0.5, 2},
    };
    for (const QuantileCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Vector w = vec(c.weights);
        EXPECT_EQ(vantrel::weighted_quantile(vec(c.values), c.weights.empty() ? nullptr : &w, c.q), c.expected);
    }
}

struct RefusalCase {
    const char* name;
    VantrelConfig config;
    std::vector<double> y;
    std::string message;
};

TEST(RegressionLoss, RefusesUnknownLossesParametersAndTargets) {
    // The parameter cases use the excluded end points themselves: 1 for alpha, 0 for quantile, 2
    // for power. The target cases put a valid value first, so the check has to look past row 0,
    // and they show that 0 is refused for gamma while poisson's bound includes it.
    const std::vector<RefusalCase> cases = {
        {"unknown", with("l2"), {1},
         "Unknown loss: \"l2\"; expected squared_error, absolute_error, huber, quantile, poisson, gamma or tweedie"},
        {"alpha", with("huber", 1.0), {1}, "alpha must lie in (0, 1) for loss=\"huber\"; got 1"},
        {"quantile", with("quantile", 0.9, 0.0), {1}, "quantile must lie in (0, 1) for loss=\"quantile\"; got 0"},
        {"power", with("tweedie", 0.9, 0.5, 2.0), {1},
         "power must lie in (1, 2) for loss=\"tweedie\" (use \"poisson\" for 1, \"gamma\" for 2); got 2"},
        {"poisson", with("poisson"), {1, -2}, "loss=\"poisson\" needs targets >= 0; found -2"},
        {"gamma", with("gamma"), {1, 0}, "loss=\"gamma\" needs targets > 0; found 0"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        expect_throw_message<std::invalid_argument>([&] { RegressionLoss::from_config(c.config).check_targets(vec(c.y)); }, c.message);
    }
    // Parameters of other losses are not checked, and NaN targets are the rounds' to neutralise.
    EXPECT_NO_THROW(RegressionLoss::from_config(with("poisson", 5.0, 5.0, 5.0)).check_targets(vec({0, NAN})));
}

}  // namespace
