// The rounds of the resampling mode, shared by its losses: the first
// resampling, the refits every refit_interval rounds under the noise guard,
// the move to the next block, and how a resampling result becomes the set the
// trees grow on. What depends on the loss comes from a ResampledLoss.
#pragma once

#include <vector>

#include "vantrel/resampling/resampled_set.h"
#include "vantrel/vantrel.h"
#include "zolbin/runtime/types.h"

namespace vantrel {

class BlockCursor;

// The steps of a resampled fit that depend on the loss: its targets, how its
// raw scores are kept (one column or one per class) and how a round's trees
// are grown. The training rows are the cursor's current rows; the set the
// trees grow on belongs to the driver and is handed to each step.
class ResampledLoss {
public:
    // What a resampling step fits to. `steer` (one value per training row)
    // guides the geometry model and the row selection, and labels synthetic
    // rows unless there are label columns (do_resample's label_columns),
    // which are either held here or are the loss's own.
    struct Targets {
        zolbin::Vector steer;
        zolbin::Matrix columns;
        const zolbin::Matrix* own_columns = nullptr;

        [[nodiscard]] const zolbin::Matrix* label_columns() const {
            if (own_columns != nullptr) return own_columns;
            return columns.size() > 0 ? &columns : nullptr;
        }
    };

    ResampledLoss() = default;
    ResampledLoss(const ResampledLoss&) = delete;
    ResampledLoss& operator=(const ResampledLoss&) = delete;
    virtual ~ResampledLoss() = default;

    // The training rows are new: the first rows of a fit or the next block.
    virtual void rows_changed() {}
    // The targets of a fit's first resampling, every score the base score.
    [[nodiscard]] virtual Targets first_targets() const = 0;
    // The first resampling's result `res` became `set`: takes its targets,
    // sets the base scores from them and starts every score there.
    virtual void begin(VantrelBase::ResampleResult& res, ResampledSet& set) = 0;
    // The base scores the rounds start from, one per raw score of a row.
    [[nodiscard]] virtual std::vector<double> base_scores() const = 0;
    // Scores the training rows by the ensemble the model holds.
    virtual void score_from_ensemble() = 0;
    // The targets of a refit: the residuals of the training scores.
    [[nodiscard]] virtual Targets residual_targets() const = 0;
    // A refit's result `res` became `set`, whose scores are restored: its
    // targets turn the result's back into the loss's target space.
    virtual void adopt(VantrelBase::ResampleResult& res, ResampledSet& set) = 0;
    // Restores the set's scores from the training scores and the ensemble.
    virtual void rescore(ResampledSet& set) = 0;
    // Grows round `round`'s trees on the set (its codes current) into the
    // model's learners, adding their outputs to the set's scores.
    virtual void grow(int round, ResampledSet& set) = 0;
    // Adds the outputs of the round just grown to the training scores.
    virtual void follow(const ResampledSet& set) = 0;
    // The set is about to change: whatever the loss keeps of it is stale.
    virtual void set_changing() {}
    // The training rows' raw scores, one column per raw score of a row.
    [[nodiscard]] virtual Eigen::Ref<const zolbin::Matrix> train_raw() const = 0;
};

// Runs the rounds of a resampled fit of `model` on `rows` with the steps of
// `loss`. With `resume` the rounds go on from the model's: the training
// scores are the ensemble's, and the first resampling step is fitted afresh
// to their residuals at the first new round, from which the refits count.
void run_resampled_fit(VantrelBase& model, BlockCursor& rows, ResampledLoss& loss, bool resume);

}  // namespace vantrel
