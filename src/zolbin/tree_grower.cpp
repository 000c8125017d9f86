#include "zolbin/tree_grower.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <utility>

#include "zolbin/cancellation.h"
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

}  // namespace

IntVector grow_tree(const Matrix& X, const BinMatrix& Xb, const std::vector<int>& continuous_features,
                    const std::vector<Vector>& edges, const std::vector<int>& binary_features, const Vector& y,
                    const GrowerParams& params, Tree& tree, const Vector* weights,
                    const CategoricalColumns* categorical) {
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
    RowPartition partition(static_cast<std::size_t>(n));
    std::vector<HistogramSlot> hist;

    struct Entry {
        int node;
        std::size_t begin;
        std::size_t end;
        int depth;
    };
    std::vector<Entry> queue;
    queue.push_back(Entry{0, 0, static_cast<std::size_t>(n), 0});
    std::size_t head = 0;
    int leaves = 0;
    double total_gain = 0.0;
    const double* target = y.data();

    while (head < queue.size()) {
        check_cancellation();
        const Entry entry = queue[head++];
        const auto pending = static_cast<std::int64_t>(queue.size() - head);
        const std::size_t count = entry.end - entry.begin;
        const int* node_rows = partition.rows(entry.begin);
        bool split = false;

        if (static_cast<std::int64_t>(count) >= 2 * static_cast<std::int64_t>(min_leaf) &&
            entry.depth < params.max_depth && leaves + pending + 1 < max_leaves) {
            const std::uint64_t seed = node_seed(entry.node, entry.depth, params.random_state);
            const SplitResult cont =
                search_continuous_split(node_rows, count, Xb, continuous_features, y, edges, params.n_bins,
                                        min_leaf, params.split_strategy, seed, hist, params.n_threads, w);
            const SplitResult bin = search_binary_split(node_rows, count, X, binary_features, y, w);
            const SplitResult* chosen = nullptr;
            if (cont.found && bin.found) {
                chosen = bin.gain > cont.gain ? &bin : &cont;  // ties keep the continuous split
            } else if (cont.found) {
                chosen = &cont;
            } else if (bin.found) {
                chosen = &bin;
            }

            CategoricalSplitResult cat;
            if (categorical != nullptr && !categorical->features.empty()) {
                cat = search_categorical_split(node_rows, count, Xb, *categorical, y, min_leaf, params.split_strategy,
                                               seed ^ kCategorySeedMix, w);
            }
            if (cat.found && (chosen == nullptr || cat.gain > chosen->gain)) {
                const std::size_t k = static_cast<std::size_t>(
                    std::find(categorical->features.begin(), categorical->features.end(), cat.feature) -
                    categorical->features.begin());
                const auto stride = static_cast<std::size_t>(Xb.cols());
                const std::uint8_t* codes = Xb.data() + categorical->code_columns[k];
                const std::size_t n_left = partition.count_left_categories(
                    entry.begin, entry.end, codes, stride, cat.left, kCategoryMissingBin, cat.missing_left);
                const std::size_t n_right = count - n_left;
                if (static_cast<std::int64_t>(n_left) >= min_leaf && static_cast<std::int64_t>(n_right) >= min_leaf) {
                    split = true;
                    partition.commit_split(entry.begin);
                    CategorySplit sets;
                    const std::vector<double>& known = categorical->codes[k];
                    for (std::size_t b = 0; b < known.size(); ++b) {
                        (has_bin(cat.left, static_cast<unsigned>(b)) ? sets.left : sets.right).push_back(known[b]);
                    }
                    const int left = static_cast<int>(nodes.size());
                    TreeNode& node = nodes[static_cast<std::size_t>(entry.node)];
                    node.feature = cat.feature;
                    node.threshold = 0.0;
                    node.missing_left = cat.missing_left;
                    node.category_split = static_cast<int>(tree.category_splits.size());
                    node.left = left;
                    node.right = left + 1;
                    tree.category_splits.push_back(std::move(sets));
                    tree.feature_importances[static_cast<std::size_t>(cat.feature)] += cat.gain;
                    total_gain += cat.gain;
                    nodes.emplace_back();
                    nodes.emplace_back();
                    queue.push_back(Entry{left, entry.begin, entry.begin + n_left, entry.depth + 1});
                    queue.push_back(Entry{left + 1, entry.begin + n_left, entry.end, entry.depth + 1});
                }
            } else if (chosen != nullptr) {
                const double threshold = chosen->threshold;
                const std::size_t n_left = partition.count_left(entry.begin, entry.end, X.col(chosen->feature).data(),
                                                                 threshold, chosen->missing_left);
                const std::size_t n_right = count - n_left;
                if (static_cast<std::int64_t>(n_left) >= min_leaf &&
                    static_cast<std::int64_t>(n_right) >= min_leaf) {
                    split = true;
                    partition.commit_split(entry.begin);
                    const int left = static_cast<int>(nodes.size());
                    TreeNode& node = nodes[static_cast<std::size_t>(entry.node)];
                    node.feature = chosen->feature;
                    node.threshold = threshold;
                    node.missing_left = chosen->missing_left;
                    node.is_binary = chosen->is_binary;
                    node.left = left;
                    node.right = left + 1;
                    tree.feature_importances[static_cast<std::size_t>(chosen->feature)] += chosen->gain;
                    total_gain += chosen->gain;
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
            node.leaf_id = leaves;
            double sum = 0.0;
            if (w == nullptr) {
                for (std::size_t i = 0; i < count; ++i) {
                    const int r = node_rows[i];
                    leaf_ids[r] = leaves;
                    sum += target[r];
                }
                node.value = count > 0 ? sum / static_cast<double>(count) : 0.0;
            } else {
                double weight = 0.0;
                for (std::size_t i = 0; i < count; ++i) {
                    const int r = node_rows[i];
                    leaf_ids[r] = leaves;
                    sum += w[r] * target[r];
                    weight += w[r];
                }
                node.value = weight > 0.0 ? sum / weight : 0.0;
            }
            ++leaves;
        }
    }

    tree.n_leaves = leaves;
    if (total_gain > 0.0) {
        for (double& v : tree.feature_importances) v /= total_gain;
    }
    tree.fitted = true;
    return leaf_ids;
}

}  // namespace zolbin
