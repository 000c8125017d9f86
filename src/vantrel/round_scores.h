// The scores a fit with early stopping records after every round: the training
// rows' and the held-out rows', the latter kept up to date by adding each new
// round's tree outputs to running raw scores rather than re-predicting.
#pragma once

#include <vector>

#include "vantrel/early_stopping.h"
#include "vantrel/vantrel.h"
#include "zolbin/types.h"

namespace vantrel {

class RoundScores {
public:
    // Watches a fit of `model` (its early_stopping settings; does nothing when
    // they are off) with `outputs` raw scores per row, starting from the base
    // scores `base` (one per output). Clears the model's score traces, unless
    // with `resume` (the fit goes on from the model's rounds) they hold one
    // score per round and one before for every kind of rows watched; a
    // trace of rows no longer watched is cleared then.
    RoundScores(VantrelBase& model, int outputs, const std::vector<double>& base, bool resume = false);

    [[nodiscard]] bool active() const { return active_; }

    // The scores before the fit's first round: the traces kept, or a first
    // record of the ensemble as it is (see record). Returns true when the
    // fit should stop before that round.
    bool begin(const Eigen::Ref<const zolbin::Matrix>& train_raw, const zolbin::Vector& y, const zolbin::Vector* w);

    // Records the scores of the ensemble as it is now: training raw scores
    // train_raw (n x outputs) for targets y and weights w (null: none), and
    // the held-out rows after the model's newest round (none before the first
    // record). Returns true when the fit should stop.
    bool record(const Eigen::Ref<const zolbin::Matrix>& train_raw, const zolbin::Vector& y, const zolbin::Vector* w);

private:
    VantrelBase& model_;
    bool active_ = false;
    bool held_out_ = false;
    bool kept_ = false;  // the traces of the fit resumed go on
    int outputs_ = 1;
    int rounds_seen_ = 0;
    zolbin::Matrix val_raw_;
    // The held-out weights at the scale of the fit's weights (row_weights.h).
    zolbin::Vector val_w_;
    zolbin::Vector scratch_;
};

}  // namespace vantrel
