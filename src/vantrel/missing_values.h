// Missing values (NaN cells of X) in a fit. The trees bin them apart and learn
// at every split which side they go; the geometry model of the resampling mode
// never sees them: it works on a copy with each missing cell filled in.
#pragma once

#include "zolbin/types.h"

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

}  // namespace vantrel
