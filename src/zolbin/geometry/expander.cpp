/*
 * Fits one small generative model per partition of a data set and draws synthetic rows from these
 * models. prepare() groups the rows by partition id, runs fit_partition() on each group in
 * parallel and then installs the results. generate() walks the partitions in order and writes each
 * one's budget of rows into one output matrix. fit_partition() and the draw helpers communicate
 * only through PartitionKDEParams, so a sampler may use just what its family stored there. Each
 * partition has its own random stream, with the continuous draws taken before the categorical
 * ones, so changing the number or order of draws changes the output for a given seed.
 */
#include "zolbin/geometry/expander.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <stdexcept>

#include "zolbin/runtime/parallel.h"
#include "zolbin/runtime/random.h"
#include "zolbin/runtime/statistics.h"

namespace zolbin {

namespace {

// Added to a variance, not used as a maximum: a constant column ends with a deviation of
// sqrt(1e-8) = 1e-4, so its noise never collapses to exactly zero.
constexpr double kVarianceFloor = 1e-8;
// Lower bound for a Laplace scale, reached when at least half of a column's values are equal and
// the median deviation is therefore 0.
constexpr double kScaleFloor = 1e-8;
// Bound on eigenvalues, which are variances: every direction of a factorised covariance keeps a
// deviation of at least about 1e-3.
constexpr double kEigenFloor = 1e-6;
constexpr double kMadToScale = 1.4826;
constexpr double kSqrt2 = 1.4142135623730951;

// Column means and population variances (divisor n) of A, each summed in row
// order; an empty A gives zeros so that the derived deviations and scales sit
// at their floors.
void column_moments(const Matrix& A, std::vector<double>& mean, std::vector<double>& var) {
    const Eigen::Index d = A.cols();
    mean.assign(static_cast<std::size_t>(d), 0.0);
    var.assign(static_cast<std::size_t>(d), 0.0);
    for (Eigen::Index j = 0; j < d; ++j) {
        const Moments m = ordered_moments(A.col(j).data(), A.rows());
        mean[static_cast<std::size_t>(j)] = m.mean;
        var[static_cast<std::size_t>(j)] = m.variance;
    }
}

// Sample covariance (divisor n - 1) of A's columns around the given means; n >= 2.
Matrix sample_covariance(const Matrix& A, const std::vector<double>& mean) {
    // Works on a copy because A is the caller's data, which fit_partition still stores afterwards
    // as the source rows of the samplers.
    Matrix centred = A;
    for (Eigen::Index j = 0; j < A.cols(); ++j) centred.col(j).array() -= mean[static_cast<std::size_t>(j)];
    Matrix S = centred.transpose() * centred;
    // Divides by zero for a single row, so both callers check the row count first.
    S /= static_cast<double>(A.rows() - 1);
    return S;
}

// Lower Cholesky factor of A after raising its eigenvalues to at least
// kEigenFloor, so that rank-deficient covariances (collinear columns, constant
// columns) still factorise. Returns false when either decomposition fails,
// which only non-finite input causes in practice.
bool floored_cholesky(const Matrix& A, Matrix& L) {
    const Eigen::SelfAdjointEigenSolver<Matrix> eig(A);
    if (eig.info() != Eigen::Success) return false;
    // Only eigenvalues below the floor move; the eigenvectors stay, so a well-conditioned matrix
    // is rebuilt unchanged up to rounding. Eigenvalues (4, 0) become (4, 1e-6), which is positive
    // definite and lets the Cholesky step succeed.
    const Vector lambda = eig.eigenvalues().cwiseMax(kEigenFloor);
    const Matrix& V = eig.eigenvectors();
    const Matrix floored = V * lambda.asDiagonal() * V.transpose();
    const Eigen::LLT<Matrix> llt(floored);
    if (llt.info() != Eigen::Success) return false;
    // L is written only on success, so after a false return the caller has to supply its own
    // fallback factor.
    L = llt.matrixL();
    return true;
}

// Linear interpolation of the sorted column s at the quantile grid k / 1999.
// The grid ends are the column's minimum and maximum exactly.
void fill_marginal(const std::vector<double>& s, std::vector<double>& values, std::vector<double>& probs) {
    const int n = static_cast<int>(s.size());
    values.resize(kCopulaGridSize);
    probs.resize(kCopulaGridSize);
    for (int k = 0; k < kCopulaGridSize; ++k) {
        const double p = static_cast<double>(k) / static_cast<double>(kCopulaGridSize - 1);
        const double pos = static_cast<double>(n - 1) * p;
        // Capping at n - 2 keeps lo + 1 inside the column. At the last grid point pos is n - 1, so
        // lo becomes n - 2 and frac becomes 1. The column needs at least two values for this; with
        // one, lo would be -1.
        const int lo = std::min(static_cast<int>(pos), n - 2);  // pos >= 0: truncation is the floor
        const double frac = pos - static_cast<double>(lo);
        const double a = s[static_cast<std::size_t>(lo)];
        const double b = s[static_cast<std::size_t>(lo) + 1];
        // a + 1 * (b - a) may miss b by a rounding step; the top of the grid must be b.
        values[static_cast<std::size_t>(k)] = frac == 1.0 ? b : a + frac * (b - a);
        probs[static_cast<std::size_t>(k)] = p;
    }
}

// Value of the interpolated marginal quantile function at the normal score y.
double copula_marginal(const std::vector<double>& values, const std::vector<double>& probs, double y) {
    // The standard normal distribution function turns the score into a probability, for example y
    // = 0 into u = 0.5. The clamp below keeps u strictly inside the grid's ends even for extreme
    // scores.
    double u = 0.5 * (1.0 + std::erf(y / kSqrt2));
    u = std::clamp(u, 1e-6, 0.999999);
    // First k with probs[k] >= u. The grid is k / (size - 1), so start from that
    // guess and step to the exact answer of a binary search over the table.
    const std::size_t size = probs.size();
    // For u = 0.5 on the 2000-point grid the guess is ceil(999.5) = 1000. probs[999] is about
    // 0.49975 and probs[1000] about 0.50025, so neither loop moves. The loops matter only when
    // rounding puts the guess one step off.
    std::size_t k = std::min(size, static_cast<std::size_t>(std::ceil(u * static_cast<double>(size - 1))));
    while (k > 0 && probs[k - 1] >= u) --k;
    while (k < size && probs[k] < u) ++k;
    // With a grid running from 0 to 1 and u clamped, k lies between 1 and size - 1; these two
    // returns keep the k - 1 and k lookups in bounds for any other table.
    if (k == 0) return values.front();
    if (k >= values.size()) return values.back();
    const double v_lo = values[k - 1];
    const double v_hi = values[k];
    const double p_lo = probs[k - 1];
    const double p_hi = probs[k];
    // Interpolating between neighbouring table entries keeps results between the column's smallest
    // and largest fitted value. The 1e-15 avoids a zero division if two probabilities coincide and
    // is negligible against the usual step of 1/1999.
    return v_lo + (v_hi - v_lo) * (u - p_lo) / (p_hi - p_lo + 1e-15);
}

// Sampler actually used for a fitted entry: families whose fitted state is
// missing fall back to the product Epanechnikov kernel.
GenerationStrategy effective_strategy(const PartitionKDEParams& E) {
    // The fitted state is missing when a partition was too small: one row has no sample
    // covariance, fewer than three rows build no copula, and mixing needs two rows. Epanechnikov
    // needs only one source row and col_std, which fit_partition fills for every family.
    switch (E.strategy) {
        case GenerationStrategy::MultivariateKDE:
            return E.kde_chol.size() > 0 ? GenerationStrategy::MultivariateKDE : GenerationStrategy::Epanechnikov;
        case GenerationStrategy::BootstrapNoise:
            return GenerationStrategy::BootstrapNoise;
        case GenerationStrategy::UnivariateCopula:
            return E.copula_probs.empty() ? GenerationStrategy::Epanechnikov : GenerationStrategy::UnivariateCopula;
        case GenerationStrategy::SimplexMixup:
            return E.n_samples >= 2 ? GenerationStrategy::SimplexMixup : GenerationStrategy::Epanechnikov;
        case GenerationStrategy::Laplace:
            return GenerationStrategy::Laplace;
        default:
            return GenerationStrategy::Epanechnikov;
    }
}

// Writes b rows drawn from one partition into out, starting at row `offset`;
// generated column j goes to output column cols[j]. The draw order per row is
// part of the contract: it fixes every value from the partition's seed.
void draw_continuous(const PartitionKDEParams& E, Eigen::Index b, Eigen::Index offset,
                     const std::vector<int>& cols, Pcg64& rng, NormalDist& normal, Matrix& out) {
    // uniform_int picks a source row out of n, so n must be at least 1; generate() skips
    // partitions without samples before calling.
    const int n = E.n_samples;
    const std::size_t m = E.col_std.size();
    const Matrix& X = E.data;

    switch (effective_strategy(E)) {
        case GenerationStrategy::MultivariateKDE: {
            const Matrix& L = E.kde_chol;
            std::vector<double> z(m);
            for (Eigen::Index i = 0; i < b; ++i) {
                const int r = uniform_int(rng, n);
                // All m normals of a row are drawn before any column is computed, since column j
                // combines z[0] to z[j]. Drawing and writing in one loop would be possible for a
                // triangular L, but the separation keeps the draws apart from the arithmetic.
                for (std::size_t j = 0; j < m; ++j) z[j] = normal(rng);
                for (std::size_t j = 0; j < m; ++j) {
                    // L is lower triangular: entries above the diagonal add nothing.
                    double acc = 0.0;
                    for (std::size_t k = 0; k <= j; ++k)
                        acc += L(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(k)) * z[k];
                    // Adding L z to a source row gives noise with covariance L L^T, the
                    // bandwidth-scaled covariance fitted for the partition, so synthetic rows
                    // follow the correlations between its columns.
                    out(offset + i, cols[j]) = X(r, static_cast<Eigen::Index>(j)) + acc;
                }
            }
            return;
        }
        case GenerationStrategy::BootstrapNoise: {
            for (Eigen::Index i = 0; i < b; ++i) {
                const int r = uniform_int(rng, n);
                for (std::size_t j = 0; j < m; ++j) {
                    const double z = normal(rng);
                    // Each column gets independent noise of a tenth of its own deviation, so rows
                    // stay close to the source row r: a column with deviation 2 is moved by noise
                    // of deviation 0.2.
                    out(offset + i, cols[j]) = X(r, static_cast<Eigen::Index>(j)) + 0.1 * E.col_std[j] * z;
                }
            }
            return;
        }
        case GenerationStrategy::UnivariateCopula: {
            const Matrix& L = E.copula_chol;
            std::vector<double> z(m);
            for (Eigen::Index i = 0; i < b; ++i) {
                // No source row is picked here: the row comes entirely from correlated normal
                // scores, and each score is then mapped back through its own column's quantile
                // table.
                for (std::size_t j = 0; j < m; ++j) z[j] = normal(rng);
                for (std::size_t j = 0; j < m; ++j) {
                    double y = 0.0;
                    for (std::size_t k = 0; k <= j; ++k)
                        y += L(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(k)) * z[k];
                    out(offset + i, cols[j]) = copula_marginal(E.copula_values[j], E.copula_probs[j], y);
                }
            }
            return;
        }
        case GenerationStrategy::SimplexMixup: {
            for (Eigen::Index i = 0; i < b; ++i) {
                const int r = uniform_int(rng, n);
                const int s = uniform_int(rng, n);
                // One t serves the whole row, which places it on the straight segment between rows
                // r and s; with xr = 2, xs = 6 and t = 0.25 the value is 3. A separate t per
                // column would leave that segment. When r equals s the row is a plain copy.
                const double t = uniform01(rng);
                for (std::size_t j = 0; j < m; ++j) {
                    const double xr = X(r, static_cast<Eigen::Index>(j));
                    const double xs = X(s, static_cast<Eigen::Index>(j));
                    out(offset + i, cols[j]) = xr + t * (xs - xr);
                }
            }
            return;
        }
        case GenerationStrategy::Laplace: {
            for (Eigen::Index i = 0; i < b; ++i) {
                for (std::size_t j = 0; j < m; ++j) {
                    const double u = uniform01(rng);
                    // Inverts the Laplace distribution function. The logarithm is negative away
                    // from the centre, so a positive factor puts u <= 0.5 below the location and
                    // the flipped sign puts larger u above it. For u = 0.25 the draw is loc +
                    // scale * log(0.5), about 0.69 scales below.
                    const double scale = u <= 0.5 ? E.laplace_scale[j] : -E.laplace_scale[j];
                    // The 1e-15 keeps the logarithm finite at u = 0, bounding draws at ~34.5 scales.
                    out(offset + i, cols[j]) =
                        E.laplace_loc[static_cast<Eigen::Index>(j)] +
                        scale * std::log(1.0 - 2.0 * std::abs(u - 0.5) + 1e-15);
                }
            }
            return;
        }
        default: {
            // Devroye's three-uniform rule gives the density (3/4)(1 - e^2) on [-1, 1].
            for (Eigen::Index i = 0; i < b; ++i) {
                const int r = uniform_int(rng, n);
                for (std::size_t j = 0; j < m; ++j) {
                    const double e1 = uniform_sym(rng);
                    const double e2 = uniform_sym(rng);
                    const double e3 = uniform_sym(rng);
                    const double a3 = std::abs(e3);
                    // If e3 has the largest magnitude it is replaced by e2. For (0.2, -0.5, 0.9)
                    // the result is -0.5; for (0.9, -0.5, 0.2) it is e3 = 0.2. All three uniforms
                    // are drawn either way, so the stream advances equally for every cell.
                    const double e = (a3 >= std::abs(e2) && a3 >= std::abs(e1)) ? e2 : e3;
                    // The kernel is bounded, so a value lies at most h away from its source row's
                    // value, with h shrinking as the partition grows.
                    const double h = E.col_std[j] * E.bandwidth_factor;
                    out(offset + i, cols[j]) = X(r, static_cast<Eigen::Index>(j)) + h * e;
                }
            }
            return;
        }
    }
}

// Categorical columns come after all continuous draws of the partition, one
// uniform per synthetic row and column, column by column.
void draw_categorical(const PartitionKDEParams& E, Eigen::Index b, Eigen::Index offset,
                      const std::vector<int>& cols, Pcg64& rng, Matrix& out) {
    const std::size_t tables = std::min(cols.size(), E.cat_freqs.size());
    for (std::size_t q = 0; q < tables; ++q) {
        const auto& table = E.cat_freqs[q];
        // A column without a table draws nothing from the stream and keeps the zeros that
        // generate() put into the output.
        if (table.empty()) continue;
        for (Eigen::Index i = 0; i < b; ++i) {
            const double u = uniform01(rng);
            // Walks the cumulative frequencies until they reach u. With the table (0, 0.25), (2,
            // 0.75) and u = 0.3, the sum 0.25 is too small and the next sum 1.0 selects 2.
            int value = table.back().first;  // rounding can leave the running sum just short of 1
            double running = 0.0;
            for (const auto& [v, freq] : table) {
                running += freq;
                if (running >= u) {
                    value = v;
                    break;
                }
            }
            out(offset + i, cols[q]) = static_cast<double>(value);
        }
    }
}

}  // namespace

// Standard normal quantile in closed form, computed as sqrt(2) times an approximate inverse error
// function of 2u - 1. It is symmetric around u = 0.5, where it gives 0; u = 0.75 gives about
// 0.6746. Beyond 1e-12 from either end the result is held at about -7.04 or 7.04.
double approx_normal_quantile(double u) {
    constexpr double kTwoOverPiA = 4.330746750799873;  // 2 / (pi * 0.147)
    constexpr double kA = 0.147;
    double sign;
    double N;
    double W;
    if (u < 1e-12 || u > 0.999999999999) {
        // Values of the general branch at u = 1e-12, so the tails stay finite.
        sign = u < 1e-12 ? -1.0 : 1.0;
        N = -8.79162768758686;
        W = 255.82842404186135;
    } else {
        const double y = 2.0 * u - 1.0;
        const double L = std::log(1.0 - y * y);
        sign = y >= 0.0 ? 1.0 : -1.0;
        N = L / 2.0 + kTwoOverPiA;
        W = N * N - L / kA;
    }
    return sign * std::sqrt(std::sqrt(W) - N) * kSqrt2;
}

// The full covariance is used only with at least 15 rows and two rows per column: 3 columns need
// 15 rows, 10 columns need 20. Smaller partitions get the per-column kernel.
GenerationStrategy Expander::auto_select_strategy(int n, int d) {
    return n >= std::max(2 * d, 15) ? GenerationStrategy::MultivariateKDE : GenerationStrategy::Epanechnikov;
}

// Fits everything the samplers may need for one partition: source rows, deviations and bandwidth
// for every family, extra state only for the chosen one, and frequency tables for the categorical
// columns. When a family's row minimum is not met its state stays empty, which
// effective_strategy() later reads as the signal to fall back.
PartitionKDEParams Expander::fit_partition(const Matrix& X_cont, const Matrix& X_cat, int partition_id,
                                           GenerationStrategy strategy) const {
    PartitionKDEParams E;
    const int n = static_cast<int>(X_cont.rows());
    const int d = static_cast<int>(X_cont.cols());
    E.partition_id = partition_id;
    E.n_samples = n;
    // The factor n^(-1/(d + 4)) narrows the kernels as rows accumulate, and more slowly in higher
    // dimensions: 64 rows and 2 columns give 64^(-1/6) = 0.5. One row gives 1, and the check
    // avoids raising 0 to a negative power.
    E.bandwidth_factor = n < 1 ? 1.0 : std::pow(static_cast<double>(n), -1.0 / static_cast<double>(d + 4));
    // Auto is resolved before it is stored, so the samplers see a concrete family.
    if (strategy == GenerationStrategy::Auto) strategy = auto_select_strategy(n, d);
    E.strategy = strategy;

    std::vector<double> mean;
    std::vector<double> var;
    column_moments(X_cont, mean, var);
    E.col_std.resize(static_cast<std::size_t>(d));
    for (std::size_t j = 0; j < static_cast<std::size_t>(d); ++j) E.col_std[j] = std::sqrt(var[j] + kVarianceFloor);

    if (strategy == GenerationStrategy::Laplace) {
        E.laplace_loc.resize(d);
        E.laplace_scale.resize(static_cast<std::size_t>(d));
        std::vector<double> work(static_cast<std::size_t>(n));
        for (int j = 0; j < d; ++j) {
            E.laplace_loc[j] = mean[static_cast<std::size_t>(j)];
            double mad = 0.0;
            if (n > 0) {
                // The buffer is refilled for each column because the deviations overwrite it
                // below. For values 1, 2, 3, 4, 100 the centre is 3, the deviations are 2, 1, 0,
                // 1, 97 and their median is 1, so the outlier does not widen the scale.
                std::copy(X_cont.col(j).data(), X_cont.col(j).data() + n, work.begin());
                // Upper middle values, not averaged, for both the centre and the deviation.
                const double centre = upper_median(work);
                for (int r = 0; r < n; ++r) work[static_cast<std::size_t>(r)] = std::abs(X_cont(r, j) - centre);
                mad = upper_median(work);
            }
            E.laplace_scale[static_cast<std::size_t>(j)] = std::max(kMadToScale * mad, kScaleFloor);
        }
    }

    E.data = X_cont;

    if (strategy == GenerationStrategy::MultivariateKDE && d >= 1 && n >= 2) {
        // A covariance scales with the square of the bandwidth. Factorising here, once per
        // partition, leaves only a triangular product per drawn row. If that fails, a scaled
        // identity still gives a non-empty factor, so the family is kept with independent noise.
        const Matrix H = (E.bandwidth_factor * E.bandwidth_factor) * sample_covariance(X_cont, mean);
        if (!floored_cholesky(H, E.kde_chol)) E.kde_chol = E.bandwidth_factor * Matrix::Identity(d, d);
    } else if (strategy == GenerationStrategy::UnivariateCopula && d >= 1 && n >= 3) {
        E.copula_values.resize(static_cast<std::size_t>(d));
        E.copula_probs.resize(static_cast<std::size_t>(d));
        Matrix scores(n, d);
        std::vector<double> sorted(static_cast<std::size_t>(n));
        std::vector<int> order(static_cast<std::size_t>(n));
        for (int j = 0; j < d; ++j) {
            // One sort of the row indices gives both the ranks and the sorted column.
            const double* col = X_cont.col(j).data();
            std::iota(order.begin(), order.end(), 0);
            std::sort(order.begin(), order.end(), [col](int a, int b) { return col[a] < col[b]; });
            for (int r = 0; r < n; ++r) sorted[static_cast<std::size_t>(r)] = col[order[static_cast<std::size_t>(r)]];
            fill_marginal(sorted, E.copula_values[static_cast<std::size_t>(j)],
                          E.copula_probs[static_cast<std::size_t>(j)]);

            // Dividing by n + 1 keeps u off 0 and 1: three rows give 0.25, 0.5 and 0.75, hence
            // scores near -0.67, 0 and 0.67. Equal values still receive distinct ranks, so no
            // score column is constant. Writing through order puts each score back on its original
            // row, which the correlation between columns depends on.
            for (int rank = 1; rank <= n; ++rank) {
                const double u = static_cast<double>(rank) / static_cast<double>(n + 1);
                scores(order[static_cast<std::size_t>(rank - 1)], j) = approx_normal_quantile(u);
            }
        }
        std::vector<double> score_mean;
        std::vector<double> score_var;
        column_moments(scores, score_mean, score_var);
        const Matrix S = sample_covariance(scores, score_mean);
        Matrix R(d, d);
        for (int a = 0; a < d; ++a)
            for (int b = 0; b < d; ++b) R(a, b) = S(a, b) / (std::sqrt(S(a, a)) * std::sqrt(S(b, b)) + 1e-8);
        // The 1e-8 in the divisor leaves the diagonal slightly below 1. Unit variances are needed
        // because copula_marginal() reads each score as standard normal.
        R.diagonal().setOnes();
        // The identity fallback makes the columns independent but keeps each column's own
        // distribution.
        if (!floored_cholesky(R, E.copula_chol)) E.copula_chol = Matrix::Identity(d, d);
    }

    const int c = static_cast<int>(X_cat.cols());
    // Every categorical column gets a table, whatever the family, and table q belongs to the
    // column at position q of the list given to prepare().
    E.cat_freqs.resize(static_cast<std::size_t>(c));
    std::vector<int> rounded(static_cast<std::size_t>(X_cat.rows()));
    for (int q = 0; q < c; ++q) {
        for (Eigen::Index r = 0; r < X_cat.rows(); ++r)
            rounded[static_cast<std::size_t>(r)] = static_cast<int>(std::lround(X_cat(r, q)));
        std::sort(rounded.begin(), rounded.end());
        auto& table = E.cat_freqs[static_cast<std::size_t>(q)];
        // Each pass consumes one run of equal codes in the sorted array, so tables list distinct
        // values in ascending order. Codes 2, 0, 2, 2 give (0, 0.25) and (2, 0.75).
        for (std::size_t r = 0; r < rounded.size();) {
            std::size_t end = r;
            while (end < rounded.size() && rounded[end] == rounded[r]) ++end;
            table.emplace_back(rounded[r], static_cast<double>(end - r) / static_cast<double>(rounded.size()));
            r = end;
        }
    }
    return E;
}

// Replaces the whole fitted state. All checks on ids and columns come before any member is
// written, so a rejected call leaves an earlier fit usable.
void Expander::prepare(const Matrix& X, const IntVector& partition_ids, const std::vector<int>& continuous,
                       const std::vector<int>& categorical, GenerationStrategy strategy,
                       const std::string& /*bandwidth*/, int n_threads) {
    const Eigen::Index n_rows = X.rows();
    const int D = static_cast<int>(X.cols());
    if (partition_ids.size() != n_rows)
        throw std::invalid_argument("partition_ids must have one entry per row of X");
    for (const std::vector<int>* list : {&continuous, &categorical})
        for (int col : *list)
            if (col < 0 || col >= D) throw std::invalid_argument("column index out of range");

    int n_parts = 0;
    for (Eigen::Index r = 0; r < n_rows; ++r) {
        if (partition_ids[r] < 0) throw std::invalid_argument("partition ids must be non-negative");
        // The partition count follows the largest id, not the number of distinct ids: ids 0 and 2
        // make three partitions, with number 1 empty.
        n_parts = std::max(n_parts, partition_ids[r] + 1);
    }

    std::vector<std::vector<int>> rows_of(static_cast<std::size_t>(n_parts));
    {
        // The counts only size the lists in advance. Rows are appended in ascending order, which
        // fixes the summation order of the moments and the meaning of a drawn source row index.
        std::vector<int> counts(static_cast<std::size_t>(n_parts), 0);
        for (Eigen::Index r = 0; r < n_rows; ++r) ++counts[static_cast<std::size_t>(partition_ids[r])];
        for (int p = 0; p < n_parts; ++p) rows_of[static_cast<std::size_t>(p)].reserve(counts[static_cast<std::size_t>(p)]);
        for (Eigen::Index r = 0; r < n_rows; ++r)
            rows_of[static_cast<std::size_t>(partition_ids[r])].push_back(static_cast<int>(r));
    }

    // Built aside and installed only after every job succeeded.
    std::vector<PartitionKDEParams> params(static_cast<std::size_t>(n_parts));
    // Each job reads shared input and writes only its own slot of params, so the jobs need no
    // locking and the result does not depend on which thread runs them.
    const auto job = [&](int p) {
        const std::vector<int>& rows = rows_of[static_cast<std::size_t>(p)];
        PartitionKDEParams& slot = params[static_cast<std::size_t>(p)];
        if (rows.empty()) {
            slot.partition_id = p;
            return;
        }
        const auto m = static_cast<Eigen::Index>(rows.size());
        const auto gather = [&](const std::vector<int>& cols) {
            Matrix part(m, static_cast<Eigen::Index>(cols.size()));
            for (std::size_t k = 0; k < cols.size(); ++k) {
                const double* src = X.col(cols[k]).data();
                double* dst = part.col(static_cast<Eigen::Index>(k)).data();
                for (Eigen::Index i = 0; i < m; ++i) dst[i] = src[rows[static_cast<std::size_t>(i)]];
            }
            return part;
        };
        slot = fit_partition(gather(continuous), gather(categorical), p, strategy);
    };

    parallel_for(n_threads, n_parts, job);

    partition_params = std::move(params);
    continuous_cols = continuous;
    categorical_cols = categorical;
    n_features = D;
    n_continuous = static_cast<int>(continuous.size());
    fitted = true;
}

// Returns the rows grouped by partition in ascending order, budgets[p] rows for partition p. The
// budget vector may be shorter than the partition list, and the partitions past its end then draw
// nothing.
Matrix Expander::generate(const IntVector& budgets, int seed) const {
    if (!fitted) throw std::runtime_error("Expander not fitted");
    if (static_cast<std::size_t>(budgets.size()) > partition_params.size())
        throw std::invalid_argument("more budgets than partitions");
    Eigen::Index total = 0;
    for (Eigen::Index p = 0; p < budgets.size(); ++p) {
        if (budgets[p] < 0) throw std::invalid_argument("budgets must be non-negative");
        total += budgets[p];
    }

    // Starting from zeros defines the cells no sampler writes: columns in neither list, and rows
    // budgeted to a partition without samples.
    Matrix out = Matrix::Zero(total, n_features);
    // Partition p's stream starts from the sign-extended seed plus p steps of
    // the multiplier, however many rows the other partitions draw.
    std::uint64_t counter = static_cast<std::uint64_t>(static_cast<std::int64_t>(seed));
    Eigen::Index offset = 0;
    // The counter advances in the loop header so that the continue for a zero budget still steps
    // it; otherwise an empty budget would shift the streams of all later partitions. Unsigned
    // overflow wraps around, as intended for a seed.
    for (Eigen::Index p = 0; p < budgets.size(); ++p, counter += kLcgMultiplier) {
        const Eigen::Index b = budgets[p];
        if (b == 0) continue;
        const PartitionKDEParams& E = partition_params[static_cast<std::size_t>(p)];
        if (E.n_samples > 0) {
            Pcg64 rng = pcg64_from_unsigned(counter);
            // Generator and normal sampler are both new for each partition, so nothing carries
            // over from the one before.
            NormalDist normal;
            draw_continuous(E, b, offset, continuous_cols, rng, normal, out);
            draw_categorical(E, b, offset, categorical_cols, rng, out);
        }
        // Advances even when nothing was drawn, so each partition's block begins at the sum of the
        // budgets before it.
        offset += b;
    }
    return out;
}

}  // namespace zolbin
