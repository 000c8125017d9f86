#include "zolbin/learner/tree_grower.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "zolbin/runtime/cancellation.h"
#include "zolbin/learner/fixed_point_level.h"
#include "zolbin/learner/histogram_store.h"
#include "zolbin/learner/leaf_values.h"
#include "zolbin/learner/level_jobs.h"
#include "zolbin/learner/level_plan.h"
#include "zolbin/learner/node_records.h"
#include "zolbin/learner/node_search.h"

namespace zolbin {

void check_grower_inputs(const Matrix& X, const BinMatrix& Xb, const std::vector<int>& continuous_features,
                         const std::vector<int>& binary_features, const Vector& y) {
    const Eigen::Index n = X.rows();
    const Eigen::Index d = X.cols();
    if (y.size() != n) throw std::invalid_argument("y must have one entry per row of X");
    auto in_range = [d](int c) { return c >= 0 && c < d; };
    if (!std::all_of(continuous_features.begin(), continuous_features.end(), in_range) ||
        !std::all_of(binary_features.begin(), binary_features.end(), in_range)) {
        throw std::invalid_argument("feature index outside the columns of X");
    }
    if (!continuous_features.empty() &&
        (Xb.rows() != n || Xb.cols() < static_cast<Eigen::Index>(continuous_features.size()))) {
        throw std::invalid_argument("Xb needs one row per row of X and one column per continuous feature");
    }
}

namespace {

void check_categorical_columns(const Matrix& X, const BinMatrix& Xb, const CategoricalColumns& c) {
    const std::size_t k = c.features.size();
    if (c.code_columns.size() != k || c.codes.size() != k) {
        throw std::invalid_argument("categorical columns need one code column and one code list per feature");
    }
    for (std::size_t i = 0; i < k; ++i) {
        if (c.features[i] < 0 || c.features[i] >= X.cols() || c.code_columns[i] < 0 ||
            c.code_columns[i] >= Xb.cols() || Xb.rows() != X.rows()) {
            throw std::invalid_argument("categorical feature or code column outside the inputs");
        }
        if (c.codes[i].size() > static_cast<std::size_t>(kMaxCategories)) {
            throw std::invalid_argument("a categorical column has more than 255 categories");
        }
    }
}

void check_build_inputs(const Matrix& X, const BinMatrix& Xb, const std::vector<int>& continuous_features,
                        const std::vector<Vector>& edges, const std::vector<int>& binary_features, const Vector& y,
                        const Vector* weights, const CategoricalColumns* categorical) {
    check_grower_inputs(X, Xb, continuous_features, binary_features, y);
    if (edges.size() != continuous_features.size()) {
        throw std::invalid_argument("edges need one entry per continuous feature");
    }
    if (weights != nullptr && weights->size() != y.size()) {
        throw std::invalid_argument("weights must have one entry per row of X");
    }
    if (categorical != nullptr) check_categorical_columns(X, Xb, *categorical);
}

// One tree's growth, breadth-first: the queue of nodes (the entries of one
// depth are consecutive in it, and splitting them only appends entries of
// the next depth, so a level's searches may all run before its first split is
// applied), the level being applied, and the leaves so far.
class TreeBuild {
public:
    TreeBuild(const Matrix& X, const BinMatrix& Xb, const std::vector<int>& continuous_features,
              const std::vector<Vector>& edges, const std::vector<int>& binary_features, const Vector& y,
              const GrowerParams& params, Tree& tree, const double* weights, const CategoricalColumns* categorical,
              GrowerScratch& buffers)
        : y_(y), weights_(weights), n_threads_(params.n_threads), reg_lambda_(params.reg_lambda),
          max_leaves_(params.max_leaves),
          // Leaves hold at least one row: a smaller bound would let empty
          // nodes split until max_depth, whatever the data.
          search_(X, Xb, continuous_features, edges, binary_features, y, params, std::max(params.min_samples_leaf, 1),
                  weights, categorical),
          store_(buffers.level_hist, buffers.parent_hist, search_.node_slots()), partition_(buffers.partition),
          hist_(buffers.hist), tree_(tree) {
        start_tree(static_cast<std::size_t>(X.rows()), static_cast<int>(X.cols()));
        if (params.fixed_point_histograms) fixed_ = start_fixed_point_tree(search_, y, weights, buffers.fixed_targets);
    }

