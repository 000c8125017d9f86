// Missing cells: detection and the median fill the geometry model works on.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "test_helpers.h"
#include "vantrel/missing_values.h"

namespace {

using vantrel::testing::kNaN;
using zolbin::Matrix;

struct FillCase {
    const char* name;
    std::vector<double> column;
    double fill;  // the value every NaN cell must take, worked out by hand
};

TEST(MissingValues, EachMissingCellTakesItsColumnsMedian) {
    const FillCase cases[] = {
        {"odd count", {3.0, kNaN, 1.0, 2.0}, 2.0},
        {"even count takes the upper middle value", {4.0, 1.0, kNaN, 3.0, 2.0}, 3.0},
        {"huge values do not overflow", {1e308, kNaN, 1.5e308}, 1.5e308},
        {"one value", {kNaN, -7.0, kNaN}, -7.0},
        {"nothing but NaN", {kNaN, kNaN}, 0.0},
    };
    for (const FillCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto n = static_cast<Eigen::Index>(c.column.size());
        Matrix X(n, 2);
        for (Eigen::Index r = 0; r < n; ++r) {
            X(r, 0) = c.column[static_cast<std::size_t>(r)];
            X(r, 1) = static_cast<double>(r);  // a complete column stays as it is
        }
        ASSERT_TRUE(vantrel::has_missing(X));
        const Matrix filled = vantrel::fill_missing_with_medians(X);
        EXPECT_FALSE(vantrel::has_missing(filled));
        for (Eigen::Index r = 0; r < n; ++r) {
            EXPECT_EQ(filled(r, 0), std::isnan(X(r, 0)) ? c.fill : X(r, 0));
            EXPECT_EQ(filled(r, 1), X(r, 1));
        }
    }
    EXPECT_FALSE(vantrel::has_missing(Matrix::Ones(3, 3)));
}

}  // namespace
