/*
 * Tests whether recent scores still improve on the one just before them; scores {-5, -3, -3, -4}
 * with two recent rounds stop.
 */
#include "vantrel/early_stopping.h"

namespace vantrel {

bool should_stop(const std::vector<double>& scores, int n_iter_no_change, double tol) {
    // Needing one extra score keeps first_recent - 1 a valid index.
    if (n_iter_no_change < 1 || scores.size() <= static_cast<std::size_t>(n_iter_no_change)) return false;
    const std::size_t first_recent = scores.size() - static_cast<std::size_t>(n_iter_no_change);
    const double reference = scores[first_recent - 1];
    for (std::size_t i = first_recent; i < scores.size(); ++i) {
        if (scores[i] > reference + tol) return false;
    }
    return true;
}

}  // namespace vantrel
