// Watching and stopping a fit: the per-thread cancellation check, the model's
// round hook in both modes, and the state a fit stopped at any point leaves.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_helpers.h"
#include "vantrel/vantrel.h"
#include "zolbin/runtime/cancellation.h"

namespace {

using vantrel::VantrelClassifier;
using vantrel::VantrelConfig;
using vantrel::VantrelRegressor;
using zolbin::Matrix;
using zolbin::Vector;
using vantrel::testing::make_model;
using vantrel::testing::pcg_uniform_sym_matrix;
using vantrel::testing::same_bits;

struct Stop : std::runtime_error {
    Stop() : std::runtime_error("stop") {}
};

// Checks count their calls on the calling thread and throw at call number
// g_stop_at (never when it is 0).
thread_local int g_calls = 0;
thread_local int g_stop_at = 0;

void counting_check() {
    ++g_calls;
    if (g_calls == g_stop_at) throw Stop();
}

void other_check() {}

Vector target(const Matrix& X, bool classifier) {
    Vector y(X.rows());
    for (Eigen::Index r = 0; r < X.rows(); ++r) {
        const double v = std::sin(3.0 * X(r, 0)) + X(r, 1) * X(r, 2);
        y[r] = classifier ? (v > 0.1 ? 1.0 : 0.0) : v;
    }
    return y;
}

TEST(CancellationCheck, IsPerThreadNestsAndIsRestoredOnUnwinding) {
    zolbin::check_cancellation();  // nothing installed: a no-op
    g_calls = 0;
    {
        zolbin::ScopedCancellationCheck outer(&counting_check);
        zolbin::check_cancellation();
        {
            zolbin::ScopedCancellationCheck inner(&other_check);
            zolbin::check_cancellation();  // the inner check, not counted
        }
        zolbin::check_cancellation();
        // A thread that installed nothing runs no check.
        std::thread([] { zolbin::check_cancellation(); }).join();
        g_stop_at = 3;
        try {
            zolbin::ScopedCancellationCheck again(&counting_check);
            zolbin::check_cancellation();
            FAIL() << "no stop";
        } catch (const Stop&) {
        }
        g_stop_at = 0;
        zolbin::check_cancellation();  // outer again after the unwinding
    }
    zolbin::check_cancellation();
    EXPECT_EQ(g_calls, 4);
}

struct HookCase {
    const char* name;
    bool classifier;
    bool direct;
    int n_rounds;
    int refit_interval;
};

class RoundHook : public ::testing::TestWithParam<HookCase> {};

// The hook reports completed rounds: every value 0 .. n_rounds in order, each
// round's completion once, and the resampling steps (at round 0 and at every
// refit) as extra calls with the round they start from.
TEST_P(RoundHook, ReportsEveryRoundInOrder) {
    const HookCase& c = GetParam();
    VantrelConfig cfg;
    cfg.n_rounds = c.n_rounds;
    cfg.refit_interval = c.refit_interval;
    cfg.d_geom_threshold = c.direct ? 100 : 0;
    auto model = make_model(c.classifier, cfg);
    std::vector<int> seen;
    model->round_hook = [&seen, &c](int round, int n_rounds) {
        EXPECT_EQ(n_rounds, c.n_rounds);
        seen.push_back(round);
    };
    const Matrix X = pcg_uniform_sym_matrix(400, 3, 1);
    model->fit_boosting(X, target(X, c.classifier));

    std::vector<int> refit_rounds;
    if (!c.direct) {
        refit_rounds.push_back(0);
        for (int r = c.refit_interval; c.refit_interval > 0 && r < c.n_rounds; r += c.refit_interval)
            refit_rounds.push_back(r);
    }
    std::vector<int> per_round(static_cast<std::size_t>(c.n_rounds) + 1, 0);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        ASSERT_GE(seen[i], 0);
        ASSERT_LE(seen[i], c.n_rounds);
        if (i > 0) {
            EXPECT_LE(seen[i - 1], seen[i]);
        }
        ++per_round[static_cast<std::size_t>(seen[i])];
    }
    for (int r = 0; r <= c.n_rounds; ++r) {
        const bool resampled_here =
            std::find(refit_rounds.begin(), refit_rounds.end(), r) != refit_rounds.end();
        const int completions = r >= 1 ? 1 : 0;
        if (resampled_here) {
            EXPECT_GT(per_round[static_cast<std::size_t>(r)], completions) << r;
        } else {
            EXPECT_EQ(per_round[static_cast<std::size_t>(r)], completions) << r;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, RoundHook,
                         ::testing::Values(HookCase{"direct_regressor", false, true, 7, 20},
                                           HookCase{"direct_classifier", true, true, 5, 20},
                                           HookCase{"resampled_regressor", false, false, 9, 4},
                                           HookCase{"resampled_classifier", true, false, 8, 4},
                                           HookCase{"resampled_without_refits", false, false, 6, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RoundHook, StopsTheFitWithTheFailedFitState) {
    const Matrix X = pcg_uniform_sym_matrix(300, 3, 2);
    for (const bool direct : {true, false}) {
        SCOPED_TRACE(direct ? "direct" : "resampled");
        VantrelConfig cfg;
        cfg.n_rounds = 10;
        cfg.d_geom_threshold = direct ? 100 : 0;
        const Vector y = target(X, false);
        VantrelRegressor reference(cfg);
        reference.fit_boosting(X, y);

        VantrelRegressor fresh(cfg);
        fresh.round_hook = [](int round, int) {
            if (round == 4) throw Stop();
        };
        EXPECT_THROW(fresh.fit_boosting(X, y), Stop);
        // A stopped fit leaves nothing behind: no learners, no binner.
        EXPECT_FALSE(fresh.is_fitted());
        EXPECT_TRUE(fresh.weak_learners.empty());
        EXPECT_FALSE(fresh.binner.fitted);
        EXPECT_THROW((void)fresh.predict_raw(X), std::runtime_error);

        // A fitted model keeps its whole earlier fit (on other targets here, so
        // a partial new ensemble would show); a clean refit matches a fit from scratch.
        VantrelRegressor refitted = reference;
        const Vector before = refitted.predict_raw(X);
        refitted.round_hook = fresh.round_hook;
        EXPECT_THROW(refitted.fit_boosting(X, -2.0 * y), Stop);
        EXPECT_TRUE(refitted.is_fitted());
        EXPECT_EQ(refitted.weak_learners.size(), 10u);
        EXPECT_TRUE(same_bits(refitted.predict_raw(X), before));
        refitted.round_hook = nullptr;
        refitted.fit_boosting(X, y);
        EXPECT_TRUE(same_bits(refitted.predict_raw(X), reference.predict_raw(X)));
    }
}

// Stops a default-mode fit at many of its check points (binning, geometry
// model stages, tree nodes, noise-estimate blocks, refits): each stop leaves
// an unfitted model, and the next fit on the same thread matches a clean one.
TEST(CancellationCheck, StoppedAnywhereTheNextFitIsClean) {
    const Matrix X = pcg_uniform_sym_matrix(600, 4, 3);
    for (const bool classifier : {false, true}) {
        SCOPED_TRACE(classifier ? "classifier" : "regressor");
        const Vector y = target(X, classifier);
        VantrelConfig cfg;
        cfg.n_rounds = 12;
        cfg.refit_interval = 5;
        auto reference = make_model(classifier, cfg);
        int total = 0;
        {
            g_calls = 0;
            g_stop_at = 0;
            zolbin::ScopedCancellationCheck guard(&counting_check);
            reference->fit_boosting(X, y);
            total = g_calls;
        }
        ASSERT_GT(total, 50);
        const Vector expected = reference->predict_raw(X);

        const int step = std::max(1, total / 15);
        for (int stop = 1; stop <= total; stop += step) {
            SCOPED_TRACE(stop);
            auto model = make_model(classifier, cfg);
            {
                g_calls = 0;
                g_stop_at = stop;
                zolbin::ScopedCancellationCheck guard(&counting_check);
                EXPECT_THROW(model->fit_boosting(X, y), Stop);
            }
            g_stop_at = 0;
            EXPECT_FALSE(model->is_fitted());
            model->fit_boosting(X, y);
            EXPECT_TRUE(same_bits(model->predict_raw(X), expected));
        }
    }
}

}  // namespace
