// Evaluation of a fitted ensemble: raw scores, truncated ensembles, the
// classifier's probabilities and labels, and the routing layout predictions
// share (built once, following every change of the ensemble, safe to build
// from several threads at once).
#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "allocation_counter.h"
#include "test_helpers.h"
#include "vantrel/stored_format/serialization.h"
#include "vantrel/vantrel.h"

namespace {

using vantrel::VantrelClassifier;
using vantrel::VantrelConfig;
using vantrel::VantrelRegressor;
using zolbin::Matrix;
using zolbin::Vector;
using vantrel::testing::direct_config;
using vantrel::testing::expect_throw_message;
using vantrel::testing::kNaN;
using vantrel::testing::on_pinned_thread;
using vantrel::testing::pcg_uniform01_matrix;
using vantrel::testing::same_bits;

// A small fitted regressor on y = 3 x0 - x1^2.
VantrelRegressor fitted_regressor(int n_rounds) {
    const Matrix X = pcg_uniform01_matrix(200, 3, 7);
    const Vector y = 3.0 * X.col(0) - X.col(1).cwiseAbs2();
    VantrelRegressor model(direct_config(n_rounds, 0.3));
    model.fit_boosting(X, y);
    return model;
}

TEST(Prediction, UnfittedModelRefusesRawScores) {
    const VantrelRegressor model(direct_config(5, 0.3));
    const Matrix X = pcg_uniform01_matrix(4, 3, 1);
    expect_throw_message<std::runtime_error>([&] { (void)model.predict_raw(X); }, "Model not fitted");
    // The summation routine itself does not look at the fitted flag.
    EXPECT_EQ(model.predict_from_trees(X, -1), Vector::Zero(4));
}

int depth_of(const zolbin::Tree& tree, int node = 0) {
    const auto& n = tree.nodes[static_cast<std::size_t>(node)];
    return n.is_leaf ? 0 : 1 + std::max(depth_of(tree, n.left), depth_of(tree, n.right));
}

TEST(Prediction, TruncatedEnsemblesSumLearnersInRoundOrder) {
    struct Case {
        const char* name;
        int max_depth;
        int min_samples_leaf;
        int n_rows;
        int min_tree_depth;  // the deepest tree reaches at least this depth
        bool missing = false;  // a fifth of the training cells of columns 0 and 1 are NaN
    };
    // Shallow, mixed-depth and very deep trees (the last are scored tree by tree).
    const std::vector<Case> cases = {
        {"stumps of depth 0", 0, 5, 200, 0},  {"depth 1", 1, 5, 200, 1},
        {"depth 3", 3, 5, 200, 3},            {"depth 7, small leaves", 7, 2, 400, 7},
        {"depth 20, single-row leaves", 20, 1, 3000, 13},
        {"depth 3, missing values at fit", 3, 5, 400, 3, true},
        {"depth 20, missing values at fit", 20, 1, 3000, 13, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Matrix X_train = pcg_uniform01_matrix(c.n_rows, 3, 7);
        Vector y = 3.0 * X_train.col(0) - X_train.col(1).cwiseAbs2() + 0.1 * X_train.col(2);
        if (c.missing) {
            for (Eigen::Index r = 0; r < X_train.rows(); r += 5) {
                X_train(r, r % 2) = kNaN;
                y[r] += 2.0;  // missing cells mean something, so splits learn a side for them
            }
        }
        VantrelConfig cfg = direct_config(6, 0.3);
        cfg.max_depth = c.max_depth;
        cfg.min_samples_leaf = c.min_samples_leaf;
        VantrelRegressor model(cfg);
        model.fit_boosting(X_train, y);
        ASSERT_EQ(model.weak_learners.size(), 6u);
        int deepest = 0;
        for (const auto& learner : model.weak_learners) deepest = std::max(deepest, depth_of(learner.tree));
        EXPECT_GE(deepest, c.min_tree_depth);
        if (c.missing) {
            bool any_left = false;
            for (const auto& learner : model.weak_learners) {
                for (const auto& node : learner.tree.nodes) any_left = any_left || (!node.is_leaf && node.missing_left);
            }
            EXPECT_TRUE(any_left);
        }

        Matrix X = pcg_uniform01_matrix(300, 3, 99);
        X(0, 0) = kNaN;
        X(1, 1) = kNaN;
        X.row(2).setConstant(kNaN);
        X.row(3) = X_train.row(5);  // rows equal to a threshold come from training values
        // Reference: base score, then each tree's own prediction times its rate.
        Vector expected = Vector::Constant(X.rows(), model.base_score);
        for (int k = 0; k <= 6; ++k) {
            SCOPED_TRACE("n_trees = " + std::to_string(k));
            EXPECT_EQ(model.predict_from_trees(X, k), expected);
            if (k < 6) {
                const auto& learner = model.weak_learners[static_cast<std::size_t>(k)];
                const Vector out = learner.tree.predict(X);
                for (Eigen::Index i = 0; i < X.rows(); ++i) expected[i] += out[i] * learner.learning_rate;
            }
        }
        EXPECT_EQ(model.predict_from_trees(X, -1), expected);
        EXPECT_EQ(model.predict_raw(X), expected);
        EXPECT_THROW((void)model.predict_from_trees(X, 7), std::invalid_argument);
    }
}

// Base score plus every tree's own prediction times its rate, in round order.
Vector tree_by_tree(const vantrel::VantrelBase& model, const Matrix& X) {
    Vector expected = Vector::Constant(X.rows(), model.base_score);
    for (const auto& learner : model.weak_learners) {
        const Vector out = learner.tree.predict(X);
        for (Eigen::Index i = 0; i < X.rows(); ++i) expected[i] += out[i] * learner.learning_rate;
    }
    return expected;
}

// Deep trees (depth 12) on y = 3 x0 - x1^2, in `n_rounds` rounds.
VantrelRegressor deep_regressor(int n_rounds, int seed) {
    const Matrix X = pcg_uniform01_matrix(1500, 3, seed);
    const Vector y = 3.0 * X.col(0) - X.col(1).cwiseAbs2() + 0.2 * X.col(2);
    VantrelConfig cfg = direct_config(n_rounds, 0.3);
    cfg.max_depth = 12;
    cfg.min_samples_leaf = 1;
    VantrelRegressor model(cfg);
    model.fit_boosting(X, y);
    return model;
}

TEST(Prediction, RepeatedPredictionsAllocateNothingThatGrowsWithTheEnsemble) {
    // Once the first prediction has laid out the ensemble, a call costs only
    // its rows, whichever entry point asks.
    const VantrelRegressor model = deep_regressor(40, 7);
    const Matrix x = pcg_uniform01_matrix(1, 3, 3);
    (void)model.predict_raw(x);
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"predict_raw", [&] { (void)model.predict_raw(x); }},
        {"predict_raw_outputs", [&] { (void)model.predict_raw_outputs(x, 20); }},
        {"predict_from_trees", [&] { (void)model.predict_from_trees(x, -1); }},
        {"round_output", [&] { (void)model.round_output(x, 39); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        const vantrel::testing::AllocationPeak peak;
        call();
        EXPECT_LT(peak.bytes(), 4096u);
    }
}

TEST(Prediction, PredictionsFollowEveryChangeOfTheEnsemble) {
    // Each step changes the learners of a model that has predicted before,
    // keeping their number, so only the change itself can tell.
    VantrelRegressor model = deep_regressor(6, 7);
    const Matrix X = pcg_uniform01_matrix(400, 3, 21);
    const Vector first = model.predict_raw(X);
    ASSERT_TRUE(same_bits(first, tree_by_tree(model, X)));
    const VantrelRegressor copy = model;
    (void)copy.predict_raw(X);

    const Matrix X2 = pcg_uniform01_matrix(1500, 3, 8);
    model.fit_boosting(X2, X2.col(1) - X2.col(2));  // a refit
    ASSERT_EQ(model.weak_learners.size(), copy.weak_learners.size());
    EXPECT_TRUE(same_bits(model.predict_raw(X), tree_by_tree(model, X)));
    EXPECT_FALSE(same_bits(model.predict_raw(X), first));
    EXPECT_TRUE(same_bits(copy.predict_raw(X), first));  // the copy keeps its own ensemble

    for (auto& node : model.weak_learners[2].tree.nodes) node.value += 1.0;  // an edit
    model.ensemble_changed();
    EXPECT_TRUE(same_bits(model.predict_raw(X), tree_by_tree(model, X)));

    vantrel::deserialize_model(vantrel::serialize_model(copy), model);  // a load
    EXPECT_TRUE(same_bits(model.predict_raw(X), first));
}

TEST(Prediction, ThreadsPredictingAtOnceFromAFreshModelAgree) {
    // The first predictions of a loaded model race to lay it out; each gets
    // the whole ensemble.
    const VantrelRegressor source = deep_regressor(30, 5);
    const Matrix X = pcg_uniform01_matrix(600, 3, 12);
    const Vector expected = tree_by_tree(source, X);
    for (int attempt = 0; attempt < 5; ++attempt) {
        VantrelRegressor model{VantrelConfig()};
        vantrel::deserialize_model(vantrel::serialize_model(source), model);
        std::atomic<int> waiting{8};
        std::vector<Vector> results(8);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                --waiting;
                while (waiting.load() > 0) std::this_thread::yield();
                results[static_cast<std::size_t>(t)] = model.predict_raw(X);
            });
        }
        for (std::thread& th : threads) th.join();
        for (const Vector& r : results) EXPECT_TRUE(same_bits(r, expected));
    }
}

