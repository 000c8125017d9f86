#include "zolbin/tree_grower.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <utility>

#include "zolbin/cancellation.h"
#include "zolbin/parallel.h"
#include "zolbin/row_partition.h"
#include "zolbin/split_search.h"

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

// Seed of the random threshold draws at one node.
std::uint64_t node_seed(int node, int depth, int random_state) {
    const auto node_u = static_cast<std::uint64_t>(static_cast<std::int64_t>(node));
    const auto depth_u = static_cast<std::uint64_t>(static_cast<std::int64_t>(depth));
    const auto state_u = static_cast<std::uint64_t>(static_cast<std::int64_t>(random_state));
    return (node_u * 2654435761ULL) ^ (depth_u * 40503ULL) ^ state_u;
}

// Decorrelates the categorical draws of a node from its continuous draws.
constexpr std::uint64_t kCategorySeedMix = 0x9E3779B97F4A7C15ULL;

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

// The split a node's search chose: the continuous or binary one, or the
// categorical one when its gain is strictly higher.
struct NodeChoice {
    SplitResult split;
    CategoricalSplitResult cat;
    bool categorical = false;

    [[nodiscard]] bool found() const { return categorical || split.found; }
};

// Rows of the queue's node: its range of the row partition and its depth.
struct Entry {
    int node;
    std::size_t begin;
    std::size_t end;
    int depth;
};

// Below this many row x feature cells a level's searches run on the calling
// thread: a task would cost more than it saves.
constexpr std::size_t kParallelLevelCells = std::size_t{1} << 16;
// Histogram memory one parallel batch of a level may hold; larger levels run
// in several batches.
constexpr std::size_t kLevelHistogramBytes = std::size_t{32} << 20;
// Rows of one staging task: a node with more rows stages its split in parts
// on several threads.
constexpr std::size_t kStageRows = std::size_t{1} << 14;
// Below this many rows a tree's leaf values are settled on the calling thread.
constexpr Eigen::Index kParallelLeafRows = Eigen::Index{1} << 14;

// A node's split staged in consecutive parts of its range: parts
// [first_part, first_part + n_parts) of the level's list.
struct StagedRows {
    std::size_t first_part = 0;
    std::size_t n_parts = 0;
    std::size_t n_left = 0;
    std::size_t n_right = 0;
};

// The split searches of one tree: one node at a time on the calling thread,
// or every node of a depth level at once on the worker threads, where each
// task fills one node's histograms for a group of features. Both give the
// same split for a node, since every histogram slot sums its rows in row
// order whoever fills it.
class NodeSearch {
public:
    NodeSearch(const Matrix& X, const BinMatrix& Xb, const std::vector<int>& continuous_features,
               const std::vector<Vector>& edges, const std::vector<int>& binary_features, const Vector& y,
               const GrowerParams& params, int min_leaf, const double* weights, const CategoricalColumns* categorical,
               std::vector<HistogramSlot>& hist, std::vector<HistogramSlot>& level_hist)
        : X_(X), Xb_(Xb), continuous_(continuous_features), edges_(edges), binary_(binary_features), y_(y),
          params_(params), min_leaf_(min_leaf), weights_(weights),
          categorical_(categorical != nullptr && !categorical->features.empty() ? categorical : nullptr),
          width_(histogram_width(params.n_bins)),
          codes_fit_(continuous_features.empty() || codes_fit_histogram(Xb, params.n_bins)),
          hist_(hist),
          level_hist_(level_hist) {}

    // Whether the node is large and shallow enough to be searched at all.
    [[nodiscard]] bool may_split(const Entry& e) const {
        return static_cast<std::int64_t>(e.end - e.begin) >= 2 * static_cast<std::int64_t>(min_leaf_) &&
               e.depth < params_.max_depth;
    }

    // The best split of the node over rows, continuous and binary columns
    // alike (ties keep the continuous split), or the categorical split when
    // its gain is strictly higher.
    NodeChoice search(const Entry& e, const int* rows) {
        hist_.resize(continuous_.size() * width_);
        HistogramSlot totals{};
        const bool filled = fill(e, rows, 0, continuous_.size(), hist_.data(), &totals);
        return choose(e, rows, hist_.data(), filled ? &totals : nullptr);
    }

