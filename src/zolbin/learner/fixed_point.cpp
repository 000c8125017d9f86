#include "zolbin/learner/fixed_point.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "zolbin/runtime/parallel.h"

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>  // _mm_cvtsd_si64: rint to int64 in one instruction
#endif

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
    [[nodiscard]] bool split() const { return split_; }
    [[nodiscard]] double first() const { return first_; }
    [[nodiscard]] double second() const { return second_; }

private:
    double first_, second_;
    bool split_;
};

// Rounds x (|x| < 2^63) to the nearest integer, ties to even, as rint in
// the default rounding mode: one conversion instruction where there is one.
inline std::int64_t round_to_integer(double x) {
#if defined(__SSE2__) && defined(__x86_64__)
    return _mm_cvtsd_si64(_mm_set_sd(x));
#else
    return std::llrint(x);
#endif
}

template <bool Weighted>
inline double value_at(const double* values, const double* weights, std::size_t i) {
    return Weighted ? weights[i] * values[i] : values[i];
}

// The largest |v| of rows [begin, end) and whether every one is finite.
template <bool Weighted>
ExponentBound::Chunk largest_of(const double* values, const double* weights, std::size_t begin, std::size_t end) {
    ExponentBound::Chunk c;
    // Four running maxima: the order of a maximum does not matter, and one
    // chain of them would wait on itself.
    double m[4] = {0.0, 0.0, 0.0, 0.0};
    // NaN never wins a maximum, so finiteness is tracked apart (NaN compares false).
    constexpr double kMax = std::numeric_limits<double>::max();
    bool finite = true;
    std::size_t i = begin;
    for (; i + 4 <= end; i += 4) {
        for (std::size_t k = 0; k < 4; ++k) {
            const double a = std::abs(value_at<Weighted>(values, weights, i + k));
            finite &= a <= kMax;
            m[k] = std::max(m[k], a);
        }
    }
    for (; i < end; ++i) {
        const double a = std::abs(value_at<Weighted>(values, weights, i));
        finite &= a <= kMax;
        m[0] = std::max(m[0], a);
    }
    c.largest = std::max(std::max(m[0], m[1]), std::max(m[2], m[3]));
    c.finite = finite;
    return c;
}

// The sum of the integer parts plus 1 of |v| times 2^exponent over rows
// [begin, end), the exponent scaling their chunk's largest into [2^30, 2^31).
template <bool Weighted>
std::uint64_t bound_at(const double* values, const double* weights, std::size_t begin, std::size_t end,
                       int exponent) {
    const PowerOfTwo scale(exponent);
    const double fa = scale.first(), fb = scale.split() ? scale.second() : 1.0;
    // Below 2^31 once scaled, so each integer part is an int32 (a
    // conversion the processor does for several values at once).
    std::uint64_t sum = 0;
    for (std::size_t j = begin; j < end; ++j) {
        sum += static_cast<std::uint32_t>(
            static_cast<std::int32_t>(std::abs(value_at<Weighted>(values, weights, j)) * fa * fb));
    }
    return sum + (end - begin);
}

// The magnitude bound of one chunk of rows: its largest |v|, and the sum of
// the integer parts plus 1 of its |v| times 2^exponent, which scales that
// largest into [2^30, 2^31).
template <bool Weighted>
ExponentBound::Chunk chunk_bound(const double* values, const double* weights, std::size_t begin, std::size_t end) {
    ExponentBound::Chunk c = largest_of<Weighted>(values, weights, begin, end);
    if (!c.finite || c.largest == 0.0) return c;
    c.exponent = chunk_exponent(c.largest);
    c.bound = bound_at<Weighted>(values, weights, begin, end, c.exponent);
    return c;
}

// ceil(b 2^-shift).
std::uint64_t scaled_up(std::uint64_t b, int shift) {
    if (b == 0) return 0;
    if (shift >= 63) return 1;
    return (b + (std::uint64_t{1} << shift) - 1) >> shift;
}

}  // namespace

ExponentBound::ExponentBound(const double* values, const double* weights, std::size_t n)
    : values_(values), weights_(weights), n_(n) {
    if (n >= (std::size_t{1} << 31)) throw std::invalid_argument("fixed-point histograms take fewer than 2^31 rows");
    chunks_.resize((n + kFixedPointChunk - 1) / kFixedPointChunk);
}

void ExponentBound::bound_chunks(std::size_t c_begin, std::size_t c_end) {
    for (std::size_t c = c_begin; c < c_end; ++c) {
        const std::size_t from = c * kFixedPointChunk, to = std::min(n_, (c + 1) * kFixedPointChunk);
        chunks_[c] = weights_ != nullptr ? chunk_bound<true>(values_, weights_, from, to)
                                         : chunk_bound<false>(values_, weights_, from, to);
    }
}

