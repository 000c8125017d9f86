// Per-partition generator fitting and synthetic-row generation: fitted
// summaries against hand-computed values, the draw order of every sampler
// against a naive re-derivation from raw pcg64 draws, and the geometric and
// statistical properties of each sampler's output.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_helpers.h"
#include "zolbin/geometry/expander.h"
#include "zolbin/runtime/parallel.h"
#include "zolbin/runtime/random.h"

namespace {

using zolbin::Expander;
using zolbin::GenerationStrategy;
using zolbin::IntVector;
using zolbin::Matrix;
using zolbin::PartitionKDEParams;
using zolbin::Vector;
using vantrel::testing::column;
using vantrel::testing::expect_throw_message;
using vantrel::testing::ints;

// The thread-count and stream tests loop over this list, so a strategy left out of it goes
// untested there. Auto belongs in it because it is resolved separately for each partition:
// partitions of one or two rows go to Epanechnikov, those with enough rows to MultivariateKDE.
constexpr GenerationStrategy kAllStrategies[] = {
    GenerationStrategy::Epanechnikov,    GenerationStrategy::MultivariateKDE, GenerationStrategy::BootstrapNoise,
    GenerationStrategy::UnivariateCopula, GenerationStrategy::Auto,           GenerationStrategy::SimplexMixup,
    GenerationStrategy::Laplace,
};

// The label carries the enumerator's integer value, so reordering the enum changes the trace text
// but no result.
std::string name_of(GenerationStrategy s) { return "strategy " + std::to_string(static_cast<int>(s)); }

// The width comes from the first row, so the list must hold at least one row and all rows must
// have the same length. A shorter row would leave entries unset, a longer one would write past the
// last column.
Matrix rows_of(std::initializer_list<std::initializer_list<double>> rows) {
    Matrix M(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(rows.begin()->size()));
    Eigen::Index i = 0;
    for (const auto& row : rows) {
        Eigen::Index j = 0;
        for (double v : row) M(i, j++) = v;
        ++i;
    }
    return M;
}

// The identity list 0 .. cols - 1 makes fitted column j the same as input column j. A matrix
// without columns gives an empty list.
std::vector<int> all_columns(const Matrix& X) {
    std::vector<int> cols(static_cast<std::size_t>(X.cols()));
    for (std::size_t j = 0; j < cols.size(); ++j) cols[j] = static_cast<int>(j);
    return cols;
}

// Normal data with a shared factor between neighbouring columns, drawn from
// the library's own seeded sources (the values only need to be reproducible).
Matrix gaussian_data(int n, int d, int seed) {
    zolbin::Pcg64 rng = zolbin::pcg64_from_signed(seed);
    zolbin::NormalDist normal;
    Matrix X(n, d);
    // Values are drawn row by row, so for the same d and seed a smaller n gives the first rows of
    // a larger matrix. Zero rows or zero columns give an empty matrix, which the fitting tests
    // use.
    for (int i = 0; i < n; ++i) {
        double prev = 0.0;
        for (int j = 0; j < d; ++j) {
            const double z = normal(rng);
            // The shared factor is the neighbour's raw draw z, not its finished value, so the
            // dependence reaches one column and stops: adjacent columns have covariance 0.6,
            // columns two apart have none. The term 0.5 * j gives each column its own mean.
            X(i, j) = 0.6 * prev + z + 0.5 * j;
            prev = z;
        }
    }
    return X;
}

// Every column is treated as continuous and none as categorical. Tests that need a categorical
// column, or another column order, call prepare themselves.
Expander prepared(const Matrix& X, const IntVector& ids, GenerationStrategy strategy, int threads = 1) {
    Expander ex;
    ex.prepare(X, ids, all_columns(X), {}, strategy, "auto", threads);
    return ex;
}

// One partition holding every row of X.
Expander single_partition(const Matrix& X, GenerationStrategy strategy) {
    // All ids are zero, so there is one partition and generate takes a budget list with one entry.
    return prepared(X, IntVector::Zero(X.rows()), strategy);
}

// The comparison is exact, not within a tolerance, because a fit must give the same bits for any
// number of threads. A field added to the entry needs a line here too, or a difference in it would
// pass unnoticed.
void expect_same_entry(const PartitionKDEParams& a, const PartitionKDEParams& b) {
    EXPECT_EQ(a.partition_id, b.partition_id);
    EXPECT_EQ(a.n_samples, b.n_samples);
    EXPECT_EQ(a.col_std, b.col_std);
    EXPECT_EQ(a.laplace_scale, b.laplace_scale);
    EXPECT_EQ(a.laplace_loc, b.laplace_loc);
    EXPECT_EQ(a.kde_chol, b.kde_chol);
    EXPECT_EQ(a.data, b.data);
    EXPECT_EQ(a.copula_values, b.copula_values);
    EXPECT_EQ(a.copula_probs, b.copula_probs);
    EXPECT_EQ(a.copula_chol, b.copula_chol);
    EXPECT_EQ(a.cat_freqs, b.cat_freqs);
    EXPECT_EQ(a.bandwidth_factor, b.bandwidth_factor);
    EXPECT_EQ(a.strategy, b.strategy);
}

// An empty vector gives 0 / 0, a NaN, which makes EXPECT_NEAR fail rather than pass without data.
double mean_of(const std::vector<double>& v) {
    double s = 0.0;
    for (double x : v) s += x;
    return s / static_cast<double>(v.size());
}

// Pearson correlation of two columns. The row count would divide both the product and the root, so
// it cancels and is left out. A constant column gives 0 / 0 and so a NaN.
double correlation(const Matrix& G, int a, int b) {
    const Vector x = G.col(a).array() - G.col(a).mean();
    const Vector y = G.col(b).array() - G.col(b).mean();
    return x.dot(y) / std::sqrt(x.squaredNorm() * y.squaredNorm());
}

// ---------------------------------------------------------------------------
// Fitting

TEST(ExpanderAutoSelect, SwitchesAtMaxOfTwiceDimensionAndFifteen) {
    // For d = 7 twice the dimension is 14, so the floor of 15 decides; for d = 10 it is 20, and 19
    // rows are not enough. The limit itself counts as enough rows, and d = 0 still needs 15.
    const struct {
        int n, d;
        GenerationStrategy expected;
    } cases[] = {
        {15, 7, GenerationStrategy::MultivariateKDE}, {14, 7, GenerationStrategy::Epanechnikov},
        {19, 10, GenerationStrategy::Epanechnikov},   {20, 10, GenerationStrategy::MultivariateKDE},
        {15, 0, GenerationStrategy::MultivariateKDE}, {14, 0, GenerationStrategy::Epanechnikov},
        {0, 0, GenerationStrategy::Epanechnikov},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Expander::auto_select_strategy(c.n, c.d), c.expected) << "n=" << c.n << " d=" << c.d;
}

TEST(ExpanderFitPartition, ScottFactor) {
    // Worked out by hand: 16^(-1/4) = 256^(-1/8) = 64^(-1/6) = 0.5, 81^(-1/4) = 1/3;
    // single rows give 1 and empty partitions keep 1.
    const struct {
        int n, d;
        double expected;
    } cases[] = {{16, 0, 0.5}, {256, 4, 0.5}, {64, 2, 0.5}, {81, 0, 1.0 / 3.0}, {1, 3, 1.0}, {0, 2, 1.0}};
    const Expander ex;
    for (const auto& c : cases) {
        // The expected factor is n^(-1/(d + 4)), with d counting the continuous columns. For n = 0
        // that power would be infinite, so the value 1 for an empty partition cannot come from the
        // formula. The id 3 is arbitrary and must come back unchanged.
        const PartitionKDEParams E =
            ex.fit_partition(gaussian_data(c.n, c.d, 1), Matrix(c.n, 0), 3, GenerationStrategy::Epanechnikov);
        EXPECT_NEAR(E.bandwidth_factor, c.expected, 1e-15) << "n=" << c.n << " d=" << c.d;
        EXPECT_EQ(E.n_samples, c.n);
        EXPECT_EQ(E.partition_id, 3);
    }
}

TEST(ExpanderFitPartition, ColumnDeviationAndLaplaceSummaries) {
    // Worked out by hand. Median and MAD are the elements at position n/2 of
    // the sorted values and of the sorted absolute deviations from the median.
    const struct {
        const char* name;
        Matrix x;
        double mean, pop_var, mad;
    } cases[] = {
        // sorted 1 2 3 4 -> median 3; deviations 2 1 0 1 -> sorted 0 1 1 2 -> 1
        {"even count takes the upper middle", column({4, 1, 3, 2}), 2.5, 1.25, 1.0},
        // sorted 0 1 3 7 10 -> median 3; deviations 3 7 2 4 0 -> sorted 0 2 3 4 7 -> 3
        {"odd count", column({0, 10, 1, 7, 3}), 4.2, 14.16, 3.0},
        {"constant column", column({5, 5, 5}), 5.0, 0.0, 0.0},
        {"single row", column({-2}), -2.0, 0.0, 0.0},
    };
    const Expander ex;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PartitionKDEParams E = ex.fit_partition(c.x, Matrix(c.x.rows(), 0), 0, GenerationStrategy::Laplace);
        ASSERT_EQ(E.col_std.size(), 1u);
        // The variance divides by n, not n - 1, and 1e-8 is added before the root is taken. For 4,
        // 1, 3, 2 the squared deviations sum to 5, so the result is sqrt(5 / 4 + 1e-8).
        EXPECT_NEAR(E.col_std[0], std::sqrt(c.pop_var + 1e-8), 1e-14);
        ASSERT_EQ(E.laplace_loc.size(), 1);
        // The location is the mean, although the scale is measured around the median. The odd case
        // tells them apart: its mean is 4.2 and its median 3.
        EXPECT_NEAR(E.laplace_loc[0], c.mean, 1e-14);
        ASSERT_EQ(E.laplace_scale.size(), 1u);
        // In the odd case this is 1.4826 * 3 = 4.4478. For a constant column and for a single row
        // the MAD is 0 and the floor takes over.
        EXPECT_NEAR(E.laplace_scale[0], std::max(1.4826 * c.mad, 1e-8), 1e-14);
        EXPECT_EQ(E.data, c.x);
    }
    // The floors themselves: sqrt(1e-8) = 1e-4 for a constant column.
    const PartitionKDEParams flat = ex.fit_partition(column({5, 5, 5}), Matrix(3, 0), 0, GenerationStrategy::Laplace);
    // The deviation passes through a square root, so a few units in the last place are allowed.
    // The scale is the floor constant itself, picked by a maximum, and can be compared exactly.
    EXPECT_DOUBLE_EQ(flat.col_std[0], 1e-4);
    EXPECT_EQ(flat.laplace_scale[0], 1e-8);
}

