// One resampling step of the geometry-aware boosting mode, as its stages:
// update the geometry model, estimate the noise, select the kept rows and
// synthesise new ones; plus how many rows each stage keeps or draws.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vantrel/config.h"
#include "vantrel/resampling/noise_estimate.h"
#include "zolbin/config.h"
#include "zolbin/runtime/types.h"

namespace zolbin {
class Zolbin;
}

namespace vantrel {

// Wrapping 32-bit sum used for every derived seed (round + random_state), so a
// large random_state never overflows into undefined behaviour.
[[nodiscard]] int seed_sum(int a, int b);

// Partition target named by the `partitioner` setting; unknown names give Auto.
[[nodiscard]] zolbin::PartitionTarget partition_target_from_name(const std::string& name);

// Generation strategy named by the `generation_strategy` setting; unknown names
// give Epanechnikov.
[[nodiscard]] zolbin::GenerationStrategy generation_strategy_from_name(const std::string& name);

// The geometry model's configuration for a resampling call at `round`.
[[nodiscard]] zolbin::ZolbinConfig geometry_config(const VantrelConfig& cfg, int round);

// Real rows to keep out of y.size() training rows for a noise modulation in
// [0, 1]: the kept fraction rises towards 1 as the noise estimate falls, an
// optional boost for heavy-tailed |y|, never fewer than 10 rows. O(n).
[[nodiscard]] int rows_to_keep(const VantrelConfig& cfg, const zolbin::Vector& y, double noise);

// Synthetic rows requested by automatic expansion for n training rows of which
// n_kept were kept; 0 when automatic expansion does not apply.
[[nodiscard]] int auto_expansion_count(const VantrelConfig& cfg, int n, int n_kept, double noise);

// Synthetic rows requested by `expand_ratio` for n training rows; 0 when off.
[[nodiscard]] int ratio_expansion_count(const VantrelConfig& cfg, int n, double noise);

// Whether either count above can be positive for n training rows, whatever the
// kept rows and the noise: only then does the geometry model need generators.
[[nodiscard]] bool may_expand(const VantrelConfig& cfg, int n);

// What a refit of the geometry model records: |correlation| between the
// targets and the geometry target, and the label weight it led to.
struct RefitTrace {
    double rho = 0.0;
    double y_weight = 0.0;
};

struct GeometryUpdate {
    bool created = false;              // the model was (re)created and fitted from scratch
    std::optional<RefitTrace> trace;  // set by refits with an adaptive label weight
};

// Fits a new geometry model on (X, y) into `model` when it is empty or
// unfitted; otherwise refits its partitions to the targets y (n = rows of X),
// with the adaptive label weight, selective target and coupling the
// configuration asks for.
GeometryUpdate update_geometry(const VantrelConfig& cfg, std::shared_ptr<zolbin::Zolbin>& model,
                               const zolbin::Matrix& X, const zolbin::Vector& y, int round);

// Noise modulation of the targets y over the whitened rows of `model`, reusing
// `cache` while it belongs to the same, not newly created, model.
[[nodiscard]] double estimate_noise(const zolbin::Zolbin& model, const zolbin::Vector& y, int seed, bool created,
                                    NeighbourCache& cache);

// `keep` representative rows of the model's training rows, in selection order,
// by the configured reduction method. Throws std::invalid_argument on an
// unknown method name.
[[nodiscard]] zolbin::IntVector select_rows(const VantrelConfig& cfg, zolbin::Zolbin& model,
                                            const zolbin::Vector& y, int keep, int seed);

struct SyntheticRows {
    zolbin::Matrix X;  // no rows when the model drew none
    zolbin::Vector y;
};

// Draws up to n_syn synthetic rows from `model` and labels them from the kept
// rows (training rows `kept` with targets y_kept) by nearest neighbours, with
// the configured corrections; refits (created false) may also apply the
// residual correction, which reads all training targets y. `progress` runs
// between drawing and labelling; knn_workspace is the labelling's scratch.
// With w_kept (the kept rows' weights) a label is the weighted mean of its
// neighbours' labels, each weighing its distance weight times its row weight.
[[nodiscard]] SyntheticRows synthesise(const VantrelConfig& cfg, zolbin::Zolbin& model, int n_syn,
                                       const zolbin::IntVector& kept, const zolbin::Vector& y_kept,
                                       const zolbin::Vector& y, bool created, zolbin::Matrix& knn_workspace,
                                       const std::function<void()>& progress,
                                       const zolbin::Vector* w_kept = nullptr);

// Labels of synthetic rows (whitened Z_syn) per column of Y_ref, the targets
// of the reference rows Z_ref: knn_assign_columns, or with w_ref (one weight
// per reference) the neighbours' labels weighted by distance weight times
// row weight (0 where every neighbour weighs 0).
[[nodiscard]] zolbin::Matrix label_synthetic_columns(const zolbin::Matrix& Z_syn, const zolbin::Matrix& Z_ref,
                                                     const zolbin::Matrix& Y_ref, const zolbin::Vector* w_ref,
                                                     zolbin::Matrix& knn_workspace);

}  // namespace vantrel
