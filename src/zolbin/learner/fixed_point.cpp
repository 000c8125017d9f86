#include "zolbin/learner/fixed_point.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "zolbin/runtime/parallel.h"

namespace zolbin {

namespace {

// v 2^e for many v, exact whenever the result is neither above 2^1023 nor
// below 2^-1022; a power of two beyond the range of a double (|e| up to
// 2000) is applied in two halves.
class PowerOfTwo {
public:
    explicit PowerOfTwo(int e)
        : first_(std::ldexp(1.0, e / 2)), second_(std::ldexp(1.0, e - e / 2)), split_(e < -1000 || e > 1000) {
        if (!split_) first_ = std::ldexp(1.0, e);
    }
    [[nodiscard]] double operator()(double v) const { return split_ ? v * first_ * second_ : v * first_; }

private:
    double first_, second_;
    bool split_;
};

// Rounds to the nearest integer, ties to even, as rint in the default
// rounding mode: below 2^51 by adding and removing 1.5 * 2^52, whose sum
// the processor rounds so; from 2^51 on every double is an integer already.
std::int64_t round_to_integer(double x) {
    constexpr double kShift = 6755399441055744.0;  // 1.5 * 2^52
    constexpr double kExact = 2251799813685248.0;  // 2^51
    return static_cast<std::int64_t>(std::abs(x) < kExact ? (x + kShift) - kShift : x);
}

double largest_magnitude(const double* values, std::size_t n, int n_threads) {
    std::mutex lock;
    double largest = 0.0;
    bool finite = true;
    parallel_for_rows(n_threads, static_cast<std::int64_t>(n), cutoffs::kScoreRows,
                      [&](std::int64_t begin, std::int64_t end) {
                          double m = 0.0;
                          bool ok = true;
                          for (std::int64_t i = begin; i < end; ++i) {
                              const double a = std::abs(values[i]);
                              ok &= a <= std::numeric_limits<double>::max();
                              m = std::max(m, a);
                          }
                          const std::lock_guard<std::mutex> hold(lock);
                          largest = std::max(largest, m);
                          finite &= ok;
                      });
    if (!finite) throw std::invalid_argument("fixed-point histograms need finite targets and weights");
    return largest;
}

// Sum of floor(|v| 2^e0) + 1: an exact bound of the sum of |v| 2^e0, the
// same in any order.
std::uint64_t magnitude_bound(const double* values, std::size_t n, int e0, int n_threads) {
    const PowerOfTwo scale(e0);
    std::atomic<std::uint64_t> bound{0};
    parallel_for_rows(n_threads, static_cast<std::int64_t>(n), cutoffs::kScoreRows,
                      [&](std::int64_t begin, std::int64_t end) {
                          std::uint64_t b = 0;
                          for (std::int64_t i = begin; i < end; ++i) {
                              b += static_cast<std::uint64_t>(scale(std::abs(values[i]))) + 1;
                          }
                          bound.fetch_add(b, std::memory_order_relaxed);
                      });
    return bound.load();
}

}  // namespace

int fixed_point_exponent(const double* values, std::size_t n, int n_threads) {
    if (n >= (std::size_t{1} << 31)) throw std::invalid_argument("fixed-point histograms take fewer than 2^31 rows");
    const double largest = largest_magnitude(values, n, n_threads);
    if (largest == 0.0) return 0;
    // The largest magnitude scaled into [2^31, 2^32): each rounded-up term
    // of the bound is then off by less than 2^-31 of it.
    const int e0 = 31 - std::ilogb(largest);
    const std::uint64_t bound = magnitude_bound(values, n, e0, n_threads);
    int bits = 0;  // smallest with bound <= 2^bits
    while ((std::uint64_t{1} << bits) < bound) ++bits;
    return e0 + 62 - bits;
}

void quantise(const double* values, std::size_t n, int exponent, int n_threads, std::vector<std::int64_t>& out) {
    out.resize(n);
    const PowerOfTwo scale(exponent);
    std::int64_t* q = out.data();
    parallel_for_rows(n_threads, static_cast<std::int64_t>(n), cutoffs::kScoreRows,
                      [&](std::int64_t begin, std::int64_t end) {
                          for (std::int64_t i = begin; i < end; ++i) q[i] = round_to_integer(scale(values[i]));
                      });
}

double from_fixed_point(std::int64_t q, int exponent) { return times_power_of_two(static_cast<double>(q), -exponent); }

double times_power_of_two(double v, int e) { return std::ldexp(v, e); }

void quantise_targets(const Vector& y, const double* weights, int n_threads, FixedPointTargets& out) {
    const auto n = static_cast<std::size_t>(y.size());
    const double* grad = y.data();
    if (weights != nullptr) {
        out.products.resize(n);
        double* p = out.products.data();
        parallel_for_rows(n_threads, static_cast<std::int64_t>(n), cutoffs::kScoreRows,
                          [&](std::int64_t begin, std::int64_t end) {
                              for (std::int64_t i = begin; i < end; ++i) p[i] = weights[i] * grad[i];
                          });
        grad = p;
        out.hess_exponent = fixed_point_exponent(weights, n, n_threads);
        quantise(weights, n, out.hess_exponent, n_threads, out.hess);
    } else {
        out.hess.clear();
        out.hess_exponent = 0;
    }
    out.grad_exponent = fixed_point_exponent(grad, n, n_threads);
    quantise(grad, n, out.grad_exponent, n_threads, out.grad);
}

}  // namespace zolbin
