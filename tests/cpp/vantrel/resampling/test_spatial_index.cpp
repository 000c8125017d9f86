// Spatial index: its lists against a full sort of every row's exact distance, for both
// distance formulas in use, every tree shape, ties, duplicates, constant columns, one and many
// columns, more places than rows, tiny and huge values, non-finite rows and rows whose rounding
// error dwarfs their distances; and that it does skip rows where it can.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_helpers.h"
#include "vantrel/resampling/spatial_index.h"

namespace {

using zolbin::Matrix;
using zolbin::Vector;
using vantrel::testing::kInf;
using vantrel::testing::kNaN;
using List = std::vector<std::pair<double, int>>;

constexpr double kSentinel = 1e300;

// The two expanded-square formulas the searches rank by: the noise estimate's, with NaN ranked
// last, and the label search's.
double noise_formula(double dot, double qn, double xn) {
    const double v = (qn + xn) - 2.0 * dot;
    if (std::isnan(v)) return kInf;
    return v < 0.0 ? 0.0 : v;
}

double label_formula(double dot, double qn, double xn) {
    double v = -2.0 * dot + qn;
    v += xn;
    return v < 0.0 ? 0.0 : v;
}

double plain_dot(const double* a, const double* b, int d) {
    double s = 0.0;
    for (int c = 0; c < d; ++c) s += a[c] * b[c];
    return s;
}

std::vector<double> row_of(const Matrix& X, Eigen::Index i) {
    std::vector<double> r(static_cast<std::size_t>(X.cols()));
    for (Eigen::Index c = 0; c < X.cols(); ++c) r[static_cast<std::size_t>(c)] = X(i, c);
    return r;
}

// Reference: every row's distance by the formula, a full sort by (distance, row), the first k.
// With sentinels only distances below 1e300 count (a NaN never does) and the list is padded
// with (1e300, -1); without, it holds min(k, rows) pairs.
List full_sort(const Matrix& X, const std::vector<double>& q, int k, bool sentinels,
               double (*formula)(double, double, double)) {
    const int d = static_cast<int>(X.cols());
    const double qn = plain_dot(q.data(), q.data(), d);
    List all;
    for (Eigen::Index j = 0; j < X.rows(); ++j) {
        const std::vector<double> x = row_of(X, j);
        const double v = formula(plain_dot(q.data(), x.data(), d), qn, plain_dot(x.data(), x.data(), d));
        if (!sentinels || v < kSentinel) all.emplace_back(v, static_cast<int>(j));
    }
    std::sort(all.begin(), all.end());
    if (sentinels) all.resize(static_cast<std::size_t>(k), {kSentinel, -1});
    if (all.size() > static_cast<std::size_t>(k)) all.resize(static_cast<std::size_t>(k));
    return all;
}

List indexed(const vantrel::detail::SpatialIndex& index, const std::vector<double>& q, int k, bool sentinels,
             double (*formula)(double, double, double), std::int64_t* scanned = nullptr) {
    std::vector<double> dist(static_cast<std::size_t>(k), kSentinel);
    std::vector<int> rows(static_cast<std::size_t>(k), -1);
    int filled = sentinels ? k : 0;
    const double qn = plain_dot(q.data(), q.data(), static_cast<int>(q.size()));
    const std::int64_t n = index.nearest(q.data(), qn, k, filled, dist.data(), rows.data(), formula);
    if (scanned != nullptr) *scanned = n;
    List out;
    for (std::size_t p = 0; p < static_cast<std::size_t>(filled); ++p) out.emplace_back(dist[p], rows[p]);
    return out;
}

Matrix scaled(Matrix X, double factor) { return X * factor; }

struct Case {
    std::string name;
    Matrix X;
    Matrix extra_queries;  // searched besides a sample of X's own rows
    std::vector<int> ks;
};

std::vector<Case> cases() {
    using vantrel::testing::mt_normal_matrix;
    using vantrel::testing::mt_uniform_or_grid;
    std::vector<Case> out;
    out.push_back({"uniform, 3 columns", mt_uniform_or_grid(700, 3, 1u, false, 1.0),
                   mt_uniform_or_grid(20, 3, 2u, false, 1.5), {1, 3, 11}});
    out.push_back({"normal, 10 columns", mt_normal_matrix(1500, 10, 3u), mt_normal_matrix(10, 10, 4u), {3, 11}});
    out.push_back({"grid: many equal distances", mt_uniform_or_grid(600, 2, 5u, true, 1.0),
                   mt_uniform_or_grid(10, 2, 6u, true, 1.0), {1, 3, 11}});
    {
        // 5 distinct rows, each 60 times: every list is made of ties broken by row.
        const Matrix base = mt_uniform_or_grid(5, 4, 7u, false, 1.0);
        Matrix X(300, 4);
        for (int i = 0; i < 300; ++i) X.row(i) = base.row((i * 7) % 5);
        out.push_back({"duplicated rows", X, mt_uniform_or_grid(5, 4, 8u, false, 1.0), {3, 11, 70}});
    }
    out.push_back({"all rows equal", Matrix::Constant(100, 3, 0.25), Matrix::Constant(1, 3, -1.0), {1, 11}});
    {
        Matrix X = mt_uniform_or_grid(400, 4, 9u, false, 1.0);
        X.col(1).setConstant(3.0);
        X.col(3).setZero();
        out.push_back({"constant columns", X, mt_uniform_or_grid(5, 4, 10u, false, 1.0), {3, 11}});
    }
    out.push_back({"one column", mt_uniform_or_grid(500, 1, 11u, false, 1.0),
                   mt_uniform_or_grid(5, 1, 12u, false, 2.0), {1, 3, 11}});
    out.push_back({"40 columns", mt_normal_matrix(300, 40, 13u), mt_normal_matrix(5, 40, 14u), {3, 11}});
    // More columns than the search keeps its per-column gaps for on the stack.
    out.push_back({"70 columns", mt_normal_matrix(300, 70, 25u), mt_normal_matrix(5, 70, 26u), {3, 11}});
    out.push_back({"more places than rows", mt_uniform_or_grid(10, 2, 15u, false, 1.0),
                   mt_uniform_or_grid(3, 2, 16u, false, 1.0), {10, 15}});
    // Products of about 1e-320 are subnormal, so underflow, not rounding, limits the sums.
    out.push_back({"tiny values", scaled(mt_uniform_or_grid(300, 3, 17u, false, 1.0), 1e-160),
                   scaled(mt_uniform_or_grid(5, 3, 18u, false, 1.0), 1e-160), {3, 11}});
    {
        // Squared norms near 1e140 are indexed; the rows scaled to 1e80 (norms near 1e160) are
        // set aside and scanned, as is the query of that size.
        Matrix X = scaled(mt_uniform_or_grid(300, 3, 19u, false, 1.0), 1e70);
        for (int i = 0; i < 300; i += 37) X.row(i) *= 1e10;
        Matrix Q = scaled(mt_uniform_or_grid(4, 3, 20u, false, 1.0), 1e70);
        Q.row(3) *= 1e10;
        out.push_back({"huge values", X, Q, {3, 11}});
    }
    {
        // A tight cluster far from the origin: the rounding of |q|^2 + |x|^2 - 2 q.x (about 1e-4)
        // is far larger than the true squared distances (about 1e-6), so the ranking is mostly
        // rounding and only the error margin of the bound keeps the right rows.
        Matrix X = scaled(mt_uniform_or_grid(400, 3, 21u, false, 1.0), 1e-3);
        X.array() += 1e6;
        Matrix Q = scaled(mt_uniform_or_grid(5, 3, 22u, false, 1.0), 1e-3);
        Q.array() += 1e6;
        out.push_back({"offset cluster", X, Q, {1, 3, 11}});
    }
    {
        Matrix X = mt_uniform_or_grid(300, 3, 23u, false, 1.0);
        X(4, 1) = kNaN;
        X(40, 0) = kInf;
        X(41, 2) = -kInf;
        X(100, 0) = kNaN;
        Matrix Q = mt_uniform_or_grid(3, 3, 24u, false, 1.0);
        Q(1, 0) = kNaN;
        Q(2, 2) = kInf;
        out.push_back({"non-finite rows and queries", X, Q, {3, 11}});
    }
    return out;
}

TEST(SpatialIndex, ListsEqualAFullSortOfExactDistances) {
    // Rows sampled as queries (each is its own nearest) plus points off the rows; both formulas,
    // the noise estimate's from an empty list and the label search's from sentinels.
    for (const Case& c : cases()) {
        Vector norms(c.X.rows());
        for (Eigen::Index i = 0; i < c.X.rows(); ++i) {
            const std::vector<double> x = row_of(c.X, i);
            norms[i] = plain_dot(x.data(), x.data(), static_cast<int>(c.X.cols()));
        }
        std::vector<std::vector<double>> queries;
        for (Eigen::Index i = 0; i < c.X.rows(); i += std::max<Eigen::Index>(1, c.X.rows() / 25))
            queries.push_back(row_of(c.X, i));
        for (Eigen::Index i = 0; i < c.extra_queries.rows(); ++i) queries.push_back(row_of(c.extra_queries, i));
        for (int leaf : {1, 5, vantrel::detail::SpatialIndex::kDefaultLeafSize}) {
            const vantrel::detail::SpatialIndex index(c.X, norms, leaf);
            ASSERT_EQ(index.rows(), c.X.rows());
            for (int k : c.ks) {
                for (std::size_t a = 0; a < queries.size(); ++a) {
                    const std::string where = c.name + ", leaf " + std::to_string(leaf) + ", k " + std::to_string(k) +
                                              ", query " + std::to_string(a);
                    ASSERT_EQ(indexed(index, queries[a], k, false, noise_formula),
                              full_sort(c.X, queries[a], k, false, noise_formula))
                        << where;
                    // NaN distances may only be offered to a full list, so the label formula
                    // (which keeps them) starts from sentinels, as the label search does.
                    ASSERT_EQ(indexed(index, queries[a], k, true, label_formula),
                              full_sort(c.X, queries[a], k, true, label_formula))
                        << where;
                }
            }
        }
    }
}

TEST(SpatialIndex, SkipsRowsOnlyWhereItCanBoundThem) {
    // 4096 rows in the plane: a query's 5 nearest need a few leaves. A query with a NaN
    // coordinate cannot be bounded and is compared with every row.
    const Matrix X = vantrel::testing::mt_uniform_or_grid(4096, 2, 31u, false, 1.0);
    Vector norms(X.rows());
    for (Eigen::Index i = 0; i < X.rows(); ++i) norms[i] = X(i, 0) * X(i, 0) + X(i, 1) * X(i, 1);
    const vantrel::detail::SpatialIndex index(X, norms);
    std::int64_t scanned = 0;
    for (int i = 0; i < 4096; i += 97) {
        std::int64_t n = 0;
        (void)indexed(index, row_of(X, i), 5, false, noise_formula, &n);
        scanned += n;
    }
    EXPECT_LT(scanned, 43 * 4096 / 20) << "fewer than 5% of the rows per query";
    std::int64_t all = 0;
    (void)indexed(index, {0.5, kNaN}, 5, false, noise_formula, &all);
    EXPECT_EQ(all, 4096);
}

TEST(SpatialIndex, RejectsMatricesItCannotIndex) {
    EXPECT_THROW(vantrel::detail::SpatialIndex(Matrix(5, 0), Vector::Zero(5)), std::invalid_argument);
    EXPECT_THROW(vantrel::detail::SpatialIndex(Matrix::Zero(5, 2), Vector::Zero(4)), std::invalid_argument);
}

}  // namespace
