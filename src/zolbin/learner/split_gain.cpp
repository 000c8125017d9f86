/*
 * Computes gains and leaf values from weight and target sums, with GainRule::gain handing over to
 * split_gain when the rule is not regularised.
 */
#include "zolbin/learner/split_gain.h"

#include "zolbin/learner/split_search.h"

namespace zolbin {

namespace {

double side_term(double S, double W, double lambda) {
    const double denominator = W + lambda;
    return denominator > 0.0 ? S * S / denominator : 0.0;
}

}  // namespace

double regularised_gain(double W, double S, double WL, double SL, double lambda) {
    // With lambda 0, W 4, S 4, WL 2 and SL 4 this is 8 + 0 - 4 = 4.
    return side_term(SL, WL, lambda) + side_term(S - SL, W - WL, lambda) - side_term(S, W, lambda);
}

double regularised_leaf_value(double S, double W, double lambda) {
    const double denominator = W + lambda;
    return denominator > 0.0 ? S / denominator : 0.0;
}

double GainRule::gain(double N, double S, double Q, double nL, double SL, double QL) const {
    if (!regularised()) return split_gain(N, S, Q, nL, SL, QL);
    return regularised_gain(N, S, nL, SL, reg_lambda);
}

}  // namespace zolbin
