// Monotone constraints of one tree's growth: the range each node's value must
// stay in (cut at the midpoint of two children's values below a split on a
// constrained column, so that every leaf on the low side of such a split is
// at most every leaf on its high side), and the score of a candidate split
// whose children's values are clamped to their node's range. Only searches of
// a tree with some constrained column come here; the others keep their own
// arithmetic.
#pragma once

#include <algorithm>
#include <limits>
#include <vector>

#include "zolbin/learner/split_search.h"

namespace zolbin {

// The values a node may take.
struct ValueRange {
    double lower = -std::numeric_limits<double>::infinity();
    double upper = std::numeric_limits<double>::infinity();

    [[nodiscard]] double clamp(double v) const { return std::min(std::max(v, lower), upper); }
};

// What one node's split search must respect: the direction of every column
// of X (1: the value may only rise with the column, -1: only fall, 0: free)
// and the node's range.
struct MonotoneRule {
    const std::vector<int>* directions = nullptr;
    ValueRange range;

    [[nodiscard]] int direction(int column) const { return (*directions)[static_cast<std::size_t>(column)]; }
};

// The value of a side whose rows weigh W with weighted target sum S: S / W
// clamped to `range` (0 clamped when W is not positive). A regularised
// learner passes its W + lambda.
[[nodiscard]] double bounded_value(double S, double W, const ValueRange& range);

// How far a side's weighted squared error falls when its rows take value v
// instead of 0: 2 S v - W v^2, which is S^2 / W at v = S / W.
[[nodiscard]] double value_score(double S, double W, double v);

// A candidate scored with clamped values.
struct BoundedSplit {
    bool valid = false;  // the children's values follow the column's direction
    double gain = 0.0;
    double left_value = 0.0;
    double right_value = 0.0;
};

// The split of a node (weight W, sum S) that sends weight WL and sum SL left,
// on a column of direction `direction`, with both children's values and the
// node's own clamped to `range`: gain = score(left) + score(right) -
// score(node). Not valid when direction is 1 and the left value exceeds the
// right one, or -1 and it falls short of it. With an L2 penalty `lambda`
// every side (and the node) weighs W + lambda in its value and score.
[[nodiscard]] BoundedSplit bounded_split(double S, double W, double SL, double WL, int direction,
                                         const ValueRange& range, double lambda = 0.0);

// One threshold of a scan under a rule: sums (SL, WL) of the value rows sent
// left, and the missing rows' (Sm, Wm); `right_valid` / `left_valid` say
// whether sending the missing rows right / left leaves enough rows on both
// sides. The missing rows go right unless the left gives a strictly higher
// gain; a side whose values break the direction is passed by.
struct BoundedCandidate {
    bool found = false;
    bool missing_left = false;
    BoundedSplit split;
};
[[nodiscard]] BoundedCandidate bounded_candidate(double S, double W, double SL, double WL, double Sm, double Wm,
                                                 bool right_valid, bool left_valid, int direction,
                                                 const ValueRange& range, double lambda = 0.0);

// The ranges of a growing tree's nodes, by node id.
class NodeBounds {
public:
    // `directions`: one per column of X in {-1, 0, 1}, or empty for none.
    explicit NodeBounds(const std::vector<int>& directions);
    NodeBounds(const NodeBounds&) = delete;  // its rules point at its own directions
    NodeBounds& operator=(const NodeBounds&) = delete;

    // Whether any column is constrained; without, rule() is null.
    [[nodiscard]] bool active() const { return active_; }

    // The rule of node `node`'s search, or null when no column is constrained.
    [[nodiscard]] const MonotoneRule* rule(int node) const;

    // The range of node `node`.
    [[nodiscard]] const ValueRange& range(int node) const { return rules_[static_cast<std::size_t>(node)].range; }

    // Opens the children left and left + 1 of `parent`, split by `split`
    // (feature -1 for a split on a categorical column): they take the
    // parent's range, cut at the midpoint of split's child values when its
    // column is constrained. Called once per split, before either child is
    // searched.
    void add_children(int parent, const SplitResult& split, int left);

private:
    std::vector<int> directions_;
    bool active_;
    std::vector<MonotoneRule> rules_;  // by node id
};

}  // namespace zolbin
