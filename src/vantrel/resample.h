// One resampling step of the geometry-aware boosting mode: how the geometry
// model is configured and how many real rows are kept and synthetic rows drawn.
#pragma once

#include <string>

#include "vantrel/config.h"
#include "zolbin/config.h"
#include "zolbin/types.h"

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

}  // namespace vantrel
