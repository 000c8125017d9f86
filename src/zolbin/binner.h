// Quantile binner: learns per-column bin edges from the data and codes a real
// matrix into 8-bit bin codes for the histogram trees. Columns with at most
// two distinct values are recognised as binary.
#pragma once

#include <vector>

#include "zolbin/types.h"

namespace zolbin {

class Binner {
public:
    int n_bins = 0;             // bin count of the last successful fit
    std::vector<Vector> edges;  // ascending edges, one vector per column
    std::vector<bool> is_binary;  // one flag per column
    bool fitted = false;

    // Learns edges and the binary mask from the n x d matrix X (n >= 1) with at
    // most n_bins bins per column (2 <= n_bins <= 256); returns a copy of the
    // mask. NaN cells are ignored when learning. Cost: one sort per column,
    // columns spread over up to n_threads threads (same edges for any count).
    // Throws std::invalid_argument, leaving the binner unchanged, on a bad bin
    // count or an empty X.
    std::vector<bool> fit(const Matrix& X, int n_bins, int n_threads = 1);

    // Bin codes of every cell of X (same columns as at fit), row-major n x d.
    // Bin b holds [edge b, edge b+1); values beyond the ends go to the end bins
    // and NaN goes to the last bin (binary columns: NaN codes 0).
    // Cost: one binary search over the column's edges per cell.
    [[nodiscard]] BinMatrix transform(const Matrix& X) const;

    // Midpoint between edges `bin` and `bin + 1` of column `feature`.
    [[nodiscard]] double get_threshold(int feature, int bin) const;
};

}  // namespace zolbin
