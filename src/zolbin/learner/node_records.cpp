/*
 * Gives the staging layout its part count and each node its random seed.
 */
#include "zolbin/learner/node_records.h"

#include <algorithm>

#include "zolbin/runtime/parallel_cutoffs.h"

namespace zolbin {

std::size_t staging_parts(std::size_t count) {
    // Rounds up: kStageRows + 1 rows make two parts, and zero rows still make one.
    return std::max<std::size_t>(1, (count + cutoffs::kStageRows - 1) / cutoffs::kStageRows);
}

std::uint64_t node_seed(int node, int depth, int random_state) {
    const auto node_u = static_cast<std::uint64_t>(static_cast<std::int64_t>(node));
    const auto depth_u = static_cast<std::uint64_t>(static_cast<std::int64_t>(depth));
    const auto state_u = static_cast<std::uint64_t>(static_cast<std::int64_t>(random_state));
    // Unsigned products wrap, so large ids stay well defined.
    return (node_u * 2654435761ULL) ^ (depth_u * 40503ULL) ^ state_u;
}

}  // namespace zolbin
