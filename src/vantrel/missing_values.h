// Missing values (NaN cells of X) in a fit. The trees bin them apart and learn
// at every split which side they go; the geometry model of the resampling mode
// never sees them: it works on a copy with each missing cell filled in.
#pragma once

#include <vector>

#include "zolbin/runtime/types.h"

namespace vantrel {

// Whether any cell of X is NaN.
[[nodiscard]] bool has_missing(const zolbin::Matrix& X);

// Copy of X with every NaN cell replaced by the median of the column's other
// cells (the upper of the two middle values for an even count, so the fill is
// always one of the column's values and cannot overflow; 0 for a column with
// no value). The geometry model standardises each column by an increasing
// affine map, so this is also the column median in whitened space: a missing
// cell sits at the centre of its column. Cost: one selection per column with
// a missing cell.
[[nodiscard]] zolbin::Matrix fill_missing_with_medians(const zolbin::Matrix& X);

// Columns of X with no observed cell (NaN in every row), ascending. The trees
// cannot split a column that every row misses, so the resampling mode gives
// synthetic rows NaN there too (see mark_missing) instead of the fill, which
// would let a tree tell synthetic rows from real ones by it. Cost: each
// column is read up to its first observed cell.
[[nodiscard]] std::vector<int> unobserved_columns(const zolbin::Matrix& X);

// Rows of X that synthetic rows may learn labels from: rows of weight > 0 (w
// null: all) without a missing cell outside the `unobserved` columns, which
// no row has. Empty when every row qualifies; `missing` tells whether X holds
// a NaN at all, so that complete unweighted rows cost no scan. O(n d).
[[nodiscard]] std::vector<bool> label_source_rows(const zolbin::Matrix& X, const zolbin::Vector* w, bool missing,
                                                  const std::vector<int>& unobserved);

// Sets the cells of `columns` in rows first .. X.rows() - 1 of X to NaN.
void mark_missing(zolbin::Matrix& X, Eigen::Index first, const std::vector<int>& columns);

}  // namespace vantrel