    // Searches the entries queue[begin, end) of one level (the root alone
    // included) on the worker threads into results (one per entry; entries
    // that may not split get found = false) and stages the split of every
    // entry that found one in `staged`, or leaves results empty when the
    // level is better searched node by node as it is applied. `leaves` leaves exist and at
    // most max_leaves may: a level that cannot split is not searched.
    void run_level(const std::vector<Entry>& queue, std::size_t begin, std::size_t end, int leaves,
                   std::int64_t max_leaves, RowPartition& partition, std::vector<NodeChoice>& results,
                   std::vector<StagedRows>& staged, std::vector<RowPartition::StagedSplit>& parts) {
        results.clear();
        const std::size_t nf = continuous_.size();
        const std::size_t n_entries = end - begin;
        if (params_.n_threads <= 1 || n_entries == 0) return;
        // Each node of the level either becomes a leaf or adds two pending
        // entries, so none can split once the level alone fills the budget.
        if (static_cast<std::int64_t>(leaves) + static_cast<std::int64_t>(n_entries) >= max_leaves) return;
        std::size_t cells = 0;
        for (std::size_t k = begin; k < end; ++k) {
            if (may_split(queue[k])) cells += (queue[k].end - queue[k].begin) * std::max<std::size_t>(nf, 1);
        }
        if (cells < kParallelLevelCells) return;

        results.assign(n_entries, NodeChoice{});
        staged.assign(n_entries, StagedRows{});
        parts.clear();
        part_range_.clear();
        const std::size_t node_bytes = std::max<std::size_t>(nf * width_ * sizeof(HistogramSlot), 1);
        const std::size_t batch = std::max<std::size_t>(1, kLevelHistogramBytes / node_bytes);
        const auto threads = static_cast<std::size_t>(params_.n_threads);
        for (std::size_t first = begin; first < end; first += batch) {
            const std::size_t last = std::min(end, first + batch);
            std::vector<std::size_t> searched;
            std::size_t batch_cells = 0;
            for (std::size_t k = first; k < last; ++k) {
                if (!may_split(queue[k])) continue;
                searched.push_back(k);
                batch_cells += (queue[k].end - queue[k].begin) * std::max<std::size_t>(nf, 1);
            }
            if (searched.empty()) continue;
            level_hist_.resize(searched.size() * nf * width_);
            // The task of a node's first feature group also sums its rows.
            level_totals_.assign(searched.size(), HistogramSlot{});
            // A node gets feature groups in proportion to its share of the
            // batch, so one large node does not leave threads idle.
            struct Task {
                std::size_t slot, f_begin, f_end, cells;
            };
            std::vector<Task> tasks;
            for (std::size_t s = 0; s < searched.size(); ++s) {
                const Entry& e = queue[searched[s]];
                const std::size_t node_cells = (e.end - e.begin) * std::max<std::size_t>(nf, 1);
                const std::size_t groups = std::clamp<std::size_t>(
                    (threads * node_cells + batch_cells - 1) / std::max<std::size_t>(batch_cells, 1), 1,
                    std::max<std::size_t>(nf, 1));
                for (std::size_t g = 0; g < groups; ++g) {
                    const std::size_t f_begin = nf * g / groups, f_end = nf * (g + 1) / groups;
                    tasks.push_back(Task{s, f_begin, f_end, (e.end - e.begin) * (f_end - f_begin)});
                }
            }
            // Largest first, so the last tasks to start are the short ones.
            std::stable_sort(tasks.begin(), tasks.end(),
                             [](const Task& a, const Task& b) { return a.cells > b.cells; });
            parallel_for(params_.n_threads, static_cast<int>(tasks.size()), [&](int t) {
                const Task& task = tasks[static_cast<std::size_t>(t)];
                const Entry& e = queue[searched[task.slot]];
                fill(e, partition.rows(e.begin), task.f_begin, task.f_end,
                     level_hist_.data() + (task.slot * nf + task.f_begin) * width_,
                     task.f_begin == 0 ? &level_totals_[task.slot] : nullptr);
            });
            parallel_for(params_.n_threads, static_cast<int>(searched.size()), [&](int s) {
                const auto slot = static_cast<std::size_t>(s);
                const Entry& e = queue[searched[slot]];
                results[searched[slot] - begin] =
                    choose(e, partition.rows(e.begin), level_hist_.data() + slot * nf * width_,
                           nf > 0 ? &level_totals_[slot] : nullptr);
            });
            // Every split found is staged in parts of at most kStageRows rows,
            // the parts of all nodes spread over the threads together.
            const std::size_t batch_parts = parts.size();
            for (const std::size_t k : searched) {
                if (!results[k - begin].found()) continue;
                const Entry& e = queue[k];
                StagedRows& rows = staged[k - begin];
                rows.first_part = parts.size();
                rows.n_parts = std::max<std::size_t>(1, (e.end - e.begin + kStageRows - 1) / kStageRows);
                for (std::size_t p = 0; p < rows.n_parts; ++p) {
                    const std::size_t from = e.begin + (e.end - e.begin) * p / rows.n_parts;
                    const std::size_t to = e.begin + (e.end - e.begin) * (p + 1) / rows.n_parts;
                    parts.push_back(RowPartition::StagedSplit{from, 0, 0});
                    part_range_.push_back(PartRange{k, to});
                }
            }
            parallel_for(params_.n_threads, static_cast<int>(parts.size() - batch_parts), [&](int t) {
                const std::size_t p = batch_parts + static_cast<std::size_t>(t);
                const std::size_t k = part_range_[p].entry;
                const Entry range{queue[k].node, parts[p].begin, part_range_[p].end, queue[k].depth};
                parts[p] = stage(range, results[k - begin], partition);
            });
            for (const std::size_t k : searched) {
                StagedRows& rows = staged[k - begin];
                for (std::size_t p = rows.first_part; p < rows.first_part + rows.n_parts; ++p) {
                    rows.n_left += parts[p].n_left;
                    rows.n_right += parts[p].n_right;
                }
            }
        }
    }

