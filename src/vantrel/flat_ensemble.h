// The trees of a boosting ensemble laid out for routing many rows at once. A
// model builds it once from its learners and every prediction shares it until
// the ensemble changes, so a call costs rows x trees x depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zolbin/learner/tree.h"
#include "zolbin/runtime/types.h"

namespace vantrel {

class FlatEnsemble {
public:
    // One learner to lay out: its tree (which must have nodes) and the rate
    // its leaf values are multiplied by.
    struct Learner {
        const zolbin::Tree* tree;
        double learning_rate;
    };

    // Lays out `learners` in their order, each leaf as value x rate.
    // Ensembles of shallow, mostly full trees become perfect trees of one
    // common depth (a fixed number of compare-and-step operations per row);
    // the others keep their own nodes, so the layout never takes much more
    // memory than the trees. Throws std::runtime_error "PartitionTree not
    // fitted" for a tree without nodes. Cost: linear in the nodes.
    explicit FlatEnsemble(const std::vector<Learner>& learners);

    // Learners laid out.
    [[nodiscard]] std::size_t size() const { return max_feature_.size(); }

    // Adds to result[r], for every row r of X, the leaf value x rate of the
    // learners first, first + stride, ... (count of them, all below size()),
    // in that order; blocks of rows go to up to n_threads threads, and each
    // row receives its terms in the same order whatever their number. Throws
    // std::invalid_argument "X lacks a column the tree tests" when one of
    // those learners tests a column X does not have.
    void add_to(const zolbin::Matrix& X, std::size_t first, std::size_t stride, std::size_t count, int n_threads,
                zolbin::Vector& result) const;

    /* Getters for tests. */
    // Whether the trees were laid out as perfect trees of one depth.
    [[nodiscard]] bool perfect() const { return perfect_.depth >= 0; }
    // Bytes the layout holds.
    [[nodiscard]] std::size_t bytes() const;

    // Every tree re-laid as a perfect binary tree of depth `depth`, in level
    // order. A leaf above that depth is padded with inner nodes whose two
    // subtrees both end in it, so whichever way a padding node sends a row
    // (NaN included) the leaf reached is the one of the original tree.
    struct Perfect {
        int depth = -1;  // -1: not this layout
        std::size_t n_inner = 0;  // 2^depth - 1 inner nodes per tree
        std::size_t n_leaf = 1;   // 2^depth leaves per tree
        std::vector<int> feature;
        std::vector<double> threshold;
        std::vector<std::uint8_t> missing_left;  // 1 where NaN goes left
        bool any_missing_left = false;           // routing then reads missing_left
        std::vector<double> scaled_value;        // leaf value x rate
        // Filled only when some tree has a categorical node: per inner node
        // the index of its category split in `splits`, or -1.
        std::vector<int> category_split;
    };

    // Every tree's own nodes, one after another.
    struct Compact {
        struct Node {
            double threshold = 0.0;
            int feature = -1;  // -1 at a leaf
            // Children, counted from the tree's first node; at a leaf `left`
            // is the leaf's index in scaled_value (from the tree's first leaf).
            int left = -1;
            int right = -1;
            int category_split = -1;  // index in `splits`, or -1 for a threshold test
            bool missing_left = false;
        };
        std::vector<Node> nodes;
        std::vector<std::size_t> first_node;  // per tree
        std::vector<double> scaled_value;     // leaf value x rate, tree after tree
        std::vector<std::size_t> first_leaf;  // per tree
    };

private:
    Perfect perfect_;
    Compact compact_;
    // Category sets of the categorical nodes, copied so the layout does not
    // depend on the trees staying where they are.
    std::vector<zolbin::CategorySplit> splits_;
    std::vector<int> max_feature_;  // per learner, -1 for a single leaf
};

}  // namespace vantrel
