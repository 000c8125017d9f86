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
#include "zolbin/learner/node_features.h"
#include "zolbin/learner/node_records.h"
#include "zolbin/learner/node_search.h"
#include "zolbin/learner/split_frontier.h"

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

void check_build_rows(const Matrix& X, const std::vector<int>& rows) {
    if (rows.empty()) throw std::invalid_argument("a tree needs at least one row to grow on");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i] < 0 || rows[i] >= X.rows() || (i > 0 && rows[i] <= rows[i - 1])) {
            throw std::invalid_argument("the rows a tree grows on must be strictly ascending rows of X");
        }
    }
}

// Directions are one per column, each in {-1, 0, 1}, and leave the binary
// and categorical columns free: their splits are not scored under the rule.
void check_monotone(const Matrix& X, const std::vector<int>& binary_features, const std::vector<int>& monotone,
                    const CategoricalColumns* categorical) {
    if (monotone.empty()) return;
    if (monotone.size() != static_cast<std::size_t>(X.cols())) {
        throw std::invalid_argument("monotone constraints need one direction per column of X");
    }
    for (const int d : monotone) {
        if (d < -1 || d > 1) throw std::invalid_argument("a monotone direction must be -1, 0 or 1");
    }
    const auto constrained = [&](int c) { return monotone[static_cast<std::size_t>(c)] != 0; };
    if (std::any_of(binary_features.begin(), binary_features.end(), constrained) ||
        (categorical != nullptr &&
         std::any_of(categorical->features.begin(), categorical->features.end(), constrained))) {
        throw std::invalid_argument("monotone constraints apply to continuous columns only");
    }
}

void check_build_inputs(const Matrix& X, const BinMatrix& Xb, const std::vector<int>& continuous_features,
                        const std::vector<Vector>& edges, const std::vector<int>& binary_features, const Vector& y,
                        const GrowerParams& params, const Vector* weights, const CategoricalColumns* categorical,
                        const std::vector<int>* rows) {
    check_grower_inputs(X, Xb, continuous_features, binary_features, y);
    if (rows != nullptr) check_build_rows(X, *rows);
    for (const std::vector<int>& set : params.interaction_sets) {
        for (const int c : set) {
            if (c < 0 || c >= X.cols()) throw std::invalid_argument("an interaction set holds a column outside X");
        }
    }
    if (edges.size() != continuous_features.size()) {
        throw std::invalid_argument("edges need one entry per continuous feature");
    }
    if (weights != nullptr && weights->size() != y.size()) {
        throw std::invalid_argument("weights must have one entry per row of X");
    }
    if (categorical != nullptr) check_categorical_columns(X, Xb, *categorical);
    check_monotone(X, binary_features, params.monotone, categorical);
}

// One tree's growth: the queue of nodes, the level being applied, and the
// leaves so far. Breadth-first, the entries of one depth are consecutive in
// the queue, and splitting them only appends entries of the next depth, so a
// level's searches may all run before its first split is applied. Best-first,
// the queue holds every node in the order made (node ids), each pair of
// children is searched and staged as it is made, and the leaves waiting to
// split wait in a frontier ordered by gain.
class TreeBuild {
public:
    TreeBuild(const Matrix& X, const BinMatrix& Xb, const std::vector<int>& continuous_features,
              const std::vector<Vector>& edges, const std::vector<int>& binary_features, const Vector& y,
              const GrowerParams& params, Tree& tree, const double* weights, const CategoricalColumns* categorical,
              GrowerScratch& buffers, const std::vector<int>* rows)
        : X_(X), y_(y), weights_(weights), rows_(rows), n_threads_(params.n_threads), reg_lambda_(params.reg_lambda),
          max_leaves_(params.max_leaves), node_features_(static_cast<std::size_t>(X.cols()), params),
          bounds_(params.monotone),
          // Leaves hold at least one row: a smaller bound would let empty
          // nodes split until max_depth, whatever the data.
          search_(X, Xb, continuous_features, edges, binary_features, y, params, std::max(params.min_samples_leaf, 1),
                  weights, categorical, &node_features_, &bounds_),
          store_(buffers.level_hist, buffers.parent_hist, search_.node_slots(),
                 params.growth == GrowthOrder::best_first),
          partition_(buffers.partition),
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