TEST(ExpanderFitPartition, StrategyStateIsFittedOnlyWhereUsable) {
    // MultivariateKDE needs two rows and at least one continuous column, the copula needs three
    // rows. Below that the entry keeps the requested strategy but holds no factor or grid, and
    // generation then falls back to Epanechnikov. Auto differs: the entry stores the strategy it
    // was resolved to.
    const struct {
        GenerationStrategy requested;
        int n, d;
        GenerationStrategy stored;
        bool kde, copula, laplace;
    } cases[] = {
        {GenerationStrategy::MultivariateKDE, 1, 2, GenerationStrategy::MultivariateKDE, false, false, false},
        {GenerationStrategy::MultivariateKDE, 2, 2, GenerationStrategy::MultivariateKDE, true, false, false},
        {GenerationStrategy::MultivariateKDE, 5, 0, GenerationStrategy::MultivariateKDE, false, false, false},
        {GenerationStrategy::UnivariateCopula, 2, 2, GenerationStrategy::UnivariateCopula, false, false, false},
        {GenerationStrategy::UnivariateCopula, 3, 2, GenerationStrategy::UnivariateCopula, false, true, false},
        {GenerationStrategy::Auto, 15, 7, GenerationStrategy::MultivariateKDE, true, false, false},
        {GenerationStrategy::Auto, 14, 7, GenerationStrategy::Epanechnikov, false, false, false},
        {GenerationStrategy::Laplace, 4, 3, GenerationStrategy::Laplace, false, false, true},
        {GenerationStrategy::BootstrapNoise, 4, 3, GenerationStrategy::BootstrapNoise, false, false, false},
        {GenerationStrategy::SimplexMixup, 4, 3, GenerationStrategy::SimplexMixup, false, false, false},
    };
    const Expander ex;
    for (const auto& c : cases) {
        SCOPED_TRACE(name_of(c.requested) + " n=" + std::to_string(c.n) + " d=" + std::to_string(c.d));
        const Matrix X = gaussian_data(c.n, c.d, 7);
        const PartitionKDEParams E = ex.fit_partition(X, Matrix(c.n, 0), 0, c.requested);
        EXPECT_EQ(E.strategy, c.stored);
        EXPECT_EQ(E.kde_chol.size() > 0, c.kde);
        if (c.kde) {
            EXPECT_EQ(E.kde_chol.rows(), c.d);
        }
        EXPECT_EQ(!E.copula_values.empty(), c.copula);
        EXPECT_EQ(!E.copula_probs.empty(), c.copula);
        EXPECT_EQ(E.copula_chol.size() > 0, c.copula);
        EXPECT_EQ(!E.laplace_scale.empty(), c.laplace);
        EXPECT_EQ(E.laplace_loc.size() > 0, c.laplace);
        // Deviations and rows are kept for every strategy, since the Epanechnikov fallback draws
        // from them when the strategy's own state is absent.
        EXPECT_EQ(E.col_std.size(), static_cast<std::size_t>(c.d));
        EXPECT_EQ(E.data, X);
    }
}

