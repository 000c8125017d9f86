// The levels of a tree grown on fixed-point histograms: the targets
// quantised once per tree, each level's histograms filled in row blocks on
// the worker threads (a node's blocks added exactly) or, for the larger of
// two siblings, its parent's minus the smaller's, then every node's split
// chosen and staged. The tree is the same for any thread count, block size,
// and with or without the subtraction. Grown best-first, a "level" is the
// pair of children of the node that split last, and each node's histograms
// are kept until released, as the histogram store keeps them.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "zolbin/learner/fixed_point.h"
#include "zolbin/learner/level_jobs.h"
#include "zolbin/learner/level_plan.h"
#include "zolbin/learner/node_records.h"
#include "zolbin/learner/node_search.h"
#include "zolbin/learner/row_partition.h"
#include "zolbin/learner/tree.h"

namespace zolbin {

class FixedPointLevels {
public:
    virtual ~FixedPointLevels() = default;

    // Searches and stages the level of `plan` (mode staged or committed;
    // its roles are not read) into `splits` as run_level does, and in
    // committed mode writes every split whose sides hold.
    virtual void run_level(const LevelPlan& plan, const std::vector<NodeEntry>& queue, RowPartition& partition,
                           LevelSplits& splits) = 0;

    // Sets every leaf's value from the exact sums of its rows (gradient sum
    // over row count, or over hessian sum when weighted; 0 when that is 0)
    // and labels the rows with their leaf ids, as settle_leaves.
    virtual void settle_leaves(const RowPartition& partition, const std::vector<NodeEntry>& leaves,
                               std::vector<TreeNode>& nodes, IntVector& leaf_ids) = 0;

    // Frees the kept histograms of node `node`, if any (best-first growth).
    virtual void release(int node) = 0;
    // Bytes of one node's histograms.
    [[nodiscard]] virtual std::size_t node_bytes() const = 0;
};

// The fixed-point levels of one tree of `search` on targets y (weights: one
// per row, or null), quantising them into `targets` (a buffer reused across
// trees). Throws std::invalid_argument when a target or weight is not finite.
[[nodiscard]] std::unique_ptr<FixedPointLevels> start_fixed_point_tree(const NodeSearch& search, const Vector& y,
                                                                       const double* weights,
                                                                       FixedPointTargets& targets);

}  // namespace zolbin
