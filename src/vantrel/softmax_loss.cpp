/*
 * Supplies the multi-class softmax loss as stateless functions on matrices with one row per sample
 * and one column per class. Targets come from one_hot or as shares passed through
 * clip_to_class_shares, and softmax_base_scores turns them into starting scores. softmax_gradient
 * runs softmax_rows on the raw scores itself, while softmax_hessian expects probabilities already
 * computed.
 */
#include "vantrel/softmax_loss.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "vantrel/vantrel.h"

namespace vantrel {

using zolbin::Matrix;
using zolbin::Vector;

Matrix softmax_rows(const Matrix& raw) {
    Matrix p(raw.rows(), raw.cols());
    for (Eigen::Index i = 0; i < raw.rows(); ++i) {
        double top = raw(i, 0);
        for (Eigen::Index k = 1; k < raw.cols(); ++k) top = std::max(top, raw(i, k));
        double sum = 0.0;
        for (Eigen::Index k = 0; k < raw.cols(); ++k) {
            // Subtracting the row's largest score leaves the ratios unchanged and keeps each
            // exponent at or below 0, so exp cannot overflow. Scores 1000 and 998 become 1 and
            // 0.135, giving about 0.881 and 0.119.
            p(i, k) = std::exp(raw(i, k) - top);
            sum += p(i, k);
        }
        for (Eigen::Index k = 0; k < raw.cols(); ++k) p(i, k) /= sum;
    }
    return p;
}

Matrix one_hot(const Vector& codes, int n_classes) {
    Matrix y = Matrix::Zero(codes.size(), n_classes);
    for (Eigen::Index i = 0; i < codes.size(); ++i) {
        const double c = codes[i];
        // Written as a negation so that NaN is refused too. A fractional code in range is cut down
        // to its class: 1.5 counts as class 1.
        if (!(c >= 0.0 && c < n_classes)) throw std::invalid_argument("class code out of range");
        y(i, static_cast<Eigen::Index>(c)) = 1.0;
    }
    return y;
}

// The result is the negative derivative of the cross-entropy by the raw scores, so it points the
// way the scores should move.
Matrix softmax_gradient(const Matrix& targets, const Matrix& raw) {
    if (targets.rows() != raw.rows() || targets.cols() != raw.cols()) {
        throw std::invalid_argument("targets and raw scores differ in shape");
    }
    return targets - softmax_rows(raw);
}

Matrix softmax_hessian(const Matrix& probabilities, double factor) {
    Matrix h(probabilities.rows(), probabilities.cols());
    for (Eigen::Index k = 0; k < probabilities.cols(); ++k) {
        for (Eigen::Index i = 0; i < probabilities.rows(); ++i) {
            const double p = probabilities(i, k);
            // Diagonal term only: with factor 1.5 and p = 0.2 it is 1.5 * 0.2 * 0.8 = 0.24. At p =
            // 0 or 1 the product is 0 before the floor is applied.
            h(i, k) = floored_hessian(factor * p * (1.0 - p));
        }
    }
    return h;
}

void clip_to_class_shares(Matrix& targets, Eigen::Index from_row) {
    for (Eigen::Index i = from_row; i < targets.rows(); ++i) {
        double sum = 0.0;
        for (Eigen::Index k = 0; k < targets.cols(); ++k) sum += std::max(targets(i, k), 0.0);
        // A row without a positive entry, or with a NaN, has no usable sum and stays as it is.
        // Otherwise (0.9, 0.3, -0.2) sums to 1.2 and becomes (0.75, 0.25, 0).
        if (!(sum > 0.0)) continue;
        for (Eigen::Index k = 0; k < targets.cols(); ++k) targets(i, k) = std::max(targets(i, k), 0.0) / sum;
    }
}

// Gives 2 for two classes and 1.5 for three; it needs at least two, as one would divide by zero.
double softmax_hessian_factor(int n_classes) { return n_classes / (n_classes - 1.0); }

std::vector<double> softmax_base_scores(const Matrix& targets, const Vector* w) {
    if (targets.rows() == 0) throw std::invalid_argument("cannot compute a base score without targets");
    double weight = 0.0;
    if (w != nullptr) {
        for (Eigen::Index i = 0; i < w->size(); ++i) weight += (*w)[i];
    }
    // Weights that sum to 0 fall back to the plain mean.
    const bool weighted = w != nullptr && weight > 0.0;
    std::vector<double> base(static_cast<std::size_t>(targets.cols()));
    for (Eigen::Index k = 0; k < targets.cols(); ++k) {
        // Left-to-right sums, as for the other losses' base scores.
        double sum = 0.0;
        for (Eigen::Index i = 0; i < targets.rows(); ++i) sum += weighted ? (*w)[i] * targets(i, k) : targets(i, k);
        double p = sum / (weighted ? weight : static_cast<double>(targets.rows()));
        // Keeps the log finite for a class without targets, at about -16.1, and catches a NaN
        // share as well.
        if (!(p > 1e-7)) p = 1e-7;
        base[static_cast<std::size_t>(k)] = std::log(std::min(p, 1.0));
    }
    return base;
}

double softmax_cross_entropy(const Vector& codes, const Matrix& raw, const Vector* w) {
    if (codes.size() != raw.rows()) throw std::invalid_argument("targets and raw scores differ in length");
    double sum = 0.0;
    double weight = 0.0;
    for (Eigen::Index i = 0; i < raw.rows(); ++i) {
        double top = raw(i, 0);
        for (Eigen::Index k = 1; k < raw.cols(); ++k) top = std::max(top, raw(i, k));
        double total = 0.0;
        for (Eigen::Index k = 0; k < raw.cols(); ++k) total += std::exp(raw(i, k) - top);
        // Works from the scores rather than the log of a probability, which could underflow to 0.
        // For scores (0, -1000) and code 1 the loss is 0 + 0 + 1000, not infinity. Codes must
        // already be valid class indices.
        const double loss = std::log(total) + top - raw(i, static_cast<Eigen::Index>(codes[i]));
        const double wi = w != nullptr ? (*w)[i] : 1.0;
        sum += wi * loss;
        weight += wi;
    }
    // With a total weight of 0, or no rows, the loss is 0 instead of a division by zero.
    return weight > 0.0 ? sum / weight : 0.0;
}

}  // namespace vantrel
