// Leaf values of a grown tree: each leaf's (weighted) mean target, summed over
// its rows in row order on any number of threads, and every row's leaf id.
#pragma once

#include <cstdint>
#include <vector>

#include "zolbin/learner/node_records.h"
#include "zolbin/learner/row_partition.h"
#include "zolbin/learner/tree.h"
#include "zolbin/runtime/types.h"

namespace zolbin {

// Sets nodes[e.node].value for every leaf entry leaves[l] (leaf id l) to the
// mean of y over its rows of the partition (with `weights`, one per row or
// null for 1 each, the weighted mean; 0 for an empty leaf or one of weight 0),
// and leaf_ids[r] = l for every row r of leaf l. With `reg_lambda` the
// mean's weight (or count) gains it: the value is S / (W + reg_lambda).
// Every node's cover becomes the weight of its rows (their count without
// weights). Each sum adds its rows in row order, so the values do not depend
// on n_threads.
// Cost: one pass over the rows for the sums and one for the labels.
void settle_leaves(const RowPartition& partition, const std::vector<NodeEntry>& leaves, const Vector& y,
                   const double* weights, int n_threads, std::vector<TreeNode>& nodes, IntVector& leaf_ids,
                   double reg_lambda = 0.0);

// Every split node's cover becomes the sum of its children's, from the
// leaves' covers up.
void sum_covers_up(std::vector<TreeNode>& nodes);

// leaf_ids[r] = l for every row r in [lo, hi) of leaf l (leaves[l]): calls
// on disjoint ranges write disjoint blocks of leaf_ids.
void label_leaf_rows(const RowPartition& partition, const std::vector<NodeEntry>& leaves, std::int64_t lo,
                     std::int64_t hi, IntVector& leaf_ids);

}  // namespace zolbin
