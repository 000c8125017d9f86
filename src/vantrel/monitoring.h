// Watching a fit round by round: evaluation sets whose raw scores the fit
// keeps up to date, and a watcher that sees them after every round and may
// end the fit there, keeping the rounds it has.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "zolbin/runtime/types.h"

namespace vantrel {

// What a fit tells its watcher after the base scores (rounds = 0) and after
// every round.
struct RoundReport {
    int rounds = 0;  // rounds the ensemble holds now
    // Raw scores of every evaluation set (rows x outputs), in the units of the
    // targets divided by `scale`: multiplied by it they are the raw scores a
    // prediction from the first `rounds` rounds gives, bit for bit.
    const std::vector<zolbin::Matrix>* raw = nullptr;
    double scale = 1.0;
    // The early-stopping scores recorded for this round, when it records them.
    std::optional<double> train_score;
    std::optional<double> validation_score;
};

// Monitoring of the next fits, off by default; set by the caller like the
// round hook and not stored with the model.
struct Monitoring {
    // Rows of each evaluation set, with the fit's columns.
    std::vector<zolbin::Matrix> sets;
    // Called after every report is ready; returning true ends the fit, which
    // then keeps the rounds so far as a finished model. It may throw to
    // abandon the fit, which then ends as any failed fit does.
    std::function<bool(const RoundReport&)> watch;
    // Set by each fit to the power of two its targets are divided by.
    double target_scale = 1.0;

    [[nodiscard]] bool active() const { return !sets.empty() || static_cast<bool>(watch); }
};

// Throws std::invalid_argument when an evaluation set has other than d
// columns or holds infinity (NaN is a missing value).
void check_evaluation_sets(const Monitoring& monitoring, Eigen::Index d);

}  // namespace vantrel
