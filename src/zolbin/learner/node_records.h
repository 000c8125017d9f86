// The records the tree grower keeps per node while a tree grows: a queued
// node's range of rows, the split its search chose, and where the split it
// staged lies among its level's staged parts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zolbin/learner/categorical_split.h"
#include "zolbin/learner/split_search.h"

namespace zolbin {

// A node waiting in the grower's queue: its id, its range [begin, end) of
// the row partition, its depth and its parent's id (-1 for the root).
struct NodeEntry {
    int node;
    std::size_t begin;
    std::size_t end;
    int depth;
    int parent = -1;

    [[nodiscard]] std::size_t count() const { return end - begin; }
};

// The split a node's search chose: the continuous or binary one, or the
// categorical one when its gain is strictly higher.
struct NodeChoice {
    SplitResult split;
    CategoricalSplitResult cat;
    bool categorical = false;

    [[nodiscard]] bool found() const { return categorical || split.found; }
    // The gain of the split chosen.
    [[nodiscard]] double gain() const { return categorical ? cat.gain : split.gain; }
};

// A node's split staged in consecutive parts of its range: parts
// [first_part, first_part + n_parts) of its level's list, sending n_left rows
// (of weight weight_left, when summed) left and n_right right in all.
struct StagedRows {
    std::size_t first_part = 0;
    std::size_t n_parts = 0;
    std::size_t n_left = 0;
    std::size_t n_right = 0;
    double weight_left = 0.0;
    double weight_right = 0.0;
};

// The parts a node of `count` rows is staged in when it is not staged whole:
// at most cutoffs::kStageRows rows each, part p starting at position
// count * p / n_parts of the node's range. A node's side weights are summed
// part by part in this layout however it is staged, so they are the same for
// any thread count.
[[nodiscard]] std::size_t staging_parts(std::size_t count);
[[nodiscard]] inline std::size_t part_start(std::size_t count, std::size_t p, std::size_t n_parts) {
    return count * p / n_parts;
}

// Seed of the random threshold draws at one node.
[[nodiscard]] std::uint64_t node_seed(int node, int depth, int random_state);

// Decorrelates the categorical draws of a node from its continuous draws.
constexpr std::uint64_t kCategorySeedMix = 0x9E3779B97F4A7C15ULL;

// Whether, of two siblings of n_left and n_right rows, the left one is filled
// and the right one derived from their parent: the larger is derived, on a tie
// the right one.
[[nodiscard]] inline bool fills_left(std::size_t n_left, std::size_t n_right) { return n_left <= n_right; }

}  // namespace zolbin