TEST(Prediction, StoredLearningRatesDecideNotTheConfiguration) {
    VantrelRegressor model = fitted_regressor(4);
    const Matrix X = pcg_uniform01_matrix(20, 3, 5);
    const Vector before = model.predict_raw(X);
    model.config.learning_rate = 10.0;
    EXPECT_EQ(model.predict_raw(X), before);
}

TEST(Prediction, RowAndColumnShapes) {
    const VantrelRegressor model = fitted_regressor(3);
    EXPECT_EQ(model.predict_raw(Matrix(0, 3)).size(), 0);
    for (const int cols : {2, 4}) {
        SCOPED_TRACE(cols);
        expect_throw_message<std::invalid_argument>(
            [&] { (void)model.predict_raw(pcg_uniform01_matrix(5, cols, 3)); },
            "X has " + std::to_string(cols) + " columns but the model was fitted on 3");
    }
}

TEST(Prediction, NaNFeaturesRouteRight) {
    // One stump on x0: its right leaf holds the rows above the threshold.
    VantrelConfig cfg = direct_config(1, 0.3);
    cfg.max_depth = 1;
    cfg.min_samples_leaf = 1;
    cfg.learning_rate = 1.0;
    Matrix X(6, 1);
    X << 1, 2, 3, 4, 5, 6;
    Vector y(6);
    y << 0, 0, 0, 10, 10, 10;
    VantrelRegressor model(cfg);
    model.fit_boosting(X, y);
    const auto& tree = model.weak_learners[0].tree;
    ASSERT_FALSE(tree.nodes[0].is_leaf);
    Matrix probe(3, 1);
    probe << kNaN, 1e9, 6.0;
    const Vector p = model.predict_raw(probe);
    EXPECT_EQ(p[0], p[2]);
    EXPECT_EQ(p[1], p[2]);
    EXPECT_GT(p[2], model.base_score);
}