    [[nodiscard]] bool has_pending() const { return head_ < queue_.size(); }

    // Plans and searches the level that starts at the queue's head.
    void search_level() {
        std::size_t end = head_;
        while (end < queue_.size() && queue_[end].depth == queue_[head_].depth) ++end;
        if (fixed_) {
            // Searching a node ahead gives the choice a search at its turn
            // would, so the fixed-point levels are always searched ahead.
            plan_ = plan_level(queue_, head_, end, leaves_, max_leaves_, search_, store_);
            if (plan_.mode == LevelMode::node_by_node) plan_.mode = LevelMode::staged;
            fixed_->run_level(plan_, queue_, partition_, splits_);
            return;
        }
        if (queue_[head_].parent < 0) store_.start_tree();
        store_.start_level();
        plan_ = plan_level(queue_, head_, end, leaves_, max_leaves_, search_, store_);
        if (plan_.mode == LevelMode::node_by_node) {
            store_.drop_parents();
        } else {
            run_level(plan_, queue_, search_, store_, partition_, splits_);
        }
    }

    [[nodiscard]] bool level_done() const { return head_ == plan_.end; }

    // Splits the node at the queue's head when its search found a split that
    // the leaf budget and the leaf size allow; else makes it a leaf.
    void apply_next() {
        const std::size_t position = head_;
        const NodeEntry entry = queue_[head_++];
        const auto pending = static_cast<std::int64_t>(queue_.size() - head_);
        if (search_.may_split(entry) && leaves_ + pending + 1 < max_leaves_) {
            const NodeChoice choice = plan_.mode == LevelMode::node_by_node
                                          ? search_.search(entry, partition_.rows(entry.begin), hist_)
                                          : splits_.results[position - plan_.begin];
            const std::optional<std::size_t> n_left =
                choice.found() ? write_split(entry, choice, position) : std::nullopt;
            if (n_left) {
                add_children(entry, choice, *n_left);
                return;
            }
        }
        make_leaf(entry);
    }

    // Settles the leaves' values and the rows' leaf ids; the tree is fitted.
    IntVector finish() {
        IntVector leaf_ids(static_cast<Eigen::Index>(n_rows_));  // every row ends in one leaf
        if (fixed_) {
            fixed_->settle_leaves(partition_, leaf_entries_, tree_.nodes, leaf_ids);
        } else {
            settle_leaves(partition_, leaf_entries_, y_, weights_, n_threads_, tree_.nodes, leaf_ids, reg_lambda_);
        }
        tree_.n_leaves = leaves_;
        if (total_gain_ > 0.0) {
            for (double& v : tree_.feature_importances) v /= total_gain_;
        }
        tree_.fitted = true;
        return leaf_ids;
    }

private:
    void start_tree(std::size_t n, int d) {
        n_rows_ = n;
        // Unusable until the build completes: a build stopped part-way must
        // not leave a tree that looks fitted.
        tree_.fitted = false;
        tree_.n_features = d;
        tree_.feature_importances.assign(static_cast<std::size_t>(d), 0.0);
        tree_.category_splits.clear();
        tree_.nodes.clear();
        // With at least one row per leaf a tree has at most 2n - 1 nodes, so
        // a huge leaf budget never turns into a huge reservation.
        const std::int64_t reserve_nodes = std::max<std::int64_t>(
            1, std::min<std::int64_t>(2 * max_leaves_, 2 * static_cast<std::int64_t>(n) + 1));
        tree_.nodes.reserve(static_cast<std::size_t>(reserve_nodes));
        tree_.nodes.emplace_back();
        partition_.reset(n, n_threads_);
        queue_.push_back(NodeEntry{0, 0, n, 0});
    }