TEST(ExpanderFitPartition, RankDeficientCovarianceStillFactorises) {
    // Sample variance of 0..4 is 2.5. The zero eigenvalue (eigenvector v) is
    // raised to 1e-6, so the factor reproduces f^2 S + 1e-6 v v^T, worked out by hand.
    const double f2 = std::pow(5.0, -2.0 / 6.0);
    // The matrix {{1, 2}, {2, 4}} sends (2, -1) to zero, so the unit eigenvector is v = (2, -1) /
    // sqrt(5) and v v^T = {{4, -2}, {-2, 1}} / 5. These are the entries written out in the first
    // case. In the second case v is the second axis, which leaves 1e-6 alone on the diagonal.
    const double inv_sqrt5 = 1.0 / std::sqrt(5.0);
    const struct {
        const char* name;
        Matrix X;
        Matrix expected;
    } cases[] = {
        {"second column twice the first", rows_of({{0, 0}, {1, 2}, {2, 4}, {3, 6}, {4, 8}}),
         f2 * 2.5 * rows_of({{1, 2}, {2, 4}}) +
             1e-6 * rows_of({{4 * inv_sqrt5 * inv_sqrt5, -2 * inv_sqrt5 * inv_sqrt5},
                             {-2 * inv_sqrt5 * inv_sqrt5, inv_sqrt5 * inv_sqrt5}})},
        {"constant second column", rows_of({{0, 7}, {1, 7}, {2, 7}, {3, 7}, {4, 7}}),
         rows_of({{f2 * 2.5, 0}, {0, 1e-6}})},
    };
    const Expander ex;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PartitionKDEParams E = ex.fit_partition(c.X, Matrix(5, 0), 0, GenerationStrategy::MultivariateKDE);
        ASSERT_EQ(E.kde_chol.rows(), 2);
        ASSERT_EQ(E.kde_chol.cols(), 2);
        // The factor must be lower triangular, with an exact zero above the diagonal.
        EXPECT_EQ(E.kde_chol(0, 1), 0.0);
        // The product is compared because the noise added to a row is the factor times independent
        // normals, whose covariance is this product. The tolerance is relative: with a norm near
        // 7.3 it allows about 7e-9, far less than 1e-6, so a fit without the raised eigenvalue
        // would fail.
        const Matrix LLt = E.kde_chol * E.kde_chol.transpose();
        EXPECT_TRUE(LLt.isApprox(c.expected, 1e-9)) << LLt << "\nexpected\n" << c.expected;
    }
}

TEST(ExpanderFitPartition, CopulaMarginalsAndScoreCorrelation) {
    // Both columns are permutations of 1 to 5, so each value is its own rank and the two marginals
    // are identical; the columns differ just in how the ranks are paired.
    const Matrix X = rows_of({{1, 2}, {2, 1}, {3, 4}, {4, 3}, {5, 5}});
    const PartitionKDEParams E =
        Expander().fit_partition(X, Matrix(5, 0), 0, GenerationStrategy::UnivariateCopula);
    ASSERT_EQ(E.copula_values.size(), 2u);
    ASSERT_EQ(E.copula_probs.size(), 2u);
    for (std::size_t j = 0; j < 2; ++j) {
        ASSERT_EQ(E.copula_values[j].size(), 2000u);
        ASSERT_EQ(E.copula_probs[j].size(), 2000u);
        EXPECT_EQ(E.copula_values[j].front(), 1.0);
        EXPECT_EQ(E.copula_values[j].back(), 5.0);
        EXPECT_EQ(E.copula_probs[j].front(), 0.0);
        EXPECT_EQ(E.copula_probs[j].back(), 1.0);
        // With five sorted values, probability p falls at position 4p between them. At k = 1999
        // that is position 4, the value 5; at k = 0 it is the value 1.
        for (int k = 0; k < 2000; ++k) {
            // Both columns sort to 1..5, whose interpolated quantile at k/1999 is 1 + 4k/1999.
            EXPECT_NEAR(E.copula_probs[j][k], k / 1999.0, 1e-16);
            EXPECT_NEAR(E.copula_values[j][k], 1.0 + 4.0 * k / 1999.0, 1e-12);
        }
    }
    // Computed independently in Python from the ranks, the normal scores at
    // r/6 and their sample correlation: r = 0.7888..., factor [[1, 0], [r, sqrt(1 - r^2)]].
    const double r = 0.7888436175483355;
    const Matrix expected = rows_of({{1.0, 0.0}, {r, 0.6145939692620286}});
    EXPECT_TRUE(E.copula_chol.isApprox(expected, 1e-12)) << E.copula_chol;
}

TEST(ExpanderFitPartition, CopulaGridEndsAreColumnExtremes) {
    // Sorted, the last gap is 0.3 -> 0.9, and 0.3 + (0.9 - 0.3) rounds to
    // 0.9000000000000001 (checked in Python): the top of the grid must still be 0.9.
    const Matrix X = column({0.9, 0.1, 0.3, 0.05, 0.2});
    const PartitionKDEParams E =
        Expander().fit_partition(X, Matrix(5, 0), 0, GenerationStrategy::UnivariateCopula);
    ASSERT_EQ(E.copula_values.size(), 1u);
    // The ends are compared exactly because a sampler that interpolates inside the grid can keep
    // its draws within the column's range just as far as the grid itself does.
    EXPECT_EQ(E.copula_values[0].front(), 0.05);
    EXPECT_EQ(E.copula_values[0].back(), 0.9);
    // Setting the last point to the column's maximum must not put it below its neighbour: the
    // values have to keep rising, or the map from probability to value would turn back.
    EXPECT_TRUE(std::is_sorted(E.copula_values[0].begin(), E.copula_values[0].end()));
}

TEST(ExpanderFitPartition, CategoricalFrequencies) {
    // Halves round away from zero; frequencies are counts over the row count.
    const Matrix cat = rows_of({{0.5, 3}, {-0.5, 3}, {1, 3}, {2.4, 3}, {-0.5, 3}, {-1.5, 3}, {2.5, 3}, {0.49, 3}});
    // The first column rounds to 1, -1, 1, 2, -1, -2, 3, 0. With a plain cast both 0.5 and -0.5
    // would become 0. The fit gets no continuous column at all, so the tables must not depend on
    // one.
    const PartitionKDEParams E = Expander().fit_partition(Matrix(8, 0), cat, 0, GenerationStrategy::Epanechnikov);
    using Table = std::vector<std::pair<int, double>>;
    ASSERT_EQ(E.cat_freqs.size(), 2u);
    // The table is sorted by value, and the order matters: a draw adds up the frequencies from the
    // front until they reach its uniform number. Eighths are exact in binary, so equality holds
    // without a tolerance.
    EXPECT_EQ(E.cat_freqs[0], (Table{{-2, 1 / 8.0}, {-1, 2 / 8.0}, {0, 1 / 8.0}, {1, 2 / 8.0}, {2, 1 / 8.0}, {3, 1 / 8.0}}));
    EXPECT_EQ(E.cat_freqs[1], (Table{{3, 1.0}}));
}

