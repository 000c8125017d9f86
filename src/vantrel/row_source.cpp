/*
 * Copies chosen rows into the caller's block; the scaling wrapper lets its source fill the block
 * first, then divides only the gathered targets.
 */
#include "vantrel/row_source.h"

namespace vantrel {

void MatrixRows::gather(const int* indices, Eigen::Index k, zolbin::Matrix& X, zolbin::Vector& y) const {
    X.resize(k, X_.cols());
    y.resize(k);
    for (Eigen::Index c = 0; c < X_.cols(); ++c) {
        // Indices may repeat: {5, 2, 5} yields three rows.
        for (Eigen::Index i = 0; i < k; ++i) X(i, c) = X_(indices[i], c);
    }
    for (Eigen::Index i = 0; i < k; ++i) y[i] = y_[indices[i]];
}

void ScaledTargets::gather(const int* indices, Eigen::Index k, zolbin::Matrix& X, zolbin::Vector& y) const {
    source_.gather(indices, k, X, y);
    if (divisor_ != 1.0) y /= divisor_;
}

}  // namespace vantrel
