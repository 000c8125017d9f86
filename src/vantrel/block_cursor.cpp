/*
 * Feeds a boosting fit its training rows: an in-memory source read in place, one full gathered
 * copy, or successive slices of a seeded permutation. Construction ends in start(), which readies
 * the first rows. With an active plan, advance() refills the same buffers, so references taken
 * from X(), y() and w() then show the new block.
 */
#include "vantrel/block_cursor.h"

#include <algorithm>
#include <numeric>

#include "vantrel/resampling/resample.h"
#include "zolbin/runtime/random.h"

namespace vantrel {

BlockPlan plan_blocks(int n, int sample_block_n, bool leave_last_block_out) {
    BlockPlan plan;
    if (sample_block_n > 0 && n > sample_block_n) {
        plan.active = true;
        plan.block_size = sample_block_n;
        // Division drops the remainder: n = 1050 in blocks of 500 gives 2 blocks, and 50 permuted
        // rows sit out the pass.
        plan.n_blocks = std::max(1, n / sample_block_n - (leave_last_block_out ? 1 : 0));
    } else {
        plan.block_size = n;
        plan.n_blocks = 1;
    }
    return plan;
}

void draw_block_permutation(std::vector<int>& perm, int n, int seed) {
    perm.resize(static_cast<std::size_t>(std::max(n, 0)));
    std::iota(perm.begin(), perm.end(), 0);
    zolbin::IndexLcg::from_seed(seed).shuffle(perm);
}

namespace {

// Has static lifetime because cursors hold w_ as a reference.
const zolbin::Vector kNoWeights;

}  // namespace

BlockCursor::BlockCursor(const RowSource& source, const zolbin::Vector& w, BlockPlan plan, int random_state)
    : source_(source), w_(w), plan_(plan), random_state_(random_state) {
    start();
}

BlockCursor::BlockCursor(const RowSource& source, BlockPlan plan, int random_state)
    : BlockCursor(source, kNoWeights, plan, random_state) {}

// owned_source_ must stay declared before source_, which binds to it during initialization.
BlockCursor::BlockCursor(const zolbin::Matrix& X, const zolbin::Vector& y, BlockPlan plan, int random_state)
    : owned_source_(std::make_unique<MatrixRows>(X, y)), source_(*owned_source_), w_(kNoWeights), plan_(plan),
      random_state_(random_state) {
    start();
}

void BlockCursor::start() {
    if (!plan_.active) {
        whole_ = source_.in_memory();
        if (whole_ != nullptr) return;
        // Every row, in order, gathered once.
        permutation_.resize(static_cast<std::size_t>(source_.rows()));
        // Identity order keeps row i matched with w_[i], since w() returns the unpermuted weights
        // here.
        std::iota(permutation_.begin(), permutation_.end(), 0);
        source_.gather(permutation_.data(), source_.rows(), X_block_, y_block_);
        return;
    }
    draw_block_permutation(permutation_, static_cast<int>(source_.rows()), random_state_);
    load(0);
}

void BlockCursor::advance() {
    ++block_index_;
    int start = 0;
    if (block_index_ < plan_.n_blocks) {
        start = plan_.block_size * block_index_;
    } else {
        // Raised before the draw, so the first redraw does not reuse the constructor's seed.
        ++pass_;
        draw_block_permutation(permutation_, static_cast<int>(source_.rows()), seed_sum(random_state_, pass_));
        block_index_ = 0;
    }
    load(start);
}

// The block becomes rows permutation[start .. start + block_size - 1] of the
// source and of the weights, in that order.
void BlockCursor::load(int start) {
    // Requires start + block_size <= n, which plan_blocks ensures for active plans.
    const int* order = permutation_.data() + start;
    source_.gather(order, plan_.block_size, X_block_, y_block_);
    if (w_.size() > 0) {
        w_block_.resize(plan_.block_size);
        for (Eigen::Index i = 0; i < plan_.block_size; ++i) w_block_[i] = w_[order[i]];
    }
}

}  // namespace vantrel
