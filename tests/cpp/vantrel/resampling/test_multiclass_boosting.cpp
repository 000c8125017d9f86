// Fits with three or more classes: both modes learn, the stored form round
// trips, rounds add up to the prediction, and the thread count changes nothing.
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_helpers.h"
#include "vantrel/stored_format/serialization.h"
#include "vantrel/vantrel.h"

namespace {

using zolbin::Matrix;
using zolbin::Vector;
using vantrel::VantrelClassifier;
using vantrel::VantrelConfig;
using vantrel::testing::kNaN;
using vantrel::testing::pcg_uniform01_matrix;

// Class = which of k equal bands x0 + x1 falls in (two informative columns of
// four); the bands make the classes depend on the features without order
// mattering to the model.
Vector band_labels(const Matrix& X, int k) {
    // Feature values are taken to lie in [0, 1], so the average of the two columns does too and
    // every label is a whole number from 0 to k - 1, stored as a double.
    Vector y(X.rows());
    for (Eigen::Index i = 0; i < X.rows(); ++i) {
        // With k = 4, x0 = 0.9 and x1 = 0.4 the average is 0.65, times 4 is 2.6, so the class is
        // 2. An average of exactly 1 would give class k, and the minimum pulls it back to k - 1.
        y[i] = std::min<double>(k - 1, std::floor((X(i, 0) + X(i, 1)) / 2.0 * k));
    }
    return y;
}

double accuracy(const zolbin::IntVector& predicted, const Vector& y) {
    int hits = 0;
    // The loop runs over y, so predicted needs at least as many entries; an empty y would end in 0
    // / 0, which is NaN.
    for (Eigen::Index i = 0; i < y.size(); ++i) hits += predicted[i] == static_cast<int>(y[i]) ? 1 : 0;
    return static_cast<double>(hits) / static_cast<double>(y.size());
}

struct Case {
    const char* name;
    int classes;
    // The data has four columns: the cases called direct set 100 here, far above that, and the
    // resampled ones set 0, below it.
    int d_geom_threshold;
    bool weights;
    bool missing;
};

const std::vector<Case> kCases = {
    {"3 classes direct", 3, 100, false, false},         {"3 classes resampled", 3, 0, false, false},
    {"10 classes direct", 10, 100, false, false},       {"10 classes resampled", 10, 0, false, false},
    {"weights and NaN direct", 4, 100, true, true},     {"weights and NaN resampled", 4, 0, true, true},
};

TEST(MulticlassBoosting, BothModesLearnAndPredictConsistently) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Matrix X = pcg_uniform01_matrix(1200, 4, 7);
        // Labels are taken before any NaN is written, and the NaNs go to column 2, which does not
        // enter the labels.
        const Vector y = band_labels(X, c.classes);
        // Stays empty in the unweighted cases and is passed to the fit all the same.
        Vector w;
        if (c.weights) w = Vector::LinSpaced(900, 0.5, 2.0);
        if (c.missing) {
            // Rows 0, 13, ..., 1196 lose a value: 70 of the 900 training rows and 23 of the 300
            // test rows, so both fitting and prediction meet NaN.
            for (Eigen::Index i = 0; i < X.rows(); i += 13) X(i, 2) = kNaN;
        }
        const Matrix X_train = X.topRows(900);
        const Matrix X_test = X.bottomRows(300);
        VantrelConfig cfg;
        cfg.n_rounds = 150;
        cfg.d_geom_threshold = c.d_geom_threshold;
        VantrelClassifier model(cfg);
        model.fit_boosting(X_train, y.head(900), w);

        ASSERT_EQ(model.n_outputs(), c.classes);
        // Each round adds one learner per class: 450 for 3 classes, 1500 for 10. The exact count
        // also shows that no round was skipped.
        ASSERT_EQ(model.weak_learners.size(), static_cast<std::size_t>(150 * c.classes));
        const Matrix proba = model.predict_proba(X_test);
        ASSERT_EQ(proba.cols(), c.classes);
        EXPECT_LT((proba.rowwise().sum().array() - 1.0).abs().maxCoeff(), 1e-12);
        const zolbin::IntVector labels = model.predict_labels(X_test);
        // The sum of two uniform columns favours the middle bands, so always answering the largest
        // class would score about 0.56 with 3 classes, 0.38 with 4 and 0.18 with 10. Both bars lie
        // well above that; ten narrow bands put more rows close to a border, hence the lower one.
        EXPECT_GT(accuracy(labels, y.tail(300)), c.classes == 10 ? 0.75 : 0.85);
        // Labels are the most probable classes.
        for (Eigen::Index i = 0; i < proba.rows(); ++i) {
            Eigen::Index best = 0;
            proba.row(i).maxCoeff(&best);
            EXPECT_EQ(labels[i], best);
        }
        // Rounds added in order to the base scores give the prediction bit for bit.
        Matrix sum(X_test.rows(), c.classes);
        const std::vector<double> base = model.base_scores();
        for (int k = 0; k < c.classes; ++k) sum.col(k).setConstant(base[static_cast<std::size_t>(k)]);
        // Floating-point addition depends on its order, so the exact comparison below needs the
        // base scores first and then the rounds in ascending order.
        for (int r = 0; r < model.n_rounds_fitted(); ++r) sum += model.round_output(X_test, r);
        EXPECT_TRUE(sum == model.predict_raw_outputs(X_test));
        // A single raw score per row cannot represent several classes, so this call has to throw
        // instead of returning one of the columns.
        EXPECT_THROW((void)model.predict_raw(X_test), std::logic_error);
    }
}

