// Nearest-neighbour labels: agreement with a plain full-sort reference for every query block
// size and search method (with and without the spatial index), hand-worked small cases, the
// tie rule, the clamp of negative squares and the fixed subset used for large reference sets.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "test_helpers.h"
#include "vantrel/resampling/knn_labels.h"

namespace {

using zolbin::Matrix;
using zolbin::Vector;
using vantrel::testing::mt_normal_vector;

// Coordinates in [-2, 2), or on the grid {0, 1, 2}.
Matrix random_matrix(int rows, int cols, unsigned seed, bool grid) {
    return vantrel::testing::mt_uniform_or_grid(rows, cols, seed, grid, 2.0);
}

// Plain reference: every squared distance by an explicit loop, then a full sort by
// (distance, reference row) and the weighted mean over the first min(r, 3).
Vector naive_knn(const Matrix& Q, const Matrix& R, const Vector& y) {
    const int r = static_cast<int>(R.rows());
    const int k = std::min(r, 3);
    Vector out(Q.rows());
    for (int i = 0; i < Q.rows(); ++i) {
        double qn = 0.0;
        for (int c = 0; c < Q.cols(); ++c) qn += Q(i, c) * Q(i, c);
        std::vector<std::pair<double, int>> dist;
        for (int j = 0; j < r; ++j) {
            double rn = 0.0, dot = 0.0;
            for (int c = 0; c < R.cols(); ++c) {
                rn += R(j, c) * R(j, c);
                dot += Q(i, c) * R(j, c);
            }
            const double v = -2.0 * dot + qn + rn;
            dist.emplace_back(std::max(v, 0.0), j);
        }
        std::sort(dist.begin(), dist.end());
        double num = 0.0, den = 0.0;
        for (int s = 0; s < k; ++s) {
            const double w = 1.0 / (std::sqrt(dist[s].first) + 1e-10);
            num += w * y[dist[s].second];
            den += w;
        }
        out[i] = num / den;
    }
    return out;
}

TEST(KnnLabels, MatchesFullSortReferenceForEveryBlockSize) {
    // Shapes around the 4 x 4 register tiles and their remainders; grid data makes many
    // distances equal, so the lower-row preference is exercised against the reference's sort.
    struct Shape {
        int m, r, d;
        bool grid;
    };
    const Shape shapes[] = {{37, 1, 3, false}, {37, 2, 3, false}, {37, 3, 2, true},  {41, 23, 5, false},
                            {64, 64, 1, true}, {33, 130, 4, true}, {9, 600, 7, false}, {5, 17, 0, false}};
    for (const Shape& s : shapes) {
        const Matrix Q = random_matrix(s.m, s.d, 11u + s.m, s.grid);
        const Matrix R = random_matrix(s.r, s.d, 97u + s.r, s.grid);
        const Vector y = mt_normal_vector(s.r, 5u + s.r);
        const Vector expected = naive_knn(Q, R, y);
        for (Eigen::Index block : {1, 3, 4, 5, 1024}) {
            Matrix workspace;
            const Vector got = vantrel::detail::knn_assign_y_blocked(Q, R, y, workspace, block);
            ASSERT_EQ(got.size(), s.m);
            for (int i = 0; i < s.m; ++i)
                ASSERT_EQ(got[i], expected[i]) << "m=" << s.m << " r=" << s.r << " d=" << s.d << " block=" << block
                                               << " query " << i;
        }
    }
}

TEST(KnnLabels, EverySearchMethodMatchesTheFullSortReference) {
    // The index must find exactly the scanned references (ties to the lower row), whatever the
    // data; `automatic` tries it from 1024 references on and keeps it only where it prunes.
    using vantrel::detail::SearchMethod;
    struct Case {
        const char* name;
        Matrix R;
        Matrix Q;
    };
    Matrix duplicated(1100, 3);
    const Matrix base = random_matrix(30, 3, 3u, false);
    for (int i = 0; i < 1100; ++i) duplicated.row(i) = base.row((i * 7) % 30);
    Matrix constant_columns = random_matrix(1100, 4, 4u, false);
    constant_columns.col(1).setConstant(0.5);
    constant_columns.col(3).setZero();
    Matrix huge = random_matrix(1100, 3, 5u, false) * 1e70;
    huge(9, 0) *= 1e10;  // a squared norm above what the index takes: compared directly
    Matrix offset = random_matrix(1100, 3, 6u, false) * 1e-3;
    offset.array() += 1e6;  // rounding of the expanded square far above the true distances
    Matrix offset_q = random_matrix(50, 3, 7u, false) * 1e-3;
    offset_q.array() += 1e6;
    const Case cases[] = {
        {"uniform, 3 columns", random_matrix(1500, 3, 1u, false), random_matrix(300, 3, 2u, false)},
        {"grid ties", random_matrix(1200, 2, 8u, true), random_matrix(100, 2, 9u, true)},
        {"duplicated rows", duplicated, random_matrix(100, 3, 10u, false)},
        {"constant columns", constant_columns, random_matrix(100, 4, 11u, false)},
        {"one column", random_matrix(1100, 1, 12u, false), random_matrix(100, 1, 13u, false)},
        {"30 columns", random_matrix(1100, 30, 14u, false), random_matrix(60, 30, 15u, false)},
        {"tiny values", random_matrix(1100, 3, 16u, false) * 1e-160, random_matrix(100, 3, 17u, false) * 1e-160},
        {"huge values", huge, random_matrix(100, 3, 18u, false) * 1e70},
        {"offset cluster", offset, offset_q},
        {"one reference", random_matrix(1, 2, 19u, false), random_matrix(20, 2, 20u, false)},
        {"two references", random_matrix(2, 2, 21u, false), random_matrix(20, 2, 22u, false)},
        {"few references", random_matrix(7, 2, 23u, true), random_matrix(20, 2, 24u, true)},
    };
    for (const Case& c : cases) {
        const Vector y = mt_normal_vector(static_cast<int>(c.R.rows()), 25u);
        const Vector expected = naive_knn(c.Q, c.R, y);
        for (SearchMethod method : {SearchMethod::scan, SearchMethod::index, SearchMethod::automatic}) {
            Matrix workspace;
            const Vector got = vantrel::detail::knn_assign_y_blocked(c.Q, c.R, y, workspace, 64, method);
            ASSERT_EQ(got.size(), c.Q.rows());
            for (Eigen::Index i = 0; i < c.Q.rows(); ++i)
                ASSERT_EQ(got[i], expected[i]) << c.name << " method=" << static_cast<int>(method) << " query " << i;
        }
    }
}

TEST(KnnLabels, HandWorkedCases) {
    // Worked out by hand; weights are 1 / distance up to the 1e-10 guard.
    struct Case {
        const char* name;
        Matrix R;
        Vector y;
        Matrix Q;
        std::vector<double> expected;
    };
    Matrix R3(3, 2);
    R3 << 0, 0, 3, 0, 0, 4;
    Matrix R2(2, 2);
    R2 << 0, 0, 4, 0;
    Matrix R1(1, 2);
    R1 << 5, -1;
    Matrix R4(4, 2);  // four rows at distance 1 from the origin
    R4 << 1, 0, -1, 0, 0, 1, 0, -1;
    Matrix Qa(2, 2);
    Qa << 3, 0, 0, 4;
    Matrix Qb(3, 2);
    Qb << 1, 0, 2, 0, 4, 0;
    Matrix Qc(2, 2);
    Qc << 0, 0, 100, 100;
    Matrix Qd(1, 2);
    Qd << 0, 0;
    const Case cases[] = {
        // A query on a reference row: weight 1e10 against 1/3 and 1/5.
        {"query on a reference", R3, Vector::LinSpaced(3, 1, 3), Qa, {2.0, 3.0}},
        // Two references: (1/1 * 1 + 1/3 * 3) / (4/3) = 1.5; midway gives the plain mean.
        {"two references", R2, (Vector(2) << 1, 3).finished(), Qb, {1.5, 2.0, 3.0}},
        {"one reference", R1, (Vector(1) << -0.25).finished(), Qc, {-0.25, -0.25}},
        // All four at the same distance: the first three rows win, mean of 10, 20, 30.
        {"ties prefer lower rows", R4, (Vector(4) << 10, 20, 30, 40).finished(), Qd, {20.0}},
    };
    for (const Case& c : cases) {
        Matrix workspace;
        const Vector got = vantrel::knn_assign_y(c.Q, c.R, c.y, workspace);
        ASSERT_EQ(got.size(), static_cast<Eigen::Index>(c.expected.size())) << c.name;
        for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_NEAR(got[i], c.expected[i], 1e-9) << c.name;
    }
}

TEST(KnnLabels, NegativeSquaredDistanceIsClampedToZero) {
    // Two nearly equal rows whose expanded square -2 q.r + |q|^2 + |r|^2 rounds below zero
    // (pair found by a search with Python floats). Unclamped, its square root would be NaN.
    Matrix Q(1, 2);
    Q << -2.1938145353255925, 2.084602421623396;
    Matrix R(3, 2);
    R << -2.193814536482938, 2.084602420602229, 5, 5, -5, 5;
    const Vector y = (Vector(3) << 7.0, 0.0, 0.0).finished();
    double dot = 0.0, qn = 0.0, rn = 0.0;
    for (int c = 0; c < 2; ++c) {
        dot += Q(0, c) * R(0, c);
        qn += Q(0, c) * Q(0, c);
        rn += R(0, c) * R(0, c);
    }
    ASSERT_LT(-2.0 * dot + qn + rn, 0.0) << "fixture no longer rounds below zero";
    Matrix workspace;
    const Vector got = vantrel::knn_assign_y(Q, R, y, workspace);
    EXPECT_NEAR(got[0], 7.0, 1e-8);
}

TEST(KnnLabels, LargeReferenceSetsUseAFixedSubset) {
    // Beyond 5000 references a shuffle seeded by the reference count keeps 5000 of them; the
    // rows left out were computed with Python integers from the 64-bit LCG started at (r | 1).
    struct Case {
        int r;
        std::vector<int> left_out;
    };
    const Case cases[] = {{5001, {131}}, {5002, {1600, 4852}}, {5003, {254, 2082, 3060}}};
    for (const Case& c : cases) {
        const Matrix R = random_matrix(c.r, 3, 3u, false);
        const Vector y = mt_normal_vector(c.r, 4u);
        // Queries on every left-out row plus random ones.
        Matrix Q = random_matrix(20, 3, 8u, false);
        for (std::size_t i = 0; i < c.left_out.size(); ++i) Q.row(static_cast<Eigen::Index>(i)) = R.row(c.left_out[i]);

        Matrix kept(c.r - static_cast<int>(c.left_out.size()), 3);
        Vector y_kept(kept.rows());
        for (int j = 0, out = 0; j < c.r; ++j) {
            if (std::find(c.left_out.begin(), c.left_out.end(), j) != c.left_out.end()) continue;
            kept.row(out) = R.row(j);
            y_kept[out++] = y[j];
        }
        Matrix workspace;
        const Vector expected = vantrel::knn_assign_y(Q, kept, y_kept, workspace);
        const Vector first = vantrel::knn_assign_y(Q, R, y, workspace);
        const Vector second = vantrel::knn_assign_y(Q, R, y, workspace);
        for (int i = 0; i < Q.rows(); ++i) {
            EXPECT_EQ(first[i], expected[i]) << "r=" << c.r << " query " << i;
            EXPECT_EQ(second[i], first[i]) << "r=" << c.r << " query " << i;
        }
        // A query sitting on a left-out row does not get that row's label.
        EXPECT_GT(std::abs(first[0] - y[c.left_out[0]]), 1e-6);
    }
}

TEST(KnnLabels, ColumnsAreLabelledAsEachAlone) {
    // Scanned, indexed and capped reference sets: one search for all columns
    // gives every column exactly its own labelling.
    for (const int r : {40, 2000, 5003}) {
        const Matrix R = random_matrix(r, 3, 5u, false);
        const Matrix Q = random_matrix(300, 3, 6u, false);
        Matrix Y(r, 3);
        for (int c = 0; c < 3; ++c) Y.col(c) = mt_normal_vector(r, 10u + static_cast<unsigned>(c));
        Matrix workspace;
        const Matrix together = vantrel::knn_assign_columns(Q, R, Y, workspace);
        for (int c = 0; c < 3; ++c) {
            const Vector alone = vantrel::knn_assign_y(Q, R, Y.col(c), workspace);
            EXPECT_TRUE(together.col(c) == alone) << "r=" << r << " column " << c;
        }
    }
}

TEST(KnnLabels, WorkspaceIsReallocatedOnlyWhenItsSizeChanges) {
    const Matrix R = random_matrix(20, 2, 1u, false);
    const Vector y = mt_normal_vector(20, 2u);
    Matrix workspace;
    (void)vantrel::knn_assign_y(random_matrix(10, 2, 3u, false), R, y, workspace);
    EXPECT_EQ(workspace.size(), 200);
    const double* storage = workspace.data();
    (void)vantrel::knn_assign_y(random_matrix(10, 2, 4u, false), R, y, workspace);
    EXPECT_EQ(workspace.data(), storage);
    // 2000 queries are processed 1024 at a time: 20 x 1024 entries.
    (void)vantrel::knn_assign_y(random_matrix(2000, 2, 5u, false), R, y, workspace);
    EXPECT_EQ(workspace.size(), 20 * vantrel::kKnnQueryBlock);
}

TEST(KnnLabels, RejectsInconsistentArguments) {
    Matrix workspace;
    const Matrix Q = Matrix::Zero(2, 3);
    struct Case {
        const char* name;
        Matrix R;
        Vector y;
    };
    const Case cases[] = {
        {"no references", Matrix(0, 3), Vector(0)},
        {"column mismatch", Matrix::Zero(4, 2), Vector::Zero(4)},
        {"label count", Matrix::Zero(4, 3), Vector::Zero(3)},
    };
    for (const Case& c : cases)
        EXPECT_THROW((void)vantrel::knn_assign_y(Q, c.R, c.y, workspace), std::invalid_argument) << c.name;
}

}  // namespace
