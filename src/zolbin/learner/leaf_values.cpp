#include "zolbin/learner/leaf_values.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <numeric>

#include "zolbin/learner/split_gain.h"
#include "zolbin/runtime/parallel.h"

namespace zolbin {

namespace {

// Leaves a settling task adds up at once, and how far ahead of the rows it
// adds it asks for their targets (a leaf's rows lie far apart).
constexpr std::size_t kLeavesSideBySide = 4;
constexpr std::size_t kLeafPrefetchRows = 48;

// One leaf's rows and, once added up, its (weighted) target sum and weight.
struct LeafSum {
    const int* rows = nullptr;
    std::size_t count = 0;
    double sum = 0.0;
    double weight = 0.0;
};

// Adds rows [from, to) of K leaves side by side, each leaf
// in its own row order: K independent chains of additions.
template <std::size_t K, bool Weighted>
void add_side_by_side(LeafSum* const* leaves, std::size_t from, std::size_t to, const double* target,
                      const double* w) {
    std::array<double, K> sum{}, weight{};
    std::array<const int*, K> rows{};
    for (std::size_t j = 0; j < K; ++j) {
        sum[j] = leaves[j]->sum;
        weight[j] = leaves[j]->weight;
        rows[j] = leaves[j]->rows;
    }
    for (std::size_t i = from; i < to; ++i) {
        if (i + kLeafPrefetchRows < to) {
            for (std::size_t j = 0; j < K; ++j) __builtin_prefetch(target + rows[j][i + kLeafPrefetchRows]);
        }
        for (std::size_t j = 0; j < K; ++j) {
            const int r = rows[j][i];
            if (Weighted) {
                sum[j] += w[r] * target[r];
                weight[j] += w[r];
            } else {
                sum[j] += target[r];
            }
        }
    }
    for (std::size_t j = 0; j < K; ++j) {
        leaves[j]->sum = sum[j];
        leaves[j]->weight = weight[j];
    }
}

// Sums the k (<= kLeavesSideBySide) leaves, each exactly as a loop over its
// rows in order would: all of them side by side up to the shortest one's
// end, then the others, and so on.
template <bool Weighted>
void sum_leaves(LeafSum* const* group, std::size_t k, const double* target, const double* w) {
    std::array<LeafSum*, kLeavesSideBySide> active{};
    std::size_t n_active = k;
    std::copy(group, group + k, active.begin());
    std::size_t done = 0;  // rows every active leaf has added
    while (n_active > 0) {
        std::size_t to = active[0]->count;
        for (std::size_t j = 1; j < n_active; ++j) to = std::min(to, active[j]->count);
        switch (n_active) {
            case 4: add_side_by_side<4, Weighted>(active.data(), done, to, target, w); break;
            case 3: add_side_by_side<3, Weighted>(active.data(), done, to, target, w); break;
            case 2: add_side_by_side<2, Weighted>(active.data(), done, to, target, w); break;
            default: add_side_by_side<1, Weighted>(active.data(), done, to, target, w); break;
        }
        done = to;
        n_active = static_cast<std::size_t>(
            std::remove_if(active.begin(), active.begin() + static_cast<std::ptrdiff_t>(n_active),
                           [to](const LeafSum* l) { return l->count == to; }) -
            active.begin());
    }
}

void sum_leaves_side_by_side(LeafSum* const* group, std::size_t k, const double* target, const double* w) {
    if (w == nullptr) {
        sum_leaves<false>(group, k, target, w);
    } else {
        sum_leaves<true>(group, k, target, w);
    }
}

// The leaves of each of n_tasks tasks: largest first, each to the task with
// the fewest rows so far.
std::vector<std::vector<int>> leaves_per_task(const std::vector<LeafSum>& sums, int n_tasks) {
    std::vector<std::vector<int>> task_leaves(static_cast<std::size_t>(n_tasks));
    std::vector<int> by_size(sums.size());
    std::iota(by_size.begin(), by_size.end(), 0);
    const auto count_of = [&](int leaf) { return sums[static_cast<std::size_t>(leaf)].count; };
    std::stable_sort(by_size.begin(), by_size.end(), [&](int a, int b) { return count_of(a) > count_of(b); });
    std::vector<std::size_t> load(static_cast<std::size_t>(n_tasks), 0);
    for (const int leaf : by_size) {
        const auto t = static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
        task_leaves[t].push_back(leaf);
        load[t] += count_of(leaf);
    }
    return task_leaves;
}

// Sums the listed leaves, kLeavesSideBySide at a time.
void sum_task_leaves(const std::vector<int>& mine, std::vector<LeafSum>& sums, const double* target,
                     const double* w) {
    for (std::size_t first = 0; first < mine.size(); first += kLeavesSideBySide) {
        const std::size_t k = std::min(kLeavesSideBySide, mine.size() - first);
        std::array<LeafSum*, kLeavesSideBySide> group{};
        for (std::size_t j = 0; j < k; ++j) group[j] = &sums[static_cast<std::size_t>(mine[first + j])];
        sum_leaves_side_by_side(group.data(), k, target, w);
    }
}

// leaf_ids of rows [lo, hi), found in every leaf's ascending row list.
void label_rows(const RowPartition& partition, const std::vector<NodeEntry>& leaves, std::int64_t lo,
                std::int64_t hi, IntVector& leaf_ids) {
    for (std::size_t leaf = 0; leaf < leaves.size(); ++leaf) {
        const NodeEntry& e = leaves[leaf];
        const int* rows = partition.rows(e.begin);
        const int* end = rows + e.count();
        for (const int* r = std::lower_bound(rows, end, lo); r != end && *r < hi; ++r) {
            leaf_ids[*r] = static_cast<int>(leaf);
        }
    }
}

}  // namespace

void settle_leaves(const RowPartition& partition, const std::vector<NodeEntry>& leaves, const Vector& y,
                   const double* weights, int n_threads, std::vector<TreeNode>& nodes, IntVector& leaf_ids,
                   double reg_lambda) {
    const auto n = static_cast<std::int64_t>(leaf_ids.size());
    const int n_leaves = static_cast<int>(leaves.size());
    std::vector<LeafSum> sums(leaves.size());
    for (std::size_t l = 0; l < sums.size(); ++l) sums[l] = LeafSum{partition.rows(leaves[l].begin), leaves[l].count()};
    // A sum waits on its previous addition, so a task adds up several leaves
    // side by side, each still in its own order.
    const bool parallel = n_threads > 1 && n_leaves > 1 && n >= cutoffs::kLeafRows;
    const int n_tasks = parallel ? std::min(n_threads, n_leaves) : 1;
    const std::vector<std::vector<int>> task_leaves = leaves_per_task(sums, n_tasks);
    const auto sum_task = [&](int t) {
        sum_task_leaves(task_leaves[static_cast<std::size_t>(t)], sums, y.data(), weights);
    };
    // A leaf's rows lie spread over the whole range of rows, so leaves
    // written on several threads would share cache lines of leaf_ids:
    // threads write blocks of rows instead.
    const auto label = [&](std::int64_t lo, std::int64_t hi) { label_rows(partition, leaves, lo, hi, leaf_ids); };
    if (parallel) {
        parallel_for(n_tasks, n_tasks, sum_task);
        parallel_for_rows(n_threads, n, 0, label);
    } else {
        sum_task(0);
        label(0, n);
    }
    for (std::size_t l = 0; l < sums.size(); ++l) {
        const LeafSum& sum = sums[l];
        // A lambda of 0 adds nothing to a count or a weight: the plain mean.
        const double weight = weights == nullptr ? static_cast<double>(sum.count) : sum.weight;
        const double value = regularised_leaf_value(sum.sum, weight, reg_lambda);
        TreeNode& leaf = nodes[static_cast<std::size_t>(leaves[l].node)];
        leaf.value = value;
        leaf.cover = weights == nullptr ? static_cast<double>(sum.count) : sum.weight;
    }
    sum_covers_up(nodes);
}

void sum_covers_up(std::vector<TreeNode>& nodes) {
    // Children follow their parent in the node list, so a backward pass sees
    // both children's covers before their parent's. Only split nodes have
    // children to sum.
    for (std::size_t i = nodes.size(); i-- > 0;) {
        TreeNode& node = nodes[i];
        if (!node.is_leaf && node.left >= 0 && node.right >= 0) {
            const double left = nodes[static_cast<std::size_t>(node.left)].cover;
            node.cover = left + nodes[static_cast<std::size_t>(node.right)].cover;
        }
    }
}

void label_leaf_rows(const RowPartition& partition, const std::vector<NodeEntry>& leaves, std::int64_t lo,
                     std::int64_t hi, IntVector& leaf_ids) {
    label_rows(partition, leaves, lo, hi, leaf_ids);
}

}  // namespace zolbin
