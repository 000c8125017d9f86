// The scores a fit records after every round: with early stopping the
// training rows' and the held-out rows', and the raw scores of the evaluation
// sets a watcher asked for (monitoring.h). Held-out and evaluation rows are
// kept up to date by adding each new round's tree outputs to running raw
// scores rather than re-predicting.
#pragma once

#include <vector>

#include "vantrel/early_stopping.h"
#include "vantrel/monitoring.h"
#include "vantrel/vantrel.h"
#include "zolbin/runtime/types.h"

namespace vantrel {

class RoundScores {
public:
    // Watches a fit of `model` (its early_stopping and monitoring settings;
    // does nothing when both are off) with `outputs` raw scores per row,
    // starting from the base scores `base` (one per output). Clears the
    // model's score traces, unless with `resume` (the fit goes on from the
    // model's rounds) they hold one score per round and one before for every
    // kind of rows watched; a trace of rows no longer watched is cleared then.
    RoundScores(VantrelBase& model, int outputs, const std::vector<double>& base, bool resume = false);

    [[nodiscard]] bool active() const { return stopping_ || watched_; }

    // The scores before the fit's first round: the traces kept, or a first
    // record of the ensemble as it is (see record). Returns true when the
    // fit should stop before that round.
    bool begin(const Eigen::Ref<const zolbin::Matrix>& train_raw, const zolbin::Vector& y, const zolbin::Vector* w);

    // Records the scores of the ensemble as it is now: training raw scores
    // train_raw (n x outputs) for targets y and weights w (null: none), and
    // the held-out and evaluation rows after the model's newest round, then
    // reports them to the watcher. Returns true when the fit should stop:
    // early stopping's rule says so or the watcher asked.
    bool record(const Eigen::Ref<const zolbin::Matrix>& train_raw, const zolbin::Vector& y, const zolbin::Vector* w);

private:
    // Adds round `round`'s outputs on the rows X to their raw scores, in
    // learner order: the same terms in the same order as a prediction.
    void add_round(int round, const zolbin::Matrix& X, zolbin::Matrix& raw);

    VantrelBase& model_;
    bool stopping_ = false;
    bool watched_ = false;
    bool held_out_ = false;
    bool kept_ = false;  // the traces of the fit resumed go on
    int outputs_ = 1;
    int rounds_seen_ = 0;
    zolbin::Matrix val_raw_;
    // The held-out weights at the scale of the fit's weights (row_weights.h).
    zolbin::Vector val_w_;
    // The held-out targets at the scale the rounds fit (empty: as given).
    zolbin::Vector val_y_;
    std::vector<zolbin::Matrix> eval_raw_;  // one per evaluation set
    zolbin::Vector scratch_;
};

}  // namespace vantrel
