// Which rows a fit trains on: the whole input, or one block of a seeded row
// permutation at a time, moving to the next block (and, after the last, to a
// freshly drawn permutation) when the boosting loop asks.
#pragma once

#include <vector>

#include "zolbin/types.h"

namespace vantrel {

// How a fit splits its rows into training blocks. `active` is false when the
// whole data is the training set (block_size = n, n_blocks = 1).
struct BlockPlan {
    bool active = false;
    int block_size = 0;
    int n_blocks = 1;
};

// Block layout for n rows: blocks of `sample_block_n` rows when that is
// positive and below n; n / sample_block_n blocks per pass (one fewer with
// `leave_last_block_out`, never below 1).
[[nodiscard]] BlockPlan plan_blocks(int n, int sample_block_n, bool leave_last_block_out);

// Fills `perm` with 0 .. n-1 and shuffles it fully with an IndexLcg seeded
// from `seed`, so a block order is reproducible from the configuration. O(n).
void draw_block_permutation(std::vector<int>& perm, int n, int seed);

// The current training rows of a fit. Holds references to X, y and the row
// weights w (empty: every row weighs 1), which must outlive it; in block mode
// it owns a copy of the current block.
class BlockCursor {
public:
    // Starts at the first block of the permutation drawn from random_state
    // (or at the whole input when the plan is inactive). Cost: O(n) plus one
    // block copy.
    BlockCursor(const zolbin::Matrix& X, const zolbin::Vector& y, BlockPlan plan, int random_state);
    BlockCursor(const zolbin::Matrix& X, const zolbin::Vector& y, const zolbin::Vector& w, BlockPlan plan,
                int random_state);

    [[nodiscard]] const BlockPlan& plan() const { return plan_; }
    [[nodiscard]] const zolbin::Matrix& X() const { return plan_.active ? X_block_ : X_; }
    [[nodiscard]] const zolbin::Vector& y() const { return plan_.active ? y_block_ : y_; }
    // Weights of the current rows; empty when the fit is unweighted.
    [[nodiscard]] const zolbin::Vector& w() const { return plan_.active ? w_block_ : w_; }
    // The weights as the tree growers take them: null when unweighted.
    [[nodiscard]] const zolbin::Vector* weights() const { return w().size() > 0 ? &w() : nullptr; }

    // Moves to the next block: the next slice of the permutation, or after the
    // last block of a pass the first slice of a permutation drawn from
    // random_state + pass. Only meaningful when the plan is active.
    void advance();

private:
    void load(int start);

    const zolbin::Matrix& X_;
    const zolbin::Vector& y_;
    const zolbin::Vector& w_;
    BlockPlan plan_;
    int random_state_;
    std::vector<int> permutation_;
    int block_index_ = 0;
    int pass_ = 0;
    zolbin::Matrix X_block_;
    zolbin::Vector y_block_;
    zolbin::Vector w_block_;
};

}  // namespace vantrel
