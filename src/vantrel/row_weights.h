// Row weights as a fit uses them. A model depends on its weights only through
// their ratios, so the fit rescales them by a power of two that puts the
// largest in [1, 2) (exact: only exponents change), which keeps every weighted
// sum finite and normal whatever the scale the caller chose.
#pragma once

#include "zolbin/runtime/types.h"

namespace vantrel {

// The weights w (finite, >= 0, some > 0) divided by 2^e, e the binary
// exponent of the largest; a weight the division would take below the
// smallest normal double (about 2^-1022 of the largest: too small to count
// next to it) becomes 0. Empty when every weight is then the same, which fits
// as no weights at all, and for an empty w. So multiplying every weight by a
// power of two changes nothing. Cost: two passes over w.
[[nodiscard]] zolbin::Vector fit_weights(const zolbin::Vector& w);

}  // namespace vantrel