struct ProbaCase {
    const char* name;
    double raw;
    double p1;  // worked out by hand
    int label;
};

TEST(Prediction, ProbabilitiesAndLabelsFromRawScores) {
    const std::vector<ProbaCase> cases = {
        {"zero gives one half and label 1", 0.0, 0.5, 1},
        {"log 3 gives three quarters", std::log(3.0), 0.75, 1},
        {"minus log 3 gives one quarter", -std::log(3.0), 0.25, 0},
        {"very negative saturates to 0", -1000.0, 0.0, 0},
        {"very positive saturates to 1", 1000.0, 1.0, 1},
    };
    Vector raw(static_cast<Eigen::Index>(cases.size()));
    for (std::size_t i = 0; i < cases.size(); ++i) raw[static_cast<Eigen::Index>(i)] = cases[i].raw;
    const Matrix proba = vantrel::probabilities_from_raw(raw);
    const zolbin::IntVector labels = vantrel::labels_from_raw(raw);
    ASSERT_EQ(proba.rows(), raw.size());
    ASSERT_EQ(proba.cols(), 2);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto r = static_cast<Eigen::Index>(i);
        EXPECT_NEAR(proba(r, 1), cases[i].p1, 1e-15);
        EXPECT_DOUBLE_EQ(proba(r, 0) + proba(r, 1), 1.0);
        EXPECT_EQ(labels[r], cases[i].label);
    }
    Vector nan_raw(1);
    nan_raw << kNaN;
    EXPECT_EQ(vantrel::labels_from_raw(nan_raw)[0], 0);
}

