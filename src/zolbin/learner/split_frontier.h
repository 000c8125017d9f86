// The leaves of a tree grown best-first that wait to split: each with the
// split its search chose, the one of largest gain first, and which of them
// keep their histograms (for their children to derive from) within a budget.
#pragma once

#include <cstddef>
#include <set>
#include <vector>

#include "zolbin/learner/node_records.h"
#include "zolbin/learner/row_partition.h"

namespace zolbin {

class SplitFrontier {
public:
    // A leaf waiting to split: its entry, its split, and the split staged
    // in parts of its range, sending n_left rows left.
    struct Waiting {
        NodeEntry entry{};
        NodeChoice choice;
        std::vector<RowPartition::StagedSplit> parts;
        std::size_t n_left = 0;
    };

    // At most `kept_budget` waiting leaves keep their histograms.
    explicit SplitFrontier(std::size_t kept_budget);

    [[nodiscard]] bool empty() const { return order_.empty(); }
    [[nodiscard]] std::size_t size() const { return order_.size(); }

    // Adds a leaf whose histograms are kept. When that makes one leaf too
    // many keep them, returns the node whose histograms to drop: the one
    // that would split last (which may be the new one); else -1.
    int push(Waiting w);

    // Removes and returns the leaf to split next: the largest gain, on equal
    // gains the smallest node id (the node made first). Not when empty().
    Waiting pop();

private:
    // A waiting leaf's place in the order, and where it is stored.
    struct Key {
        double gain;
        int node;
        std::size_t slot;
        // Whether `*this` splits before `o`.
        bool operator<(const Key& o) const { return gain > o.gain || (gain == o.gain && node < o.node); }
    };

    std::size_t kept_budget_;
    std::set<Key> order_;  // every waiting leaf
    std::set<Key> kept_;   // those that keep their histograms
    std::vector<Waiting> slots_;
    std::vector<std::size_t> free_slots_;
};

}  // namespace zolbin