    // The split of e's rows by `choice`, staged in the partition.
    RowPartition::StagedSplit stage(const Entry& e, const NodeChoice& choice, RowPartition& partition) const {
        if (choice.categorical) {
            const auto stride = static_cast<std::size_t>(Xb_.cols());
            const std::uint8_t* codes =
                Xb_.data() + categorical_->code_columns[category_position(choice.cat.feature)];
            return partition.stage_split_categories(e.begin, e.end, codes, stride, choice.cat.left,
                                                    kCategoryMissingBin, choice.cat.missing_left);
        }
        return partition.stage_split(e.begin, e.end, X_.col(choice.split.feature).data(), choice.split.threshold,
                                     choice.split.missing_left);
    }

    // Position of a categorical feature in the categorical columns.
    [[nodiscard]] std::size_t category_position(int feature) const {
        return static_cast<std::size_t>(
            std::find(categorical_->features.begin(), categorical_->features.end(), feature) -
            categorical_->features.begin());
    }

    [[nodiscard]] const CategoricalColumns& categorical() const { return *categorical_; }

private:
    // Fills the histograms of features [f_begin, f_end) of e's rows, and their
    // totals when asked; false when there is no feature to fill.
    bool fill(const Entry& e, const int* rows, std::size_t f_begin, std::size_t f_end, HistogramSlot* hist,
              HistogramSlot* totals) const {
        if (f_begin >= f_end) return false;
        fill_histograms(rows, e.end - e.begin, Xb_, f_begin, f_end, y_, params_.n_bins, hist, weights_, codes_fit_,
                        totals);
        return true;
    }

    // `totals` (null: sum them here) are the totals of e's rows from the fill.
    NodeChoice choose(const Entry& e, const int* rows, const HistogramSlot* hist, const HistogramSlot* totals) const {
        const std::size_t count = e.end - e.begin;
        const std::uint64_t seed = node_seed(e.node, e.depth, params_.random_state);
        const SplitResult cont = choose_continuous_split(hist, rows, count, continuous_, y_, edges_, params_.n_bins,
                                                         min_leaf_, params_.split_strategy, seed, weights_, totals);
        const SplitResult bin = search_binary_split(rows, count, X_, binary_, y_, weights_, totals);
        NodeChoice choice;
        if (cont.found && bin.found) {
            choice.split = bin.gain > cont.gain ? bin : cont;  // ties keep the continuous split
        } else {
            choice.split = cont.found ? cont : bin;
        }
        if (categorical_ != nullptr) {
            choice.cat = search_categorical_split(rows, count, Xb_, *categorical_, y_, min_leaf_,
                                                  params_.split_strategy, seed ^ kCategorySeedMix, weights_);
            choice.categorical = choice.cat.found && (!choice.split.found || choice.cat.gain > choice.split.gain);
        }
        return choice;
    }

