// The multiclass loss: softmax of K raw scores per row, cross-entropy against
// class codes or per-class targets, its negative gradient and base scores.
#pragma once

#include <vector>

#include "zolbin/runtime/types.h"

namespace vantrel {

// Row-wise softmax of raw (n x K): exp(raw - row max) / row sum, so large
// scores never overflow. NaN in a row gives NaN probabilities for it.
[[nodiscard]] zolbin::Matrix softmax_rows(const zolbin::Matrix& raw);

// n x K one-hot targets of the class codes 0 .. K-1.
[[nodiscard]] zolbin::Matrix one_hot(const zolbin::Vector& codes, int n_classes);

// Negative gradient of the cross-entropy with respect to the raw scores:
// targets - softmax(raw), per row and class (targets n x K, rows summing to 1).
[[nodiscard]] zolbin::Matrix softmax_gradient(const zolbin::Matrix& targets, const zolbin::Matrix& raw);

// Per row and class, the diagonal of the cross-entropy's hessian as Newton
// steps use it: factor x p (1 - p) for the probabilities p (n x K, from
// softmax_rows), floored by floored_hessian.
[[nodiscard]] zolbin::Matrix softmax_hessian(const zolbin::Matrix& probabilities, double factor);

// The factor of softmax_hessian for K classes: K / (K - 1), the step
// Friedman's multiclass boosting (2001) derives for K scores that sum to 0
// and LightGBM takes. XGBoost's 2 halves the steps, which on a 10-class set
// left the log-loss after the same rounds well above this one's.
[[nodiscard]] double softmax_hessian_factor(int n_classes);

// Rows from_row on of targets (n x K) become shares of the classes: each
// negative entry 0, then the row divided by its sum (a row without a
// positive entry stays as it is). The cross-entropy of a row with a negative
// target has no minimum, and its Newton steps would grow without bound.
void clip_to_class_shares(zolbin::Matrix& targets, Eigen::Index from_row);

// Base score per class: log of the (weighted) mean target of the class, the
// mean kept inside [1e-7, 1] so that an absent class has a finite score.
// Falls back to unweighted means when the weights (null: none) sum to 0.
[[nodiscard]] std::vector<double> softmax_base_scores(const zolbin::Matrix& targets, const zolbin::Vector* w);

// Mean (weighted) cross-entropy -log softmax(raw)[code] over the rows.
[[nodiscard]] double softmax_cross_entropy(const zolbin::Vector& codes, const zolbin::Matrix& raw,
                                           const zolbin::Vector* w);

}  // namespace vantrel