int ExponentBound::exponent() const {
    double largest = 0.0;
    for (const Chunk& c : chunks_) {
        if (!c.finite) throw std::invalid_argument("fixed-point histograms need finite targets and weights");
        largest = std::max(largest, c.largest);
    }
    if (largest == 0.0) return 0;
    const int e0 = chunk_exponent(largest);
    std::uint64_t bound = 0;
    for (const Chunk& c : chunks_) bound += scaled_chunk_bound(c.bound, c.exponent, e0);
    return exponent_from_bound(e0, bound);
}

ExponentBound::Chunk chunk_largest(const double* values, const double* weights, std::size_t begin,
                                   std::size_t end) {
    return weights != nullptr ? largest_of<true>(values, weights, begin, end)
                              : largest_of<false>(values, weights, begin, end);
}

int chunk_exponent(double largest) { return 30 - std::ilogb(largest); }

std::uint64_t chunk_bound_at(const double* values, const double* weights, std::size_t begin, std::size_t end,
                             int exponent) {
    return weights != nullptr ? bound_at<true>(values, weights, begin, end, exponent)
                              : bound_at<false>(values, weights, begin, end, exponent);
}

std::uint64_t scaled_chunk_bound(std::uint64_t bound, int exponent, int e0) {
    return scaled_up(bound, exponent - e0);
}

int exponent_from_bound(int e0, std::uint64_t bound) {
    int bits = 0;  // smallest with bound <= 2^bits
    while ((std::uint64_t{1} << bits) < bound) ++bits;
    return e0 + 62 - bits;
}

int fixed_point_exponent(const double* values, std::size_t n, int n_threads, const double* weights) {
    ExponentBound bound(values, weights, n);
    const std::size_t n_chunks = bound.n_chunks();
    const std::size_t most = n >= static_cast<std::size_t>(cutoffs::kScoreRows)
                                 ? static_cast<std::size_t>(std::max(n_threads, 1))
                                 : 1;
    const int tasks = static_cast<int>(std::max<std::size_t>(1, std::min(most, n_chunks)));
    const auto task = [&](int t) {
        bound.bound_chunks(n_chunks * static_cast<std::size_t>(t) / static_cast<std::size_t>(tasks),
                           n_chunks * static_cast<std::size_t>(t + 1) / static_cast<std::size_t>(tasks));
    };
    if (tasks == 1) {
        task(0);
    } else {
        parallel_for(n_threads, tasks, task);
    }
    return bound.exponent();
}

void quantise_rows(const double* values, const double* weights, std::size_t begin, std::size_t end, int exponent,
                   std::int64_t* out) {
    const PowerOfTwo scale(exponent);
    // The loops see a plain factor (or two), not a test per value.
    const double a = scale.first(), b = scale.split() ? scale.second() : 1.0;
    if (weights == nullptr) {
        for (std::size_t i = begin; i < end; ++i) out[i] = round_to_integer(values[i] * a * b);
    } else {
        for (std::size_t i = begin; i < end; ++i) out[i] = round_to_integer(weights[i] * values[i] * a * b);
    }
}

void quantise(const double* values, std::size_t n, int exponent, int n_threads, std::vector<std::int64_t>& out,
              const double* weights) {
    out.resize(n);
    parallel_for_rows(n_threads, static_cast<std::int64_t>(n), cutoffs::kScoreRows,
                      [&](std::int64_t begin, std::int64_t end) {
                          quantise_rows(values, weights, static_cast<std::size_t>(begin),
                                        static_cast<std::size_t>(end), exponent, out.data());
                      });
}

double from_fixed_point(std::int64_t q, int exponent) { return times_power_of_two(static_cast<double>(q), -exponent); }

double times_power_of_two(double v, int e) { return std::ldexp(v, e); }

void FixedPointTargets::quantise_range(std::size_t begin, std::size_t end) {
    quantise_rows(y, weights, begin, end, grad_exponent, grad.data());
    if (weights != nullptr) quantise_rows(weights, nullptr, begin, end, hess_exponent, hess.data());
}

void prepare_targets(const Vector& y, const double* weights, FixedPointTargets& out) {
    const auto n = static_cast<std::size_t>(y.size());
    out.y = y.data();
    out.weights = weights;
    out.grad_exponent = 0;
    out.hess_exponent = 0;
    out.grad.resize(n);
    if (weights != nullptr) {
        out.hess.resize(n);
    } else {
        out.hess.clear();
    }
}

void quantise_targets(const Vector& y, const double* weights, int n_threads, FixedPointTargets& out) {
    const auto n = static_cast<std::size_t>(y.size());
    prepare_targets(y, weights, out);
    out.grad_exponent = fixed_point_exponent(y.data(), n, n_threads, weights);
    if (weights != nullptr) out.hess_exponent = fixed_point_exponent(weights, n, n_threads);
    parallel_for_rows(n_threads, static_cast<std::int64_t>(n), cutoffs::kScoreRows,
                      [&](std::int64_t begin, std::int64_t end) {
                          out.quantise_range(static_cast<std::size_t>(begin), static_cast<std::size_t>(end));
                      });
}

}  // namespace zolbin
