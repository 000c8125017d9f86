// Row weights as a fit takes them: one scale for any power-of-two multiple,
// weights too small to count set to 0, equal weights dropped.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "test_helpers.h"
#include "vantrel/row_weights.h"

namespace {

using vantrel::fit_weights;
using vantrel::testing::vec;
using zolbin::Vector;

std::vector<double> to_std(const Vector& v) { return std::vector<double>(v.data(), v.data() + v.size()); }

// Weights times 2^k, for every k at which the product stays exact (down into
// the subnormals and up to the largest binade), give the same fit weights,
// whose largest lies in [1, 2).
TEST(RowWeights, PowerOfTwoMultiplesGiveOneScale) {
    const Vector w = vec({3, 0, 1, 2.5, 0.75});
    const Vector expected = fit_weights(w);
    EXPECT_EQ(to_std(expected), (std::vector<double>{1.5, 0, 0.5, 1.25, 0.375}));
    for (const int k : {-1070, -1022, -300, -1, 1, 300, 1021}) {
        SCOPED_TRACE(k);
        Vector scaled(w.size());
        for (Eigen::Index i = 0; i < w.size(); ++i) scaled[i] = std::ldexp(w[i], k);
        EXPECT_EQ(to_std(fit_weights(scaled)), to_std(expected));
    }
}

// A weight that would fall below the smallest normal double next to the
// largest counts as 0; one just above it is kept exactly.
TEST(RowWeights, WeightsTooSmallToCountBecomeZero) {
    struct Case {
        const char* name;
        Vector w;
        std::vector<double> expected;
    };
    const double smallest_normal = std::ldexp(1.0, -1022);
    const Case cases[] = {
        {"subnormal next to 1", vec({1, 5e-324, 1}), {1, 0, 1}},
        {"2^-1023 of the largest", vec({std::ldexp(1.0, 600), std::ldexp(1.0, -423), 1}),
         {1, 0, std::ldexp(1.0, -600)}},
        {"2^-1022 of the largest", vec({1.5, smallest_normal, 0.5}), {1.5, smallest_normal, 0.5}},
        {"subnormal weights only", vec({5e-324, 1e-323}), {0.5, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_std(fit_weights(c.w)), c.expected);
    }
}

// Weights that are all the same, at any scale, fit as no weights; so do
// those that become the same once the ones too small to count are 0.
TEST(RowWeights, EqualWeightsAreNoWeights) {
    for (const double v : {5e-324, 1e-300, 1.0, 3.0, 1e155, 1e308}) {
        SCOPED_TRACE(v);
        EXPECT_EQ(fit_weights(Vector::Constant(4, v)).size(), 0);
    }
    EXPECT_EQ(fit_weights(Vector()).size(), 0);
    EXPECT_EQ(to_std(fit_weights(vec({2, 0, 2}))), (std::vector<double>{1, 0, 1}));
}

}  // namespace
