#include "vantrel/row_weights.h"

#include <cfloat>
#include <cmath>

namespace vantrel {

zolbin::Vector fit_weights(const zolbin::Vector& w) {
    if (w.size() == 0 || !(w.maxCoeff() > 0.0)) return zolbin::Vector();
    const int top = std::ilogb(w.maxCoeff());
    // Decided on the exponents, so a ratio near the limit is judged exactly
    // and every weight kept is a normal double, scaled without rounding.
    constexpr int kLowest = DBL_MIN_EXP - 1;  // exponent of the smallest normal double
    zolbin::Vector out(w.size());
    bool all_equal = true;
    for (Eigen::Index i = 0; i < w.size(); ++i) {
        const double v = w[i];
        out[i] = v > 0.0 && std::ilogb(v) - top >= kLowest ? std::ldexp(v, -top) : 0.0;
        all_equal = all_equal && out[i] == out[0];
    }
    return all_equal ? zolbin::Vector() : out;
}

}  // namespace vantrel