TEST(ExpanderNormalQuantile, CloseToExactQuantileAndFlatInTheTails) {
    // Exact quantiles from Python's statistics.NormalDist().inv_cdf; the
    // approximation is within 0.008 of them over (0, 1).
    const struct {
        double u, exact;
    } cases[] = {{1e-6, -4.753424308822899}, {0.01, -2.3263478740408408}, {0.1, -1.2815515655446008},
                 {0.3, -0.5244005127080407}, {0.5, 0.0},                  {0.8, 0.8416212335729144},
                 {0.975, 1.9599639845400536}, {0.999, 3.090232306167813}};
    // The cases lie on both sides of 0.5, so a wrong sign in either half shows. The smallest,
    // 1e-6, is still well above the 1e-12 at which the curve goes flat.
    for (const auto& c : cases) EXPECT_NEAR(zolbin::approx_normal_quantile(c.u), c.exact, 8e-3) << c.u;
    // The same formula at u = 1e-12, evaluated in Python: -7.04077624132566.
    for (double u : {0.0, 1e-13}) EXPECT_NEAR(zolbin::approx_normal_quantile(u), -7.04077624132566, 1e-12) << u;
    // The upper end mirrors the lower one. The exact quantile at 1 is infinite, so the flat tail
    // is what keeps the score finite.
    EXPECT_NEAR(zolbin::approx_normal_quantile(1.0), 7.04077624132566, 1e-12);
}

// ---------------------------------------------------------------------------
// Preparing all partitions

TEST(ExpanderPrepare, GroupsRowsByIdAndKeepsEmptyIds) {
    // Each value names its place: the tens digit is the column and the units digit the row, so 23
    // is row 3 of column 2 and a misplaced entry can be traced at sight.
    const Matrix X = rows_of({{0, 10, 20, 30}, {1, 11, 21, 31}, {2, 12, 22, 32}, {3, 13, 23, 33}, {4, 14, 24, 34}});
    // The highest id, 3, sets the number of partitions to four. Ids 1 and 2 have no rows but keep
    // their entries, so an id still works as an index into partition_params.
    const IntVector ids = ints({3, 0, 3, 0, 3});
    Expander ex;
    // The continuous columns are listed out of order on purpose: fitted column 0 is input column
    // 2, and generation has to write it back to column 2.
    ex.prepare(X, ids, {2, 0}, {1}, GenerationStrategy::Epanechnikov, "auto", 1);
    EXPECT_TRUE(ex.fitted);
    EXPECT_EQ(ex.n_features, 4);
    EXPECT_EQ(ex.n_continuous, 2);
    EXPECT_EQ(ex.continuous_cols, (std::vector<int>{2, 0}));
    EXPECT_EQ(ex.categorical_cols, (std::vector<int>{1}));
    ASSERT_EQ(ex.partition_params.size(), 4u);
    // Rows in ascending order, continuous columns in the listed order.
    EXPECT_EQ(ex.partition_params[0].data, rows_of({{21, 1}, {23, 3}}));
    EXPECT_EQ(ex.partition_params[3].data, rows_of({{20, 0}, {22, 2}, {24, 4}}));
    using Table = std::vector<std::pair<int, double>>;
    EXPECT_EQ(ex.partition_params[3].cat_freqs, (std::vector<Table>{{{10, 1 / 3.0}, {12, 1 / 3.0}, {14, 1 / 3.0}}}));
    for (int empty : {1, 2}) {
        const PartitionKDEParams& E = ex.partition_params[static_cast<std::size_t>(empty)];
        EXPECT_EQ(E.partition_id, empty);
        EXPECT_EQ(E.n_samples, 0);
        EXPECT_TRUE(E.col_std.empty() && E.cat_freqs.empty());
        EXPECT_EQ(E.data.size(), 0);
    }

    // Blocks follow the budget order; ids without rows leave their block at zero;
    // column 3 is in neither list and stays zero.
    const Matrix G = ex.generate(ints({2, 1, 3, 2}), 5);
    // Budgets 2, 1, 3, 2 give blocks at rows 0-1, 2, 3-5 and 6-7. Rows 2 to 5 therefore belong to
    // the two empty partitions.
    ASSERT_EQ(G.rows(), 8);
    ASSERT_EQ(G.cols(), 4);
    EXPECT_TRUE(G.middleRows(2, 4).isZero(0.0));
    EXPECT_TRUE(G.col(3).isZero(0.0));
    // About 0.89, so a draw around 1 stays below 1.9 and one around 3 above 2.1. The cut at 2.0
    // below thus tells which row a draw came from.
    const double h = std::sqrt(1.0 + 1e-8) * std::pow(2.0, -1.0 / 6.0);  // partition 0: std 1, n 2, d 2
    for (int i : {0, 1}) {
        EXPECT_TRUE(G(i, 1) == 11 || G(i, 1) == 13) << G.row(i);
        const double x0 = G(i, 0) < 2.0 ? 1.0 : 3.0;  // h < 1: the windows around 1 and 3 are disjoint
        EXPECT_LE(std::abs(G(i, 0) - x0), h);
        // Column 2 is checked against the source row found from column 0, so this also shows that
        // both values of a draw come from the same input row.
        EXPECT_LE(std::abs(G(i, 2) - (20.0 + x0)), h);
    }
    for (int i : {6, 7}) EXPECT_TRUE(G(i, 1) == 10 || G(i, 1) == 12 || G(i, 1) == 14) << G.row(i);
}

TEST(ExpanderPrepare, SameResultForEveryThreadCount) {
    const int n = 600;
    const Matrix X = gaussian_data(n, 4, 11);
    IntVector ids(n);
    zolbin::IndexLcg lcg = zolbin::IndexLcg::from_seed(3);
    for (int i = 0; i < n; ++i) ids[i] = static_cast<int>(lcg.pick(10));
    // Partitions of one and two rows are too small for the copula, and the one-row partition is
    // also too small for MultivariateKDE and SimplexMixup. The fallback is thus compared across
    // thread counts as well.
    ids[0] = 12;  // ids 10 and 11 have no rows, ids 12 and 13 one and two
    ids[1] = 13;
    ids[2] = 13;
    // The empty ids 10 and 11 get a budget too, so their zero blocks are part of the compared
    // matrix.
    IntVector budgets = IntVector::Constant(14, 40);
    for (GenerationStrategy s : kAllStrategies) {
        SCOPED_TRACE(name_of(s));
        const Expander one = prepared(X, ids, s, 1);
        ASSERT_EQ(one.partition_params.size(), 14u);
        for (int threads : {2, 3, 8}) {
            SCOPED_TRACE(::testing::Message() << threads << " threads");
            const Expander many = prepared(X, ids, s, threads);
            ASSERT_EQ(many.partition_params.size(), 14u);
            for (std::size_t p = 0; p < 14; ++p) expect_same_entry(one.partition_params[p], many.partition_params[p]);
            // Generation is compared bit for bit as well, since a partition's rows may depend on
            // its fitted entry, its id and the seed, but not on which thread fitted it.
            EXPECT_EQ(one.generate(budgets, 9), many.generate(budgets, 9));
        }
    }
}

