// The features one node's split search may use: the columns its interaction
// sets leave it (sets of columns that may share a path from the root) and,
// of these, a share drawn for the node alone. Every search of the grower,
// in both arithmetics, reads its node's flags from here; a tree without
// either rule has no flags and searches every column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zolbin/learner/tree_grower.h"

namespace zolbin {

class NodeFeatures {
public:
    // The rules of `params` (max_features, interaction_sets, random_state)
    // for a tree over n_columns columns, with its root (node 0) open. Throws
    // std::invalid_argument for a set holding a column outside them.
    NodeFeatures(std::size_t n_columns, const GrowerParams& params);

    // Whether some node may be denied a column; without, allowed() is null.
    [[nodiscard]] bool restricts() const { return restricts_; }

    // One flag per column (nonzero: node `node` may split on it), or null
    // when the node may split on every column.
    [[nodiscard]] const std::uint8_t* allowed(int node) const;

    // Opens the children of `parent`, which split on column `feature`:
    // nodes left and left + 1, at depth `depth`. Their interaction sets are
    // those of the parent that hold `feature`; their draws are their own.
    // Called once per split, before either child is searched.
    void add_children(int parent, int feature, int left, int depth);

    // Columns a node draws when the interaction sets leave it `count` of
    // them: max(1, ceil(max_features x count)), at most count.
    [[nodiscard]] std::size_t drawn_count(std::size_t count) const;

private:
    // What a node keeps: the positions in sets_ of its open interaction
    // sets (unused without sets) and its flags.
    struct Node {
        std::vector<int> sets;
        std::vector<std::uint8_t> flags;
    };

    // Node `node` at depth `depth` with the open sets `sets`.
    void open(int node, int depth, std::vector<int> sets);

    std::size_t n_columns_;
    double max_features_;
    int random_state_;
    std::vector<std::vector<int>> sets_;  // ascending columns, duplicates dropped
    bool restricts_;
    std::vector<Node> nodes_;  // by node id
};

// Decorrelates a node's column draw from its threshold draws.
constexpr std::uint64_t kColumnSeedMix = 0xD1B54A32D192ED03ULL;

}  // namespace zolbin
