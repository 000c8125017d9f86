// Synthetic rows for the geometry model: one small sampling model per partition,
// fitted from the partition's own whitened rows, and reproducible draws from
// those models with one random stream per partition.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "zolbin/config.h"
#include "zolbin/runtime/types.h"

namespace zolbin {

// Everything the samplers need for one partition. n is the partition's row
// count, d its number of continuous columns; the fields a strategy does not use
// stay empty.
struct PartitionKDEParams {
    int partition_id = -1;
    int n_samples = 0;
    std::vector<double> col_std;        // d entries: sqrt(population variance + 1e-8)
    std::vector<double> laplace_scale;  // Laplace: d entries, max(1.4826 * MAD, 1e-8)
    Vector laplace_loc;                 // Laplace: d column means
    Matrix kde_chol;                    // MultivariateKDE: d x d lower factor of the kernel covariance
    Matrix data;                        // n x d, the points the kernels sit on
    std::vector<std::vector<double>> copula_values;  // UnivariateCopula: d x 2000 marginal quantiles
    std::vector<std::vector<double>> copula_probs;   // UnivariateCopula: d x 2000, k / 1999
    Matrix copula_chol;                 // UnivariateCopula: d x d lower factor of the score correlation
    std::vector<std::vector<std::pair<int, double>>> cat_freqs;  // per categorical column, ascending values
    double bandwidth_factor = 1.0;      // Scott factor n^(-1/(d+4))
    GenerationStrategy strategy = GenerationStrategy::Auto;  // after resolution of Auto
};

// Number of draws in each copula marginal table.
inline constexpr int kCopulaGridSize = 2000;

class Expander {
public:
    std::vector<PartitionKDEParams> partition_params;  // entry i describes partition id i
    std::vector<int> continuous_cols;   // input columns modelled by the continuous samplers, in output order
    std::vector<int> categorical_cols;  // input columns drawn from the category frequencies
    int n_features = 0;                 // width of the generated rows
    int n_continuous = 0;
    bool fitted = false;

    // Fits one sampling model per partition id 0 .. max(partition_ids) and
    // replaces the whole fitted state. X is n x D in z space, partition_ids has
    // n non-negative entries, the column lists index columns of X. With
    // n_threads > 1 the partitions are fitted in parallel on the calling
    // thread's context (parallel.h); results do not depend on the thread count.
    // `bandwidth` is accepted for the caller's convenience and not read: every
    // kernel uses the Scott factor.
    // Throws std::invalid_argument for ids or columns that would index outside
    // the inputs; on any failure `fitted` and the fitted entries keep their
    // earlier values. Cost: O(n D) plus per partition O(d^3) for the Gaussian
    // kernel and copula and O(n log n) per column for Laplace and copula.
    void prepare(const Matrix& X, const IntVector& partition_ids,
                 const std::vector<int>& continuous_cols, const std::vector<int>& categorical_cols,
                 GenerationStrategy strategy, const std::string& bandwidth, int n_threads);

    // Fits the sampling model of one partition from its n x d continuous rows
    // and n x c categorical rows (X_cat may have no columns). Auto is resolved
    // by auto_select_strategy.
    [[nodiscard]] PartitionKDEParams fit_partition(const Matrix& X_cont, const Matrix& X_cat,
                                                   int partition_id, GenerationStrategy strategy) const;

    // MultivariateKDE once a partition has enough rows for a stable covariance
    // (n >= max(2d, 15)), Epanechnikov otherwise.
    [[nodiscard]] static GenerationStrategy auto_select_strategy(int n, int d);

    // Draws budgets[p] rows from partition p for every p, partition blocks one
    // after another in budget order, as a (sum of budgets) x n_features matrix
    // in z space; columns outside both column lists stay 0, and so do the rows
    // of a partition that had no training rows. Partition p's stream depends
    // only on seed and p. Throws std::runtime_error before the first prepare
    // and std::invalid_argument for negative budgets or more budgets than
    // partitions.
    [[nodiscard]] Matrix generate(const IntVector& budgets, int seed) const;
};

// Approximate standard normal quantile (closed-form inverse error function with
// a = 0.147), within about 0.01 of the exact value; u outside
// [1e-12, 1 - 1e-12] gives the value at u = 1e-12 with the sign of its side.
[[nodiscard]] double approx_normal_quantile(double u);

}  // namespace zolbin
