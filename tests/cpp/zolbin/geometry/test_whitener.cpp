// Column standardisation: population statistics, the small-deviation floor,
// the round trip and the failure cases. Expected values were worked out by hand.
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_helpers.h"
#include "zolbin/geometry/whitener.h"

namespace {

using zolbin::Matrix;
using zolbin::Vector;
using zolbin::Whitener;
using vantrel::testing::column;
using vantrel::testing::expect_throw_message;

struct ColumnCase {
    const char* name;
    std::vector<double> values;
    double mean;
    double scale;
    std::vector<double> whitened;
    double tol;  // relative to the expected magnitude
};

TEST(Whitener, PopulationStatisticsAndFloorPerColumn) {
    const double s125 = std::sqrt(1.25);
    const ColumnCase cases[] = {
        // Population deviation of {0, 2} is 1; the sample deviation would be sqrt(2).
        {"rows 0 and 2", {0.0, 2.0}, 1.0, 1.0, {-1.0, 1.0}, 0.0},
        {"1..4 divides by n", {1, 2, 3, 4}, 2.5, s125, {-1.5 / s125, -0.5 / s125, 0.5 / s125, 1.5 / s125}, 1e-15},
        {"constant", {0.5, 0.5, 0.5}, 0.5, 1.0, {0.0, 0.0, 0.0}, 0.0},
        // The floor is relative to the column's values when they are all below 1.
        {"sd 5e-9 of values near 0 is kept", {-5e-9, 5e-9}, 0.0, 5e-9, {-1.0, 1.0}, 1e-15},
        {"zeros", {0.0, 0.0}, 0.0, 1.0, {0.0, 0.0}, 0.0},
        {"constant tiny", {3e-20, 3e-20}, 3e-20, 1.0, {0.0, 0.0}, 0.0},
        // Squares of these would overflow or vanish.
        {"huge", {-1e300, 1e300}, 0.0, 1e300, {-1.0, 1.0}, 1e-15},
        {"huge, offset", {1e300, 1.5e300}, 1.25e300, 0.25e300, {-1.0, 1.0}, 1e-15},
        {"tiny", {2e-300, 4e-300}, 3e-300, 1e-300, {-1.0, 1.0}, 1e-15},
        // 2^1033 would overflow as a factor; subnormal columns still whiten.
        {"subnormal", {0.0, 0x1p-1033}, 0x1p-1034, 0x1p-1034, {-1.0, 1.0}, 0.0},
        // Half the smallest subnormal rounds to 0: no deviation is left to divide by.
        {"smallest subnormal", {0.0, 0x1p-1074}, 0.0, 1.0, {0.0, 0x1p-1074}, 0.0},
        {"sd 5e-9 around 1 is floored", {1.0 - 5e-9, 1.0 + 5e-9}, 1.0, 1.0, {-5e-9, 5e-9}, 1e-7},
        {"sd 2e-8 is kept", {-2e-8, 2e-8}, 0.0, 2e-8, {-1.0, 1.0}, 1e-15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Matrix X = column(c.values);
        Whitener w;
        w.fit(X, {false});
        ASSERT_TRUE(w.fitted);
        ASSERT_EQ(w.mean.size(), 1);
        ASSERT_EQ(w.scale.size(), 1);
        EXPECT_NEAR(w.mean[0], c.mean, 1e-15);
        EXPECT_NEAR(w.scale[0], c.scale, c.tol * c.scale);
        const Matrix Z = w.transform(X);
        ASSERT_EQ(Z.rows(), X.rows());
        for (Eigen::Index i = 0; i < Z.rows(); ++i) {
            const double e = c.whitened[static_cast<std::size_t>(i)];
            if (c.tol == 0.0) {
                EXPECT_EQ(Z(i, 0), e) << "row " << i;
            } else {
                EXPECT_NEAR(Z(i, 0), e, c.tol * std::abs(e)) << "row " << i;
            }
        }
        const Matrix back = w.inverse_transform(Z);
        for (Eigen::Index i = 0; i < X.rows(); ++i) {
            EXPECT_NEAR(back(i, 0), X(i, 0), 1e-15 * (1.0 + std::abs(X(i, 0)))) << "row " << i;
        }
    }
}

TEST(Whitener, NanStaysInItsOwnColumn) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Matrix X(3, 3);
    X << 0.0, 1.0, 5.0,  //
        2.0, nan, 5.0,   //
        4.0, 3.0, 5.0;
    Whitener w;
    w.fit(X, {false, false, false});
    const double s0 = std::sqrt(8.0 / 3.0);  // deviations -2, 0, 2 over 3 rows
    EXPECT_DOUBLE_EQ(w.mean[0], 2.0);
    EXPECT_DOUBLE_EQ(w.scale[0], s0);
    EXPECT_TRUE(std::isnan(w.mean[1]));
    EXPECT_TRUE(std::isnan(w.scale[1]));
    EXPECT_EQ(w.mean[2], 5.0);
    EXPECT_EQ(w.scale[2], 1.0);

    const Matrix Z = w.transform(X);
    const double expected0[] = {-2.0 / s0, 0.0, 2.0 / s0};
    for (Eigen::Index i = 0; i < 3; ++i) {
        EXPECT_DOUBLE_EQ(Z(i, 0), expected0[i]) << "row " << i;
        EXPECT_TRUE(std::isnan(Z(i, 1))) << "row " << i;
        EXPECT_EQ(Z(i, 2), 0.0) << "row " << i;
    }
}

TEST(Whitener, InverseUndoesTransform) {
    // Columns of very different location and spread, one of them constant.
    Matrix X(6, 4);
    X << 1e6 + 3.0, -0.001, 7.0, 42.0,  //
        1e6 - 1.5, 0.004, -3.25, 42.0,  //
        1e6 + 0.25, -0.0025, 11.0, 42.0,  //
        1e6 + 9.0, 0.0001, 0.0, 42.0,  //
        1e6 - 4.0, 0.003, 2.5, 42.0,  //
        1e6 + 1.0, -0.0045, -8.0, 42.0;
    Whitener w;
    w.fit(X, std::vector<bool>(4, false));
    const Matrix Z = w.transform(X);
    // Whitened columns have mean 0 and population deviation 1, except the constant one.
    // The location's rounding error, divided by the scale, bounds the mean.
    for (Eigen::Index c = 0; c < 3; ++c) {
        EXPECT_NEAR(Z.col(c).mean(), 0.0, 1e-14 + 1e-15 * std::abs(w.mean[c]) / w.scale[c]) << "column " << c;
        EXPECT_NEAR(std::sqrt(Z.col(c).squaredNorm() / 6.0), 1.0, 1e-12) << "column " << c;
    }
    EXPECT_TRUE((Z.col(3).array() == 0.0).all());
    const Matrix back = w.inverse_transform(Z);
    for (Eigen::Index c = 0; c < 4; ++c) {
        for (Eigen::Index i = 0; i < 6; ++i) {
            EXPECT_NEAR(back(i, c), X(i, c), 1e-14 * std::abs(w.mean[c]) + 1e-15 * w.scale[c])
                << "row " << i << " column " << c;
        }
    }
}

TEST(Whitener, MaskIsKeptButDoesNotChangeTheStatistics) {
    Matrix X(3, 2);
    X << 1.0, 0.0,  //
        0.0, 10.0,  //
        1.0, 20.0;
    Whitener plain;
    plain.fit(X, {false, false});
    Whitener flagged;
    flagged.fit(X, {true, false});
    EXPECT_EQ(flagged.cat_mask, (std::vector<bool>{true, false}));
    EXPECT_EQ(flagged.mean, plain.mean);
    EXPECT_EQ(flagged.scale, plain.scale);
    EXPECT_EQ(flagged.transform(X), plain.transform(X));
}

TEST(Whitener, RejectsMisuseAndKeepsItsState) {
    Whitener unfitted;
    const Matrix X = Matrix::Ones(2, 2);
    expect_throw_message<std::runtime_error>([&] { (void)unfitted.transform(X); }, "Whitener not fitted");
    expect_throw_message<std::runtime_error>([&] { (void)unfitted.inverse_transform(X); }, "Whitener not fitted");

    const std::vector<bool> bad_masks[] = {{}, {false}, {false, false, false}};
    for (const auto& mask : bad_masks) {
        SCOPED_TRACE(mask.size());
        expect_throw_message<std::invalid_argument>([&] { unfitted.fit(X, mask); },
                                                    "cat_mask size must match X columns");
        EXPECT_FALSE(unfitted.fitted);

        // A fitted object keeps its previous statistics after a rejected fit.
        Whitener w;
        w.fit(column({0.0, 2.0}), {true});
        expect_throw_message<std::invalid_argument>([&] { w.fit(X, mask); }, "cat_mask size must match X columns");
        EXPECT_TRUE(w.fitted);
        EXPECT_EQ(w.mean, Vector::Constant(1, 1.0));
        EXPECT_EQ(w.scale, Vector::Constant(1, 1.0));
        EXPECT_EQ(w.cat_mask, std::vector<bool>{true});
    }

    // Transforms need the fitted column count.
    Whitener w;
    w.fit(X, {false, false});
    EXPECT_THROW((void)w.transform(Matrix::Ones(2, 3)), std::invalid_argument);
    EXPECT_THROW((void)w.inverse_transform(Matrix::Ones(2, 1)), std::invalid_argument);
}

TEST(Whitener, RefitReplacesStatisticsAndEmptyFitIsIdentity) {
    Whitener w;
    w.fit(column({0.0, 2.0}), {false});
    Matrix X2(2, 2);
    X2 << 1.0, 3.0,  //
        5.0, 3.0;
    w.fit(X2, {false, false});
    EXPECT_EQ(w.mean, Vector(Eigen::Vector2d(3.0, 3.0)));
    EXPECT_EQ(w.scale, Vector(Eigen::Vector2d(2.0, 1.0)));

    // No rows: nothing to learn, so the map leaves data unchanged.
    Whitener empty;
    empty.fit(Matrix(0, 2), {false, false});
    EXPECT_TRUE(empty.fitted);
    EXPECT_EQ(empty.transform(X2), X2);
    EXPECT_EQ(empty.inverse_transform(X2), X2);
}

}  // namespace
