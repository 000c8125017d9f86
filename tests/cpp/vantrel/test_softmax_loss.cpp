// The multiclass loss: softmax, its negative gradient, base scores and
// cross-entropy against values worked out by hand.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "test_helpers.h"
#include "vantrel/softmax_loss.h"

namespace {

using zolbin::Matrix;
using zolbin::Vector;
using vantrel::testing::vec;

Matrix rows(const std::vector<std::vector<double>>& values) {
    Matrix m(static_cast<Eigen::Index>(values.size()), static_cast<Eigen::Index>(values[0].size()));
    for (std::size_t i = 0; i < values.size(); ++i) {
        for (std::size_t k = 0; k < values[i].size(); ++k) m(i, k) = values[i][k];
    }
    return m;
}

TEST(SoftmaxLoss, GradientIsOneHotMinusProbabilities) {
    // softmax(1, 2, 3) = e^k / (e + e^2 + e^3); shifting every score by the
    // same amount changes nothing, and huge scores do not overflow.
    const std::vector<double> p123 = {0.09003057317038046, 0.24472847105479767, 0.6652409557748219};
    struct Case {
        std::vector<double> raw;
        int label;
        std::vector<double> gradient;
    };
    const std::vector<Case> cases = {
        {{1, 2, 3}, 2, {-p123[0], -p123[1], 1.0 - p123[2]}},
        {{1001, 1002, 1003}, 0, {1.0 - p123[0], -p123[1], -p123[2]}},
        {{800, 800, -800}, 1, {-0.5, 0.5, 0.0}},
        {{0, 0, 0, 0}, 3, {-0.25, -0.25, -0.25, 0.75}},
    };
    for (const Case& c : cases) {
        const Matrix raw = rows({c.raw});
        const auto k = static_cast<int>(c.raw.size());
        const Matrix g = vantrel::softmax_gradient(vantrel::one_hot(vec({double(c.label)}), k), raw);
        for (int j = 0; j < k; ++j) EXPECT_NEAR(g(0, j), c.gradient[j], 1e-15) << j;
        EXPECT_NEAR(vantrel::softmax_rows(raw).row(0).sum(), 1.0, 1e-15);
    }
}

TEST(SoftmaxLoss, CrossEntropyIsMinusLogOfTheTrueClassProbability) {
    // log(e + e^2 + e^3) = 3.4076059644443806; rows weigh 1 and 3.
    const double lse = 3.4076059644443806;
    const Matrix raw = rows({{1, 2, 3}, {1, 2, 3}});
    const Vector codes = vec({2, 0});
    EXPECT_NEAR(vantrel::softmax_cross_entropy(codes, raw, nullptr), ((lse - 3) + (lse - 1)) / 2, 1e-14);
    const Vector w = vec({1, 3});
    EXPECT_NEAR(vantrel::softmax_cross_entropy(codes, raw, &w), ((lse - 3) + 3 * (lse - 1)) / 4, 1e-14);
    EXPECT_NEAR(vantrel::softmax_cross_entropy(vec({0}), rows({{2000, 0, 0}}), nullptr), 0.0, 1e-15);
}

TEST(SoftmaxLoss, BaseScoresAreLogClassShares) {
    const Matrix Y = vantrel::one_hot(vec({0, 0, 1, 2}), 4);
    const std::vector<double> plain = vantrel::softmax_base_scores(Y, nullptr);
    const std::vector<double> expected = {std::log(0.5), std::log(0.25), std::log(0.25), std::log(1e-7)};
    for (std::size_t k = 0; k < 4; ++k) EXPECT_DOUBLE_EQ(plain[k], expected[k]) << k;
    const Vector w = vec({1, 1, 6, 0});
    const std::vector<double> weighted = vantrel::softmax_base_scores(Y, &w);
    EXPECT_DOUBLE_EQ(weighted[0], std::log(0.25));
    EXPECT_DOUBLE_EQ(weighted[1], std::log(0.75));
    EXPECT_DOUBLE_EQ(weighted[2], std::log(1e-7));
}

TEST(SoftmaxLoss, HessianIsTheScaledFlooredDiagonal) {
    // p = (0.5, 0.25, 0.25, 0) for the scores (log 2, 0, 0, -inf-like).
    const Matrix P = rows({{0.5, 0.25, 0.25, 0.0}});
    const Matrix h = vantrel::softmax_hessian(P, vantrel::softmax_hessian_factor(4));
    const double factor = 4.0 / 3.0;
    const std::vector<double> expected = {factor * 0.25, factor * 0.1875, factor * 0.1875, 1e-16};
    for (int k = 0; k < 4; ++k) EXPECT_DOUBLE_EQ(h(0, k), expected[static_cast<std::size_t>(k)]) << k;
    EXPECT_DOUBLE_EQ(vantrel::softmax_hessian_factor(10), 10.0 / 9.0);
}

TEST(SoftmaxLoss, SoftTargetsBecomeClassShares) {
    // Rows before from_row stay; a row with negative entries loses them and
    // is rescaled to sum 1; a row of shares already stays as it is.
    Matrix Y = rows({{-0.2, 0.6, 0.6}, {-0.2, 0.6, 0.6}, {0.2, 0.3, 0.5}});
    vantrel::clip_to_class_shares(Y, 1);
    const Matrix expected = rows({{-0.2, 0.6, 0.6}, {0.0, 0.5, 0.5}, {0.2, 0.3, 0.5}});
    EXPECT_EQ(Y, expected);
}

}  // namespace