TEST(Prediction, ClassifierOutputsFollowTheRawScores) {
    const Matrix X = pcg_uniform01_matrix(120, 2, 11);
    Vector y(X.rows());
    for (Eigen::Index i = 0; i < X.rows(); ++i) y[i] = X(i, 0) + 0.3 * X(i, 1) > 0.65 ? 1.0 : 0.0;
    VantrelClassifier model(direct_config(20, 0.3));
    model.fit_boosting(X, y);
    const Vector raw = model.predict_raw(X);
    const Matrix proba = model.predict_proba(X);
    const zolbin::IntVector labels = model.predict_labels(X);
    for (Eigen::Index i = 0; i < X.rows(); ++i) {
        const double p = 1.0 / (std::exp(-raw[i]) + 1.0);
        EXPECT_EQ(proba(i, 1), p);
        EXPECT_EQ(proba(i, 0), 1.0 - p);
        EXPECT_EQ(labels[i], p >= 0.5 ? 1 : 0);
    }
    // Separable data: nearly every training label is reproduced.
    EXPECT_GT((labels.cast<double>().array() == y.array()).cast<double>().mean(), 0.9);
    EXPECT_THROW((void)VantrelClassifier(direct_config(1, 0.3)).predict_proba(X), std::runtime_error);
    EXPECT_THROW((void)VantrelClassifier(direct_config(1, 0.3)).predict_labels(X), std::runtime_error);
}

TEST(Prediction, BalancedClassesWithoutTreesGiveOneHalf) {
    // Mean target 1/2: base score log(1) = 0, probability exactly 0.5, label 1.
    VantrelClassifier model(direct_config(0, 0.3));
    const Matrix X = pcg_uniform01_matrix(8, 2, 3);
    Vector y(8);
    y << 0, 1, 0, 1, 1, 0, 1, 0;
    model.fit_boosting(X, y);
    EXPECT_EQ(model.base_score, 0.0);
    const Matrix proba = model.predict_proba(X);
    EXPECT_TRUE((proba.array() == 0.5).all());
    EXPECT_TRUE((model.predict_labels(X).array() == 1).all());
}

// n_jobs on a thread allowed two cores: a positive count is capped at them, a
// negative one counts back from them (0 as -1), and never below one thread.
TEST(ThreadsFor, NJobsGivesAtMostTheCoresOfTheCallingThread) {
    const bool ran = on_pinned_thread(2, [] {
        const std::vector<std::pair<int, int>> cases = {{1, 1},  {2, 2},  {3, 2},  {5000, 2},  {INT_MAX, 2},
                                                        {0, 2},  {-1, 2}, {-2, 1}, {-3, 1},    {INT_MIN, 1}};
        for (const auto& [n_jobs, threads] : cases) EXPECT_EQ(vantrel::threads_for(n_jobs), threads) << n_jobs;
    });
    if (!ran) {
        EXPECT_LT(zolbin::usable_cores(), 2);  // too few cores to pin two
    }
}

}  // namespace
