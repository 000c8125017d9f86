// Shared statistics: the NaN-last order, medians and rank values on odd, even
// and NaN-holding inputs, and moments in both summation orders. Expected values
// are worked out by hand or with plain Python floats (explicit left-to-right loops).
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_helpers.h"
#include "zolbin/runtime/statistics.h"

namespace {

using zolbin::Matrix;
using zolbin::Moments;
using zolbin::Vector;
using vantrel::testing::kInf;
using vantrel::testing::kNaN;

// Equal, or both NaN.
bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

TEST(LessNanLast, OrdersNumbersAscendingAndNanAfterEveryNumber) {
    struct Case {
        double a, b;
        bool less;
    };
    const Case cases[] = {
        {1.0, 2.0, true},   {2.0, 1.0, false},   {1.0, 1.0, false},  {1.0, kNaN, true},
        {kNaN, 1.0, false}, {kNaN, kNaN, false}, {kInf, kNaN, true}, {kNaN, -kInf, false},
    };
    for (const Case& c : cases) EXPECT_EQ(zolbin::less_nan_last(c.a, c.b), c.less) << c.a << " < " << c.b;

    std::vector<double> v = {3.0, kNaN, -1.0, kNaN, kInf, 2.0};
    std::sort(v.begin(), v.end(), zolbin::less_nan_last);
    EXPECT_EQ(std::vector<double>(v.begin(), v.begin() + 4), (std::vector<double>{-1.0, 2.0, 3.0, kInf}));
    EXPECT_TRUE(std::isnan(v[4]) && std::isnan(v[5]));
}

TEST(OrderStatistics, MedianUpperMedianAndRankValue) {
    struct Case {
        const char* name;
        std::vector<double> v;
        double median;
        double upper;
    };
    const Case cases[] = {
        {"one value", {5.0}, 5.0, 5.0},
        {"odd", {3.0, 1.0, 2.0}, 2.0, 2.0},
        {"even", {4.0, 1.0, 3.0, 2.0}, 2.5, 3.0},
        {"even with ties", {7.0, 9.0, 1.0, 7.0}, 7.0, 7.0},
        // (0.1 + 0.7) / 2 = 0.39999999999999997, where 0.1 + (0.7 - 0.1) / 2 would give 0.4.
        {"two values added then halved", {0.7, 0.1}, 0.39999999999999997, 0.7},
        // Sorted NaN last: 1, 3, NaN.
        {"odd with NaN", {kNaN, 1.0, 3.0}, 3.0, 3.0},
        // 1, 2, 4, NaN: the NaN sits above both middle values.
        {"even with NaN", {2.0, kNaN, 4.0, 1.0}, 3.0, 4.0},
        // 1, NaN: the upper middle is the NaN.
        {"NaN in the middle", {kNaN, 1.0}, kNaN, kNaN},
        {"empty", {}, kNaN, kNaN},
    };
    for (const Case& c : cases) {
        std::vector<double> a = c.v;
        std::vector<double> b = c.v;
        EXPECT_TRUE(same(zolbin::median(a), c.median)) << c.name << ": " << zolbin::median(a);
        EXPECT_TRUE(same(zolbin::upper_median(b), c.upper)) << c.name << ": " << zolbin::upper_median(b);
    }

    // Every rank of 5, 3, NaN, 1, 3 in NaN-last order: 1, 3, 3, 5, NaN.
    const std::vector<double> ranked = {1.0, 3.0, 3.0, 5.0, kNaN};
    for (std::size_t r = 0; r < ranked.size(); ++r) {
        std::vector<double> v = {5.0, 3.0, kNaN, 1.0, 3.0};
        EXPECT_TRUE(same(zolbin::rank_value(v, r), ranked[r])) << "rank " << r;
    }
}

TEST(Moments, ExactValuesInBothSummationOrders) {
    struct Case {
        const char* name;
        std::vector<double> v;
        double mean, variance;
    };
    const Case cases[] = {
        {"textbook", {2, 4, 4, 4, 5, 5, 7, 9}, 5.0, 4.0},
        // Centred squares: deviations -1, 0, 1 exactly; a raw second moment would lose them.
        {"mean dwarfs the spread", {1e9 + 1, 1e9 + 2, 1e9 + 3}, 1000000002.0, 2.0 / 3.0},
        {"one value", {-3.5}, -3.5, 0.0},
        {"empty", {}, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        const auto n = static_cast<Eigen::Index>(c.v.size());
        const Moments ordered = zolbin::ordered_moments(c.v.data(), n);
        EXPECT_EQ(ordered.mean, c.mean) << c.name;
        EXPECT_EQ(ordered.variance, c.variance) << c.name;
        const Vector vec = Eigen::Map<const Vector>(c.v.data(), n);
        const Moments eigen = zolbin::moments(vec);
        EXPECT_EQ(eigen.mean, c.mean) << c.name;
        EXPECT_EQ(eigen.variance, c.variance) << c.name;
        // A column of a matrix, whose start need not be aligned, gives the same exact values.
        Matrix M = Matrix::Zero(n, 3);
        M.col(1) = vec;
        const Moments column = zolbin::moments(M.col(1));
        EXPECT_EQ(column.mean, c.mean) << c.name;
        EXPECT_EQ(column.variance, c.variance) << c.name;
    }
}

TEST(Moments, OrderedMomentsSumStrictlyLeftToRight) {
    // Left to right: 1e16 + 1 rounds back to 1e16, - 1e16 gives 0, + 1 gives 1, so the
    // mean is 0.25 (pairwise sums would give 2 / 4). Squares 1e32, 0.5625, 1e32, 0.5625
    // sum to 2e32: variance 5e31. Values from Python with an explicit loop.
    const std::vector<double> v = {1e16, 1.0, -1e16, 1.0};
    const Moments m = zolbin::ordered_moments(v.data(), 4);
    EXPECT_EQ(m.mean, 0.25);
    EXPECT_EQ(m.variance, 5e31);

    // 0.1 + 0.2 + 0.3 = 0.6000000000000001 in this order.
    const std::vector<double> w = {0.1, 0.2, 0.3};
    const Moments t = zolbin::ordered_moments(w.data(), 3);
    EXPECT_EQ(t.mean, 0.20000000000000004);
    EXPECT_EQ(t.variance, 0.006666666666666665);
}

}  // namespace
