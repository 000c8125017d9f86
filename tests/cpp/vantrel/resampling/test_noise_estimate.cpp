// Noise modulation: agreement with a plain full-sort reference for every block size, thread
// count and search method (with and without the spatial index), exact answers on clustered
// data, the fixed answers of degenerate inputs, the two ends of the scale (a smooth target and
// pure noise), and its workers coming from the calling thread's parallel context.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_helpers.h"
#include "vantrel/resampling/noise_estimate.h"
#include "zolbin/runtime/parallel.h"

namespace {

using zolbin::Matrix;
using zolbin::Vector;
using vantrel::testing::mt_normal_vector;

// Coordinates in [-1, 1), or on the grid {0, 1, 2}.
Matrix random_matrix(int rows, int cols, unsigned seed, bool grid) {
    return vantrel::testing::mt_uniform_or_grid(rows, cols, seed, grid, 1.0);
}

double variance(const std::vector<double>& v) {
    double mean = 0.0;
    for (double x : v) mean += x;
    mean /= static_cast<double>(v.size());
    double ss = 0.0;
    for (double x : v) ss += (x - mean) * (x - mean);
    return ss / static_cast<double>(v.size());
}

// Plain reference: all distances of an evaluation row by explicit loops, a full sort by
// (distance, row), then the smoothing and the linear map of the variance ratio.
double naive_noise(const Matrix& X, const Vector& y, int k, int seed) {
    const int m = static_cast<int>(X.rows());
    if (m < 2) return 1.0;
    const double v_y = variance(std::vector<double>(y.data(), y.data() + m));
    if (v_y < 1e-12) return 0.0;
    const int kk = std::min({m < 120 ? 3 : m / 30, k, m - 1});
    if (kk < 1) return 1.0;
    std::vector<int> eval(m);
    std::iota(eval.begin(), eval.end(), 0);
    if (m > 500) {
        std::mt19937 gen(static_cast<std::uint32_t>(seed));
        std::shuffle(eval.begin(), eval.end(), gen);
        eval.resize(500);
    }
    auto norm = [&](int i) {
        double s = 0.0;
        for (int c = 0; c < X.cols(); ++c) s += X(i, c) * X(i, c);
        return s;
    };
    std::vector<double> smoothed;
    for (int r : eval) {
        std::vector<std::pair<double, int>> dist;
        for (int j = 0; j < m; ++j) {
            double dot = 0.0;
            for (int c = 0; c < X.cols(); ++c) dot += X(r, c) * X(j, c);
            double v = (norm(r) + norm(j)) - 2.0 * dot;
            if (std::isnan(v)) v = std::numeric_limits<double>::infinity();
            dist.emplace_back(std::max(v, 0.0), j);
        }
        std::sort(dist.begin(), dist.end());
        double sum = 0.0;
        int count = 0;
        for (int p = 0; p <= kk && count < kk; ++p) {
            if (dist[p].second == r) continue;
            sum += y[dist[p].second];
            ++count;
        }
        smoothed.push_back(sum / count);
    }
    const double level = (variance(smoothed) / v_y - 0.15) / 0.45;
    return level < 1.0 ? std::max(level, 0.0) : 1.0;
}

TEST(NoiseEstimate, MatchesFullSortReferenceForEveryBlockSizeAndThreadCount) {
    // Sizes below and above the 500 evaluation rows; grid data has many equal distances, so
    // the lower-row preference must hold across block boundaries.
    // A row with a NaN coordinate is ranked after every finite distance.
    struct Case {
        int m, d, k, seed;
        bool grid, nan_row;
    };
    const Case cases[] = {{100, 3, 10, 1, false, false}, {100, 3, 10, 1, false, true}, {150, 2, 10, 2, true, false},
                          {600, 4, 10, 3, false, false}, {1100, 2, 10, 4, true, false}, {1100, 2, 5, -9, true, true}};
    for (const Case& c : cases) {
        Matrix X = random_matrix(c.m, c.d, 17u + c.m, c.grid);
        if (c.nan_row) X(0, 1) = std::numeric_limits<double>::quiet_NaN();
        // A target that partly follows the first column, so the score lies strictly inside (0, 1)
        // and reflects every neighbour choice.
        // Grid rows share their neighbours with their duplicates, which smooths more: more noise.
        const Vector y = X.col(0) + (c.grid ? 2.0 : 1.0) * mt_normal_vector(c.m, 3u);
        const double expected = naive_noise(X, y, c.k, c.seed);
        ASSERT_GT(expected, 0.0) << "m=" << c.m;
        ASSERT_LT(expected, 1.0) << "m=" << c.m;
        for (Eigen::Index block : {1, 7, 256, 1100}) {
            for (int threads : {1, 2, 3}) {
                EXPECT_EQ(vantrel::detail::estimate_noise_modulation_blocked(X, y, c.k, c.seed, block, threads),
                          expected)
                    << "m=" << c.m << " block=" << block << " threads=" << threads;
            }
        }
    }
}

TEST(NoiseEstimate, EverySearchMethodMatchesTheFullSortReference) {
    // The index must find exactly the scanned lists (ties to the lower row, NaN rows last),
    // whatever the data, the method and the thread count; `automatic` tries the index from
    // 1024 rows on and keeps it only where it prunes.
    using vantrel::detail::SearchMethod;
    struct Case {
        const char* name;
        Matrix X;
        int k;
        double noise;  // standard deviation of the noise added to the target
    };
    Matrix duplicated(1200, 3);
    const Matrix base = random_matrix(40, 3, 3u, false);
    for (int i = 0; i < 1200; ++i) duplicated.row(i) = base.row((i * 13) % 40);
    Matrix constant_columns = random_matrix(1100, 4, 4u, false);
    constant_columns.col(1).setConstant(-2.0);
    constant_columns.col(2).setZero();
    Matrix huge = random_matrix(1100, 3, 5u, false) * 1e70;
    huge(17, 1) *= 1e10;  // a squared norm above what the index takes: compared directly
    Matrix offset = random_matrix(1100, 3, 6u, false) * 1e-3;
    offset.array() += 1e3;  // rounding of the expanded square as large as the nearest distances
    Matrix with_nan = random_matrix(1100, 2, 7u, false);
    with_nan(3, 1) = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"uniform, 3 columns", random_matrix(1500, 3, 1u, false), 10, 1.0},
        {"grid ties", random_matrix(1300, 2, 2u, true), 10, 1.0},
        {"duplicated rows", duplicated, 10, 1.0},
        {"constant columns", constant_columns, 10, 1.0},
        {"one column", random_matrix(1100, 1, 8u, false), 10, 1.0},
        {"30 columns", random_matrix(1100, 30, 9u, false), 10, 1.0},
        {"tiny values", random_matrix(1100, 3, 10u, false) * 1e-160, 10, 1.0},
        {"huge values", huge, 10, 1.0},
        {"offset cluster", offset, 10, 1.0},
        {"NaN row", with_nan, 10, 1.0},
        {"few rows, index forced", random_matrix(40, 2, 11u, true), 50, 3.0},
    };
    for (const Case& c : cases) {
        const int m = static_cast<int>(c.X.rows());
        // The first column brought to unit scale plus noise: a score strictly inside (0, 1)
        // reflects every neighbour choice whatever the scale of X.
        const Vector first = c.X.col(0).array() - c.X.col(0).mean();
        const Vector y = first / std::sqrt(first.squaredNorm() / m) + c.noise * mt_normal_vector(m, 12u);
        const double expected = naive_noise(c.X, y, c.k, 7);
        ASSERT_GT(expected, 0.0) << c.name;
        ASSERT_LT(expected, 1.0) << c.name;
        for (SearchMethod method : {SearchMethod::scan, SearchMethod::index, SearchMethod::automatic}) {
            for (int threads : {1, 3}) {
                EXPECT_EQ(vantrel::detail::estimate_noise_modulation_blocked(c.X, y, c.k, 7, 256, threads, nullptr,
                                                                             method),
                          expected)
                    << c.name << " method=" << static_cast<int>(method) << " threads=" << threads;
            }
        }
    }
}