TEST(ExpanderPrepare, RunsOnTheCallingThreadsContext) {
    if (vantrel::testing::within_cores(2) < 2) GTEST_SKIP() << "one core: no loop starts a worker";
    // On a fresh thread, so that no earlier test has sized its context.
    std::thread([] {
        const Matrix X = gaussian_data(40, 2, 1);
        const IntVector ids = IntVector::LinSpaced(40, 0, 3);
        // The context belongs to a thread, so the reference has to be taken inside this lambda;
        // taken outside, it would watch the context of the test's main thread.
        const zolbin::ParallelContext& context = zolbin::thread_context();
        Expander ex;
        ex.prepare(X, ids, {0, 1}, {}, GenerationStrategy::Epanechnikov, "auto", 1);
        // With one thread the caller does all the work itself, so its context must not have
        // started a worker.
        EXPECT_EQ(context.workers(), 0);
        ex.prepare(X, ids, {0, 1}, {}, GenerationStrategy::Epanechnikov, "auto", 3);
        EXPECT_EQ(context.workers(), vantrel::testing::within_cores(3) - 1);  // the caller is the third thread
    }).join();
}

TEST(ExpanderPrepare, RejectsIndicesOutsideTheInputAndKeepsEarlierState) {
    const Matrix X = gaussian_data(6, 2, 2);
    const IntVector ids = ints({0, 0, 1, 1, 0, 1});
    const struct {
        const char* name;
        IntVector ids;
        std::vector<int> cont, cat;
    } cases[] = {
        {"negative id", ints({0, 0, -1, 1, 0, 1}), {0, 1}, {}},
        {"too few ids", ints({0, 0, 1}), {0, 1}, {}},
        {"continuous column past the end", ids, {0, 2}, {}},
        {"negative categorical column", ids, {0}, {-1}},
    };
    // The error must reach the caller as the same exception type whether one thread is asked for
    // or several.
    for (int threads : {1, 4}) {
        // One object goes through all the bad calls, so each case also shows that the rejected
        // call before it left the object unfitted.
        Expander ex;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_THROW(ex.prepare(X, c.ids, c.cont, c.cat, GenerationStrategy::Auto, "auto", threads),
                         std::invalid_argument);
            EXPECT_FALSE(ex.fitted);
        }
        ex.prepare(X, ids, {0, 1}, {}, GenerationStrategy::Epanechnikov, "auto", threads);
        // A reference draw from the valid fit, repeated with the same budgets and seed after the
        // failed call.
        const Matrix before = ex.generate(ints({2, 2}), 1);
        // The failing call asks for another strategy and a single column, so a prepare that stored
        // anything before checking its ids would show in n_continuous or in the generated rows.
        EXPECT_THROW(ex.prepare(X, cases[0].ids, {0}, {}, GenerationStrategy::Laplace, "auto", threads),
                     std::invalid_argument);
        EXPECT_TRUE(ex.fitted);
        EXPECT_EQ(ex.n_continuous, 2);
        EXPECT_EQ(ex.generate(ints({2, 2}), 1), before);
    }
}

// ---------------------------------------------------------------------------
// Generation: contract

TEST(ExpanderGenerate, RequiresPrepare) {
    const Expander ex;
    expect_throw_message<std::runtime_error>([&] { (void)ex.generate(ints({1}), 0); }, "Expander not fitted");
}

TEST(ExpanderGenerate, RejectsBudgetsThatDoNotFitThePartitions) {
    const Expander ex = prepared(gaussian_data(6, 2, 2), ints({0, 0, 1, 1, 0, 1}), GenerationStrategy::Epanechnikov);
    EXPECT_THROW((void)ex.generate(ints({1, -1}), 0), std::invalid_argument);
    // Two partitions cannot take three budgets. The reverse is accepted: the next test passes
    // lists shorter than the number of partitions.
    EXPECT_THROW((void)ex.generate(ints({1, 1, 1}), 0), std::invalid_argument);
}

TEST(ExpanderGenerate, ZeroBudgetsGiveNoRows) {
    const Expander ex = prepared(gaussian_data(6, 3, 2), ints({0, 0, 1, 1, 0, 1}), GenerationStrategy::Epanechnikov);
    for (const IntVector& budgets : {ints({0, 0}), ints({0}), IntVector()}) {
        const Matrix G = ex.generate(budgets, 1);
        EXPECT_EQ(G.rows(), 0);
        // An empty result keeps the full width, so it can still be stacked with other rows.
        EXPECT_EQ(G.cols(), 3);
    }
}

TEST(ExpanderGenerate, PartitionStreamDoesNotDependOnOtherBudgets) {
    const Matrix X = gaussian_data(60, 3, 4);
    IntVector ids(60);
    // Alternating ids give each partition 30 rows of three columns, enough for each strategy to
    // run its own sampler instead of the fallback.
    for (int i = 0; i < 60; ++i) ids[i] = i % 2;
    for (GenerationStrategy s : kAllStrategies) {
        SCOPED_TRACE(name_of(s));
        const Expander ex = prepared(X, ids, s);
        // Partition 1 draws three rows here with nothing before it, and next with five rows of
        // partition 0 before it. The rows agree just when its stream starts from the seed and its
        // id, not from where the previous partition stopped.
        const Matrix alone = ex.generate(ints({0, 3}), -12);
        const Matrix both = ex.generate(ints({5, 3}), -12);
        ASSERT_EQ(alone.rows(), 3);
        ASSERT_EQ(both.rows(), 8);
        EXPECT_EQ(alone, both.bottomRows(3));
        EXPECT_EQ(both, ex.generate(ints({5, 3}), -12));
        // Neighbouring seeds must give different rows, negative ones included.
        EXPECT_NE(both, ex.generate(ints({5, 3}), -11));
    }
}

