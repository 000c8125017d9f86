// How the grower runs one depth level of a tree: the level's mode (searched
// node by node, or searched ahead with the splits written when applied or as
// staged), which of its nodes fill or derive their histograms, and the
// batches its histograms are held in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zolbin/learner/histogram_store.h"
#include "zolbin/learner/node_records.h"
#include "zolbin/learner/node_search.h"

namespace zolbin {

enum class LevelMode {
    // The level alone fills the leaf budget, so which of its nodes split
    // depends on the nodes before them: each is searched as it is applied.
    node_by_node,
    // Every node is searched and staged ahead; the budget may still stop a
    // split, so a split is written only when its node is applied (a node that
    // becomes a leaf keeps its rows' order).
    staged,
    // Every node may split whatever the others do: splits are written into
    // the partition as soon as they are staged.
    committed,
};

// How an entry of a level gets its histograms: none (it is not searched and
// no sibling needs it), filled from its rows, or derived as its parent's
// minus its sibling's.
enum class HistogramRole { none, fill, derive };

struct LevelPlan {
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    LevelMode mode = LevelMode::node_by_node;
    std::size_t begin = 0, end = 0;     // the level's queue positions
    std::vector<HistogramRole> roles;   // per entry, from begin
    std::vector<std::size_t> sibling;   // per entry: a derived node's filled sibling (queue position), or kNone
    std::vector<std::size_t> held;      // queue positions of the entries with a role, in order
    std::size_t batch = 1;              // entries whose histograms one batch holds
    bool keeps_parents = false;         // one batch holds them all, kept for the next level

    [[nodiscard]] HistogramRole role(std::size_t k) const { return roles[k - begin]; }
    [[nodiscard]] std::size_t n_entries() const { return end - begin; }
};

// The mode of a level of n_entries nodes when `leaves` leaves exist and at
// most max_leaves may.
[[nodiscard]] LevelMode level_mode(std::int64_t leaves, std::size_t n_entries, std::int64_t max_leaves);

// The plan of the level queue[begin, end). A searched node whose sibling is
// no larger derives its histograms when their parent's were kept and the
// level's histograms fit one batch: the sibling is filled (searched or not),
// which costs less than filling both.
[[nodiscard]] LevelPlan plan_level(const std::vector<NodeEntry>& queue, std::size_t begin, std::size_t end,
                                   std::int64_t leaves, std::int64_t max_leaves, const NodeSearch& search,
                                   const HistogramStore& store);

// The plan of queue[begin, end) searched and staged ahead of the choice of
// which node splits next (best-first growth): the staged mode whatever the
// budget, histograms as plan_level gives them.
[[nodiscard]] LevelPlan plan_ahead(const std::vector<NodeEntry>& queue, std::size_t begin, std::size_t end,
                                   const NodeSearch& search, const HistogramStore& store);

}  // namespace zolbin
