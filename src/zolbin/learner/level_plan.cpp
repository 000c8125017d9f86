#include "zolbin/learner/level_plan.h"

#include <algorithm>
#include <limits>

namespace zolbin {

namespace {

// Histogram memory one parallel batch of a level may hold; larger levels run
// in several batches.
constexpr std::size_t kLevelHistogramBytes = std::size_t{32} << 20;

// Marks the larger of each pair of siblings whose parent's histograms were
// kept as derived from the smaller, which is then filled.
void plan_derivations(const std::vector<NodeEntry>& queue, const HistogramStore& store, LevelPlan& plan) {
    for (std::size_t k = plan.begin; k + 1 < plan.end;) {
        const NodeEntry& a = queue[k];
        const NodeEntry& b = queue[k + 1];
        if (a.parent < 0 || a.parent != b.parent) {
            ++k;
            continue;
        }
        if (store.kept(a.parent) != nullptr) {
            const std::size_t large = fills_left(a.count(), b.count()) ? k + 1 : k;
            const std::size_t small = large == k ? k + 1 : k;
            if (plan.roles[large - plan.begin] == HistogramRole::fill) {
                plan.roles[large - plan.begin] = HistogramRole::derive;
                plan.roles[small - plan.begin] = HistogramRole::fill;
                plan.sibling[large - plan.begin] = small;
            }
        }
        k += 2;
    }
}

}  // namespace

LevelMode level_mode(std::int64_t leaves, std::size_t n_entries, std::int64_t max_leaves) {
    // Each node of the level either becomes a leaf or adds two pending
    // entries, so none can split once the level alone fills the budget.
    const auto n = static_cast<std::int64_t>(n_entries);
    if (n_entries == 0 || leaves + n >= max_leaves) return LevelMode::node_by_node;
    return leaves + 2 * n - 1 < max_leaves ? LevelMode::committed : LevelMode::staged;
}

LevelPlan plan_level(const std::vector<NodeEntry>& queue, std::size_t begin, std::size_t end, std::int64_t leaves,
                     std::int64_t max_leaves, const NodeSearch& search, const HistogramStore& store) {
    LevelPlan plan;
    plan.begin = begin;
    plan.end = end;
    plan.mode = level_mode(leaves, end - begin, max_leaves);
    if (plan.mode == LevelMode::node_by_node) return plan;
    const std::size_t node_bytes = std::max<std::size_t>(search.node_slots() * sizeof(HistogramSlot), 1);
    plan.batch = std::max<std::size_t>(1, kLevelHistogramBytes / node_bytes);
    plan.keeps_parents = plan.n_entries() <= plan.batch;
    plan.roles.assign(plan.n_entries(), HistogramRole::none);
    plan.sibling.assign(plan.n_entries(), LevelPlan::kNone);
    for (std::size_t k = begin; k < end; ++k) {
        if (search.may_split(queue[k])) plan.roles[k - begin] = HistogramRole::fill;
    }
    if (store.derives() && plan.keeps_parents) plan_derivations(queue, store, plan);
    for (std::size_t k = begin; k < end; ++k) {
        if (plan.role(k) != HistogramRole::none) plan.held.push_back(k);
    }
    return plan;
}

LevelPlan plan_ahead(const std::vector<NodeEntry>& queue, std::size_t begin, std::size_t end,
                     const NodeSearch& search, const HistogramStore& store) {
    // Under a budget no level reaches every entry is planned as one that may
    // split; the splits then wait for the choice of the node to split.
    LevelPlan plan = plan_level(queue, begin, end, 0, std::numeric_limits<std::int64_t>::max(), search, store);
    if (plan.n_entries() > 0) plan.mode = LevelMode::staged;
    return plan;
}

}  // namespace zolbin
