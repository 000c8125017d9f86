// Early stopping: the held-out rows a fit scores after every round, and the
// rule that ends the rounds once their loss has stopped improving.
#pragma once

#include <vector>

#include "zolbin/runtime/types.h"

namespace vantrel {

// Settings of early stopping. Scores are negative mean losses (higher is
// better); the first is that of the base scores, before any round.
struct EarlyStopping {
    bool enabled = false;
    // Held-out rows, their targets and weights (empty: unweighted). With no
    // rows the training rows' score decides instead.
    zolbin::Matrix X;
    zolbin::Vector y;
    zolbin::Vector w;
    int n_iter_no_change = 10;
    double tol = 1e-7;
};

// True when `scores` (one per round so far, the base scores' first) hold more
// than n_iter_no_change entries and none of the last n_iter_no_change exceeds
// the one before them by more than tol.
[[nodiscard]] bool should_stop(const std::vector<double>& scores, int n_iter_no_change, double tol);

}  // namespace vantrel
