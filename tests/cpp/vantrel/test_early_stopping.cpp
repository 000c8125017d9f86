// Early stopping: the stopping rule, the scores a fit records, and that the
// held-out scores kept up round by round equal those of re-predicting.
#include <vector>

#include <gtest/gtest.h>

#include "test_helpers.h"
#include "vantrel/early_stopping.h"
#include "vantrel/vantrel.h"

namespace {

using zolbin::Matrix;
using zolbin::Vector;
using vantrel::VantrelConfig;
using vantrel::testing::pcg_uniform01_matrix;

TEST(EarlyStopping, StopsWhenNoRecentScoreBeatsTheReferenceByTol) {
    struct Case {
        std::vector<double> scores;
        int n;
        double tol;
        bool stop;
    };
    const std::vector<Case> cases = {
        {{-3, -2, -1}, 2, 0.0, false},           // still improving
        {{-3, -2}, 2, 0.0, false},               // too few scores to judge
        {{-3, -2, -2, -2}, 2, 0.0, true},        // flat after the reference
        {{-3, -2, -2.5, -1.9}, 2, 0.0, false},   // the last one beats -2
        {{-3, -2, -2.5, -1.9}, 2, 0.2, true},    // ... but not by more than tol
        {{-1, -5, -6, -0.5}, 3, 0.0, false},     // only the reference scores[-n-1] counts
        {{-1, -5, -6, -1}, 3, 0.0, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vantrel::should_stop(c.scores, c.n, c.tol), c.stop) << c.scores.size() << " " << c.tol;
    }
}

// n rows of d uniform columns; targets are a signal in the first column plus
// (for `noisy`) much more noise, as regression values, 0/1 or codes 0..2.
struct Data {
    Matrix X;
    Vector y;
};

Data make_data(int n, int seed, int kind, bool noisy) {
    Data data{pcg_uniform01_matrix(n, 4, seed), Vector(n)};
    const Matrix noise = pcg_uniform01_matrix(n, 1, seed + 1);
    for (int i = 0; i < n; ++i) {
        const double v = data.X(i, 0) + (noisy ? 3.0 * noise(i, 0) : 0.1 * data.X(i, 1));
        data.y[i] = kind == 0 ? v : kind == 1 ? double(v > (noisy ? 2.0 : 0.55)) : std::floor(std::fmod(3.0 * v, 3.0));
    }
    return data;
}

TEST(EarlyStopping, HeldOutScoresMatchRepredictionAndNoisyFitsStop) {
    struct Case {
        const char* name;
        int kind;  // 0 regression, 1 binary, 2 three classes
        int d_geom_threshold;
    };
    const std::vector<Case> cases = {
        {"regression direct", 0, 100}, {"binary direct", 1, 100},       {"three classes direct", 2, 100},
        {"regression resampled", 0, 0}, {"binary resampled", 1, 0}, {"three classes resampled", 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Data train = make_data(300, 31, c.kind, true);
        const Data val = make_data(200, 41, c.kind, true);
        VantrelConfig cfg;
        cfg.n_rounds = 400;
        cfg.d_geom_threshold = c.d_geom_threshold;
        cfg.min_samples_leaf = 1;
        const auto model = vantrel::testing::make_model(c.kind > 0, cfg);
        model->early_stopping.enabled = true;
        model->early_stopping.X = val.X;
        model->early_stopping.y = val.y;
        model->early_stopping.n_iter_no_change = 5;
        model->fit_boosting(train.X, train.y);

        const int rounds = model->n_rounds_fitted();
        EXPECT_LT(rounds, cfg.n_rounds);
        ASSERT_EQ(model->validation_score_trace_.size(), static_cast<std::size_t>(rounds) + 1);
        ASSERT_EQ(model->train_score_trace_.size(), static_cast<std::size_t>(rounds) + 1);
        for (int r = 0; r <= rounds; ++r) {
            const Matrix raw = model->predict_raw_outputs(val.X, r);
            EXPECT_EQ(model->validation_score_trace_[static_cast<std::size_t>(r)],
                      -model->mean_loss(val.y, raw, nullptr))
                << r;
        }
        EXPECT_TRUE(vantrel::should_stop(model->validation_score_trace_, 5, 1e-7));
        std::vector<double> before_last(model->validation_score_trace_.begin(), model->validation_score_trace_.end() - 1);
        EXPECT_FALSE(vantrel::should_stop(before_last, 5, 1e-7));
    }
}

TEST(EarlyStopping, AnImprovingValidationSetRunsEveryRound) {
    // Noise-free targets and the training rows as validation rows: the loss
    // falls every round, so all rounds run, and the model equals one fitted
    // without early stopping.
    for (const int kind : {0, 2}) {
        const Data train = make_data(300, 51, kind, false);
        VantrelConfig cfg = vantrel::testing::direct_config(60);
        const auto plain = vantrel::testing::make_model(kind > 0, cfg);
        plain->fit_boosting(train.X, train.y);
        const auto watched = vantrel::testing::make_model(kind > 0, cfg);
        watched->early_stopping.enabled = true;
        watched->early_stopping.X = train.X;
        watched->early_stopping.y = train.y;
        watched->fit_boosting(train.X, train.y);
        EXPECT_EQ(watched->n_rounds_fitted(), 60);
        EXPECT_EQ(watched->validation_score_trace_, watched->train_score_trace_);
        EXPECT_TRUE(plain->predict_raw_outputs(train.X) == watched->predict_raw_outputs(train.X));
        EXPECT_TRUE(plain->train_score_trace_.empty());
    }
}

}  // namespace