TEST(NoiseEstimate, NeighbourCountOnClusteredDuplicates) {
    // 24 clusters of 5 identical rows (x = 10c), y = (c mod 4) + 1.5 e_t with e = (2, -1, 0, 1, -2).
    // Every row's neighbours are duplicates at distance 0 taken in row order, the row itself
    // skipped. Exact scores from Python fractions; 120 rows allow at most 4 neighbours.
    Matrix X(120, 1);
    Vector y(120);
    const double e[] = {2, -1, 0, 1, -2};
    for (int c = 0; c < 24; ++c)
        for (int t = 0; t < 5; ++t) {
            X(5 * c + t, 0) = 10.0 * c;
            y[5 * c + t] = (c % 4) + 1.5 * e[t];
        }
    struct Case {
        int k;
        double expected;
    };
    const Case cases[] = {{10, 107.0 / 414}, {4, 107.0 / 414}, {3, 259.0 / 1035}, {2, 371.0 / 1035}, {1, 1.0}};
    for (const Case& c : cases)
        EXPECT_NEAR(vantrel::estimate_noise_modulation(X, y, c.k, 0), c.expected, 1e-12) << "k=" << c.k;
}

TEST(NoiseEstimate, FixedAnswers) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Vector with_nan = mt_normal_vector(50, 1u);
    with_nan[7] = nan;
    struct Case {
        const char* name;
        Matrix X;
        Vector y;
        int k;
        double expected;
    };
    const Case cases[] = {
        {"constant target", random_matrix(50, 2, 1u, false), Vector::Constant(50, 3.5), 10, 0.0},
        {"one row", Matrix::Ones(1, 2), Vector::Constant(1, 2.0), 10, 1.0},
        {"no rows", Matrix(0, 2), Vector(0), 10, 1.0},
        {"NaN in the target", random_matrix(50, 2, 1u, false), with_nan, 10, 1.0},
        {"no neighbour allowed", random_matrix(50, 2, 1u, false), mt_normal_vector(50, 2u), 0, 1.0},
    };
    for (const Case& c : cases) EXPECT_EQ(vantrel::estimate_noise_modulation(c.X, c.y, c.k, 5), c.expected) << c.name;
}

