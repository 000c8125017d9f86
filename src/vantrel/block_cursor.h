// Which rows a fit trains on: the whole input, or one block of a seeded row
// permutation at a time, moving to the next block (and, after the last, to a
// freshly drawn permutation) when the boosting loop asks.
#pragma once

#include <memory>
#include <vector>

#include "vantrel/row_source.h"
#include "zolbin/runtime/types.h"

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

// The current training rows of a fit, read from a row source that must
// outlive it, with their weights (empty: every row weighs 1). It owns a copy
// of the current block, or of every row when the plan is inactive and the
// source is not in memory; an in-memory source trained on whole is read in
// place.
class BlockCursor {
public:
    // Starts at the first block of the permutation drawn from random_state
    // (or at the whole input when the plan is inactive). w holds one weight
    // per source row, or nothing; it must outlive the cursor. Cost: O(n) plus
    // one block gathered from the source.
    BlockCursor(const RowSource& source, const zolbin::Vector& w, BlockPlan plan, int random_state);
    BlockCursor(const RowSource& source, BlockPlan plan, int random_state);
    // The same over X and y in memory, which must outlive the cursor.
    BlockCursor(const zolbin::Matrix& X, const zolbin::Vector& y, BlockPlan plan, int random_state);

    [[nodiscard]] const BlockPlan& plan() const { return plan_; }
    [[nodiscard]] const zolbin::Matrix& X() const { return whole_ != nullptr ? whole_->X() : X_block_; }
    [[nodiscard]] const zolbin::Vector& y() const { return whole_ != nullptr ? whole_->y() : y_block_; }
    // Weights of the current rows; empty when the fit is unweighted.
    [[nodiscard]] const zolbin::Vector& w() const { return plan_.active ? w_block_ : w_; }
    // The weights as the tree growers take them: null when unweighted.
    [[nodiscard]] const zolbin::Vector* weights() const { return w().size() > 0 ? &w() : nullptr; }

    // Moves to the next block: the next slice of the permutation, or after the
    // last block of a pass the first slice of a permutation drawn from
    // random_state + pass. Only meaningful when the plan is active.
    void advance();

private:
    void start();
    void load(int start);

    std::unique_ptr<MatrixRows> owned_source_;  // only for the (X, y) constructor
    const RowSource& source_;
    const zolbin::Vector& w_;
    const MatrixRows* whole_ = nullptr;  // the input read in place, when the plan is inactive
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
