// The scores a fit reports after every round: the raw scores of its
// evaluation sets equal those of predicting from the rounds so far, in every
// mode; the watcher may end the fit (keeping its rounds) or abandon it by
// throwing (keeping the earlier fit); evaluation sets that do not fit X are
// refused before any work.
#include <cmath>
#include <optional>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "test_helpers.h"
#include "vantrel/monitoring.h"
#include "vantrel/vantrel.h"

namespace {

using vantrel::RoundReport;
using vantrel::VantrelConfig;
using vantrel::testing::make_model;
using vantrel::testing::pcg_uniform01_matrix;
using zolbin::Matrix;
using zolbin::Vector;

// Targets of kind 0 (regression), 1 (0/1) or 2 (codes 0..2) from the first
// two columns of X, times `scale` for regression.
Vector targets(const Matrix& X, int kind, double scale = 1.0) {
    // With columns in [0, 1), v lies between about -0.76 and 2. Adding 3 keeps the argument of
    // fmod positive, so the codes cannot become negative: v = -0.5 gives 2 and code 2, v = 0.5
    // gives 4, remainder 1 and code 1.
    Vector y(X.rows());
    for (Eigen::Index i = 0; i < X.rows(); ++i) {
        const double v = std::sin(4.0 * X(i, 0)) + X(i, 1);
        y[i] = kind == 0 ? scale * v : kind == 1 ? double(v > 0.8) : std::floor(std::fmod(2.0 * v + 3.0, 3.0));
    }
    return y;
}

// Every report of a fit, its raw scores multiplied out by the report's scale.
struct Seen {
    int rounds;
    std::vector<Matrix> raw;
    std::optional<double> train_score;
    std::optional<double> validation_score;
};

// The returned watcher holds a reference to `seen`, so that vector must outlive every fit that
// uses it. Returning true ends the fit; the default -1 matches no report, because rounds count up
// from 0.
std::function<bool(const RoundReport&)> recorder(std::vector<Seen>& seen, int stop_at = -1) {
    return [&seen, stop_at](const RoundReport& report) {
        Seen s{report.rounds, {}, report.train_score, report.validation_score};
        // Reported scores are in the units of the fit, which differ from those of the targets when
        // large targets were divided. The pointer is followed even when there are no evaluation
        // sets, so a report must then point to an empty list.
        for (const Matrix& raw : *report.raw) s.raw.push_back(raw * report.scale);
        seen.push_back(s);
        return report.rounds == stop_at;
    };
}

TEST(RoundScores, EvaluationSetsReportTheRawScoresOfTheRoundsSoFar) {
    struct Case {
        const char* name;
        int kind;
        int d_geom_threshold;
        int sample_block_n;
        double scale;  // regression targets this large are divided during the fit
    };
    // The matrices have 3 columns, so a threshold of 100 or 0 puts the column count on either side
    // of it. The factor 2^300 is a power of two: it shifts a target's exponent and leaves its
    // digits alone, so exact comparison remains possible.
    const std::vector<Case> cases = {
        {"regression direct", 0, 100, -1, 1.0},     {"regression resampled", 0, 0, -1, 1.0},
        {"regression blocks", 0, 0, 120, 1.0},      {"regression scaled targets", 0, 100, -1, std::ldexp(1.0, 300)},
        {"binary resampled", 1, 0, -1, 1.0},        {"three classes direct", 2, 100, -1, 1.0},
        {"three classes resampled", 2, 0, -1, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Matrix X = pcg_uniform01_matrix(300, 3, 1);
        const std::vector<Matrix> sets = {pcg_uniform01_matrix(70, 3, 2), pcg_uniform01_matrix(40, 3, 3)};
        VantrelConfig cfg;
        cfg.n_rounds = 12;
        // 5 does not divide 12, so the fit also ends partway through a refit interval.
        cfg.refit_interval = 5;
        cfg.d_geom_threshold = c.d_geom_threshold;
        cfg.sample_block_n = c.sample_block_n;
        const auto model = make_model(c.kind > 0, cfg);
        std::vector<Seen> seen;
        model->monitoring.sets = sets;
        model->monitoring.watch = recorder(seen);
        model->fit_boosting(X, targets(X, c.kind, c.scale));

        ASSERT_EQ(model->n_rounds_fitted(), 12);
        // One report comes before the first round, with the base scores alone, and one after each
        // of the 12 rounds.
        ASSERT_EQ(seen.size(), 13u);
        for (int r = 0; r <= 12; ++r) {
            const Seen& s = seen[static_cast<std::size_t>(r)];
            EXPECT_EQ(s.rounds, r);
            EXPECT_FALSE(s.train_score || s.validation_score);  // no early stopping
            ASSERT_EQ(s.raw.size(), sets.size());
            for (std::size_t i = 0; i < sets.size(); ++i) {
                // The comparison is exact, so scores carried along during the fit must add up the
                // same terms in the same order as prediction from the first r rounds.
                EXPECT_TRUE(s.raw[i] == model->predict_raw_outputs(sets[i], r)) << "round " << r << " set " << i;
            }
        }
        // Watching does not change the model.
        const auto plain = make_model(c.kind > 0, cfg);
        // The same configuration is fitted without sets or watcher. Any influence of the
        // monitoring on the fit, such as an extra random draw, could show up as a difference in
        // these outputs.
        plain->fit_boosting(X, targets(X, c.kind, c.scale));
        EXPECT_TRUE(plain->predict_raw_outputs(X) == model->predict_raw_outputs(X));
    }
}

TEST(RoundScores, ReportsCarryTheEarlyStoppingScoresOfTheirRound) {
    // Without held-out rows early stopping still yields a training score, but the validation score
    // must then be absent, not some default number.
    for (const bool held_out : {true, false}) {
        const Matrix X = pcg_uniform01_matrix(300, 3, 4);
        const Matrix X_val = pcg_uniform01_matrix(80, 3, 5);
        const auto model = make_model(false, vantrel::testing::direct_config(15));
        model->early_stopping.enabled = true;
        if (held_out) {
            model->early_stopping.X = X_val;
            model->early_stopping.y = targets(X_val, 0);
        }
        std::vector<Seen> seen;
        model->monitoring.watch = recorder(seen);
        model->fit_boosting(X, targets(X, 0));
        // The number of reports is compared with the trace and not with 16, since early stopping
        // may end the fit before round 15. Entry r of both belongs to the model with r rounds.
        ASSERT_EQ(seen.size(), model->train_score_trace_.size());
        for (std::size_t r = 0; r < seen.size(); ++r) {
            EXPECT_TRUE(seen[r].raw.empty());
            // An empty optional never equals a number, so this also checks that the score is
            // present.
            EXPECT_EQ(seen[r].train_score, model->train_score_trace_[r]);
            EXPECT_EQ(seen[r].validation_score.has_value(), held_out);
            if (held_out) {
                EXPECT_EQ(*seen[r].validation_score, model->validation_score_trace_[r]);
            }
        }
    }
}

TEST(RoundScores, TheWatcherEndsTheFitWithItsRoundsOrAbandonsItByThrowing) {
    for (const int d_geom_threshold : {100, 0}) {
        SCOPED_TRACE(d_geom_threshold);
        const Matrix X = pcg_uniform01_matrix(300, 3, 6);
        VantrelConfig cfg;
        cfg.n_rounds = 30;
        cfg.refit_interval = 5;
        cfg.d_geom_threshold = d_geom_threshold;
        const auto model = make_model(true, cfg);
        std::vector<Seen> seen;
        // Round 7 lies inside a refit interval of 5, so the stop does not coincide with a refit.
        model->monitoring.watch = recorder(seen, 7);
        model->fit_boosting(X, targets(X, 2));
        EXPECT_EQ(model->n_rounds_fitted(), 7);
        EXPECT_TRUE(model->is_fitted());
        // A fit stopped at 7 must equal one that was asked for 7 from the start, which also means
        // that the planned number of rounds may not influence the rounds already grown.
        cfg.n_rounds = 7;
        const auto seven = make_model(true, cfg);
        seven->fit_boosting(X, targets(X, 2));
        EXPECT_TRUE(seven->predict_raw_outputs(X) == model->predict_raw_outputs(X));

        // A watcher that throws leaves the model of the earlier fit.
        const Matrix before = model->predict_raw_outputs(X);
        // The throw comes after three rounds on two-class targets, while the model holds seven
        // rounds on three classes. A partly overwritten model would therefore differ in its round
        // count or its outputs.
        model->monitoring.watch = [](const RoundReport& report) -> bool {
            if (report.rounds == 3) throw std::runtime_error("watcher gave up");
            return false;
        };
        vantrel::testing::expect_throw_message<std::runtime_error>(
            [&] { model->fit_boosting(X, targets(X, 1)); }, "watcher gave up");
        EXPECT_EQ(model->n_rounds_fitted(), 7);
        EXPECT_TRUE(model->predict_raw_outputs(X) == before);
    }
}

TEST(RoundScores, EvaluationSetsThatDoNotFitXAreRefused) {
    const Matrix X = pcg_uniform01_matrix(100, 3, 7);
    Matrix infinite = pcg_uniform01_matrix(10, 3, 8);
    infinite(4, 2) = vantrel::testing::kInf;
    Matrix missing = pcg_uniform01_matrix(10, 3, 9);
    missing(1, 1) = vantrel::testing::kNaN;  // a missing value is fine
    // In the first case set 0 has a missing value and is accepted, so the message must name set 1;
    // sets are counted from 0.
    const std::vector<std::pair<std::vector<Matrix>, const char*>> cases = {
        {{missing, pcg_uniform01_matrix(10, 2, 8)}, "evaluation set 1 has 2 columns but X has 3"},
        {{infinite}, "evaluation set 0 contains infinity"},
    };
    for (const auto& [sets, message] : cases) {
        const auto model = make_model(false, vantrel::testing::direct_config(5));
        int reports = 0;
        model->monitoring.sets = sets;
        // The count is never negative, so this watcher counts its calls and always lets the fit go
        // on.
        model->monitoring.watch = [&reports](const RoundReport&) { return ++reports < 0; };
        vantrel::testing::expect_throw_message<std::invalid_argument>(
            [&] { model->fit_boosting(X, targets(X, 0)); }, message);
        // Not even the report for round 0 may have gone out before the refusal.
        EXPECT_EQ(reports, 0);
        EXPECT_FALSE(model->is_fitted());
    }
}

}  // namespace