TEST(NoiseEstimate, SeedMattersOnlyAboveFiveHundredRows) {
    for (int m : {100, 500, 600}) {
        const Matrix X = random_matrix(m, 3, 7u, false);
        const Vector y = X.col(0) + mt_normal_vector(m, 8u);
        const double a = vantrel::estimate_noise_modulation(X, y, 10, 1);
        const double b = vantrel::estimate_noise_modulation(X, y, 10, 2);
        if (m <= 500) {
            EXPECT_EQ(a, b) << m;
        } else {
            EXPECT_NE(a, b) << m;
        }
        EXPECT_EQ(vantrel::estimate_noise_modulation(X, y, 10, 1), a) << m;
    }
}

TEST(NoiseEstimate, SmoothTargetScoresOneAndNoiseScoresZero) {
    const Matrix X = random_matrix(3000, 3, 21u, false);
    const Vector linear = 2.0 * X.col(1).array() + 1.0;
    EXPECT_EQ(vantrel::estimate_noise_modulation(X, linear, 10, 42), 1.0);
    // Smoothing independent noise over 10 neighbours keeps about a tenth of its variance.
    EXPECT_LE(vantrel::estimate_noise_modulation(X, mt_normal_vector(3000, 22u), 10, 42), 0.02);
}

TEST(NoiseEstimate, SharesItsDistanceWorkOnTheCallingThreadsContext) {
    if (vantrel::testing::within_cores(2) < 2) GTEST_SKIP() << "one core: no loop starts a worker";
    // On a fresh thread, so that no earlier test has sized its context.
    std::thread([] {
        const Matrix X = random_matrix(200, 3, 4u, false);
        const Vector y = X.col(0) + mt_normal_vector(200, 5u);
        const zolbin::ParallelContext& context = zolbin::thread_context();
        const double serial = vantrel::estimate_noise_modulation(X, y, 10, 1, 1);
        EXPECT_EQ(context.workers(), 0);
        EXPECT_EQ(vantrel::estimate_noise_modulation(X, y, 10, 1, 3), serial);
        EXPECT_EQ(context.workers(), vantrel::testing::within_cores(3) - 1);  // the caller is the third thread
    }).join();
}

TEST(NoiseEstimate, RejectsTargetOfWrongLength) {
    EXPECT_THROW((void)vantrel::estimate_noise_modulation(Matrix::Zero(5, 2), Vector::Zero(4), 10, 0),
                 std::invalid_argument);
}

}  // namespace

namespace {

TEST(NoiseEstimate, CachedNeighbourListsGiveTheSameScores) {
    // Several estimates on one matrix with different targets and seeds, as the
    // refits of one training set make them: the cache must never change a score.
    const Matrix X = random_matrix(1500, 3, 91u, true);
    vantrel::NeighbourCache cache;
    for (int call = 0; call < 6; ++call) {
        const Vector y = X.col(call % 3) + (0.5 + call) * mt_normal_vector(1500, 7u + call);
        const int seed = 42 + 20 * call;
        const double expected = naive_noise(X, y, 10, seed);
        EXPECT_EQ(vantrel::estimate_noise_modulation(X, y, 10, seed, 1 + call % 2, &cache), expected) << call;
    }
    int known = 0;
    for (auto flag : cache.known) known += flag;
    EXPECT_GT(known, 500);  // lists were kept between calls

    EXPECT_NE(cache.index, nullptr);  // three columns: the index pays and is kept
    EXPECT_FALSE(cache.scan_only);

    // Where the index prunes too little (uniform rows in 30 columns) the cache remembers to scan.
    vantrel::NeighbourCache wide_cache;
    const Matrix wide = random_matrix(1200, 30, 92u, false);
    for (int call = 0; call < 2; ++call) {
        const Vector y = wide.col(call) + mt_normal_vector(1200, 3u + call);
        EXPECT_EQ(vantrel::estimate_noise_modulation(wide, y, 10, call, 2, &wide_cache), naive_noise(wide, y, 10, call))
            << call;
    }
    EXPECT_TRUE(wide_cache.scan_only);
    EXPECT_EQ(wide_cache.index, nullptr);

    // Another row count starts the cache afresh.
    const Matrix small = random_matrix(300, 3, 5u, false);
    const Vector ys = small.col(0) + mt_normal_vector(300, 9u);
    EXPECT_EQ(vantrel::estimate_noise_modulation(small, ys, 10, 1, 1, &cache), naive_noise(small, ys, 10, 1));
    EXPECT_EQ(cache.rows, 300);
}

}  // namespace
