/*
 * Chooses a node's split by scoring candidates from integer histogram sums. Both public overloads
 * forward to one template, which leaves the enumeration to walk::walk_candidates and passes it a
 * callback that scores each candidate with the missing rows on either side. Without a monotone
 * rule the gains come from fixed_point_gain in the units of the integer sums, and only the
 * winner's is converted at the end. With one, bounded_candidate works in the targets' units and
 * its gain is stored as it is. The callback updates the running best and the result through
 * captured references.
 */
#include "zolbin/learner/fixed_point_split.h"

#include <cmath>
#include <limits>

#include "zolbin/learner/candidate_walk.h"
#include "zolbin/learner/monotone_bounds.h"

namespace zolbin {

namespace {

template <class Slot>
SplitResult choose_split(const Slot* hist, const Slot& totals, const std::vector<int>& features,
                         const std::vector<Vector>& edges, int n_bins, int min_samples_leaf, SplitStrategy strategy,
                         std::uint64_t seed, const FixedPointTargets& targets, const GainRule& rule,
                         const std::uint8_t* allowed, const MonotoneRule* monotone) {
    SplitResult result;
    if (features.empty()) return result;
    const std::size_t width = histogram_width(n_bins);
    // Here f is a position in `features`, not a feature id: with features {7, 2}, the slots of
    // feature 2 start at 1 * width. That is why the result stores features[f].
    const auto slot = [&](std::size_t f, std::size_t j) { return hist[f * width + j]; };
    // Weights in the hessians' units: scaled exactly, by their power of two.
    const int hess_exponent = targets.weighted() ? targets.hess_exponent : 0;
    // The penalty is added to raw hessian sums, so it has to be in their units: with a
    // hess_exponent of 3, a weight of 1.0 is stored as 8 and a reg_lambda of 0.5 becomes 4.
    const double lambda = times_power_of_two(rule.reg_lambda, hess_exponent);
    const walk::WeightFloor floor{static_cast<double>(totals.hess),
                                  times_power_of_two(rule.min_child_weight, hess_exponent)};
    // Under monotone constraints the sums are read in the targets' units,
    // where the node's range lies, and the gains compare in them too.
    const auto sum_of = [&](const Slot& s) { return std::ldexp(static_cast<double>(s.grad), -targets.grad_exponent); };
    const auto weight_of = [&](const Slot& s) {
        return targets.weighted() ? std::ldexp(static_cast<double>(s.hess), -targets.hess_exponent)
                                  : static_cast<double>(s.count());
    };
    // Candidates compare in the sums' units; the winner's gain is converted.
    double best = -std::numeric_limits<double>::infinity();
    walk::walk_candidates<Slot>(
        slot, features.size(), edges, width, min_samples_leaf, strategy == SplitStrategy::random, seed,
        static_cast<double>(totals.count()), floor, walk::AllowedFeatures(features, allowed),
        [&](std::size_t f, const walk::Candidate<Slot>& c, const Slot& missing, double threshold) {
            // The constrained path compares gains in the targets' units and returns early, so
            // within one call `best` never mixes the two units. It is also the path that fills in
            // the values of the two sides.
            if (monotone != nullptr) {
                const BoundedCandidate b = bounded_candidate(
                    sum_of(totals), weight_of(totals), sum_of(c.left), weight_of(c.left), sum_of(missing),
                    weight_of(missing), c.right_valid, c.left_valid, monotone->direction(features[f]),
                    monotone->range, rule.reg_lambda);
                if (b.found && b.split.gain > best) {
                    best = b.split.gain;
                    result = SplitResult{true,           features[f],        threshold,
                                         false,          b.split.gain,       static_cast<int>(c.j),
                                         b.missing_left, b.split.left_value, b.split.right_value};
                }
                return;
            }
            const auto gain_of = [&](const Slot& left) {
                return fixed_point_gain(totals.hess, totals.grad, left.hess, left.grad, lambda);
            };
            // Missing rows go right unless the left gives strictly more.
            double gain = c.right_valid ? gain_of(c.left) : 0.0;
            bool missing_left = false;
            if (c.left_valid) {
                // Only the left side is built: fixed_point_gain gets the right one by subtracting
                // from the totals, so adding the missing rows here also takes them off the right.
                Slot with_missing = c.left;
                with_missing += missing;
                const double left_gain = gain_of(with_missing);
                // When the right side is not valid, `gain` is a placeholder 0.0 and must not
                // compete, since with a penalty a real gain can be below 0.
                if (!c.right_valid || left_gain > gain) {
                    gain = left_gain;
                    missing_left = true;
                }
            }
            // The strict comparison keeps the earlier of two equal candidates, so the result
            // depends on the order of the walk. As `best` starts at minus infinity, a first
            // candidate with a zero or negative gain is still recorded.
            if (gain > best) {
                best = gain;
                result.found = true;
                result.feature = features[f];
                result.threshold = threshold;
                result.is_binary = false;
                result.bin = static_cast<int>(c.j);
                result.missing_left = missing_left;
            }
        });
    if (result.found && monotone == nullptr) {
        // A gain is a squared gradient over a hessian, so it carries 2^(2 * grad_exponent -
        // hess_exponent), and this is the inverse: exponents of 20 and 10 give 10 - 40 = -30.
        // Unweighted sums have no hessian scale to undo.
        const int unit = targets.weighted() ? targets.hess_exponent - 2 * targets.grad_exponent
                                            : -2 * targets.grad_exponent;
        result.gain = times_power_of_two(best, unit);
    }
    return result;
}

}  // namespace

double fixed_point_gain(std::int64_t H, std::int64_t G, std::int64_t HL, std::int64_t GL, double lambda) {
    // Keeps both denominators positive even when lambda is 0.
    if (HL <= 0 || HL >= H) return 0.0;
    // Adding a lambda of 0 leaves each (positive) sum as it is.
    const double h = static_cast<double>(H) + lambda, hl = static_cast<double>(HL) + lambda,
                 hr = static_cast<double>(H - HL) + lambda;
    // The right side is subtracted as integers before the conversion, so it is exact; converting
    // rounds only sums too large for a double's 53 bits.
    const auto g = static_cast<double>(G), gl = static_cast<double>(GL), gr = static_cast<double>(G - GL);
    // With H = 4, G = 10, HL = 2 and GL = 5 this is 12.5 + 12.5 - 25 = 0, but a lambda of 4 makes
    // it 25/6 + 25/6 - 100/8, about -4.17.
    return gl * gl / hl + gr * gr / hr - g * g / h;
}

// The units follow targets.weighted(), not the slot type, so the overload called has to match the
// targets.
SplitResult choose_fixed_point_split(const FixedSlot* hist, const FixedSlot& totals, const std::vector<int>& features,
                                     const std::vector<Vector>& edges, int n_bins, int min_samples_leaf,
                                     SplitStrategy strategy, std::uint64_t seed, const FixedPointTargets& targets,
                                     const GainRule& rule, const std::uint8_t* allowed,
                                     const MonotoneRule* monotone) {
    return choose_split(hist, totals, features, edges, n_bins, min_samples_leaf, strategy, seed, targets, rule,
                        allowed, monotone);
}

SplitResult choose_fixed_point_split(const FixedWeightedSlot* hist, const FixedWeightedSlot& totals,
                                     const std::vector<int>& features, const std::vector<Vector>& edges, int n_bins,
                                     int min_samples_leaf, SplitStrategy strategy, std::uint64_t seed,
                                     const FixedPointTargets& targets, const GainRule& rule,
                                     const std::uint8_t* allowed, const MonotoneRule* monotone) {
    return choose_split(hist, totals, features, edges, n_bins, min_samples_leaf, strategy, seed, targets, rule,
                        allowed, monotone);
}

}  // namespace zolbin
