// The continuous split of a node chosen from its fixed-point histograms
// (fixed_point_histograms.h): the candidates, random draws and sides of the
// missing values of choose_continuous_split, each scored by the reduction of
// the squared error worked out from exact integer sums.
#pragma once

#include <cstdint>
#include <vector>

#include "zolbin/config.h"
#include "zolbin/learner/fixed_point_histograms.h"
#include "zolbin/learner/split_search.h"
#include "zolbin/runtime/types.h"

namespace zolbin {

// Reduction of the squared error, in the fixed-point units of the sums
// (multiply by 2^(hess_exponent - 2 grad_exponent) for the targets' units),
// when a node of hessian sum H and gradient sum G sends HL and GL left:
// GL^2/HL + (G - GL)^2/(H - HL) - G^2/H. The sums of squares of a double
// search cancel exactly in this form, so no slot needs them. 0 when a side
// has no hessian. With `lambda` (an L2 penalty in the hessians' fixed-point
// units) every hessian sum of the form gains it.
[[nodiscard]] double fixed_point_gain(std::int64_t H, std::int64_t G, std::int64_t HL, std::int64_t GL,
                                      double lambda = 0.0);

// The split choose_continuous_split would choose by the gains above, from a
// node's histograms (histogram_width(n_bins) slots per feature of
// `features`, in order) and totals, with `rule`'s penalty and least side
// weight (in the targets' units). Its gain is in the targets' units.
// `allowed` and `monotone` as in choose_continuous_split.
[[nodiscard]] SplitResult choose_fixed_point_split(const FixedSlot* hist, const FixedSlot& totals,
                                                   const std::vector<int>& features,
                                                   const std::vector<Vector>& edges, int n_bins,
                                                   int min_samples_leaf, SplitStrategy strategy, std::uint64_t seed,
                                                   const FixedPointTargets& targets, const GainRule& rule = {},
                                                   const std::uint8_t* allowed = nullptr,
                                                   const MonotoneRule* monotone = nullptr);
[[nodiscard]] SplitResult choose_fixed_point_split(const FixedWeightedSlot* hist, const FixedWeightedSlot& totals,
                                                   const std::vector<int>& features,
                                                   const std::vector<Vector>& edges, int n_bins,
                                                   int min_samples_leaf, SplitStrategy strategy, std::uint64_t seed,
                                                   const FixedPointTargets& targets, const GainRule& rule = {},
                                                   const std::uint8_t* allowed = nullptr,
                                                   const MonotoneRule* monotone = nullptr);

}  // namespace zolbin