    // Writes the split of the entry at queue position `position` into the
    // partition unless its sides are too small; returns the rows it sends
    // left, or nothing when it is not made.
    std::optional<std::size_t> write_split(const NodeEntry& entry, const NodeChoice& choice, std::size_t position) {
        if (plan_.mode == LevelMode::node_by_node) {
            const RowPartition::StagedSplit whole = search_.stage(entry, choice, partition_);
            if (!search_.sides_hold(whole.n_left, whole.n_right, whole.weight_left, whole.weight_right)) {
                return std::nullopt;
            }
            partition_.commit_split(&whole, 1);
            return whole.n_left;
        }
        const StagedRows& staged = splits_.staged[position - plan_.begin];
        if (!search_.sides_hold(staged.n_left, staged.n_right, staged.weight_left, staged.weight_right)) {
            return std::nullopt;
        }
        // A committed level wrote every split whose sides hold as it staged it.
        if (plan_.mode == LevelMode::staged) {
            partition_.commit_split(splits_.parts.data() + staged.first_part, staged.n_parts);
        }
        return staged.n_left;
    }

    // The entry's node takes the choice's test and two children, queued, the
    // left one of n_left rows.
    void add_children(const NodeEntry& entry, const NodeChoice& choice, std::size_t n_left) {
        const int left = static_cast<int>(tree_.nodes.size());
        TreeNode& node = tree_.nodes[static_cast<std::size_t>(entry.node)];
        node.left = left;
        node.right = left + 1;
        double gain = 0.0;
        if (choice.categorical) {
            node.feature = choice.cat.feature;
            node.threshold = 0.0;
            node.missing_left = choice.cat.missing_left;
            node.category_split = static_cast<int>(tree_.category_splits.size());
            tree_.category_splits.push_back(search_.category_sets(choice.cat));
            gain = choice.cat.gain;
        } else {
            node.feature = choice.split.feature;
            node.threshold = choice.split.threshold;
            node.missing_left = choice.split.missing_left;
            node.is_binary = choice.split.is_binary;
            gain = choice.split.gain;
        }
        tree_.feature_importances[static_cast<std::size_t>(node.feature)] += gain;
        total_gain_ += gain;
        tree_.nodes.emplace_back();
        tree_.nodes.emplace_back();
        queue_.push_back(NodeEntry{left, entry.begin, entry.begin + n_left, entry.depth + 1, entry.node});
        queue_.push_back(NodeEntry{left + 1, entry.begin + n_left, entry.end, entry.depth + 1, entry.node});
    }

    // Leaves in leaf-id order; their values are worked out once the tree
    // stands, since splitting other nodes never moves a leaf's rows.
    void make_leaf(const NodeEntry& entry) {
        TreeNode& node = tree_.nodes[static_cast<std::size_t>(entry.node)];
        node.is_leaf = true;
        node.leaf_id = leaves_++;
        leaf_entries_.push_back(entry);
    }

    const Vector& y_;
    const double* weights_;
    int n_threads_;
    double reg_lambda_;
    // Leaf budget kept in 64 bits so that "2 x L" and the budget test cannot
    // overflow for any int configuration.
    std::int64_t max_leaves_;
    NodeSearch search_;
    std::unique_ptr<FixedPointLevels> fixed_;  // null: double histograms
    HistogramStore store_;
    RowPartition& partition_;
    std::vector<HistogramSlot>& hist_;  // the node-by-node search's histograms
    Tree& tree_;
    std::size_t n_rows_ = 0;
    std::vector<NodeEntry> queue_;
    std::size_t head_ = 0;
    LevelPlan plan_;
    LevelSplits splits_;
    int leaves_ = 0;
    double total_gain_ = 0.0;
    std::vector<NodeEntry> leaf_entries_;
};

}  // namespace

IntVector grow_tree(const Matrix& X, const BinMatrix& Xb, const std::vector<int>& continuous_features,
                    const std::vector<Vector>& edges, const std::vector<int>& binary_features, const Vector& y,
                    const GrowerParams& params, Tree& tree, const Vector* weights,
                    const CategoricalColumns* categorical, GrowerScratch* scratch) {
    check_build_inputs(X, Xb, continuous_features, edges, binary_features, y, weights, categorical);
    GrowerScratch own_scratch;
    TreeBuild build(X, Xb, continuous_features, edges, binary_features, y, params, tree,
                    weights != nullptr ? weights->data() : nullptr, categorical,
                    scratch != nullptr ? *scratch : own_scratch);
    while (build.has_pending()) {
        check_cancellation();
        if (build.level_done()) build.search_level();
        build.apply_next();
    }
    return build.finish();
}

}  // namespace zolbin
