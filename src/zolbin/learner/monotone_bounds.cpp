/*
 * Scores candidate splits under monotone constraints and passes each node's value range down to
 * its children. A threshold's sums go through bounded_candidate, which tries the missing rows on
 * each permitted side with bounded_split. Once a split is chosen, add_children cuts the ranges
 * that later rule calls return, so a node must be opened by its parent's split before it is
 * searched.
 */
#include "zolbin/learner/monotone_bounds.h"

namespace zolbin {

double bounded_value(double S, double W, const ValueRange& range) {
    return range.clamp(W > 0.0 ? S / W : 0.0);
}

double value_score(double S, double W, double v) { return 2.0 * S * v - W * v * v; }

BoundedSplit bounded_split(double S, double W, double SL, double WL, int direction, const ValueRange& range,
                           double lambda) {
    BoundedSplit out;
    const double SR = S - SL;
    // Each side's weight takes the penalty once; W - WL would take it off.
    const double WR = W - WL + lambda;
    W += lambda;
    WL += lambda;
    out.left_value = bounded_value(SL, WL, range);
    out.right_value = bounded_value(SR, WR, range);
    // Equal values pass in either direction, so two sides clamped to the same bound still make a
    // valid split.
    if ((direction > 0 && out.left_value > out.right_value) || (direction < 0 && out.left_value < out.right_value)) {
        return out;
    }
    out.valid = true;
    // With S = 10, W = 5, SL = 2, WL = 2, lambda = 1 and no bounds, the sides weigh 3 and 4 and
    // take values 2/3 and 2; the gain is 4/3 + 16 - 100/6, about 0.67.
    out.gain = value_score(SL, WL, out.left_value) + value_score(SR, WR, out.right_value) -
               value_score(S, W, bounded_value(S, W, range));
    return out;
}

BoundedCandidate bounded_candidate(double S, double W, double SL, double WL, double Sm, double Wm,
                                   bool right_valid, bool left_valid, int direction, const ValueRange& range,
                                   double lambda) {
    BoundedCandidate out;
    if (right_valid) {
        const BoundedSplit right = bounded_split(S, W, SL, WL, direction, range, lambda);
        if (right.valid) {
            out.found = true;
            out.split = right;
        }
    }
    if (left_valid) {
        const BoundedSplit left = bounded_split(S, W, SL + Sm, WL + Wm, direction, range, lambda);
        // A tie keeps the missing rows right, as when Sm and Wm are both 0 and the two candidates
        // coincide.
        if (left.valid && (!out.found || left.gain > out.split.gain)) {
            out.found = true;
            out.missing_left = true;
            out.split = left;
        }
    }
    return out;
}

NodeBounds::NodeBounds(const std::vector<int>& directions)
    : directions_(directions),
      active_(std::any_of(directions.begin(), directions.end(), [](int d) { return d != 0; })) {
    if (active_) rules_.push_back(MonotoneRule{&directions_, ValueRange{}});
}

// The pointer leads into rules_, which add_children may reallocate, so it must be fetched again
// after a split.
const MonotoneRule* NodeBounds::rule(int node) const {
    return active_ ? &rules_[static_cast<std::size_t>(node)] : nullptr;
}

void NodeBounds::add_children(int parent, const SplitResult& split, int left) {
    if (!active_) return;
    const auto first = static_cast<std::size_t>(left);
    if (rules_.size() < first + 2) rules_.resize(first + 2, MonotoneRule{&directions_, ValueRange{}});
    const ValueRange range = rules_[static_cast<std::size_t>(parent)].range;
    ValueRange low = range, high = range;
    const int direction =
        split.feature >= 0 ? directions_[static_cast<std::size_t>(split.feature)] : 0;
    if (direction != 0) {
        // With direction 1 and child values 2 and 6, the left child's upper bound and the right
        // child's lower bound both become 4; direction -1 swaps the two ranges. Descendants
        // inherit these bounds, which keeps whole subtrees in order.
        const double mid = 0.5 * (split.left_value + split.right_value);
        low.upper = mid;
        high.lower = mid;
    }
    rules_[first].range = direction < 0 ? high : low;
    rules_[first + 1].range = direction < 0 ? low : high;
}

}  // namespace zolbin
