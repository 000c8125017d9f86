// The driver of the resampled fits as any loss sees it: a squared-error loss
// of the test's own checks what the driver hands it every round.
#include <vector>

#include <gtest/gtest.h>

#include "test_helpers.h"
#include "vantrel/block_cursor.h"
#include "vantrel/categorical_columns.h"
#include "vantrel/resampling/resampled_driver.h"
#include "vantrel/weak_learner.h"

namespace vantrel {
namespace {

using testing::pcg_uniform01_matrix;
using zolbin::Matrix;
using zolbin::Vector;

// Rows whose categorical column 3 holds 20 codes 0, 10, ..., 190: with 8
// bins the binner's codes of that column are not its category bins.
constexpr int kCategorical = 3;

Matrix rows_with_categories(int n) {
    Matrix X(n, 4);
    X.leftCols(3) = pcg_uniform01_matrix(n, 3, 5);
    for (int r = 0; r < n; ++r) X(r, kCategorical) = 10.0 * ((r * 7) % 20);
    return X;
}

// Category bins of every cell of the categorical columns of X (others 0).
zolbin::BinMatrix category_codes(const zolbin::CategoricalColumns& columns, const Matrix& X) {
    zolbin::BinMatrix codes = zolbin::BinMatrix::Zero(X.rows(), X.cols());
    code_categories(columns, X, codes);
    return codes;
}

class CheckingLoss final : public ResampledLoss {
public:
    CheckingLoss(VantrelBase& model, const BlockCursor& rows, const RoundSetup& setup)
        : model_(model), rows_(rows), setup_(setup) {}

    void rows_changed() override { ++rows_seen_; }
    [[nodiscard]] Targets first_targets() const override { return Targets{rows_.y(), {}, nullptr}; }
    void begin(VantrelBase::ResampleResult& res, ResampledSet& set) override {
        set.y = res.y;
        model_.base_score = model_.initial_score(set.y, set.weights());
        set.scores = Vector::Constant(set.X.rows(), model_.base_score);
        train_ = Vector::Constant(rows_.X().rows(), model_.base_score);
    }
    [[nodiscard]] std::vector<double> base_scores() const override { return {model_.base_score}; }
    void score_from_ensemble() override { train_ = model_.predict_from_trees(rows_.X(), -1); }
    [[nodiscard]] Targets residual_targets() const override { return Targets{rows_.y() - train_, {}, nullptr}; }
    void adopt(VantrelBase::ResampleResult& res, ResampledSet& set) override { set.y = res.y + set.scores; }
    void rescore(ResampledSet& set) override { set.rescore(train_, model_); }

    void grow(int round, ResampledSet& set) override {
        EXPECT_EQ(round, rounds_grown_);
        // The trees read category bins, on the set and on the current block.
        const zolbin::BinMatrix expected = category_codes(model_.categories, set.X);
        ASSERT_EQ(set.codes.rows(), set.X.rows());
        EXPECT_TRUE(set.codes.col(kCategorical) == expected.col(kCategorical)) << "round " << round;
        const zolbin::BinMatrix block = category_codes(model_.categories, rows_.X());
        ASSERT_EQ(model_.binned_train.rows(), rows_.X().rows());
        EXPECT_TRUE(model_.binned_train.col(kCategorical) == block.col(kCategorical)) << "round " << round;
        const Vector g = set.y - set.scores;
        add_weak_learner(setup_, round, set.X, set.codes, g, model_.weak_learners, set.scores, set.weights());
        ++rounds_grown_;
    }

    void follow(const ResampledSet& /*set*/) override {
        const VantrelBase::WeakLearner& learner = model_.weak_learners.back();
        Vector out;
        learner.tree.predict_into(rows_.X(), out);
        train_ += learner.learning_rate * out;
    }
    [[nodiscard]] Eigen::Ref<const Matrix> train_raw() const override { return train_; }

    int rows_seen_ = 0;
    int rounds_grown_ = 0;
    Vector train_;

private:
    VantrelBase& model_;
    const BlockCursor& rows_;
    const RoundSetup& setup_;
};

TEST(ResampledDriver, EveryBlockAndSetIsCodedWithTheCategories) {
    struct Case {
        const char* name;
        int sample_block_n;
        int n_rounds, refit_interval;
        int blocks;  // training rows the loss sees: the first and one per refit in block mode
    };
    const std::vector<Case> cases = {
        {"whole rows", -1, 7, 2, 1},
        {"block mode, a new block every refit", 150, 9, 2, 5},
    };
    const int n = 600;
    const Matrix X = rows_with_categories(n);
    const Vector y = X.col(0) + (X.col(kCategorical).array() == 30.0).cast<double>().matrix();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VantrelConfig cfg;
        cfg.n_rounds = 0;  // the fit only learns the bins and the categories
        cfg.n_bins = 8;
        cfg.sample_block_n = c.sample_block_n;
        cfg.refit_interval = c.refit_interval;
        VantrelRegressor model(cfg);
        model.fit_boosting(X, y, Vector(), {kCategorical});
        model.config.n_rounds = c.n_rounds;
        BlockCursor rows(X, y, plan_blocks(n, c.sample_block_n, false), cfg.random_state);
        const RoundSetup setup = round_setup(model.config, model.binner, 1, &model.categories);
        CheckingLoss loss(model, rows, setup);
        run_resampled_fit(model, rows, loss, false);
        EXPECT_EQ(loss.rounds_grown_, c.n_rounds);
        EXPECT_EQ(model.n_rounds_fitted(), c.n_rounds);
        EXPECT_EQ(loss.rows_seen_, c.blocks);
        // After every round the training scores followed the ensemble.
        EXPECT_TRUE(testing::same_bits(loss.train_, model.predict_from_trees(rows.X(), -1)));
    }
}

}  // namespace
}  // namespace vantrel