    // Grows the whole tree best-first: splits the waiting leaf of largest
    // gain until the leaf budget is reached or no leaf waits, then makes
    // every node not split a leaf, in the order the nodes were made.
    void grow_best_first() {
        SplitFrontier frontier(kept_budget());
        search_ahead(0, frontier);
        std::int64_t leaves = 1;
        while (!frontier.empty() && leaves < max_leaves_) {
            check_cancellation();
            const SplitFrontier::Waiting next = frontier.pop();
            partition_.commit_split(next.parts.data(), next.parts.size());
            const std::size_t first_child = queue_.size();
            add_children(next.entry, next.choice, next.n_left);
            ++leaves;
            // Children searched now could only split past the budget.
            if (leaves < max_leaves_) search_ahead(first_child, frontier);
            release(next.entry.node);
        }
        for (const NodeEntry& e : queue_) {
            if (tree_.nodes[static_cast<std::size_t>(e.node)].left < 0) make_leaf(e);
        }
    }

    // Settles the leaves' values and the rows' leaf ids; the tree is fitted.
    IntVector finish(std::vector<ValueRange>* leaf_ranges) {
        IntVector leaf_ids(static_cast<Eigen::Index>(n_rows_));  // every row ends in one leaf
        if (fixed_) {
            fixed_->settle_leaves(partition_, leaf_entries_, tree_.nodes, leaf_ids);
        } else {
            settle_leaves(partition_, leaf_entries_, y_, weights_, n_threads_, tree_.nodes, leaf_ids, reg_lambda_);
        }
        bound_leaves(leaf_ranges);
        tree_.n_leaves = leaves_;
        if (total_gain_ > 0.0) {
            for (double& v : tree_.feature_importances) v /= total_gain_;
        }
        tree_.fitted = true;
        if (rows_ != nullptr) route_other_rows(leaf_ids);
        return leaf_ids;
    }

private:
    // Under monotone constraints every leaf's value is clamped to its range.
    void bound_leaves(std::vector<ValueRange>* leaf_ranges) {
        if (leaf_ranges != nullptr) leaf_ranges->clear();
        if (!bounds_.active()) return;
        if (leaf_ranges != nullptr) leaf_ranges->resize(leaf_entries_.size());
        for (std::size_t l = 0; l < leaf_entries_.size(); ++l) {
            const ValueRange& range = bounds_.range(leaf_entries_[l].node);
            TreeNode& leaf = tree_.nodes[static_cast<std::size_t>(leaf_entries_[l].node)];
            leaf.value = range.clamp(leaf.value);
            if (leaf_ranges != nullptr) (*leaf_ranges)[l] = range;
        }
    }

    // Searches and stages the entries the queue holds from `begin` on (the
    // root, or a pair of children) and puts each whose search found a split
    // that leaves enough rows on both sides in the frontier; the others stay
    // leaves and their histograms are dropped.
    void search_ahead(std::size_t begin, SplitFrontier& frontier) {
        const std::size_t end = queue_.size();
        bool any = false;
        for (std::size_t k = begin; k < end; ++k) any = any || search_.may_split(queue_[k]);
        // The root's search also readies the tree's sums (fixed point) and
        // its derivations; a pair of which neither may split needs none.
        if (!any && begin > 0) return;
        plan_ = plan_ahead(queue_, begin, end, search_, store_);
        if (fixed_) {
            fixed_->run_level(plan_, queue_, partition_, splits_);
        } else {
            if (begin == 0) store_.start_tree();
            store_.start_level();
            run_level(plan_, queue_, search_, store_, partition_, splits_);
        }
        for (std::size_t k = begin; k < end; ++k) {
            const NodeChoice& choice = splits_.results[k - begin];
            const StagedRows& staged = splits_.staged[k - begin];
            if (!choice.found() ||
                !search_.sides_hold(staged.n_left, staged.n_right, staged.weight_left, staged.weight_right)) {
                release(queue_[k].node);
                continue;
            }
            SplitFrontier::Waiting waiting;
            waiting.entry = queue_[k];
            waiting.choice = choice;
            const auto first = splits_.parts.begin() + static_cast<std::ptrdiff_t>(staged.first_part);
            waiting.parts.assign(first, first + static_cast<std::ptrdiff_t>(staged.n_parts));
            waiting.n_left = staged.n_left;
            const int dropped = frontier.push(std::move(waiting));
            if (dropped >= 0) release(dropped);
        }
    }

