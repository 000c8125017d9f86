// How a tree's split searches score a candidate and which sides they accept
// beyond the row counts: the reduction of the squared error computed from the
// sums of squares (the trees' first rule), or gains from the target and
// weight sums alone with an L2 penalty on the leaf values, the rule of Newton
// boosting (targets g/h weighted by h make the weighted sums the gradient sum
// G and the hessian sum H, and the gains G^2/(H + lambda) terms).
#pragma once

namespace zolbin {

// SL^2/(WL + lambda) + SR^2/(WR + lambda) - S^2/(W + lambda) for a node of
// weight W and weighted target sum S sending weight WL and sum SL left (SR =
// S - SL, WR = W - WL). A side whose weight plus lambda is not positive adds
// 0. With lambda 0 it equals the reduction of the squared error in exact
// arithmetic without reading the sums of squares, which for targets g/h of
// tiny hessians are huge and would cancel.
[[nodiscard]] double regularised_gain(double W, double S, double WL, double SL, double lambda);

// S / (W + lambda), the value of a leaf of weight W and weighted target sum
// S; 0 when W + lambda is not positive.
[[nodiscard]] double regularised_leaf_value(double S, double W, double lambda);

struct GainRule {
    double reg_lambda = 0.0;        // added to the weight of every side and every leaf
    double min_child_weight = 0.0;  // least weight of either side of a split; 0: no test
    bool from_sums = false;         // regularised gains even when reg_lambda is 0

    // Whether gains come from regularised_gain; else from split_gain, the
    // trees' first rule, which reads the sums of squares.
    [[nodiscard]] bool regularised() const { return from_sums || reg_lambda != 0.0; }

    // Whether both sides of a node of weight W that sends WL left weigh at
    // least min_child_weight (always, when it is 0).
    [[nodiscard]] bool weights_hold(double W, double WL) const {
        return min_child_weight <= 0.0 || (WL >= min_child_weight && W - WL >= min_child_weight);
    }

    // The gain of a node of weight N (weighted sums S, Q of the targets and
    // their squares) that sends weight nL (sums SL, QL) left.
    [[nodiscard]] double gain(double N, double S, double Q, double nL, double SL, double QL) const;
};

}  // namespace zolbin