TEST(ExpanderGenerate, MissingStateFallsBackToEpanechnikovDrawForDraw) {
    // Each case has one row fewer than its sampler needs: one for the Gaussian kernel, two for the
    // copula, one for the mixup, which could otherwise do no more than repeat its row.
    const struct {
        GenerationStrategy strategy;
        Matrix X;
    } cases[] = {
        {GenerationStrategy::MultivariateKDE, rows_of({{1.5, -2.0, 0.25}})},
        {GenerationStrategy::UnivariateCopula, rows_of({{1.5, -2.0, 0.25}, {0.5, 3.0, 1.0}})},
        {GenerationStrategy::SimplexMixup, rows_of({{1.5, -2.0, 0.25}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(name_of(c.strategy));
        const IntVector budgets = ints({7});
        // Equal matrices mean equal draws in equal order, so the fallback has to be chosen before
        // the sampler takes a number from the stream. One draw spent earlier would shift all that
        // follow.
        EXPECT_EQ(single_partition(c.X, c.strategy).generate(budgets, 31),
                  single_partition(c.X, GenerationStrategy::Epanechnikov).generate(budgets, 31));
    }
}

// Naive re-derivation of one partition's rows from its fitted entry and a
// pcg64 seeded with the given 64-bit counter, following the per-row draw
// order of each sampler; categorical columns are drawn after all rows.
Matrix reference_block(const Expander& ex, const PartitionKDEParams& E, int b, std::uint64_t counter) {
    zolbin::Pcg64 rng = zolbin::pcg64_from_unsigned(counter);
    zolbin::NormalDist normal;
    const int n = E.n_samples;
    const int m = static_cast<int>(E.col_std.size());
    Matrix block = Matrix::Zero(b, ex.n_features);
    for (int i = 0; i < b; ++i) {
        std::vector<double> g(static_cast<std::size_t>(m));
        // The switch follows the stored strategy and knows no fallback. The caller must pass a
        // partition with enough rows, or the factor and grids read below would be empty.
        switch (E.strategy) {
            case GenerationStrategy::MultivariateKDE: {
                const int r = zolbin::uniform_int(rng, n);
                Vector z(m);
                // All normals of a row are drawn before any is used, because each output column
                // may combine several of them. The stream order is therefore the row index first,
                // then one normal per column.
                for (int j = 0; j < m; ++j) z[j] = normal(rng);
                for (int j = 0; j < m; ++j) {
                    double s = 0.0;
                    for (int k = 0; k < m; ++k) s += E.kde_chol(j, k) * z[k];
                    g[j] = E.data(r, j) + s;
                }
                break;
            }
            case GenerationStrategy::BootstrapNoise: {
                const int r = zolbin::uniform_int(rng, n);
                // Here the noise of a column depends on its own normal alone, so drawing and using
                // can alternate without changing the order.
                for (int j = 0; j < m; ++j) g[j] = E.data(r, j) + 0.1 * E.col_std[j] * normal(rng);
                break;
            }
            case GenerationStrategy::UnivariateCopula: {
                Vector z(m);
                for (int j = 0; j < m; ++j) z[j] = normal(rng);
                for (int j = 0; j < m; ++j) {
                    double y = 0.0;
                    for (int k = 0; k < m; ++k) y += E.copula_chol(j, k) * z[k];
                    // This is the normal distribution function written with erf. The limits keep u
                    // strictly between the grid's end probabilities 0 and 1, so the search below
                    // stops at an index k from 1 to the last and both V[k - 1] and V[k] exist.
                    const double u = std::min(std::max(0.5 * (1.0 + std::erf(y / std::sqrt(2.0))), 1e-6), 0.999999);
                    const auto& P = E.copula_probs[j];
                    const auto& V = E.copula_values[j];
                    std::size_t k = 0;
                    while (k < P.size() && P[k] < u) ++k;
                    // For u = 0.5 the search passes 999 / 1999 and stops at k = 1000, and the
                    // result lies halfway between V[999] and V[1000]. The 1e-15 keeps the divisor
                    // above zero if two probabilities were equal.
                    g[j] = k == 0 ? V[0] : V[k - 1] + (V[k] - V[k - 1]) * (u - P[k - 1]) / (P[k] - P[k - 1] + 1e-15);
                }
                break;
            }
            case GenerationStrategy::SimplexMixup: {
                const int r = zolbin::uniform_int(rng, n);
                // The second row is drawn independently of the first and may be the same one; the
                // result is then that row itself, whatever t is.
                const int s = zolbin::uniform_int(rng, n);
                const double t = zolbin::uniform01(rng);
                for (int j = 0; j < m; ++j) g[j] = E.data(r, j) + t * (E.data(s, j) - E.data(r, j));
                break;
            }
            case GenerationStrategy::Laplace: {
                for (int j = 0; j < m; ++j) {
                    const double u = zolbin::uniform01(rng);
                    // Inverse distribution function of the Laplace law. At u = 0.5 the logarithm
                    // is about 0 and the draw is the location; at u = 0.75 it is log(0.5), which
                    // gives 0.693 scales above, and at 0.25 the same below. The 1e-15 keeps the
                    // logarithm finite at u = 0.
                    const double mag = -E.laplace_scale[j] * std::log(1.0 - 2.0 * std::abs(u - 0.5) + 1e-15);
                    g[j] = E.laplace_loc[j] + (u <= 0.5 ? -mag : mag);
                }
                break;
            }
            default: {
                const int r = zolbin::uniform_int(rng, n);
                for (int j = 0; j < m; ++j) {
                    const double e1 = zolbin::uniform_sym(rng), e2 = zolbin::uniform_sym(rng),
                                 e3 = zolbin::uniform_sym(rng);
                    // Taking e2 when |e3| is the largest, and e3 otherwise, turns three uniforms
                    // into one Epanechnikov draw. For 0.2, -0.5, 0.9 it takes -0.5; for 0.2, 0.9,
                    // -0.5 it takes -0.5 again. All three are drawn for each column even though
                    // one is used, which keeps the stream in step.
                    const bool third_largest = std::abs(e3) >= std::abs(e2) && std::abs(e3) >= std::abs(e1);
                    g[j] = E.data(r, j) + E.col_std[j] * E.bandwidth_factor * (third_largest ? e2 : e3);
                }
            }
        }
        // Fitted columns go back to their input places: with continuous columns {2, 0}, g[0] is
        // written to column 2. Columns in neither list keep the zero from the start.
        for (int j = 0; j < m; ++j) block(i, ex.continuous_cols[j]) = g[j];
    }
    // The loop runs over columns outside and rows inside, so one categorical column is drawn for
    // the whole block before the next begins. Swapping the loops would change the values as soon
    // as there are two such columns.
    for (std::size_t q = 0; q < E.cat_freqs.size(); ++q) {
        for (int i = 0; i < b; ++i) {
            const double u = zolbin::uniform01(rng);
            double acc = 0.0;
            // The last value is the default in case the summed frequencies round to slightly less
            // than u.
            int value = E.cat_freqs[q].back().first;
            for (const auto& entry : E.cat_freqs[q]) {
                acc += entry.second;
                // With frequencies 0.75 for 1 and 0.25 for 2, as in partition 0 of the test below,
                // u = 0.8 passes the first sum and stops at 1.0, giving 2.
                if (acc >= u) {
                    value = entry.first;
                    break;
                }
            }
            block(i, ex.categorical_cols[q]) = value;
        }
    }
    return block;
}

TEST(ExpanderGenerate, DrawOrderAndNegativeSeedStreams) {
    // Partition 0: rows 0-3, partition 1: rows 4-8; column 1 is categorical.
    const Matrix X = rows_of({{0.1, 1, 2.0},  {0.7, 2, -1.0}, {-0.4, 1, 0.5}, {0.9, 1, 0.3}, {3.0, 5, 1.0},
                              {2.2, 7, 1.4}, {2.9, 5, 0.2},  {3.6, 5, 1.1},  {2.5, 7, 0.9}});
    // Four and five rows are enough for all the samplers, so none falls back and the reference
    // above applies.
    const IntVector ids = ints({0, 0, 0, 0, 1, 1, 1, 1, 1});
    // Seed -7 reads as 2^64 - 7; partition 1 adds 6364136223846793005 mod 2^64 (Python integers).
    const std::uint64_t counters[] = {18446744073709551609ULL, 6364136223846792998ULL};
    // Different budgets make a block that starts at the wrong row show up.
    const int budgets[] = {4, 6};
    for (GenerationStrategy s : {GenerationStrategy::Epanechnikov, GenerationStrategy::MultivariateKDE,
                                 GenerationStrategy::BootstrapNoise, GenerationStrategy::UnivariateCopula,
                                 GenerationStrategy::SimplexMixup, GenerationStrategy::Laplace}) {
        SCOPED_TRACE(name_of(s));
        Expander ex;
        ex.prepare(X, ids, {2, 0}, {1}, s, "auto", 1);
        // Confirms that the reference follows the sampler under test. Auto is left out of the loop
        // because its entry stores the strategy it resolved to.
        ASSERT_EQ(ex.partition_params[1].strategy, s);
        const Matrix G = ex.generate(ints({budgets[0], budgets[1]}), -7);
        ASSERT_EQ(G.rows(), 10);
        for (int p = 0; p < 2; ++p) {
            const Matrix expected = reference_block(ex, ex.partition_params[p], budgets[p], counters[p]);
            const Matrix got = G.middleRows(p == 0 ? 0 : budgets[0], budgets[p]);
            // The reference may add and interpolate in another order than the library, so rounding
            // may differ. A draw taken out of order would be off by far more than 1e-13.
            EXPECT_TRUE(got.isApprox(expected, 1e-13)) << "partition " << p << "\n" << got << "\nexpected\n" << expected;
        }
    }
}

// ---------------------------------------------------------------------------
// Generation: properties of each sampler's output

constexpr int kDraws = 20000;

TEST(ExpanderSamplers, EpanechnikovStaysWithinOneBandwidthWithKernelMoments) {
    // Two rows: column deviations 5 and 2, f = 2^(-1/6) < 1, so the kernel
    // windows of the two rows never overlap and every draw names its row.
    const Matrix X = rows_of({{0, 0}, {10, -4}});
    const Matrix G = single_partition(X, GenerationStrategy::Epanechnikov).generate(ints({kDraws}), 3);
    const double f = std::pow(2.0, -1.0 / 6.0);
    const double h[] = {std::sqrt(25.0 + 1e-8) * f, std::sqrt(4.0 + 1e-8) * f};
    std::vector<double> e_squared;
    int from_second = 0;
    for (int i = 0; i < kDraws; ++i) {
        // The windows reach about 4.45 to each side in column 0, so draws around the first row
        // stay below 5 and those around the second above 5.5.
        const int r = G(i, 0) > 5.0 ? 1 : 0;
        from_second += r;
        for (int j = 0; j < 2; ++j) {
            // Dividing by the bandwidth gives back the raw kernel draw, so both columns can be
            // pooled although their scales differ.
            const double e = (G(i, j) - X(r, j)) / h[j];
            ASSERT_LE(std::abs(e), 1.0 + 1e-12) << "row " << i;
            e_squared.push_back(e * e);
        }
    }
    // E[e^2] = 1/5 under (3/4)(1 - e^2); a plain uniform would give 1/3.
    EXPECT_NEAR(mean_of(e_squared), 0.2, 0.01);
    // Both rows should be picked equally often. The share has a standard deviation of about 0.0035
    // over 20000 draws, so 0.02 is a wide margin.
    EXPECT_NEAR(from_second / static_cast<double>(kDraws), 0.5, 0.02);
}

TEST(ExpanderSamplers, LaplaceWithinTailBoundWithUnitMeanAbsoluteDeviation) {
    const Matrix X = column({0, 10, 1, 7, 3});  // location 4.2, scale 1.4826 * 3 (see above)
    const Matrix G = single_partition(X, GenerationStrategy::Laplace).generate(ints({kDraws}), 8);
    const double loc = 4.2, scale = 1.4826 * 3.0;
    std::vector<double> ratio;
    int below = 0;
    for (int i = 0; i < kDraws; ++i) {
        // The largest possible offset is -log(1e-15), about 34.54 scales, reached when the uniform
        // number is 0.
        ASSERT_LE(std::abs(G(i, 0) - loc), 34.6 * scale);
        ratio.push_back(std::abs(G(i, 0) - loc) / scale);
        below += G(i, 0) < loc;
    }
    // The mean absolute deviation of a Laplace law equals its scale, so the ratio averages 1. This
    // would catch a scale used as a standard deviation.
    EXPECT_NEAR(mean_of(ratio), 1.0, 0.03);
    EXPECT_NEAR(below / static_cast<double>(kDraws), 0.5, 0.02);
}

TEST(ExpanderSamplers, CopulaStaysInsideColumnRangeAndFollowsItsMarginal) {
    // Linear quantile function on 0..4: draws are close to uniform on [0, 4].
    const Matrix G = single_partition(column({3, 0, 4, 1, 2}), GenerationStrategy::UnivariateCopula)
                         .generate(ints({kDraws}), 21);
    EXPECT_GE(G.minCoeff(), 0.0);
    EXPECT_LE(G.maxCoeff(), 4.0);
    const double mean = G.mean();
    EXPECT_NEAR(mean, 2.0, 0.03);
    // A uniform law on [0, 4] has variance 4^2 / 12, about 1.33.
    EXPECT_NEAR((G.array() - mean).square().mean(), 16.0 / 12.0, 0.04);
}

TEST(ExpanderSamplers, CopulaCarriesRankDependence) {
    Matrix up(20, 2), down(20, 2);
    for (int i = 0; i < 20; ++i) {
        // 7 and 20 share no factor, so i * 7 modulo 20 takes each value once. Without ties the
        // ranks are clear, and the rows are still not in sorted order.
        const double a = (i * 7) % 20;  // a permutation of 0..19
        up(i, 0) = down(i, 0) = a;
        // Cubing keeps the order but bends the relation, so the ranks agree perfectly while the
        // values are not proportional. The normal scores of the two columns are then fully
        // correlated, which also puts a singular correlation matrix through the fit.
        up(i, 1) = a * a * a;
        down(i, 1) = -a * a * a;
    }
    const struct {
        const char* name;
        Matrix X;
        double sign;
    } cases[] = {{"increasing", up, 1.0}, {"decreasing", down, -1.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Matrix G = single_partition(c.X, GenerationStrategy::UnivariateCopula).generate(ints({2000}), 4);
        for (int j = 0; j < 2; ++j) {
            EXPECT_GE(G.col(j).minCoeff(), c.X.col(j).minCoeff());
            EXPECT_LE(G.col(j).maxCoeff(), c.X.col(j).maxCoeff());
        }
        // The bound stays below 1 because a straight-line correlation is measured on a curved
        // relation: for a uniform x, the correlation of x and x^3 is about 0.92. Independent
        // columns would give about 0.
        EXPECT_GT(c.sign * correlation(G, 0, 1), 0.85);
    }
}

TEST(ExpanderSamplers, GaussianKernelAddsBandwidthScaledCovariance) {
    const int n = 200;
    const Matrix X = gaussian_data(n, 2, 17);
    const Matrix G = single_partition(X, GenerationStrategy::MultivariateKDE).generate(ints({40000}), 6);
    // A uniformly drawn row has the population covariance; the kernel adds f^2
    // times the sample covariance, f = n^(-1/6).
    const Matrix centred = X.rowwise() - X.colwise().mean();
    const Matrix S = centred.transpose() * centred / (n - 1.0);
    // The factor (n - 1) / n turns the sample covariance into the population one. For n = 200 the
    // two terms are 0.995 S and about 0.171 S, so leaving out the kernel would miss the 4%
    // tolerance clearly.
    const Matrix expected = S * ((n - 1.0) / n) + std::pow(n, -2.0 / 6.0) * S;
    const Matrix gc = G.rowwise() - G.colwise().mean();
    const Matrix got = gc.transpose() * gc / static_cast<double>(G.rows());
    EXPECT_NEAR(got(0, 0), expected(0, 0), 0.04 * expected(0, 0));
    EXPECT_NEAR(got(1, 1), expected(1, 1), 0.04 * expected(1, 1));
    // The tolerance is scaled by the two deviations, not by the covariance itself, which may be
    // small beside them.
    EXPECT_NEAR(got(0, 1), expected(0, 1), 0.04 * std::sqrt(expected(0, 0) * expected(1, 1)));
}

TEST(ExpanderSamplers, BootstrapNoiseHasOneTenthDeviation) {
    const Matrix X = rows_of({{0, 0}, {10, -4}});  // column deviations 5 and 2
    const Matrix G = single_partition(X, GenerationStrategy::BootstrapNoise).generate(ints({kDraws}), 12);
    const double sd[] = {0.1 * std::sqrt(25.0 + 1e-8), 0.1 * std::sqrt(4.0 + 1e-8)};
    std::vector<double> z, z_squared;
    for (int i = 0; i < kDraws; ++i) {
        // The noise deviation in column 0 is 0.5, so the cut at 5 lies ten deviations from either
        // row and the source row is practically certain.
        const int r = G(i, 0) > 5.0 ? 1 : 0;
        for (int j = 0; j < 2; ++j) {
            z.push_back((G(i, j) - X(r, j)) / sd[j]);
            z_squared.push_back(z.back() * z.back());
        }
    }
    EXPECT_NEAR(mean_of(z), 0.0, 0.03);
    // A unit mean square confirms the factor of one tenth in both columns at once, since each
    // residual is divided by its own column's expected deviation.
    EXPECT_NEAR(mean_of(z_squared), 1.0, 0.04);
}

TEST(ExpanderSamplers, MixupLiesOnSegmentsBetweenRows) {
    const Matrix X = rows_of({{0, 0}, {4, 1}, {1, 5}});
    const Matrix G = single_partition(X, GenerationStrategy::SimplexMixup).generate(ints({2000}), 2);
    int interior = 0;
    for (int i = 0; i < G.rows(); ++i) {
        bool on_segment = false;
        for (int r = 0; r < 3 && !on_segment; ++r) {
            for (int s = 0; s < 3 && !on_segment; ++s) {
                if (r == s) {
                    // When both picks are the same row the draw is a corner. It is checked apart
                    // because the direction would be zero and the projection below would divide by
                    // zero.
                    on_segment = (G.row(i) - X.row(r)).norm() < 1e-12;
                    continue;
                }
                const Eigen::RowVector2d dir = X.row(s) - X.row(r);
                // t is the position of the draw's projection on the line from row r to row s: 0 at
                // r, 1 at s. The draw lies on the segment when t is within that range and the
                // distance to the projected point is negligible.
                const double t = (G.row(i) - X.row(r)).dot(dir) / dir.squaredNorm();
                on_segment = t >= -1e-12 && t <= 1 + 1e-12 && (X.row(r) + t * dir - G.row(i)).norm() < 1e-9;
            }
        }
        EXPECT_TRUE(on_segment) << G.row(i);
        // Counts draws away from all three corners. Without this a sampler that merely repeated
        // input rows would pass the segment check.
        interior += (G.row(i) - X.row(0)).norm() > 1e-9 && (G.row(i) - X.row(1)).norm() > 1e-9 &&
                    (G.row(i) - X.row(2)).norm() > 1e-9;
    }
    // About 1333 of the 2000 draws are expected to be interior, so 1000 leaves ample room for
    // chance.
    EXPECT_GT(interior, 1000);  // two distinct rows in 2/3 of the draws
}

TEST(ExpanderSamplers, CategoricalDrawsFollowFrequencies) {
    // Column 1 categorical with values -1 (2/5), 1 (2/5), 2 (1/5).
    const Matrix X = rows_of({{0.0, 0.5}, {1.0, -0.5}, {2.0, 1.0}, {3.0, 2.4}, {4.0, -0.5}});
    Expander ex;
    ex.prepare(X, IntVector::Zero(5), {0}, {1}, GenerationStrategy::Epanechnikov, "auto", 1);
    const Matrix G = ex.generate(ints({kDraws}), 13);
    int counts[3] = {0, 0, 0};
    for (int i = 0; i < kDraws; ++i) {
        const double v = G(i, 1);
        // Generated categories are the rounded integers, so the raw 0.5 and 2.4 must not appear.
        // An ASSERT is used because the line below would count any other value as 2.
        ASSERT_TRUE(v == -1.0 || v == 1.0 || v == 2.0) << v;
        ++counts[v == -1.0 ? 0 : (v == 1.0 ? 1 : 2)];
    }
    // The standard deviation of these shares is at most about 0.0035, so 0.015 is more than four
    // of them.
    EXPECT_NEAR(counts[0] / static_cast<double>(kDraws), 0.4, 0.015);
    EXPECT_NEAR(counts[1] / static_cast<double>(kDraws), 0.4, 0.015);
    EXPECT_NEAR(counts[2] / static_cast<double>(kDraws), 0.2, 0.015);
}

}  // namespace
