#include "vantrel/block_cursor.h"

#include <algorithm>
#include <numeric>

#include "vantrel/resample.h"
#include "zolbin/random.h"

namespace vantrel {

BlockPlan plan_blocks(int n, int sample_block_n, bool leave_last_block_out) {
    BlockPlan plan;
    if (sample_block_n > 0 && n > sample_block_n) {
        plan.active = true;
        plan.block_size = sample_block_n;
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

const zolbin::Vector kNoWeights;

}  // namespace

BlockCursor::BlockCursor(const zolbin::Matrix& X, const zolbin::Vector& y, BlockPlan plan, int random_state)
    : BlockCursor(X, y, kNoWeights, plan, random_state) {}

BlockCursor::BlockCursor(const zolbin::Matrix& X, const zolbin::Vector& y, const zolbin::Vector& w, BlockPlan plan,
                         int random_state)
    : X_(X), y_(y), w_(w), plan_(plan), random_state_(random_state) {
    if (!plan_.active) return;
    draw_block_permutation(permutation_, static_cast<int>(X_.rows()), random_state_);
    load(0);
}

void BlockCursor::advance() {
    ++block_index_;
    int start = 0;
    if (block_index_ < plan_.n_blocks) {
        start = plan_.block_size * block_index_;
    } else {
        ++pass_;
        draw_block_permutation(permutation_, static_cast<int>(X_.rows()), seed_sum(random_state_, pass_));
        block_index_ = 0;
    }
    load(start);
}

// The block becomes rows permutation[start .. start + block_size - 1] of X, y
// and w, in that order.
void BlockCursor::load(int start) {
    const Eigen::Index rows = plan_.block_size;
    const int* order = permutation_.data() + start;
    X_block_.resize(rows, X_.cols());
    y_block_.resize(rows);
    for (Eigen::Index c = 0; c < X_.cols(); ++c) {
        for (Eigen::Index i = 0; i < rows; ++i) X_block_(i, c) = X_(order[i], c);
    }
    for (Eigen::Index i = 0; i < rows; ++i) y_block_[i] = y_[order[i]];
    if (w_.size() > 0) {
        w_block_.resize(rows);
        for (Eigen::Index i = 0; i < rows; ++i) w_block_[i] = w_[order[i]];
    }
}

}  // namespace vantrel