TEST(MulticlassBoosting, StoredModelRoundTripsAndBinaryModelsKeepTheirForm) {
    const Matrix X = pcg_uniform01_matrix(400, 4, 9);
    for (const int classes : {2, 3}) {
        SCOPED_TRACE(classes);
        VantrelClassifier model(vantrel::testing::direct_config(20));
        model.fit_boosting(X, band_labels(X, classes));
        const std::string bytes = vantrel::serialize_model(model);
        // The class base scores are a record of multiclass models only.
        EXPECT_EQ(bytes.find("class_base_scores") != std::string::npos, classes == 3);
        VantrelClassifier loaded{VantrelConfig()};
        vantrel::deserialize_model(bytes, loaded);
        EXPECT_EQ(loaded.class_base_scores, model.class_base_scores);
        // Writing the loaded model again compares everything the format holds, including values
        // that no prediction would reveal.
        EXPECT_EQ(vantrel::serialize_model(loaded), bytes);
        EXPECT_TRUE(loaded.predict_proba(X) == model.predict_proba(X));
    }
}

TEST(MulticlassBoosting, InconsistentStoredModelsAreRefused) {
    // Stored data whose learners are not whole rounds, or a regressor with
    // class base scores, cannot be a model this engine fitted.
    const Matrix X = pcg_uniform01_matrix(200, 4, 13);
    VantrelClassifier model(vantrel::testing::direct_config(4));
    model.fit_boosting(X, band_labels(X, 3));
    VantrelClassifier partial = model;
    // The learner count was a multiple of 3, so with one removed it no longer divides into rounds
    // of three.
    partial.weak_learners.pop_back();
    vantrel::VantrelRegressor regressor(vantrel::testing::direct_config(4));
    regressor.fit_boosting(X, X.col(0));
    regressor.class_base_scores = {0.0, 0.0, 0.0};
    // Three learners for three base scores make one whole round, so the count is consistent and
    // the refusal has to come from a regressor carrying class scores.
    regressor.weak_learners.resize(3);
    for (const vantrel::VantrelBase* bad : {static_cast<const vantrel::VantrelBase*>(&partial),
                                             static_cast<const vantrel::VantrelBase*>(&regressor)}) {
        const std::string bytes = vantrel::serialize_model(*bad);
        VantrelClassifier into_classifier{VantrelConfig()};
        vantrel::VantrelRegressor into_regressor{VantrelConfig()};
        // The target has the same kind as the bad model, so a mismatch of kinds cannot be what
        // raises the exception.
        vantrel::VantrelBase& target = bad == &partial ? static_cast<vantrel::VantrelBase&>(into_classifier)
                                                       : static_cast<vantrel::VantrelBase&>(into_regressor);
        EXPECT_THROW(vantrel::deserialize_model(bytes, target), std::invalid_argument);
        // A refused load must not leave a half-filled model that passes for a fitted one.
        EXPECT_FALSE(target.is_fitted());
    }
}

TEST(MulticlassBoosting, ThreadCountChangesNothing) {
    const Matrix X = pcg_uniform01_matrix(700, 4, 11);
    const Vector y = band_labels(X, 5);
    for (const int d_geom : {100, 0}) {
        std::vector<std::string> stored;
        for (const int threads : {1, 2, 3}) {
            VantrelConfig cfg;
            cfg.n_rounds = 40;
            // Several refit points fall within the 40 rounds, so the comparison is not limited to
            // the state after the first geometry fit.
            cfg.refit_interval = 10;
            cfg.d_geom_threshold = d_geom;
            cfg.n_jobs = threads;
            VantrelClassifier model(cfg);
            model.fit_boosting(X, y);
            // The thread setting is part of the configuration; levelling it before serialization
            // keeps it from making the bytes differ by itself.
            model.config.n_jobs = 1;
            stored.push_back(vantrel::serialize_model(model));
        }
        EXPECT_EQ(stored[0], stored[1]) << d_geom;
        EXPECT_EQ(stored[0], stored[2]) << d_geom;
    }
}

}  // namespace
