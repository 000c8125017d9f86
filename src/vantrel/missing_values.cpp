/*
 * Detects NaN cells and fills them column by column in a copy, leaving the input matrix untouched.
 */
#include "vantrel/missing_values.h"

#include <cmath>
#include <vector>

#include "zolbin/statistics.h"

namespace vantrel {

bool has_missing(const zolbin::Matrix& X) { return X.hasNaN(); }

zolbin::Matrix fill_missing_with_medians(const zolbin::Matrix& X) {
    zolbin::Matrix filled = X;
    std::vector<double> observed;
    for (Eigen::Index c = 0; c < X.cols(); ++c) {
        auto col = filled.col(c);
        if (!col.hasNaN()) continue;
        // One buffer serves all columns, so values of the previous column must go first.
        observed.clear();
        for (Eigen::Index r = 0; r < X.rows(); ++r) {
            if (!std::isnan(col[r])) observed.push_back(col[r]);
        }
        // Observed values 1, 3, 5 and 9 give 5.
        const double fill = observed.empty() ? 0.0 : zolbin::upper_median(observed);
        for (Eigen::Index r = 0; r < X.rows(); ++r) {
            if (std::isnan(col[r])) col[r] = fill;
        }
    }
    return filled;
}

}  // namespace vantrel
