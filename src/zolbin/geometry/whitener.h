// Per-column standardisation between feature space and the geometry model's
// z space: centre on the training mean, divide by the training deviation.
// Columns are handled independently; there is no decorrelation.
#pragma once

#include <vector>

#include "zolbin/runtime/types.h"

namespace zolbin {

class Whitener {
public:
    Vector mean;                 // column means of the fitting matrix
    Vector scale;                // population deviation per column, 1.0 where below 1e-8
    std::vector<bool> cat_mask;  // categorical flags handed to fit; kept, not used in the arithmetic
    bool fitted = false;

    // Learns mean and scale of every column of X (n x d) with divisor n.
    // mask must have d entries, otherwise std::invalid_argument is thrown
    // and the object keeps its earlier state. A NaN in a column makes that
    // column's mean and scale NaN. With n = 0 the map is the identity
    // (mean 0, scale 1).
    void fit(const Matrix& X, const std::vector<bool>& mask);

    // (X - mean) / scale, column by column; X must have the fitted column count.
    [[nodiscard]] Matrix transform(const Matrix& X) const;

    // Z * scale + mean, column by column; Z must have the fitted column count.
    [[nodiscard]] Matrix inverse_transform(const Matrix& Z) const;

private:
    void check_ready(const Matrix& M) const;
};

}  // namespace zolbin
