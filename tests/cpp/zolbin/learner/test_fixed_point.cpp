// Fixed-point targets: the stated bound holds for extreme values against
// long double references (each value within half a unit of the scale, that
// unit within (A/M + 2n 2^-30) 2^-62 of the largest magnitude, the sum of all
// magnitudes below 2^63), the relative error stays below 1e-12 up to 10^6
// rows, the exponent does not depend on the thread count, and non-finite
// values are refused.
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zolbin/learner/fixed_point.h"

namespace {

using zolbin::fixed_point_exponent;
using zolbin::quantise;

struct BoundCase {
    const char* name;
    std::vector<double> values;
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

std::vector<double> spread(std::size_t n, double scale, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> v(n);
    for (double& x : v) x = scale * u(gen);
    return v;
}

std::vector<double> with(std::vector<double> v, const std::vector<double>& more) {
    v.insert(v.end(), more.begin(), more.end());
    return v;
}

std::vector<BoundCase> bound_cases() {
    const double tiny = std::numeric_limits<double>::denorm_min();
    const double huge = std::numeric_limits<double>::max();
    return {
        {"one value", {3.0}},
        {"mixed signs", {1.5, -2.25, 0.0, 1e-300, -7.0}},
        {"huge and tiny", {huge, -huge / 3, tiny, 1.0, -1e-200}},
        {"all near the largest double", std::vector<double>(1000, huge)},
        {"subnormal only", {tiny, -3 * tiny, 0.0, 5 * tiny}},
        {"around 1e-300", spread(2000, 1e-300, 1)},
        {"one outlier", with(spread(5000, 1e-3, 2), {1e6})},
        {"ties of rounding", {0.5, 1.5, 2.5, -0.5, -2.5, 1.0}},
    };
}

class FixedPointBound : public testing::TestWithParam<BoundCase> {};

TEST_P(FixedPointBound, HoldsAgainstLongDoubleSums) {
    const std::vector<double>& v = GetParam().values;
    const std::size_t n = v.size();
    const int e = fixed_point_exponent(v.data(), n);
    std::vector<std::int64_t> q;
    quantise(v.data(), n, e, 1, q);
    long double largest = 0, mass = 0, q_mass = 0, sum = 0, q_sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        largest = std::max(largest, std::fabs(static_cast<long double>(v[i])));
        mass += std::fabs(static_cast<long double>(v[i]));
        q_mass += std::fabs(static_cast<long double>(q[i]));
        // v 2^e in long double is exact: its exponent range covers every e.
        const long double scaled = std::ldexp(static_cast<long double>(v[i]), e);
        EXPECT_LE(std::fabs(scaled - static_cast<long double>(q[i])), 0.5L) << i;
        sum += static_cast<long double>(v[i]);
        q_sum += std::ldexp(static_cast<long double>(q[i]), -e);
    }
    EXPECT_LE(q_mass, std::ldexp(1.0L, 62) + static_cast<long double>(n) / 2);
    // The unit 2^-(e+1), relative to the largest magnitude.
    const long double unit = std::ldexp(1.0L, -(e + 1)) / largest;
    EXPECT_LE(unit, (mass / largest + 2 * static_cast<long double>(n) * std::ldexp(1.0L, -30)) * std::ldexp(1.0L, -62));
    // The scale is the largest the bound allows, up to the rounding of the
    // magnitudes to integers (one bit).
    EXPECT_GE(unit, mass / largest * std::ldexp(1.0L, -64));
    // A sum of n quantised values is within n half units.
    EXPECT_LE(std::fabs(q_sum - sum), static_cast<long double>(n) * unit * largest * (1 + 1e-15L));
}

INSTANTIATE_TEST_SUITE_P(Values, FixedPointBound, testing::ValuesIn(bound_cases()),
                         [](const testing::TestParamInfo<BoundCase>& info) {
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

TEST(FixedPointBound, RoundsTiesToEven) {
    const std::vector<double> v = {0.5, 1.5, 2.5, -0.5, -2.5, 3.5};
    std::vector<std::int64_t> q;
    quantise(v.data(), v.size(), 0, 1, q);
    EXPECT_EQ(q, (std::vector<std::int64_t>{0, 2, 2, 0, -2, 4}));
}

TEST(FixedPointBound, RelativeErrorBelow1e12UpToAMillionRows) {
    for (const std::size_t n : {std::size_t{1}, std::size_t{1000}, std::size_t{1000000}}) {
        SCOPED_TRACE(n);
        // Equal magnitudes make the sum of |v| as large as n allows.
        std::vector<double> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = i % 2 == 0 ? 0.75 : -0.75;
        const int e = fixed_point_exponent(v.data(), n);
        std::vector<std::int64_t> q;
        quantise(v.data(), n, e, 1, q);
        long double worst = 0;
        for (std::size_t i = 0; i < n; ++i) {
            worst = std::max(worst, std::fabs(std::ldexp(static_cast<long double>(q[i]), -e) - v[i]));
        }
        EXPECT_LT(std::ldexp(1.0L, -(e + 1)) / 0.75L, 1e-12L);
        EXPECT_LT(worst / 0.75L, 1e-12L);
    }
}

TEST(FixedPointBound, ExponentIsTheSameForAnyThreadCount) {
    const std::vector<double> v = with(spread(300000, 2.0, 3), {-40.0});
    const int one = fixed_point_exponent(v.data(), v.size(), 1);
    std::vector<std::int64_t> q1;
    quantise(v.data(), v.size(), one, 1, q1);
    for (const int threads : {2, 3, 8}) {
        EXPECT_EQ(fixed_point_exponent(v.data(), v.size(), threads), one) << threads;
        std::vector<std::int64_t> q;
        quantise(v.data(), v.size(), one, threads, q);
        EXPECT_EQ(q, q1) << threads;
    }
}

TEST(FixedPointBound, RefusesNonFiniteValues) {
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()}) {
        const std::vector<double> v = {1.0, bad, 2.0};
        EXPECT_THROW((void)fixed_point_exponent(v.data(), v.size()), std::invalid_argument);
    }
}

TEST(FixedPointBound, ZerosQuantiseToZero) {
    const std::vector<double> v(10, 0.0);
    const int e = fixed_point_exponent(v.data(), v.size());
    std::vector<std::int64_t> q;
    quantise(v.data(), v.size(), e, 1, q);
    EXPECT_EQ(q, std::vector<std::int64_t>(10, 0));
}

TEST(FixedPointTargets, WeightedGradientsAreWeightTimesTarget) {
    const zolbin::Vector y = (zolbin::Vector(4) << 1.0, -2.0, 0.5, 4.0).finished();
    const std::vector<double> w = {2.0, 0.0, 1.0, 0.25};
    zolbin::FixedPointTargets t;
    zolbin::quantise_targets(y, w.data(), 1, t);
    ASSERT_TRUE(t.weighted());
    // Every product and weight here is a short binary fraction, exact at the chosen scales.
    const std::vector<double> products = {2.0, -0.0, 0.5, 1.0};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(std::ldexp(static_cast<double>(t.grad[i]), -t.grad_exponent), products[i]) << i;
        EXPECT_EQ(std::ldexp(static_cast<double>(t.hess[i]), -t.hess_exponent), w[i]) << i;
    }
    zolbin::quantise_targets(y, nullptr, 1, t);
    EXPECT_FALSE(t.weighted());
}

}  // namespace
