// Partition targets. Small fixtures were worked out by hand or, where square
// roots do not come out even, with Python's decimal module at 50 digits; larger
// random fixtures are checked against the plain loop references below.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_helpers.h"
#include "zolbin/geometry/targets.h"

namespace {

using zolbin::Matrix;
using zolbin::Vector;
using vantrel::testing::pcg_normal_matrix;
using vantrel::testing::vec;

void expect_vector_near(const Vector& got, const Vector& want, double tol) {
    ASSERT_EQ(got.size(), want.size());
    for (Eigen::Index i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << "entry " << i;
}

// ---- plain loop references -------------------------------------------------

std::vector<double> ref_zscore(const std::vector<double>& v) {
    const double n = static_cast<double>(v.size());
    double sum = 0.0;
    for (double x : v) sum += x;
    const double mean = sum / n;
    double sq = 0.0;
    for (double x : v) sq += (x - mean) * (x - mean);
    double sd = std::sqrt(sq / n);
    if (sd < 1e-8) sd = 1.0;
    std::vector<double> out;
    for (double x : v) out.push_back((x - mean) / sd);
    return out;
}

std::vector<double> ref_pair(const Matrix& X, Eigen::Index j, Eigen::Index k) {
    std::vector<double> p;
    for (Eigen::Index i = 0; i < X.rows(); ++i) p.push_back(X(i, j) * X(i, k));
    return ref_zscore(p);
}

using Pair = std::pair<Eigen::Index, Eigen::Index>;

Vector ref_sum_of_pairs(const Matrix& X, const std::vector<Pair>& pairs) {
    std::vector<double> acc(static_cast<std::size_t>(X.rows()), 0.0);
    for (const auto& [j, k] : pairs) {
        const auto z = ref_pair(X, j, k);
        for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += z[i];
    }
    return vec(ref_zscore(acc));
}

std::vector<Pair> all_pairs(Eigen::Index d) {
    std::vector<Pair> out;
    for (Eigen::Index j = 0; j < d; ++j)
        for (Eigen::Index k = j + 1; k < d; ++k) out.emplace_back(j, k);
    return out;
}

// |correlation| of every pair's z-scored product with zscore(y), divisor n - 1,
// values at or beyond +-1 (or NaN) counted as 1.
std::vector<double> ref_scores(const Matrix& X, const Vector& y) {
    const auto yz = ref_zscore(std::vector<double>(y.data(), y.data() + y.size()));
    std::vector<double> scores;
    for (const auto& [j, k] : all_pairs(X.cols())) {
        const auto z = ref_pair(X, j, k);
        double s = 0.0;
        for (std::size_t i = 0; i < z.size(); ++i) s += yz[i] * z[i];
        const double corr = s / static_cast<double>(X.rows() - 1);
        scores.push_back((corr > -1.0 && corr < 1.0) ? std::abs(corr) : 1.0);
    }
    return scores;
}

// The k best-scoring pairs (full stable sort, so equal scores keep enumeration order).
std::vector<Pair> ref_best_pairs(const Matrix& X, const Vector& y, std::size_t k) {
    const auto pairs = all_pairs(X.cols());
    const auto scores = ref_scores(X, y);
    std::vector<std::size_t> order(pairs.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
    std::vector<Pair> best;
    for (std::size_t i = 0; i < k; ++i) best.push_back(pairs[order[i]]);
    return best;
}

// ---- tests -----------------------------------------------------------------

TEST(Zscore, PopulationDeviationWithFloor) {
    struct Case {
        const char* name;
        std::vector<double> in, out;
    };
    const Case cases[] = {
        {"constant", {4.0, 4.0, 4.0}, {0.0, 0.0, 0.0}},
        {"two values", {1.0, 3.0}, {-1.0, 1.0}},
        // mean 5, population variance 32 / 8 = 4
        {"eight values", {2, 4, 4, 4, 5, 5, 7, 9}, {-1.5, -0.5, -0.5, -0.5, 0.0, 0.0, 1.0, 2.0}},
        // deviation 5e-9 is below the floor: centred only
        {"tiny spread", {-5e-9, 5e-9}, {-5e-9, 5e-9}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zolbin::zscore(vec(c.in)), vec(c.out));
    }
}

TEST(PairwiseTarget, HandFixtures) {
    struct Case {
        const char* name;
        Matrix X;
        Vector expected;
    };
    Matrix one(3, 1);
    one << 1.0, -2.0, 7.0;
    // Products 2, 4, 4, 4, 5, 5, 7, 9: mean 5, deviation 2; the z-scores already
    // have mean 0 and deviation 1, so the outer z-score keeps them.
    Matrix two(8, 2);
    two.col(0) << 1, 2, 2, 2, 5, 5, 7, 9;
    two.col(1) << 2, 2, 2, 2, 1, 1, 1, 1;
    const Case cases[] = {
        {"one column", one, Vector::Zero(3)},
        {"two columns", two, vec({-1.5, -0.5, -0.5, -0.5, 0.0, 0.0, 1.0, 2.0})},
        {"no rows", Matrix(0, 3), Vector()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zolbin::compute_pairwise_target(c.X), c.expected);
    }
}

TEST(PairwiseTarget, MatchesLoopReference) {
    struct Case {
        const char* name;
        Eigen::Index n, d;
        int seed;
    };
    const Case cases[] = {
        {"3 columns", 40, 3, 1},
        {"7 columns odd rows", 101, 7, 2},
        {"12 columns", 64, 12, 3},
        {"rows spanning several blocks and a partial one", 2500, 5, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Matrix X = pcg_normal_matrix(c.n, c.d, c.seed);
        X.col(1) *= 1e3;           // scale must not matter
        X.col(c.d - 1).setZero();  // constant products are floored, contribute zeros
        expect_vector_near(zolbin::compute_pairwise_target(X), ref_sum_of_pairs(X, all_pairs(c.d)), 1e-12);
    }
}

TEST(RowTargets, HandFixtures) {
    struct Case {
        const char* name;
        Vector (*target)(const Matrix&);
        Matrix X;
        Vector expected;
    };
    Matrix mixed(4, 3);
    mixed << 1, -2, 3,  //
        0, 1, 1,        //
        2, 2, 0,        //
        -1, -1, 2;
    Matrix small(2, 2);
    small << 1, 2,  //
        3, 4;
    Matrix nonneg(3, 3);
    nonneg << 0, 1, 2,  //
        3, 0.5, 0,      //
        7, 7, 1;
    const double r2 = std::sqrt(2.0);
    const Case cases[] = {
        {"sum of [1,2],[3,4]", zolbin::compute_sum_target, small, vec({-1.0, 1.0})},
        // row sums 2, 2, 4, 0
        {"sum", zolbin::compute_sum_target, mixed, vec({0.0, 0.0, r2, -r2})},
        // pair sums of |x_j||x_k|: 11, 1, 4, 5 (decimal module)
        {"brinna", zolbin::compute_brinna_target, mixed,
         vec({1.5833852988894828, -1.1703282643965742, -0.3442141954107571, -0.068842839082151427})},
        // |sum| - sum|x|: -4, 0, 0, -4
        {"pyramid", zolbin::compute_pyramid_target, mixed, vec({-1.0, 1.0, 1.0, -1.0})},
        {"pyramid of same-sign rows", zolbin::compute_pyramid_target, nonneg, Vector::Zero(3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_vector_near(c.target(c.X), c.expected, 1e-14);
    }
}

TEST(BlendTarget, HandFixtures) {
    struct Case {
        const char* name;
        std::vector<double> geom, y;
        double w;
        bool cross;
        std::vector<double> expected;
    };
    // y = 0, 10, 5 scales to 0, 1, 0.5 with median 0.5: rows 0 and 1 are equally
    // extreme. Label part zscore(0.5, 0.5, 0) = (sqrt2/2, sqrt2/2, -sqrt2);
    // geometry part zscore(1, -1, 0) = (sqrt1.5, -sqrt1.5, 0). Mixed weights
    // with the decimal module.
    const std::vector<double> g = {1.0, -1.0, 0.0};
    const std::vector<double> y = {0.0, 10.0, 5.0};
    const double h = std::sqrt(2.0) / 2.0;
    const double s15 = std::sqrt(1.5);
    const Case cases[] = {
        {"label only", g, y, 1.0, false, {h, h, -2.0 * h}},
        {"geometry only", g, y, 0.0, false, {s15, -s15, 0.0}},
        {"half and half", g, y, 0.5, false, {1.3660254037844386, -0.36602540378443865, -1.0}},
        {"half with cross", g, y, 0.5, true, {1.4116728810271701, -0.77921734899349426, -0.63245553203367588}},
        {"0.2 with cross", g, y, 0.2, true, {1.3396362025944608, -1.0622861044818461, -0.27735009811261457}},
        // Constant label: its part is zero, leaving the geometry target for any w < 1.
        {"constant y", g, {7.0, 7.0, 7.0}, 0.9, true, {s15, -s15, 0.0}},
        // Even length: median of 0, 0.1, 0.2, 1 is 0.15.
        {"even length", {3.0, -1.0, 0.0, 2.0}, {0.0, 1.0, 2.0, 10.0}, 0.5, false,
         {0.51927451459786, -1.1289889954466792, -0.76047415228188864, 1.370188633130708}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_vector_near(zolbin::blend_target(vec(c.geom), vec(c.y), c.w, c.cross), vec(c.expected), 1e-14);
    }
    EXPECT_THROW((void)zolbin::blend_target(vec(g), vec({1.0, 2.0}), 0.5, false), std::invalid_argument);
}

TEST(SelectiveTarget, PairCountAndFallbacks) {
    enum Expect { ZscoreY, AllPairs, BestK };
    struct Case {
        const char* name;
        Eigen::Index n, d;
        int k;
        Expect kind;
        std::size_t best;  // pairs kept when kind == BestK
    };
    const Case cases[] = {
        {"1 column", 30, 1, 3, ZscoreY, 0},
        {"3 columns, default k 5 covers 3 pairs", 30, 3, 0, AllPairs, 0},
        {"4 columns, default k 5 of 6 pairs", 30, 4, 0, BestK, 5},
        {"6 columns, 30 ordered pairs: default 5", 30, 6, 0, BestK, 5},
        {"8 columns, 56 ordered pairs: default 56/8", 40, 8, 0, BestK, 7},
        {"10 columns, 90 ordered pairs: default 90/8", 40, 10, 0, BestK, 11},
        {"10 columns over several row blocks", 2100, 10, 0, BestK, 11},
        {"explicit k 2", 30, 4, 2, BestK, 2},
        {"explicit k equal to the pair count", 30, 4, 6, AllPairs, 0},
        {"negative k takes the default", 30, 4, -3, BestK, 5},
    };
    int seed = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Matrix X = pcg_normal_matrix(c.n, c.d, ++seed);
        // A label driven by a few products plus noise spreads the pair scores apart.
        Vector y = pcg_normal_matrix(c.n, 1, 1000 + seed).col(0);
        if (c.d >= 2) y += 2.0 * X.col(0).cwiseProduct(X.col(1));
        if (c.d >= 4) y -= X.col(2).cwiseProduct(X.col(3));

        Vector expected;
        switch (c.kind) {
            case ZscoreY: expected = vec(ref_zscore(std::vector<double>(y.data(), y.data() + y.size()))); break;
            case AllPairs: expected = ref_sum_of_pairs(X, all_pairs(c.d)); break;
            case BestK: expected = ref_sum_of_pairs(X, ref_best_pairs(X, y, c.best)); break;
        }
        expect_vector_near(zolbin::compute_selective_target(X, y, c.k), expected, 1e-12);
    }

    // Two rows give the label alone, although every pair product here rises
    // from row 0 to row 1 while the label falls.
    Matrix two_rows(2, 4);
    two_rows << 1, 1, 1, 1,  //
        2, 2, 2, 2;
    EXPECT_EQ(zolbin::compute_selective_target(two_rows, vec({3.0, 1.0}), 0), vec({1.0, -1.0}));
}

TEST(SelectiveTarget, CorrelationAtOrPastOneTiesAtOne) {
    // y is exactly the product of columns 1 and 2 (the last pair), so that pair's
    // correlation is n / (n - 1) > 1. Column 0 is column 2 plus a little noise, so
    // pair (0, 1) correlates just below 1 in truth but past 1 with the n - 1
    // divisor. Both score 1.0; with k = 1 the earlier pair (0, 1) stays in front.
    const Eigen::Index n = 20;
    Matrix X = pcg_normal_matrix(n, 3, 77);
    X.col(0) = X.col(2) + 0.05 * pcg_normal_matrix(n, 1, 78).col(0);
    const Vector y = X.col(1).cwiseProduct(X.col(2));

    const auto scores = ref_scores(X, y);  // pairs (0,1), (0,2), (1,2)
    ASSERT_EQ(scores[0], 1.0);
    ASSERT_EQ(scores[2], 1.0);
    ASSERT_LT(scores[1], 1.0);
    const Vector unclamped_winner = ref_sum_of_pairs(X, {{1, 2}});
    const Vector expected = ref_sum_of_pairs(X, {{0, 1}});
    ASSERT_GT((expected - unclamped_winner).cwiseAbs().maxCoeff(), 1e-3);  // the fixture tells them apart

    expect_vector_near(zolbin::compute_selective_target(X, y, 1), expected, 1e-12);
    EXPECT_THROW((void)zolbin::compute_selective_target(X, Vector::Zero(n - 1), 1), std::invalid_argument);
}

}  // namespace
