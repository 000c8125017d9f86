// Geometry model of the resampling step: whitens the training rows, partitions
// them with a tree grown on a synthetic interaction target, and selects or
// synthesises rows partition by partition. Chief header of the library.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zolbin/learner/binner.h"
#include "zolbin/geometry/budgets.h"
#include "zolbin/config.h"
#include "zolbin/geometry/expander.h"
#include "zolbin/geometry/partition_tree.h"
#include "zolbin/geometry/reduction.h"
#include "zolbin/geometry/targets.h"
#include "zolbin/runtime/types.h"
#include "zolbin/geometry/whitener.h"

namespace zolbin {

// Summary of one partition of a fitted model, in z space.
struct PartitionInfo {
    int id = 0;
    int size = 0;               // training rows in the partition
    double mean_abs_z = 0.0;    // mean over its rows of the row's mean |z|
    double norm_variance = 0.0;  // population variance of the rows' Euclidean norms
};

// Not synchronised: one thread at a time. Worker threads belong to the
// calling thread's context (parallel.h), not to the model.
class Zolbin {
public:
    ZolbinConfig config;        // fixed for the model's life
    Whitener whitener;          // fitted on the raw training matrix
    Binner binner;              // fitted on the continuous columns of X_z
    PartitionTree tree;         // partitioner; refits reuse the edges of the fit
    Expander expander;          // one generator per partition; unprepared without config.prepare_generators
    Matrix X_z;                 // n x d whitened training rows
    Matrix X_raw;               // n x d training rows in feature space
    IntVector partition_ids;    // partition of every training row, 0 .. leaves-1
    bool fitted = false;
    BinMatrix X_binned;         // n x (continuous columns) bin codes, in continuous_features order
    std::vector<int> continuous_features;  // ascending columns with more than two distinct values
    std::vector<int> binary_features;      // ascending columns with at most two distinct values
    Vector geometry_target;     // unblended target of the last fit; callers may replace it before refit

    explicit Zolbin(ZolbinConfig cfg = ZolbinConfig{});

    // Fits the model on X (n x d, n >= 2, d >= 1) and, when given, labels y
    // (length n) that are blended into the tree target if config.y_weight > 0.
    // A second fit starts from scratch: statistics, bins, edges and generators
    // all come from the new X. On failure the model keeps its earlier state.
    // Throws std::invalid_argument "Need at least 2 samples" / "Need at least
    // 1 feature", or the binner's error for config.n_bins < 2.
    // Cost: O(n d^2) for the pairwise target (O(n d) above 50 columns), one
    // sort per column, the tree build and the generator fitting.
    Zolbin& fit(const Matrix& X, std::optional<Vector> y = std::nullopt);

    // Regrows the partition tree on the stored geometry target, blended with y
    // (length n) when y is given and the weight is > 0. A negative or NaN
    // y_weight means config.y_weight. Whitening, bin codes and edges are kept;
    // the generators (when prepared) are refitted only if some row changed
    // partition.
    // Throws std::runtime_error "Zolbin::refit() called before fit()".
    Zolbin& refit(std::optional<Vector> y = std::nullopt, double y_weight = -1.0);

    // Partition id of every row of X (feature space, d columns).
    [[nodiscard]] IntVector apply(const Matrix& X) const;

    // X (feature space, d columns) mapped into z space.
    [[nodiscard]] Matrix to_z(const Matrix& X) const;

    // Distinct partition ids of the training rows, ascending; empty before fit.
    [[nodiscard]] std::vector<int> unique_partitions() const;

    // One entry per id 0 .. largest id; ids without rows report size 0 and
    // zero statistics. Cost O(n d).
    [[nodiscard]] std::vector<PartitionInfo> get_partitions() const;

    // Euclidean distance in z space from every row of X (feature space) to its
    // nearest training row. Cost O(rows(X) n d), memory O(rows(X) d).
    [[nodiscard]] Vector compute_novelty(const Matrix& X) const;

    // (maximum leaves, minimum leaf size) the auto-tuned partitioner would use
    // for X's shape.
    [[nodiscard]] static std::pair<int, int> recommend_params(const Matrix& X);

    // Text forms of the enumerations; matching is exact and case-sensitive.
    // Throw std::invalid_argument "Unknown reduction method: <text>" /
    // "Unknown generation strategy: <text>".
    [[nodiscard]] static ReductionMethod parse_reduction_method(const std::string& text);
    [[nodiscard]] static GenerationStrategy parse_generation_strategy(const std::string& text);

    // Training-row indices representing every partition, partition by
    // partition. The wanted count is n_target, else round(n * ratio), else
    // n / 2, clamped into [1, n]; the driver's budgets decide the exact count.
    // Partitions with an id >= partition_limit are skipped.
    [[nodiscard]] std::vector<int> reduce_indices(std::optional<int> n_target = std::nullopt,
                                                  std::optional<double> ratio = std::nullopt,
                                                  const std::string& method = "variance",
                                                  bool variance_weighted = false,
                                                  std::optional<int> partition_limit = std::nullopt) const;

    // The rows of X_raw at reduce_indices(...), in that order.
    [[nodiscard]] Matrix reduce(std::optional<int> n_target = std::nullopt,
                                std::optional<double> ratio = std::nullopt,
                                const std::string& method = "variance", bool variance_weighted = false,
                                std::optional<int> partition_limit = std::nullopt) const;

    // About n synthetic rows in feature space (d columns), drawn partition by
    // partition with budgets proportional to partition size (or spread with
    // variance_weighted). Take the row count from the result. Deterministic
    // for a given config.random_state. Throws std::logic_error when
    // config.prepare_generators is off.
    [[nodiscard]] Matrix expand(int n, bool variance_weighted = false) const;

    // X_raw with the rows of expand(n, variance_weighted) appended below.
    [[nodiscard]] Matrix augment(int n, bool variance_weighted = false) const;

private:
    void check_fitted() const;
};

}  // namespace zolbin