    // Drops the kept histograms of node `node`, if any.
    void release(int node) {
        if (fixed_) {
            fixed_->release(node);
        } else {
            store_.release(node);
        }
    }

    // Waiting leaves that may keep their histograms.
    [[nodiscard]] std::size_t kept_budget() const {
        const std::size_t node_bytes =
            fixed_ ? fixed_->node_bytes() : search_.node_slots() * sizeof(HistogramSlot);
        return search_.params().waiting_histogram_bytes / std::max<std::size_t>(node_bytes, 1);
    }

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
        std::size_t grown = n;
        if (rows_ != nullptr) {
            partition_.reset(*rows_);
            grown = rows_->size();
        } else {
            partition_.reset(n, n_threads_);
        }
        queue_.push_back(NodeEntry{0, 0, grown, 0});
    }

    // The rows the tree was not grown on take the leaf prediction sends them to.
    void route_other_rows(IntVector& leaf_ids) const {
        std::vector<std::uint8_t> grown(n_rows_, 0);
        for (const int r : *rows_) grown[static_cast<std::size_t>(r)] = 1;
        std::vector<int> others;
        others.reserve(n_rows_ - rows_->size());
        for (std::size_t r = 0; r < n_rows_; ++r) {
            if (grown[r] == 0) others.push_back(static_cast<int>(r));
        }
        tree_.apply_rows_into(X_, others, leaf_ids, n_threads_);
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
        node_features_.add_children(entry.node, node.feature, left, entry.depth + 1);
        bounds_.add_children(entry.node, choice.categorical ? SplitResult{} : choice.split, left);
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

    const Matrix& X_;
    const Vector& y_;
    const double* weights_;
    const std::vector<int>* rows_;  // the rows grown on; null: every row
    int n_threads_;
    double reg_lambda_;
    // Leaf budget kept in 64 bits so that "2 x L" and the budget test cannot
    // overflow for any int configuration.
    std::int64_t max_leaves_;
    NodeFeatures node_features_;
    NodeBounds bounds_;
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
                    const CategoricalColumns* categorical, GrowerScratch* scratch, const std::vector<int>* rows,
                    std::vector<ValueRange>* leaf_ranges) {
    check_build_inputs(X, Xb, continuous_features, edges, binary_features, y, params, weights, categorical, rows);
    GrowerScratch own_scratch;
    // Derived histograms rely on error bounds of the unconstrained gains, so
    // a constrained tree fills every node's histograms from its rows.
    GrowerParams build_params = params;
    if (std::any_of(params.monotone.begin(), params.monotone.end(), [](int d) { return d != 0; })) {
        build_params.derive_histograms = false;
    }
    TreeBuild build(X, Xb, continuous_features, edges, binary_features, y, build_params, tree,
                    weights != nullptr ? weights->data() : nullptr, categorical,
                    scratch != nullptr ? *scratch : own_scratch, rows);
    if (params.growth == GrowthOrder::best_first) {
        build.grow_best_first();
    } else {
        while (build.has_pending()) {
            check_cancellation();
            if (build.level_done()) build.search_level();
            build.apply_next();
        }
    }
    return build.finish(leaf_ranges);
}

}  // namespace zolbin
