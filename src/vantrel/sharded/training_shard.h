// One holder's rows of a fit grown from row shards: its rows' values, bin
// codes, targets, weights and scores, and the row-to-node map of the tree
// being grown. Per round it computes its gradients, contributes to the
// fixed-point scale, quantises, fills the fixed-point histograms of the nodes
// asked, routes its rows down the chosen splits, sums its leaves and adds the
// tree to its scores. Every answer is an exact integer sum, a maximum or a
// link of a left-to-right chain, so the fitting process gets the numbers of
// the fit on all rows in one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vantrel/sharded/shard_messages.h"
#include "zolbin/learner/binner.h"
#include "zolbin/learner/fixed_point.h"
#include "zolbin/learner/fixed_point_histograms.h"
#include "zolbin/learner/row_partition.h"
#include "zolbin/runtime/types.h"

namespace vantrel {

// The losses a shard computes gradients for.
enum class ShardLoss { squared_error, logistic };

// Which of a shard's arrays a magnitude bound is asked for.
enum class ShardValues { gradients, weights };

// Slots as the int64 lanes shards send: gradient and count, or gradient,
// hessian and count.
inline void slots_to_lanes(const zolbin::FixedSlot* s, std::size_t n, std::int64_t* out) {
    for (std::size_t i = 0; i < n; ++i, out += 2) {
        out[0] = s[i].grad;
        out[1] = s[i].hess;
    }
}
inline void slots_to_lanes(const zolbin::FixedWeightedSlot* s, std::size_t n, std::int64_t* out) {
    for (std::size_t i = 0; i < n; ++i, out += 3) {
        out[0] = s[i].grad;
        out[1] = s[i].hess;
        out[2] = s[i].rows;
    }
}
// Adds n slots of lanes into `sums`.
inline void add_lanes(const std::int64_t* in, std::size_t n, zolbin::FixedSlot* sums) {
    for (std::size_t i = 0; i < n; ++i, in += 2) sums[i] += zolbin::FixedSlot{in[0], in[1]};
}
inline void add_lanes(const std::int64_t* in, std::size_t n, zolbin::FixedWeightedSlot* sums) {
    for (std::size_t i = 0; i < n; ++i, in += 3) sums[i] += zolbin::FixedWeightedSlot{in[0], in[1], in[2]};
}

class TrainingShard {
public:
    // Rows first_row .. first_row + X.rows() - 1 of the whole row order, with
    // targets y and weights w (empty: unweighted). Throws
    // std::invalid_argument for a shard without rows, mismatched lengths,
    // weights that are negative or not finite, or labels of `loss` logistic
    // other than 0 and 1.
    TrainingShard(zolbin::Matrix X, zolbin::Vector y, zolbin::Vector w, std::int64_t first_row, ShardLoss loss,
                  int n_threads = 1);

    [[nodiscard]] std::int64_t first_row() const { return first_row_; }
    [[nodiscard]] std::int64_t rows() const { return static_cast<std::int64_t>(y_.size()); }
    [[nodiscard]] bool weighted() const { return w_.size() > 0; }
    [[nodiscard]] ShardLoss loss() const { return loss_; }

    // The largest finite |y| (for the fit's target scale); the targets are
    // then divided by `scale`.
    [[nodiscard]] double largest_target() const;
    void scale_targets(double scale);
    // The largest weight; then each weight divided by 2^-top as the fit's
    // weights are (0 when that leaves the normal range); then dropped when
    // every scaled weight of every shard is the same.
    [[nodiscard]] double largest_weight() const;
    WeightShape scale_weights(int top);
    void drop_weights();

    // Codes the rows with the fit's bin edges; `columns` are the columns
    // whose histograms are filled, in order, `width` slots each.
    void code(const zolbin::Binner& binner, const std::vector<int>& columns, std::size_t width);

    // The next link of the base score chain, and the scores set to `base`.
    [[nodiscard]] BaseSums add_base_sums(BaseSums running) const;
    void start_scores(double base);

    // The round's gradients; true when one of them is not finite.
    bool compute_gradients();
    // The round learns nothing: every gradient 0 (some shard found one not finite).
    void zero_gradients();

    // The two halves of the fixed-point magnitude bound of the gradients
    // (times the weights when weighted) or of the weights.
    [[nodiscard]] ShardMagnitudes magnitudes(ShardValues which) const;
    [[nodiscard]] ShardBounds bounds(ShardValues which, int e0, const std::vector<int>& piece_exponents) const;

    // Quantises the gradients (and weights) at the tree's exponents and
    // starts the tree: every row in the root, node 0.
    void start_tree(int grad_exponent, int hess_exponent);

    // The fixed-point histograms of `nodes`, one after another: per node
    // columns x width slots of 2 int64 lanes (gradient, count), or 3
    // (gradient, hessian, count) when weighted.
    [[nodiscard]] std::vector<std::int64_t> fill(const std::vector<int>& nodes) const;
    // Stages the splits and says what each sends to each side; commit then
    // writes the i-th staged split when left_ids[i] >= 0, its children
    // becoming nodes left_ids[i] and left_ids[i] + 1.
    [[nodiscard]] std::vector<SideCounts> stage(const std::vector<NodeSplit>& splits);
    void commit(const std::vector<int>& left_ids);
    // The sums (lanes as in fill) of each leaf, listed in leaf-id order; the
    // rows learn their leaf ids.
    [[nodiscard]] std::vector<std::int64_t> leaf_sums(const std::vector<int>& leaves);
    // Adds learning_rate x the value of its leaf to every row's score.
    void add_tree(const std::vector<double>& leaf_values, double learning_rate);

    [[nodiscard]] const zolbin::Vector& scores() const { return F_; }
    [[nodiscard]] std::size_t lanes() const { return weighted() ? 3 : 2; }

private:
    struct Range {
        std::size_t begin = 0, end = 0;
    };
    [[nodiscard]] const Range& range_of(int node) const;
    [[nodiscard]] const double* values_of(ShardValues which) const;
    [[nodiscard]] const double* weights_of(ShardValues which) const;
    template <class Slot>
    void fill_node(const Range& r, std::int64_t* out) const;

    zolbin::Matrix X_;
    zolbin::Vector y_, w_, F_, g_;
    std::int64_t first_row_;
    ShardLoss loss_;
    int n_threads_;
    zolbin::BinMatrix codes_;
    std::vector<std::size_t> columns_;
    std::size_t width_ = 0;
    bool codes_fit_ = true;
    zolbin::FixedPointTargets targets_;
    zolbin::RowPartition partition_;
    std::vector<Range> nodes_;  // by node id; unused ids empty
    std::vector<NodeSplit> staged_splits_;
    std::vector<zolbin::RowPartition::StagedSplit> staged_;
    std::vector<int> leaf_ids_;
};

}  // namespace vantrel
