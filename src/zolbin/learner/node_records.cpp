#include "zolbin/learner/node_records.h"

namespace zolbin {

std::uint64_t node_seed(int node, int depth, int random_state) {
    const auto node_u = static_cast<std::uint64_t>(static_cast<std::int64_t>(node));
    const auto depth_u = static_cast<std::uint64_t>(static_cast<std::int64_t>(depth));
    const auto state_u = static_cast<std::uint64_t>(static_cast<std::int64_t>(random_state));
    return (node_u * 2654435761ULL) ^ (depth_u * 40503ULL) ^ state_u;
}

}  // namespace zolbin
