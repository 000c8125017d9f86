/*
 * Order statistics come from a selection that permutes the caller's vector, and moments from two
 * plain loops in index order. Both medians rest on rank_value, which needs a non-empty vector, so
 * each handles the empty case first.
 */
#include "zolbin/runtime/statistics.h"

#include <algorithm>
#include <limits>

namespace zolbin {

double rank_value(std::vector<double>& v, std::size_t r) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(r), v.end(), less_nan_last);
    return v[r];
}

double median(std::vector<double>& v) {
    const std::size_t n = v.size();
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    // For n = 4 this selects rank 2, the upper middle; for n = 5 rank 2 is already the median.
    const double upper = rank_value(v, n / 2);
    if (n % 2 == 1) return upper;
    // After the selection every entry below n/2 is <= upper; the lower middle is their maximum.
    const double lower = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n / 2), less_nan_last);
    return (lower + upper) / 2.0;
}

double upper_median(std::vector<double>& v) {
    if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
    return rank_value(v, v.size() / 2);
}

Moments ordered_moments(const double* v, Eigen::Index n) {
    Moments m;
    if (n <= 0) return m;
    const double dn = static_cast<double>(n);
    double sum = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) sum += v[i];
    m.mean = sum / dn;
    double ss = 0.0;
    // Deviations need the finished mean, hence a second pass: {1, 3} gives mean 2, ss 2, variance
    // 1.
    for (Eigen::Index i = 0; i < n; ++i) {
        const double dev = v[i] - m.mean;
        ss += dev * dev;
    }
    m.variance = ss / dn;
    return m;
}

}  // namespace zolbin
