// Synthetic one-dimensional targets on which the geometry model grows its
// partition tree: interaction strength of each row computed from the whitened
// features, optionally blended with how extreme the row's label is.
#pragma once

#include "zolbin/runtime/types.h"

namespace zolbin {

// Population z-score (v - mean) / sd of a length-n vector; an sd below 1e-8
// is replaced by 1.0, so a constant vector maps to zeros.
[[nodiscard]] Vector zscore(const Vector& v);

// Z-scored sum over all column pairs j < k of zscore(X_j * X_k), for X n x d.
// All zeros when d < 2. Cost O(n d^2) time; besides the result it allocates
// only the d (d - 1) / 2 pair statistics, never an n-row temporary.
[[nodiscard]] Vector compute_pairwise_target(const Matrix& X);

// Z-scored row sums of X (n x d). Cost O(n d).
[[nodiscard]] Vector compute_sum_target(const Matrix& X);

// Z-scored sum over column pairs j < k of |X_j| * |X_k|, obtained per row as
// ((sum |x|)^2 - sum x^2) / 2. Cost O(n d).
[[nodiscard]] Vector compute_brinna_target(const Matrix& X);

// Z-scored |sum x| - sum |x| per row: 0 when all coordinates of a row share
// one sign, more negative the more they disagree. Cost O(n d).
[[nodiscard]] Vector compute_pyramid_target(const Matrix& X);

// Blends a geometry target with the label (both length n > 0):
// zscore(w * A + (1 - w) * G [+ w * zscore(A * G) when cross]), where
// G = zscore(geom) and A = zscore(|r - median(r)|) with r the min-max scaled
// label. High and low labels pull in the same direction. Throws
// std::invalid_argument when the lengths differ. Cost O(n).
[[nodiscard]] Vector blend_target(const Vector& geom, const Vector& y, double w, bool cross);

// Like the pairwise target, but summed only over the k column pairs whose
// z-scored products correlate most strongly (in absolute value) with y.
// k < 1 picks a default: a quarter of the pairs when there are at least 20,
// else 5. Falls back to the full pairwise target when k covers every pair,
// and to zscore(y) when X has fewer than 3 rows or 2 columns. y must have
// X.rows() entries (std::invalid_argument otherwise). Scores every pair:
// cost O(n d^2) time, O(d^2) memory for the pair statistics.
[[nodiscard]] Vector compute_selective_target(const Matrix& X, const Vector& y, int k);

}  // namespace zolbin
