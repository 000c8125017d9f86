// Small summary statistics shared by the geometry library and the boosting engine:
// an ascending order with NaN last, order statistics built on it, and population
// moments in two fixed summation orders.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "zolbin/runtime/types.h"

namespace zolbin {

// Strict weak order on doubles: ascending, with NaN after every number and all
// NaNs equivalent, so sorts and selections stay well defined on any input.
[[nodiscard]] inline bool less_nan_last(double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); }

// Value of rank r (0-based) of v in less_nan_last order; v is reordered around it.
// Needs r < v.size(). Cost O(n).
[[nodiscard]] double rank_value(std::vector<double>& v, std::size_t r);

// Median of v in less_nan_last order: the middle value for odd n, for even n the
// two middle values added and halved, (lower + upper) / 2. NaN for an empty v.
// Reorders v. Cost O(n).
[[nodiscard]] double median(std::vector<double>& v);

// The upper middle value of v, rank n / 2, never averaged: the median for odd n,
// the larger of the two middle values for even n. NaN for an empty v. Reorders v.
[[nodiscard]] double upper_median(std::vector<double>& v);

// Population mean and variance (divisor n).
struct Moments {
    double mean = 0.0;
    double variance = 0.0;
};

// Moments of the vector or array expression v through Eigen's sum(): the mean,
// then the centred squares, so no cancellation when the mean dwarfs the spread.
// Eigen sums in its vectorised order, which depends on the expression type and
// the alignment of the data, so callers pass the expression they would have
// summed themselves; an empty v gives zeros. Cost: two passes.
template <class Derived>
[[nodiscard]] Moments moments(const Eigen::DenseBase<Derived>& v) {
    Moments m;
    const Eigen::Index n = v.size();
    if (n == 0) return m;
    const double dn = static_cast<double>(n);
    m.mean = v.sum() / dn;
    m.variance = (v.derived().array() - m.mean).square().sum() / dn;
    return m;
}

// The same two quantities with every sum taken strictly left to right over
// v[0] .. v[n-1], so the result depends on the values alone. n == 0 gives zeros.
[[nodiscard]] Moments ordered_moments(const double* v, Eigen::Index n);

}  // namespace zolbin
