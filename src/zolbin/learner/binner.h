// Quantile binner: learns per-column bin edges from the data and codes a real
// matrix into 8-bit bin codes for the histogram trees. Columns with at most
// two distinct values are recognised as binary; on request, a column with few
// distinct values gets a bin per value.
#pragma once

#include <vector>

#include "zolbin/runtime/types.h"

namespace zolbin {

// Bin code of a missing value (NaN) for a bin count: the code after the last
// value bin. Columns with missing values therefore have at most
// missing_bin(n_bins) value bins (255 when n_bins is 256).
[[nodiscard]] constexpr int missing_bin(int n_bins) { return n_bins < 255 ? (n_bins < 0 ? 0 : n_bins) : 255; }

class Binner {
public:
    int n_bins = 0;             // bin count of the last successful fit
    std::vector<Vector> edges;  // ascending edges, one vector per column
    std::vector<bool> is_binary;  // one flag per column
    bool fitted = false;

    // Learns edges and the binary mask from the n x d matrix X (n >= 1) with at
    // most n_bins bins per column (2 <= n_bins <= 256); returns a copy of the
    // mask. NaN cells are ignored when learning; a column holding some keeps
    // its value codes below missing_bin(n_bins), and a column of NaN only gets
    // edges (0, 0). With `weights` (one per row, >= 0, not all 0) the edges are
    // weighted quantiles: a row counts as weight / (smallest positive weight)
    // rows, so rows of weight 0 are ignored, integer weights with smallest 1
    // give the edges of the rows repeated that often, and equal weights give
    // the unweighted edges. When those counts add up beyond 2^1000, rows
    // count in proportion to their weights at a scale that makes about 2^900
    // rows; either way multiplying every weight by a power of two keeps the
    // edges. With distinct_value_bins, a non-binary column of at most as
    // many distinct values (of rows of positive weight) as it has value bins
    // gets one bin per value instead: its edges are its smallest value, the
    // midpoints between neighbouring values and its largest value, so every
    // candidate threshold lies strictly between two values. Columns with more
    // distinct values keep the quantile edges. Cost: a few selections per
    // column (a sort for a weighted column or one holding a zero), columns
    // spread over up to n_threads threads (same edges for any count). Throws
    // std::invalid_argument, leaving the binner unchanged, on a bad bin count,
    // an empty X or unusable weights.
    std::vector<bool> fit(const Matrix& X, int n_bins, int n_threads = 1, const Vector* weights = nullptr,
                          bool distinct_value_bins = false);

    // Bin codes of every cell of X (same columns as at fit), row-major n x d.
    // Bin b holds [edge b, edge b+1); values beyond the ends go to the end bins
    // and NaN codes missing_bin(n_bins).
    // Cost: one binary search over the column's edges per cell, blocks of
    // rows spread over up to n_threads threads (same codes for any count).
    [[nodiscard]] BinMatrix transform(const Matrix& X, int n_threads = 1) const;

    // Midpoint between edges `bin` and `bin + 1` of column `feature`.
    [[nodiscard]] double get_threshold(int feature, int bin) const;
};

}  // namespace zolbin
