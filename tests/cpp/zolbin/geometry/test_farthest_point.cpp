// Farthest-point selection: start rows (centroid-nearest, exact and pooled medoid),
// the greedy order with lowest-index ties, early stop on coinciding rows, and agreement
// with a plain row-by-row reference on random data with duplicates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include "test_helpers.h"
#include "zolbin/geometry/farthest_point.h"

namespace {

using zolbin::Matrix;
using vantrel::testing::column;
using vantrel::testing::iota_rows;

double sq_dist(const Matrix& X, Eigen::Index a, const Eigen::RowVectorXd& p) {
    double s = 0.0;
    for (Eigen::Index j = 0; j < X.cols(); ++j) s += (X(a, j) - p[j]) * (X(a, j) - p[j]);
    return s;
}

// Straightforward version of the selection, one row at a time, stopping when every
// remaining row coincides with a chosen one.
std::vector<int> reference_fps(const Matrix& X, int b, bool medoid) {
    const int m = static_cast<int>(X.rows());
    if (b >= m) return iota_rows(m);
    const Eigen::RowVectorXd centre = X.colwise().mean();
    int start = 0;
    if (!medoid) {
        for (int i = 1; i < m; ++i) {
            if (sq_dist(X, i, centre) < sq_dist(X, start, centre)) start = i;
        }
    } else {
        std::vector<int> cand = iota_rows(m);
        if (m > 200) {
            const int k = std::max(30, static_cast<int>(std::sqrt(static_cast<double>(m))));
            std::stable_sort(cand.begin(), cand.end(), [&](int a, int c) {
                return std::sqrt(sq_dist(X, a, centre)) < std::sqrt(sq_dist(X, c, centre));
            });
            cand.resize(static_cast<std::size_t>(std::min(m, k)));
        }
        double best = 0.0;
        for (std::size_t a = 0; a < cand.size(); ++a) {
            double total = 0.0;
            for (std::size_t c = 0; c < cand.size(); ++c) {
                if (c != a) total += std::sqrt(sq_dist(X, cand[a], X.row(cand[c])));
            }
            if (a == 0 || total < best) {
                best = total;
                start = cand[a];
            }
        }
    }
    std::vector<int> out{start};
    std::vector<double> D(static_cast<std::size_t>(m));
    for (int i = 0; i < m; ++i) D[static_cast<std::size_t>(i)] = sq_dist(X, i, X.row(start));
    while (static_cast<int>(out.size()) < b) {
        const int j = static_cast<int>(std::max_element(D.begin(), D.end()) - D.begin());  // first maximum
        if (D[static_cast<std::size_t>(j)] == 0.0) break;
        out.push_back(j);
        D[static_cast<std::size_t>(j)] = 0.0;
        for (int i = 0; i < m; ++i) {
            double& di = D[static_cast<std::size_t>(i)];
            if (di != 0.0) di = std::min(di, sq_dist(X, i, X.row(j)));
        }
    }
    return out;
}

using Selector = std::vector<int> (*)(const Matrix&, int);

struct HandCase {
    const char* name;
    Selector select;
    Matrix X;
    int budget;
    std::vector<int> expected;
};

TEST(FarthestPoint, HandWorkedCases) {
    Matrix square(5, 2);
    square << 0, 0, 1, 0, 0, 1, 1, 1, 0.5, 0.5;
    Matrix pairs(4, 2);  // two rows twice each
    pairs << 0, 0, 0, 0, 1, 1, 1, 1;
    const Matrix line = column({0, 1, 2, 10});
    const std::vector<HandCase> cases = {
        // Centre row first; all corners at 0.5 -> row 0; rows 1..3 still at 0.5 from the
        // centre (farther from row 0) -> row 1.
        {"square centroid", zolbin::centroid_fps, square, 3, {4, 0, 1}},
        // Centroid 3.25 is nearest to the value 2.
        {"line centroid start", zolbin::centroid_fps, line, 1, {2}},
        // Distance sums 13, 11, 11, 25: the tie goes to row 1.
        {"line medoid start", zolbin::medoid_fps, line, 1, {1}},
        // Row 2 is the only new point; rows 1 and 3 coincide with chosen rows -> stop at 2.
        {"duplicates stop early (centroid)", zolbin::centroid_fps, pairs, 3, {0, 2}},
        {"duplicates stop early (medoid)", zolbin::medoid_fps, pairs, 3, {0, 2}},
        {"identical rows", zolbin::centroid_fps, Matrix::Constant(4, 3, 2.5), 3, {0}},
        {"budget = rows (centroid)", zolbin::centroid_fps, square, 5, iota_rows(5)},
        {"budget > rows (medoid)", zolbin::medoid_fps, square, 9, iota_rows(5)},
    };
    for (const HandCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.select(c.X, c.budget), c.expected);
    }
}

TEST(FarthestPoint, MedoidExactUpTo200RowsThenPooled) {
    // Values 0 .. m-2 plus one far outlier. Exact medoid = a median row: for m = 200 the
    // middle values 99 and 100 tie and row 99 wins. For m = 201 the 30 rows nearest the
    // mean (about 5075) are 171 .. 200 minus the outlier, i.e. values 170 .. 199; their
    // medoid ties between 184 and 185, and 185 comes first (nearer the mean).
    // (Worked out by hand, confirmed by brute force in python3.)
    for (const auto& [m, expected] : std::vector<std::pair<int, int>>{{200, 99}, {201, 185}}) {
        std::vector<double> v(static_cast<std::size_t>(m));
        std::iota(v.begin(), v.end() - 1, 0.0);
        v.back() = 1e6;
        EXPECT_EQ(zolbin::medoid_fps(column(v), 1), std::vector<int>{expected}) << "m=" << m;
    }
}

TEST(FarthestPoint, AgreesWithReferenceOnRandomData) {
    std::mt19937 gen(12345);
    std::normal_distribution<double> normal;
    for (int m : {2, 7, 60, 200, 201, 330}) {
        for (int d : {1, 4}) {
            Matrix X(m, d);
            for (Eigen::Index i = 0; i < X.size(); ++i) X.data()[i] = normal(gen);
            for (int i = 3; i < m; i += 5) X.row(i) = X.row(i / 2);  // sprinkle duplicates
            for (int b : {1, 2, std::max(1, m / 3), m - 1}) {
                for (bool medoid : {false, true}) {
                    SCOPED_TRACE(::testing::Message() << "m=" << m << " d=" << d << " b=" << b << " medoid=" << medoid);
                    const std::vector<int> got = medoid ? zolbin::medoid_fps(X, b) : zolbin::centroid_fps(X, b);
                    EXPECT_EQ(got, reference_fps(X, b, medoid));
                    EXPECT_EQ(std::set<int>(got.begin(), got.end()).size(), got.size()) << "repeated index";
                }
            }
        }
    }
}

}  // namespace
