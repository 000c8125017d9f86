/*
 * Works out which columns each node may split on and stores them as one flag per column, indexed
 * by node id. The constructor checks and sorts the interaction sets and opens the root with all of
 * them; add_children then hands each child the sets that hold the split column. Both paths end in
 * open, which flags the union of a node's sets and thins it by a random draw. With no rule in
 * force, no node is stored.
 */
#include "zolbin/learner/node_features.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "zolbin/learner/node_records.h"
#include "zolbin/runtime/random.h"

namespace zolbin {

namespace {

// SplitMix64's finaliser: node seeds of neighbouring nodes differ in few
// bits, and a generator started from such seeds would draw alike.
std::uint64_t spread(std::uint64_t z) {
    // Both multipliers are odd and each xor-shift can be undone, so distinct seeds stay distinct.
    z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31U);
}

}  // namespace

NodeFeatures::NodeFeatures(std::size_t n_columns, const GrowerParams& params)
    : n_columns_(n_columns), max_features_(params.max_features), random_state_(params.random_state),
      sets_(params.interaction_sets),
      restricts_(!params.interaction_sets.empty() || params.max_features < 1.0) {
    for (std::vector<int>& set : sets_) {
        for (const int c : set) {
            if (c < 0 || static_cast<std::size_t>(c) >= n_columns) {
                throw std::invalid_argument("an interaction set holds a column outside X");
            }
        }
        // add_children looks columns up by binary search, which needs ascending order.
        std::sort(set.begin(), set.end());
        set.erase(std::unique(set.begin(), set.end()), set.end());
    }
    if (!restricts_) return;
    std::vector<int> all(sets_.size());
    std::iota(all.begin(), all.end(), 0);
    open(0, 0, std::move(all));
}

const std::uint8_t* NodeFeatures::allowed(int node) const {
    if (!restricts_) return nullptr;
    return nodes_[static_cast<std::size_t>(node)].flags.data();
}

std::size_t NodeFeatures::drawn_count(std::size_t count) const {
    if (!(max_features_ < 1.0)) return count;
    const double share = std::ceil(max_features_ * static_cast<double>(count));
    // A share of 0.25 of 10 columns gives ceil(2.5) = 3. The lower limit of 1 keeps a tiny share
    // from drawing nothing, and the outer min returns 0 when no column is open.
    return std::min(count, std::max<std::size_t>(1, static_cast<std::size_t>(share)));
}

void NodeFeatures::add_children(int parent, int feature, int left, int depth) {
    if (!restricts_) return;
    std::vector<int> kept;
    // Only the sets pass down, not the parent's drawn flags, so a column the parent did not draw
    // can still be open to a child.
    for (const int s : nodes_[static_cast<std::size_t>(parent)].sets) {
        const std::vector<int>& set = sets_[static_cast<std::size_t>(s)];
        if (std::binary_search(set.begin(), set.end(), feature)) kept.push_back(s);
    }
    // The right child takes a copy before the left takes the vector itself; in the reverse order
    // the right would get a moved-from list. Opening the higher id first also grows nodes_ just
    // once.
    open(left + 1, depth, kept);
    open(left, depth, std::move(kept));
}

void NodeFeatures::open(int node, int depth, std::vector<int> sets) {
    const auto at = static_cast<std::size_t>(node);
    if (nodes_.size() <= at) nodes_.resize(at + 1);
    Node& n = nodes_[at];
    n.flags.assign(n_columns_, sets_.empty() ? 1 : 0);
    for (const int s : sets) {
        for (const int c : sets_[static_cast<std::size_t>(s)]) n.flags[static_cast<std::size_t>(c)] = 1;
    }
    n.sets = std::move(sets);
    std::vector<int> open_columns;
    for (std::size_t c = 0; c < n_columns_; ++c) {
        if (n.flags[c] != 0) open_columns.push_back(static_cast<int>(c));
    }
    const std::size_t k = drawn_count(open_columns.size());
    // Also taken when no column is open, as k is then 0 too.
    if (k == open_columns.size()) return;
    // A draw of its own per node, seeded by the node alone, so any order of
    // the searches (and any thread count) gives the same flags.
    IndexLcg rng(spread(node_seed(node, depth, random_state_) ^ kColumnSeedMix));
    rng.partial_shuffle(open_columns, k);
    // The first k entries after the shuffle are the draw; the flags of the others are cleared.
    std::fill(n.flags.begin(), n.flags.end(), 0);
    for (std::size_t i = 0; i < k; ++i) n.flags[static_cast<std::size_t>(open_columns[i])] = 1;
}

}  // namespace zolbin
