#include "zolbin/geometry/whitener.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "zolbin/runtime/statistics.h"

namespace zolbin {

namespace {
// Deviations below this are treated as a constant column: dividing by them
// would blow rounding noise up to unit size.
constexpr double kMinScale = 1e-8;
}  // namespace

void Whitener::fit(const Matrix& X, const std::vector<bool>& mask) {
    const Eigen::Index n = X.rows();
    const Eigen::Index d = X.cols();
    // Compared at full width so that no size can alias another.
    if (static_cast<Eigen::Index>(mask.size()) != d) {
        throw std::invalid_argument("cat_mask size must match X columns");
    }

    // Build the statistics aside so that a failed allocation leaves the object as it was.
    Vector new_mean(d);
    Vector new_scale(d);
    if (n == 0) {
        new_mean.setZero();
        new_scale.setOnes();
    } else {
        for (Eigen::Index c = 0; c < d; ++c) {
            const double magnitude = X.col(c).cwiseAbs().maxCoeff();
            // Squares of values beyond 2^400 can overflow and those of values
            // below 2^-400 vanish; such a column is measured after an exact
            // power-of-two rescaling, other columns as they are.
            const int exponent =
                std::isfinite(magnitude) && magnitude > 0.0 && (magnitude > 0x1p400 || magnitude < 0x1p-400)
                    ? std::ilogb(magnitude)
                    : 0;
            // Ordinary columns keep the plain expression (Eigen's summation order
            // depends on it); rescaled ones use ldexp per value, since the factor
            // 2^-exponent itself overflows for subnormal columns.
            const Moments m =
                exponent == 0
                    ? moments(X.col(c).array() * 1.0)
                    : moments(X.col(c).unaryExpr([exponent](double v) { return std::ldexp(v, -exponent); }));
            const double s = std::sqrt(m.variance);
            new_mean[c] = std::ldexp(m.mean, exponent);
            // A deviation this small against the column's own values is
            // rounding noise of a constant column; the bound is relative for
            // columns of values below 1, so tiny-valued columns keep theirs.
            const double floor = kMinScale * std::min(1.0, std::ldexp(magnitude, -exponent));
            // A deviation that underflows on the way back is as good as none.
            const double scaled = std::ldexp(s, exponent);
            new_scale[c] = (s < floor || s == 0.0 || scaled == 0.0) ? 1.0 : scaled;  // NaN fails every test
        }
    }

    std::vector<bool> new_mask(mask);
    cat_mask = std::move(new_mask);
    mean = std::move(new_mean);
    scale = std::move(new_scale);
    fitted = true;
}

void Whitener::check_ready(const Matrix& M) const {
    if (!fitted) throw std::runtime_error("Whitener not fitted");
    if (M.cols() != mean.size()) {
        throw std::invalid_argument("X columns must match the fitted column count");
    }
}

Matrix Whitener::transform(const Matrix& X) const {
    check_ready(X);
    Matrix Z(X.rows(), X.cols());
    for (Eigen::Index c = 0; c < X.cols(); ++c) {
        Z.col(c).array() = (X.col(c).array() - mean[c]) / scale[c];
    }
    return Z;
}

Matrix Whitener::inverse_transform(const Matrix& Z) const {
    check_ready(Z);
    Matrix X(Z.rows(), Z.cols());
    for (Eigen::Index c = 0; c < Z.cols(); ++c) {
        X.col(c).array() = Z.col(c).array() * scale[c] + mean[c];
    }
    return X;
}

}  // namespace zolbin
