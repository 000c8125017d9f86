// The resampling mode of the boosting loop with one raw score per row
// (regression, binary classification): trees are grown on a resampled set
// that is rebuilt from the residuals every refit_interval rounds, guarded by
// the noise estimate; in block mode each refit also moves to the next block
// (resampled_driver.h). The set's targets are in label space: a refit models
// the model's label_residual (for the regression losses y minus the
// prediction on the response scale) and turns it back by
// targets_from_gradients; the trees then fit the loss's gradients of the set.
#include <cstdint>
#include <utility>
#include <vector>

#include "vantrel/block_cursor.h"
#include "vantrel/resampling/resampled_driver.h"
#include "vantrel/resampling/resampled_set.h"
#include "vantrel/vantrel.h"
#include "vantrel/weak_learner.h"
#include "zolbin/runtime/parallel.h"
#include "zolbin/zolbin.h"

namespace vantrel {

using zolbin::Matrix;
using zolbin::Vector;

namespace {

// Fewer training rows than this gain a tree's values on the calling thread.
constexpr std::int64_t kParallelRows = zolbin::cutoffs::kScoreRows;

// The steps of a loss with one raw score per row: the set's targets and
// scores are its own (ResampledSet::y, scores), one tree a round.
class OneScoreLoss final : public ResampledLoss {
public:
    OneScoreLoss(VantrelBase& model, const BlockCursor& rows, const RoundSetup& setup)
        : model_(model), rows_(rows), setup_(setup) {}

    // The first resampling labels with the targets themselves.
    [[nodiscard]] Targets first_targets() const override { return Targets{rows_.y(), {}, nullptr}; }

    void begin(VantrelBase::ResampleResult& res, ResampledSet& set) override {
        set.y = std::move(res.y);
        model_.base_score = model_.initial_score(set.y, set.weights());
        set.scores = Vector::Constant(set.X.rows(), model_.base_score);
        train_scores_ = Vector::Constant(rows_.X().rows(), model_.base_score);
    }

    [[nodiscard]] std::vector<double> base_scores() const override { return {model_.base_score}; }

    void score_from_ensemble() override { train_scores_ = model_.predict_from_trees(rows_.X(), -1); }

    [[nodiscard]] Targets residual_targets() const override {
        return Targets{model_.label_residual(rows_.y(), train_scores_), {}, nullptr};
    }

    // Newton steps need labels in the loss's range (keep_in_label_range);
    // kept rows have theirs, synthetic rows may land beyond it.
    void adopt(VantrelBase::ResampleResult& res, ResampledSet& set) override {
        set.y = model_.targets_from_gradients(res.y, set.scores);
        if (setup_.second_order) model_.keep_in_label_range(set.y);
    }

    void rescore(ResampledSet& set) override { set.rescore(train_scores_, model_); }

    // Synthetic rows take their hessians from their own scores, as kept rows
    // do: the log-loss hessian does not depend on the (soft) label.
    void grow(int round, ResampledSet& set) override {
        add_loss_round(model_, setup_, round, set.X, set.codes, set.y, model_.weak_learners, set.scores,
                       set.weights(), &leaf_ids_, set.codes_fit(setup_.params.n_bins, model_.thread_count()));
    }

    void follow(const ResampledSet& set) override {
        const VantrelBase::WeakLearner& learner = model_.weak_learners.back();
        add_to_train_scores(set, learner.tree, learner.learning_rate);
    }

    // The copy of the other rows is rebuilt for the next set.
    void set_changing() override {
        other_X_ = Matrix();
        others_stale_ = true;
    }

    [[nodiscard]] Eigen::Ref<const Matrix> train_raw() const override { return train_scores_; }

private:
    // Adds rate x the new tree's leaf value to every training score. Kept
    // rows take the leaf their copy reached while the tree grew (growth
    // routes rows as prediction does); only the other rows are routed, from
    // a compact copy. Each score gains rate x value, as from a prediction.
    void add_to_train_scores(const ResampledSet& set, const zolbin::Tree& tree, double rate) {
        if (set.n_kept() == 0) {
            tree.predict_into(rows_.X(), scratch_, model_.thread_count());
            train_scores_ += rate * scratch_;
            return;
        }
        if (others_stale_) find_other_rows(set);
        const std::vector<double> values = tree.leaf_values();
        scratch_.resize(rows_.X().rows());
        if (!other_rows_.empty()) {
            tree.predict_into(other_X_, other_out_, model_.thread_count());
            for (std::size_t j = 0; j < other_rows_.size(); ++j) {
                scratch_[other_rows_[j]] = other_out_[static_cast<Eigen::Index>(j)];
            }
        }
        // Each kept row writes its leaf's value to its training row, reading the
        // set in order; looking up each training row's leaf instead waited for a
        // cache miss per row.
        const zolbin::IntVector& sources = set.sources();
        for (Eigen::Index i = 0; i < set.n_kept(); ++i) {
            scratch_[sources[i]] = values[static_cast<std::size_t>(leaf_ids_[i])];
        }
        const auto add_rows = [&](std::int64_t begin, std::int64_t end) {
            for (Eigen::Index r = begin; r < end; ++r) train_scores_[r] += rate * scratch_[r];
        };
        zolbin::parallel_for_rows(model_.thread_count(), train_scores_.size(), kParallelRows, add_rows);
    }

    // The training rows no row of the set holds, with a copy of their cells.
    void find_other_rows(const ResampledSet& set) {
        std::vector<std::uint8_t> held(static_cast<std::size_t>(rows_.X().rows()), 0);
        const zolbin::IntVector& sources = set.sources();
        for (Eigen::Index i = 0; i < set.n_kept(); ++i) held[static_cast<std::size_t>(sources[i])] = 1;
        other_rows_.clear();
        for (std::size_t r = 0; r < held.size(); ++r) {
            if (held[r] == 0) other_rows_.push_back(static_cast<int>(r));
        }
        other_X_ = rows_.X()(other_rows_, Eigen::all);
        others_stale_ = false;
    }

    VantrelBase& model_;
    const BlockCursor& rows_;
    const RoundSetup& setup_;
    Vector train_scores_;  // raw scores of the current training rows
    Vector scratch_;       // one tree's output on the training rows
    zolbin::IntVector leaf_ids_;  // the new tree's leaf of every row of the set
    std::vector<int> other_rows_;  // training rows no row of the set holds
    Matrix other_X_;               // their cells
    Vector other_out_;             // the new tree's value of each
    bool others_stale_ = true;
};

}  // namespace

void VantrelBase::boost_resampled(BlockCursor& rows, const RoundSetup& setup, bool resume) {
    OneScoreLoss loss(*this, rows, setup);
    run_resampled_fit(*this, rows, loss, resume);
}

}  // namespace vantrel