    const Matrix& X_;
    const BinMatrix& Xb_;
    const std::vector<int>& continuous_;
    const std::vector<Vector>& edges_;
    const std::vector<int>& binary_;
    const Vector& y_;
    const GrowerParams& params_;
    int min_leaf_;
    const double* weights_;
    const CategoricalColumns* categorical_;
    std::size_t width_;
    bool codes_fit_;
    std::vector<HistogramSlot>& hist_;
    std::vector<HistogramSlot>& level_hist_;
    std::vector<HistogramSlot> level_totals_;
    // The queue entry and the end position of each staged part of a level.
    struct PartRange {
        std::size_t entry, end;
    };
    std::vector<PartRange> part_range_;
};

}  // namespace

IntVector grow_tree(const Matrix& X, const BinMatrix& Xb, const std::vector<int>& continuous_features,
                    const std::vector<Vector>& edges, const std::vector<int>& binary_features, const Vector& y,
                    const GrowerParams& params, Tree& tree, const Vector* weights,
                    const CategoricalColumns* categorical, GrowerScratch* scratch) {
    check_grower_inputs(X, Xb, continuous_features, binary_features, y);
    if (edges.size() != continuous_features.size()) {
        throw std::invalid_argument("edges need one entry per continuous feature");
    }
    if (weights != nullptr && weights->size() != y.size()) {
        throw std::invalid_argument("weights must have one entry per row of X");
    }
    if (categorical != nullptr) check_categorical_columns(X, Xb, *categorical);
    const double* w = weights != nullptr ? weights->data() : nullptr;
    const Eigen::Index n = X.rows();
    const Eigen::Index d = X.cols();
    // Leaf budget and leaf size kept in 64 bits so that "2 x L" and the budget
    // test cannot overflow for any int configuration.
    const std::int64_t max_leaves = params.max_leaves;
    // Leaves hold at least one row: a smaller bound would let empty nodes split
    // until max_depth, whatever the data.
    const int min_leaf = std::max(params.min_samples_leaf, 1);

    // Unusable until the build completes: a build stopped part-way must not
    // leave a tree that looks fitted.
    tree.fitted = false;
    tree.n_features = static_cast<int>(d);
    tree.feature_importances.assign(static_cast<std::size_t>(d), 0.0);
    tree.category_splits.clear();
    std::vector<TreeNode>& nodes = tree.nodes;
    nodes.clear();
    // With at least one row per leaf a tree has at most 2n - 1 nodes, so a huge
    // leaf budget never turns into a huge reservation.
    const std::int64_t reserve_nodes =
        std::max<std::int64_t>(1, std::min<std::int64_t>(2 * max_leaves, 2 * static_cast<std::int64_t>(n) + 1));
    nodes.reserve(static_cast<std::size_t>(reserve_nodes));
    nodes.emplace_back();

    IntVector leaf_ids = IntVector::Constant(n, -1);
    GrowerScratch own_scratch;
    GrowerScratch& buffers = scratch != nullptr ? *scratch : own_scratch;
    RowPartition& partition = buffers.partition;
    partition.reset(static_cast<std::size_t>(n));
    NodeSearch search(X, Xb, continuous_features, edges, binary_features, y, params, min_leaf, w, categorical,
                      buffers.hist, buffers.level_hist);

    std::vector<Entry> queue;
    queue.push_back(Entry{0, 0, static_cast<std::size_t>(n), 0});
    std::size_t head = 0;
    int leaves = 0;
    double total_gain = 0.0;
    const double* target = y.data();
    std::vector<NodeChoice> level_results;
    std::vector<StagedRows> level_staged;
    std::vector<RowPartition::StagedSplit> level_parts;
    std::size_t level_begin = 0, level_end = 0;
    // Leaves in leaf-id order; their values are worked out once the tree
    // stands, since splitting other nodes never moves a leaf's rows.
    std::vector<Entry> leaf_entries;

    while (head < queue.size()) {
        check_cancellation();
        if (head == level_end) {
            // The entries of one depth are consecutive in the queue, and
            // splitting them only appends entries of the next depth, so their
            // searches may all run before the first split is applied.
            level_begin = head;
            level_end = head;
            while (level_end < queue.size() && queue[level_end].depth == queue[head].depth) ++level_end;
            search.run_level(queue, level_begin, level_end, leaves, max_leaves, partition, level_results,
                             level_staged, level_parts);
        }
        const std::size_t position = head;
        const Entry entry = queue[head++];
        const auto pending = static_cast<std::int64_t>(queue.size() - head);
        const int* node_rows = partition.rows(entry.begin);
        bool split = false;

        if (search.may_split(entry) && leaves + pending + 1 < max_leaves) {
            const NodeChoice choice =
                level_results.empty() ? search.search(entry, node_rows) : level_results[position - level_begin];
            if (choice.found()) {
                RowPartition::StagedSplit whole{};
                const RowPartition::StagedSplit* parts = &whole;
                std::size_t n_parts = 1;
                if (level_results.empty()) {
                    whole = search.stage(entry, choice, partition);
                } else {
                    const StagedRows& staged = level_staged[position - level_begin];
                    whole = RowPartition::StagedSplit{entry.begin, staged.n_left, staged.n_right};
                    parts = level_parts.data() + staged.first_part;
                    n_parts = staged.n_parts;
                }
                const std::size_t n_left = whole.n_left;
                const std::size_t n_right = whole.n_right;
                if (static_cast<std::int64_t>(n_left) >= min_leaf &&
                    static_cast<std::int64_t>(n_right) >= min_leaf) {
                    split = true;
                    partition.commit_split(parts, n_parts);
                    const int left = static_cast<int>(nodes.size());
                    TreeNode& node = nodes[static_cast<std::size_t>(entry.node)];
                    node.left = left;
                    node.right = left + 1;
                    double gain = 0.0;
                    if (choice.categorical) {
                        CategorySplit sets;
                        const std::vector<double>& known =
                            search.categorical().codes[search.category_position(choice.cat.feature)];
                        for (std::size_t b = 0; b < known.size(); ++b) {
                            (has_bin(choice.cat.left, static_cast<unsigned>(b)) ? sets.left : sets.right)
                                .push_back(known[b]);
                        }
                        node.feature = choice.cat.feature;
                        node.threshold = 0.0;
                        node.missing_left = choice.cat.missing_left;
                        node.category_split = static_cast<int>(tree.category_splits.size());
                        tree.category_splits.push_back(std::move(sets));
                        gain = choice.cat.gain;
                    } else {
                        node.feature = choice.split.feature;
                        node.threshold = choice.split.threshold;
                        node.missing_left = choice.split.missing_left;
                        node.is_binary = choice.split.is_binary;
                        gain = choice.split.gain;
                    }
                    tree.feature_importances[static_cast<std::size_t>(node.feature)] += gain;
                    total_gain += gain;
                    nodes.emplace_back();
                    nodes.emplace_back();
                    queue.push_back(Entry{left, entry.begin, entry.begin + n_left, entry.depth + 1});
                    queue.push_back(Entry{left + 1, entry.begin + n_left, entry.end, entry.depth + 1});
                }
            }
        }

        if (!split) {
            TreeNode& node = nodes[static_cast<std::size_t>(entry.node)];
            node.is_leaf = true;
            node.leaf_id = leaves++;
            leaf_entries.push_back(entry);
        }
    }

    // Each leaf's value sums its rows in row order, on whichever thread.
    auto settle_leaf = [&](int leaf) {
        const Entry& e = leaf_entries[static_cast<std::size_t>(leaf)];
        const int* rows = partition.rows(e.begin);
        const std::size_t count = e.end - e.begin;
        double sum = 0.0;
        double value = 0.0;
        if (w == nullptr) {
            for (std::size_t i = 0; i < count; ++i) {
                const int r = rows[i];
                leaf_ids[r] = leaf;
                sum += target[r];
            }
            value = count > 0 ? sum / static_cast<double>(count) : 0.0;
        } else {
            double weight = 0.0;
            for (std::size_t i = 0; i < count; ++i) {
                const int r = rows[i];
                leaf_ids[r] = leaf;
                sum += w[r] * target[r];
                weight += w[r];
            }
            value = weight > 0.0 ? sum / weight : 0.0;
        }
        nodes[static_cast<std::size_t>(e.node)].value = value;
    };
    const bool parallel_leaves = params.n_threads > 1 && leaves > 1 && n >= kParallelLeafRows;
    if (parallel_leaves) {
        parallel_for(params.n_threads, leaves, settle_leaf);
    } else {
        for (int leaf = 0; leaf < leaves; ++leaf) settle_leaf(leaf);
    }

    tree.n_leaves = leaves;
    if (total_gain > 0.0) {
        for (double& v : tree.feature_importances) v /= total_gain;
    }
    tree.fitted = true;
    return leaf_ids;
}

}  // namespace zolbin
