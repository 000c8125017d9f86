// Corrections of the nearest-neighbour labels of synthetic rows using the partitions of
// the geometry model: a per-partition mean shift and per-partition residual stumps.
#pragma once

#include <optional>
#include <vector>

#include "zolbin/runtime/types.h"

namespace zolbin {
class Zolbin;
}

namespace vantrel {

// One-split regression stump of a partition: rows whose `feature` coordinate is <= `threshold`
// get `left_value`, the others (NaN included) `right_value`.
struct ResidualStump {
    int feature = 0;           // column of the whitened matrix
    double threshold = 0.0;    // largest value of the left side
    double left_value = 0.0;   // left label sum / (left count + lambda)
    double right_value = 0.0;  // right label sum / (right count + lambda)
};

// Shifts the synthetic labels of every partition so that their mean equals the mean label of
// the kept real rows of that partition; partitions lacking kept or synthetic rows are left alone.
// All means are taken before any label moves, so one partition's rows share one shift.
//   p_syn: partition of each synthetic row (m); y_syn: their labels (m), updated in place;
//   partition_ids: partition of every training row (n); kept: training indices of the kept
//   real rows (n_kept), y_kept: their labels (n_kept). Cost O(m + n_kept).
// Throws std::invalid_argument on mismatched lengths or a kept index outside partition_ids.
void partition_mean_shift(const zolbin::IntVector& p_syn, zolbin::Vector& y_syn, const zolbin::IntVector& partition_ids,
                          const zolbin::IntVector& kept, const zolbin::Vector& y_kept);

// partition_mean_shift with the partitions of the geometry model: p_syn = model.apply(S) for
// the synthetic rows S (m x d, feature space) and the model's training-row partitions.
void syn_partition_mean_shift(const zolbin::Zolbin& model, zolbin::Vector& y_syn, const zolbin::Matrix& S,
                              const zolbin::IntVector& kept, const zolbin::Vector& y_kept);

// Best single split of the training rows `rows` (ascending indices into X_z and y) by the
// between-side sum of squares, with at least 3 rows on each side; the first feature and
// position reaching the best score win ties. Side values are side sums over (count + lambda).
// Empty when there are at most 5 rows, X_z has no columns, or no split scores (NaN labels).
// Cost O(d * p log p) for p rows.
[[nodiscard]] std::optional<ResidualStump> fit_residual_stump(const zolbin::Matrix& X_z, const zolbin::Vector& y,
                                                              const std::vector<int>& rows, double lambda);

// Fits one stump per partition of the training rows (X_z: n x d whitened rows, y: their n
// labels, partition_ids: n partitions) and adds, to the label of every synthetic row (Z_syn:
// m x d whitened, p_syn: m partitions, y_syn: m labels updated in place), its partition's stump
// value; partitions without a stump leave their rows alone. Does nothing when m = 0 or
// lambda <= 0. Cost O(d * n log n + m). Throws std::invalid_argument on mismatched shapes.
void residual_stump_correct(double lambda, const zolbin::Matrix& X_z, const zolbin::Vector& y,
                            const zolbin::IntVector& partition_ids, const zolbin::Matrix& Z_syn,
                            const zolbin::IntVector& p_syn, zolbin::Vector& y_syn);

}  // namespace vantrel
